// The chat manager on a real DFS controller: chat vectors and the chat list,
// messages with their keys and signals, and what the manager refuses.
#include <gtest/gtest.h>

#include <regex>

#include "chat_fixture.h"
#include "dfs/dfs_clock.h"
#include "dfs/dfs_vector.h"
#include "utils/db_row_convert.h"

using namespace chat_test;

namespace {

bool lower_hex(const std::string& text, size_t length) {
    return text.size() == length && std::regex_match(text, std::regex("[0-9a-f]+"));
}

}  // namespace

TEST_F(ChatTest, ChatVectorsByKind) {
    const auto channel = chat->create_chat(false);
    ASSERT_TRUE(channel.has_value());
    EXPECT_TRUE(channel->id.empty());
    EXPECT_EQ(channel->owner_id, main.id());
    EXPECT_EQ(channel->chat, Chat::ChatData{});
    EXPECT_NE(channel->chat_key, Chat::ChatKey{});
    EXPECT_EQ(chat->user_id(), main.id());
    const auto channel_row = row_of(main.id(), channel->file_id);
    ASSERT_TRUE(channel_row.has_value());
    EXPECT_FALSE(channel_row->encryption);
    EXPECT_EQ(channel_row->folder, std::optional<std::string>(":Vector"));
    EXPECT_TRUE(channel_row->name.starts_with("channel-")) << channel_row->name;
    EXPECT_TRUE(lower_hex(channel_row->name.substr(8), 10)) << channel_row->name;

    const auto first = chat->create_chat(true);
    const auto second = chat->create_chat(true);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->chat_key, second->chat_key);
    EXPECT_NE(first->file_id, second->file_id);
    const auto first_row = row_of(main.id(), first->file_id);
    ASSERT_TRUE(first_row.has_value());
    EXPECT_TRUE(first_row->encryption);
    const std::string name = plain_name(*first_row, Dfs::DataSecurityKey{first->chat_key});
    EXPECT_TRUE(name.starts_with("chat-") && lower_hex(name.substr(5), 10)) << name;
    EXPECT_NE(name, plain_name(*row_of(main.id(), second->file_id), Dfs::DataSecurityKey{second->chat_key}));
    EXPECT_TRUE(node.chats_added.empty());
}

TEST_F(ChatTest, NothingIsMadeWithoutTheNetworkOrItsTemplate) {
    const size_t rows = rows_of(main.id()).size();
    node.network = ActorId();
    EXPECT_FALSE(chat->create_chat(true).has_value());
    EXPECT_FALSE(chat->create_myself().has_value());
    EXPECT_FALSE(chat->create_dialogue(peer.id()).has_value());
    EXPECT_FALSE(chat->create_mychats().has_value());
    node.network = peer.id();  // holds no templates
    EXPECT_FALSE(chat->create_channel().has_value());
    EXPECT_FALSE(chat->insert_chat_to_mychats(Chat::Chat{}).has_value());
    EXPECT_EQ(rows_of(main.id()).size(), rows);
    EXPECT_TRUE(rows_of(peer.id()).empty());
    EXPECT_TRUE(node.chats_added.empty());
}

