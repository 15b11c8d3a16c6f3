// The chat records' JSON and row forms: key orders, empty and present
// optionals, the chat key's base64 forms, enumerations from text, rows that
// fail, and no key text in any failure line.
#include <gtest/gtest.h>

#include <string>

#include "chat/chat_records.h"
#include "common/log_capture.h"
#include "utils/base64.h"
#include "utils/db_row_convert.h"
#include "utils/json_convert.h"

namespace {

// Both ids are 40 hex digits, the same length as the forty zeros an unset actor prints. One digit
// more or fewer would make them unreadable as actor ids.
const std::string kOwner = "0123456789abcdef0123456789abcdef01234567";
const std::string kPeer = "fedcba9876543210fedcba9876543210fedcba98";

Chat::ChatKey sample_key() {
    Chat::ChatKey key{};
    // The cast wraps the sum: byte 15 is 0xff, byte 16 is 0x00 and byte 31, the last, is 0x0f.
    // Bytes 9 to 11 (f9 fa fb) begin with the six bits 62 and bytes 12 to 14 (fc fd fe) with 63,
    // so both of the characters that differ between the two base64 alphabets occur.
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xf0 + i);  // "+" and "/" territory
    return key;
}

// Leaves chat_type unset, so the inner object expected for this chat holds peer_id alone.
Chat::Chat sample_chat() {
    Chat::Chat chat;
    chat.id = "a1b2c3";
    chat.owner_id = ActorId(kOwner);
    chat.file_id = std::string(64, 'e');
    chat.chat.peer_id = ActorId(kPeer);
    chat.chat_key = sample_key();
    return chat;
}

// Type, timestamp and actor keep their defaults. The reply is assigned even when it is empty,
// which makes the optional present, unlike one that was never set.
Chat::Message text_message(std::string text, std::string reply) {
    Chat::Message message;
    message.id = "00ff00";
    message.message.data = std::move(text);
    message.message.reply_id = std::move(reply);
    return message;
}

}  // namespace

TEST(ChatRecords, JsonFormsInTheirKeyOrder) {
    const std::string key = Utils::to_base64(std::span<const uint8_t>(sample_key()));
    // 32 bytes are 256 bits: 42 characters carry 252 of them and a 43rd the last four. A padded
    // form would have 44.
    ASSERT_EQ(key.size(), 43u);
    EXPECT_EQ(key.find('='), std::string::npos);

    Chat::Message image;
    image.id = "abcdef";
    image.message.type = Chat::MessageType::Image;
    image.message.data = "ref";
    Chat::Message created;
    created.message.type = Chat::MessageType::Created;
    Chat::ChatInvite invite{ActorId(kOwner), "f1", Chat::ChatType::Channel, sample_key()};

    // Whole texts are compared, so a key that moves, appears or goes missing fails its case. Unset
    // optionals must leave no key behind, while plain members such as timestamp and actor are
    // written even at their defaults.
    const struct {
        std::string got;
        std::string want;
    } cases[] = {
        {Json::serialize(Chat::ChatData{}), "{}"},
        {Json::serialize(Chat::ChatData{Chat::ChatType::Channel, ActorId(kPeer)}),
         R"({"peer_id":")" + kPeer + R"(","chat_type":2})"},
        {Json::serialize(sample_chat()), R"({"id":"a1b2c3","chat_key":")" + key + R"(","chat":{"peer_id":")" + kPeer +
                                             R"("},"owner_id":")" + kOwner + R"(","file_id":")" +
                                             std::string(64, 'e') + R"("})"},
        {Json::serialize(invite), R"({"owner_id":")" + kOwner + R"(","file_id":"f1","chat_type":2,"chat_key":")" +
                                      key + R"("})"},
        {Json::serialize(created.message), R"({"type":1})"},
        {Json::serialize(text_message("hi", "")), R"({"id":"00ff00","timestamp":0,"actor":")" +
                                                      std::string(40, '0') +
                                                      R"(","message":{"data":"hi","reply_id":""}})"},
        {Json::serialize(image.message), R"({"type":4,"data":"ref"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ChatRecords, RowFormsRoundTrip) {
    const DbRow chat_row = Utils::to_dbrow(sample_chat());
    EXPECT_EQ(chat_row.at("chat"), R"({"peer_id":")" + kPeer + R"("})");
    EXPECT_EQ(chat_row.at("chat_key").size(), 43u);
    // The five columns are id, chat_key, chat, owner_id and file_id. The nested record takes one
    // column as JSON text instead of being spread over several.
    EXPECT_EQ(chat_row.size(), 5u);
    EXPECT_EQ(Utils::from_dbrow<Chat::Chat>(chat_row).value(), sample_chat());

    // With no optional set, the column must still be written, as an empty object, and must read
    // back as unset optionals rather than as default values.
    Chat::Chat empty_kind = sample_chat();
    empty_kind.chat = {};
    const DbRow empty_row = Utils::to_dbrow(empty_kind);
    EXPECT_EQ(empty_row.at("chat"), "{}");
    const auto back = Utils::from_dbrow<Chat::Chat>(empty_row).value();
    EXPECT_FALSE(back.chat.peer_id.has_value());
    EXPECT_FALSE(back.chat.chat_type.has_value());

    Chat::Message created;
    created.id = "c0ffee";
    created.message.type = Chat::MessageType::Created;
    const DbRow created_row = Utils::to_dbrow(created);
    EXPECT_EQ(created_row.at("message"), R"({"type":1})");
    EXPECT_EQ(created_row.at("timestamp"), "0");
    EXPECT_EQ(created_row.at("actor"), std::string(40, '0'));

    // An empty reply id stays present; the vector's own columns fill the
    // rest, and an extra column (status left in) is ignored.
    DbRow text_row = Utils::to_dbrow(text_message("hello", ""));
    // This value does not fit in 32 bits, so a timestamp narrowed on the way would not compare
    // equal.
    text_row["timestamp"] = "1700000000123";
    text_row["actor"] = kPeer;
    text_row["status"] = "1";
    const auto text = Utils::from_dbrow<Chat::Message>(text_row).value();
    EXPECT_EQ(text.timestamp, 1700000000123u);
    EXPECT_EQ(text.actor, ActorId(kPeer));
    EXPECT_EQ(text.message.reply_id, std::optional<std::string>(""));
    EXPECT_EQ(text.message.data, std::optional<std::string>("hello"));
}

TEST(ChatRecords, ReadingAcceptsAndRefuses) {
    const Chat::ChatKey key = sample_key();
    // The standard padded form of the same bytes.
    std::string standard = Utils::to_base64(std::span<const uint8_t>(key));
    // Turns the URL-safe alphabet into the standard one; the remaining 62 characters are the same
    // in both.
    for (char& c : standard) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    // One padding character brings the 43 characters to 44, a multiple of four.
    standard += "=";
    ASSERT_EQ(standard.size(), 44u);
    DbRow padded = Utils::to_dbrow(sample_chat());
    padded["chat_key"] = standard;
    EXPECT_EQ(Utils::from_dbrow<Chat::Chat>(padded)->chat_key, key);

    // A missing key column does not fail the row: the key reads as all zero bytes.
    DbRow keyless = Utils::to_dbrow(sample_chat());
    keyless.erase("chat_key");
    EXPECT_EQ(Utils::from_dbrow<Chat::Chat>(keyless)->chat_key, Chat::ChatKey{});

    // A number given as text is accepted for the enumeration, so "3" reads as Joined. Text that is
    // no number fails the whole record, while null counts as an absent member and leaves the
    // optional empty.
    const auto joined = Json::deserialize<Chat::MessageData>(R"({"type":"3","data":")" + kPeer + R"("})");
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(joined->type, std::optional<Chat::MessageType>(Chat::MessageType::Joined));
    EXPECT_FALSE(Json::deserialize<Chat::MessageData>(R"({"type":"x"})").has_value());
    EXPECT_FALSE(Json::deserialize<Chat::MessageData>(R"({"type":null,"data":null})")->type.has_value());

    DbRow not_json = Utils::to_dbrow(text_message("x", ""));
    // The column has to hold JSON, so bare words fail the whole row and not just this member.
    not_json["message"] = "plain words";
    EXPECT_FALSE(Utils::from_dbrow<Chat::Message>(not_json).has_value());

    // A peer's 41-character id fails the record instead of ending the node.
    DbRow long_owner = Utils::to_dbrow(sample_chat());
    long_owner["owner_id"] = kOwner + "0";
    EXPECT_FALSE(Utils::from_dbrow<Chat::Chat>(long_owner).has_value());
    // The 0 after the closing parenthesis of the raw string's opening joins the 40 digits of the
    // owner, giving 41. The next case is too short and not hex.
    EXPECT_FALSE(Json::deserialize<Chat::ChatInvite>(R"({"owner_id":")" + kOwner + R"(0","file_id":"f"})"));
    EXPECT_FALSE(Json::deserialize<Chat::ChatInvite>(R"({"owner_id":"xyz","file_id":"f"})"));
}

TEST(ChatRecords, NoFailedReadLogsKeyText) {
    const std::string key = Utils::to_base64(std::span<const uint8_t>(sample_key()));
    // Has to exist before the failing reads, because it returns only what was logged after its
    // construction.
    testing_support::LogCapture log;
    // A readable key beside a member of the wrong kind, and a key that does
    // not decode.
    EXPECT_FALSE(Json::deserialize<Chat::ChatInvite>(R"({"file_id":7,"chat_key":")" + key + R"("})"));
    EXPECT_FALSE(Json::deserialize<Chat::ChatInvite>(R"({"chat_key":")" + key + R"(!!"})"));
    DbRow row = Utils::to_dbrow(sample_chat());
    // Valid JSON of the wrong kind: an array where the chat's object belongs. The row's key is
    // readable here, so this failure too could carry it into the log.
    row["chat"] = "[1]";
    EXPECT_FALSE(Utils::from_dbrow<Chat::Chat>(row).has_value());
    row = Utils::to_dbrow(sample_chat());
    row["chat_key"] = key + "*";
    EXPECT_FALSE(Utils::from_dbrow<Chat::Chat>(row).has_value());
    const std::string text = log.text();
    // Shows that the capture received the decode failures. Without it, the next check would also
    // pass on an empty log.
    EXPECT_NE(text.find("base 64 decode error"), std::string::npos) << text;
    // Searching for the first 20 characters also catches a key that was logged cut short.
    EXPECT_EQ(text.find(key.substr(0, 20)), std::string::npos) << text;
}