TEST_F(ChatTest, ChatListIsMadeByTheFirstInsert) {
    const size_t rows = rows_of(main.id()).size();
    EXPECT_FALSE(chat->read_chats().has_value());
    EXPECT_FALSE(chat->get_my_chats().has_value());
    EXPECT_EQ(rows_of(main.id()).size(), rows) << "reading made the list";
    EXPECT_FALSE(chat->get_chat(main.id(), "x").has_value());

    auto made = chat->create_chat(true);
    ASSERT_TRUE(made.has_value());
    made->chat.peer_id = peer.id();
    ASSERT_TRUE(chat->insert_chat_to_mychats(*made).has_value());
    ASSERT_EQ(node.chats_added.size(), 1u);
    EXPECT_EQ(node.chats_added[0], *made);
    EXPECT_EQ(chat->get_chat(main.id(), made->file_id)->id, "") << "the cache keeps the caller's id";

    const auto list = chat->get_my_chats();
    ASSERT_TRUE(list.has_value());
    EXPECT_TRUE(list->encryption);
    EXPECT_EQ(plain_name(*list, Dfs::DataSecuritySelf{main.id()}), "MyChats");
    // Rows of the list are encrypted to the main actor.
    EXPECT_EQ(table(main.id(), list->file_id, "typeof(chat_key), typeof(owner_id), actor"),
              std::vector<std::string>{"blob|blob|" + main.id().to_string()});

    const auto read = chat->read_chats();
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(read->size(), 1u);
    EXPECT_TRUE(lower_hex(read->front().id, 6)) << read->front().id;
    Chat::Chat stored = read->front();
    stored.id.clear();
    EXPECT_EQ(stored, *made);
    EXPECT_EQ(chat->get_chat(main.id(), made->file_id)->id, read->front().id);

    // A second manager finds the same list by its encrypted name.
    chat.reset();
    chat = std::make_unique<ChatManager>(&node);
    EXPECT_EQ(chat->get_my_chats()->file_id, list->file_id);
    EXPECT_EQ(chat->read_chats()->size(), 1u);
}

TEST_F(ChatTest, MessagesByKindReadOldestFirst) {
    const auto secured = chat->create_myself();
    const auto channel = chat->create_channel();
    ASSERT_TRUE(secured && channel);
    for (const auto& made : {*secured, *channel}) {
        ASSERT_TRUE(chat->add_new_message_text(made.owner_id, made.file_id, {"hello", ""}));
        ASSERT_TRUE(chat->add_image_message(made.owner_id, made.file_id, {"img://1", "abcdef"}));
        ASSERT_TRUE(chat->add_new_message_text(made.owner_id, made.file_id, {"re", "abcdef"}));
        const auto messages = chat->read_chat_messages(made.owner_id, made.file_id, false);
        ASSERT_TRUE(messages.has_value());
        ASSERT_EQ(messages->size(), 4u);
        EXPECT_EQ(messages->at(0).message, (Chat::MessageData{Chat::MessageType::Created, {}, {}}));
        EXPECT_EQ(messages->at(1).message, (Chat::MessageData{{}, "hello", ""}));
        EXPECT_EQ(messages->at(2).message, (Chat::MessageData{Chat::MessageType::Image, "img://1", {}}));
        EXPECT_EQ(messages->at(3).message, (Chat::MessageData{{}, "re", "abcdef"}));
        for (size_t i = 0; i < messages->size(); ++i) {
            EXPECT_EQ(messages->at(i).actor, main.id());
            EXPECT_GT(messages->at(i).timestamp, 1'600'000'000'000u);
            EXPECT_TRUE(lower_hex(messages->at(i).id, 6));
            if (i > 0) EXPECT_LE(messages->at(i - 1).timestamp, messages->at(i).timestamp);
        }
    }
    // sqlite3: a channel's rows are text, a private chat's rows boxes.
    EXPECT_EQ(table(main.id(), channel->file_id, "typeof(message)").front(), "text");
    EXPECT_EQ(table(main.id(), channel->file_id, "message").front(), R"({"type":1})");
    EXPECT_EQ(table(main.id(), secured->file_id, "typeof(message)").front(), "blob");
    // A plain read of a private chat reads no message; of an uncached
    // channel, all.
    EXPECT_TRUE(chat->read_chat_messages(secured->owner_id, secured->file_id, true)->empty());
    chat = std::make_unique<ChatManager>(&node);
    EXPECT_FALSE(chat->read_chat_messages(channel->owner_id, channel->file_id, false).has_value());
    EXPECT_EQ(chat->read_chat_messages(channel->owner_id, channel->file_id, true)->size(), 4u);
}

TEST_F(ChatTest, AddingNeedsACachedChat) {
    // A private chat: its rows are encrypted, as its vector is.
    const auto made = chat->create_chat(true);
    ASSERT_TRUE(made.has_value());
    EXPECT_FALSE(chat->add_new_message_text(made->owner_id, made->file_id, {"lost", ""}).has_value());
    EXPECT_TRUE(table(main.id(), made->file_id, "id").empty());
    ASSERT_TRUE(chat->insert_chat_to_mychats(*made));
    EXPECT_TRUE(chat->add_new_message_text(made->owner_id, made->file_id, {"kept", ""}).has_value());
    EXPECT_EQ(table(main.id(), made->file_id, "id").size(), 1u);
}

TEST_F(ChatTest, SignalsOfAddedAndRemovedMessages) {
    const auto made = chat->create_myself();
    ASSERT_TRUE(made.has_value());
    ASSERT_EQ(node.messages_added.size(), 1u) << "the Created message";
    EXPECT_EQ(node.messages_added[0].message.message.type, Chat::MessageType::Created);
    EXPECT_EQ(node.messages_added[0].owner, main.id());
    EXPECT_EQ(node.messages_added[0].file_id, made->file_id);
    EXPECT_EQ(node.messages_added[0].message.actor, main.id());

    ASSERT_TRUE(chat->add_new_message_text(made->owner_id, made->file_id, {"once", ""}));
    ASSERT_EQ(node.messages_added.size(), 2u);
    EXPECT_EQ(node.messages_added[1].message.message.data, std::optional<std::string>("once"));

    // A chat cached twice reports each row twice.
    ASSERT_TRUE(chat->insert_chat_to_mychats(*made));
    ASSERT_TRUE(chat->add_new_message_text(made->owner_id, made->file_id, {"twice", ""}));
    EXPECT_EQ(node.messages_added.size(), 4u);

    // Removal: an unknown id emits nothing; the own row emits once here.
    EXPECT_FALSE(chat->remove_message(made->owner_id, made->file_id, "nosuch").has_value());
    EXPECT_TRUE(node.messages_removed.empty());
    const std::string id = node.messages_added[1].message.id;
    ASSERT_TRUE(chat->remove_message(made->owner_id, made->file_id, id).has_value());
    EXPECT_EQ(node.messages_removed, std::vector<std::string>{id});
    EXPECT_EQ(chat->read_chat_messages(made->owner_id, made->file_id, false)->size(), 2u);

    // A removal from a peer reaches every matching cached chat; a row of an
    // uncached vector or a removed row emits nothing.
    DbRow removed{{"id", "abc123"}, {"status", "0"}};
    Q_EMIT dfs->vectorRowRemoved(main.id(), *row_of(main.id(), made->file_id), removed);
    EXPECT_EQ(node.messages_removed.size(), 3u);
    Dfs::DirRow other;
    other.file_id = std::string(64, 'c');
    Q_EMIT dfs->vectorRowRemoved(main.id(), other, removed);
    Q_EMIT dfs->vectorRowAdded(main.id(), *row_of(main.id(), made->file_id), removed);
    EXPECT_EQ(node.messages_removed.size(), 3u);
    EXPECT_EQ(node.messages_added.size(), 4u);
}

TEST_F(ChatTest, RowsThatDoNotOpenReachNoSignal) {
    const auto made = chat->create_myself();
    ASSERT_TRUE(made.has_value());
    ASSERT_EQ(node.messages_added.size(), 1u);
    const std::string created = node.messages_added[0].message.id;
    // The same vector cached under a key that is not its own.
    Chat::Chat wrong = *made;
    wrong.chat_key.fill(7);
    chat = std::make_unique<ChatManager>(&node);
    ASSERT_TRUE(chat->insert_chat_to_mychats(wrong));
    Q_EMIT dfs->vectorRowAdded(main.id(), *row_of(main.id(), made->file_id), DbRow{{"id", created}, {"status", "1"}});
    EXPECT_EQ(node.messages_added.size(), 1u);
    EXPECT_FALSE(chat->read_chat_messages(made->owner_id, made->file_id, false).value_or(
                     std::vector<Chat::Message>{}).size() > 0);
}

// Texts a reader could not take back as written (a NUL, bytes that are not
// UTF-8) are not written by the chat; a peer's row holding one is not kept
// by the vector, and a decrypted row holding one is not read.
TEST_F(ChatTest, TextsThatAreNotUtf8TextAreNeitherWrittenNorRead) {
    using namespace std::string_literals;
    const auto channel = chat->create_channel();
    ASSERT_TRUE(channel.has_value());
    for (const std::string& text : {"a\0b"s, "r\xff"s, "\xed\xa0\x80"s}) {
        EXPECT_FALSE(chat->add_new_message_text(channel->owner_id, channel->file_id, {text, ""}).has_value());
        EXPECT_FALSE(chat->add_new_message_text(channel->owner_id, channel->file_id, {"t", text}).has_value());
    }
    const std::string words = "r\u00e9sum\u00e9 \U0001F642";
    ASSERT_TRUE(chat->add_new_message_text(channel->owner_id, channel->file_id, {words, ""}));
    EXPECT_EQ(table(main.id(), channel->file_id, "count(*)"), std::vector<std::string>{"2"});
    ASSERT_EQ(node.messages_added.size(), 2u);
    EXPECT_EQ(node.messages_added[1].message.message.data, std::optional<std::string>(words));

    // A peer's message with a NUL in its JSON: not kept.
    auto vector = DfsVector::load(&node, peer, channel->owner_id, channel->file_id, Dfs::DataSecurity::Plain, {});
    ASSERT_TRUE(vector.has_value());
    DbRow row{{"id", "abc123"},
              {"message", "{\"data\":\"a\0b\"}"s},
              {"status", "1"},
              {"timestamp", std::to_string(Dfs::now_ms())}};
    const auto sign = peer.key().sign(vector->calculate_hash(row).value()).value();
    row["actor"] = peer.id().value();
    row["sign"] = std::string(sign.begin(), sign.end());
    EXPECT_FALSE(dfs->network_vector_add(channel->owner_id, channel->file_id, row));
    EXPECT_EQ(table(main.id(), channel->file_id, "count(*)"), std::vector<std::string>{"2"});
    // The same NUL escaped in the JSON: kept by the vector as it was signed
    // (it is UTF-8 text), read by nobody.
    row["message"] = R"({"data":"a\u0000b"})";
    const auto escaped = peer.key().sign(vector->calculate_hash(row).value()).value();
    row["sign"] = std::string(escaped.begin(), escaped.end());
    EXPECT_TRUE(dfs->network_vector_add(channel->owner_id, channel->file_id, row));
    EXPECT_EQ(table(main.id(), channel->file_id, "count(*)"), std::vector<std::string>{"3"});
    EXPECT_EQ(node.messages_added.size(), 2u);
    const auto messages = chat->read_chat_messages(channel->owner_id, channel->file_id, false);
    ASSERT_TRUE(messages.has_value());
    EXPECT_EQ(messages->size(), 2u);

    // An entry of the (encrypted) chat list whose file id holds a NUL, as a
    // writer bypassing the chat would store it: not listed.
    const auto list = chat->get_my_chats();
    ASSERT_TRUE(list.has_value());
    auto entries = DfsVector::load(&node, main, main.id(), list->file_id, Dfs::DataSecurity::Self,
                                   Dfs::DataSecuritySelf{main.id()});
    ASSERT_TRUE(entries.has_value());
    DbRow entry = Utils::to_dbrow(*channel);
    entry["id"] = "bad123";
    entry["file_id"] = channel->file_id + "\0x"s;
    ASSERT_TRUE(entries->store_add(entry));
    const auto chats = chat->read_chats();
    ASSERT_TRUE(chats.has_value());
    ASSERT_EQ(chats->size(), 1u);
    EXPECT_EQ(chats->front().file_id, channel->file_id);
}
