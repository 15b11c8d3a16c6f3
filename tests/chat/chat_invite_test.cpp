// Invitations and the creators: what an inviting node stores, which rows a
// receiving node applies (and the ones it leaves alone), the start-up pass
// over the directory, and the downloaded handler.
#include <gtest/gtest.h>

#include <thread>

#include <QCoreApplication>

#include "chat_fixture.h"
#include "common/oracle.h"

using namespace chat_test;

namespace {

// Plays both sides in one data folder: the inviter writes its vector and its invitations here,
// then the manager handles them as the main actor.
class InviteTest : public ChatTest {
protected:
    Actor<KeyPrivate> inviter = dfs_test::new_actor();

    void SetUp() override {
        // Overriding SetUp replaces the base version, so it has to be called by name to build the
        // node, the controller and the manager.
        ChatTest::SetUp();
        node.learn(inviter);
    }

    // Runs the body as if the inviter were an actor of this node's profile.
    template <typename Body>
    auto as_inviter(Body body) {
        // The inviter belongs to the profile just while the body runs. The result is kept until
        // the inviter is taken off again, so the manager later sees it as a foreign actor and not
        // as one of its own.
        node.own.push_back(inviter);
        auto result = body();
        node.own.pop_back();
        return result;
    }
    // The inviter's chat vector, held here as a peer's vector would be.
    Chat::Chat inviter_chat() {
        const auto chat_template =
            Dfs::Tables::ActorDirFile::search_file_by_folder_and_name(system.id(), ":CollectionTemplate", "Chat");
        Chat::Chat made;
        made.owner_id = inviter.id();
        // Each chat gets a fresh key. The vector is stored under it, and the invitation later
        // carries the same key to the receiver.
        made.chat_key = Cryptography::keygen();
        made.file_id = as_inviter([&] {
            // The counter gives the vectors of one test different names: "chat-1", then "chat-2".
            return dfs->store_vector(inviter.id(), inviter.id(), "chat-" + std::to_string(++vectors), system.id(),
                                     chat_template->file_id, Dfs::DataSecurity::Key,
                                     Dfs::DataSecurityKey{made.chat_key})
                .value()
                .file_id;
        });
        return made;
    }
    // A file the inviter stores in the main actor's directory.
    Dfs::DirRow store(const std::string& content, const std::string& folder, Dfs::DataSecurity security,
                      const ActorId& recipient) {
        return as_inviter([&] {
            Dfs::DataSecurityData data;
            // Actor security names the sender first and the recipient second. Plain needs no data,
            // so the default value stays.
            if (security == Dfs::DataSecurity::Actor) data = Dfs::DataSecurityActor{inviter.id(), recipient};
            // The file always goes into the main actor's directory, even when it is encrypted to
            // somebody else; a test can thus place a row there that the main actor cannot open.
            return dfs->store_data_as_file(main.id(), inviter.id(),
                                           std::vector<uint8_t>(content.begin(), content.end()), folder,
                                           "From_" + inviter.id().to_string(), security, data)
                .value();
        });
    }
    // A well-formed invitation: in the invitation folder, encrypted to the main actor, and naming
    // a vector that belongs to the file's author.
    Dfs::DirRow invitation(const Chat::Chat& made) {
        return store(Json::serialize(Chat::ChatInvite{made.owner_id, made.file_id, made.chat.chat_type, made.chat_key}),
                     ChatManager::CHAT_DAPP_INVITE_FOLDER, Dfs::DataSecurity::Actor, main.id());
    }
    // Looks the row up again, because the one passed in is a copy from the time of storing. A
    // removed file keeps its row, so its state can still be read.
    Dfs::FileState state_of(const Dfs::DirRow& row) { return row_of(main.id(), row.file_id).value().state; }

    int vectors = 0;
};

}  // namespace

TEST_F(ChatTest, CreatorsLeaveTheirTraces) {
    const auto myself = chat->create_myself();
    ASSERT_TRUE(myself.has_value());
    // The id belongs to the row in the chat list, and a chat just made does not carry it yet.
    EXPECT_TRUE(myself->id.empty());
    EXPECT_FALSE(myself->chat.peer_id.has_value());
    EXPECT_TRUE(row_of(main.id(), myself->file_id)->encryption);
    auto messages = chat->read_chat_messages(main.id(), myself->file_id, false);
    ASSERT_EQ(messages->size(), 1u);
    EXPECT_EQ(messages->at(0).message.type, Chat::MessageType::Created);

    // The count is taken before the refused call, so a vector left behind by it would show.
    const size_t rows = rows_of(main.id()).size();
    EXPECT_FALSE(chat->create_dialogue(ActorId()).has_value());
    EXPECT_EQ(rows_of(main.id()).size(), rows);

    const auto dialogue = chat->create_dialogue(peer.id());
    ASSERT_TRUE(dialogue.has_value());
    EXPECT_EQ(dialogue->chat.peer_id, std::optional<ActorId>(peer.id()));
    // The row's name is encrypted, so the key of this very chat is needed to read the "chat-"
    // prefix.
    const std::string name = plain_name(*row_of(main.id(), dialogue->file_id), Dfs::DataSecurityKey{dialogue->chat_key});
    EXPECT_TRUE(name.starts_with("chat-")) << name;
    messages = chat->read_chat_messages(main.id(), dialogue->file_id, false);
    ASSERT_EQ(messages->size(), 2u);
    EXPECT_EQ(messages->at(0).message.type, Chat::MessageType::Created);
    // The Invite message follows Created and carries the invited peer's id as its data, with no
    // reply id.
    EXPECT_EQ(messages->at(1).message, (Chat::MessageData{Chat::MessageType::Invite, peer.id().to_string(), {}}));
    const auto listed = chat->read_chats();
    ASSERT_EQ(listed->size(), 2u);
    // Index 1, because the chat with oneself was listed first.
    EXPECT_EQ(listed->at(1).chat.peer_id, std::optional<ActorId>(peer.id()));

    // The invitation: one row in the peer's invitation folder, written by
    // the main actor; name and content are boxes the peer opens.
    const auto invitations = rows_of(peer.id());
    ASSERT_EQ(invitations.size(), 1u);
    const Dfs::DirRow& file = invitations[0];
    EXPECT_EQ(file.folder, std::optional<std::string>(":DApp:Chat:Invite"));
    EXPECT_TRUE(file.encryption);
    EXPECT_EQ(file.actor_id, main.id());
    const auto boxed_name = Utils::from_base64(file.name);
    ASSERT_TRUE(boxed_name.has_value());
    // The box opens with the peer's secret key and the main actor's public key, which also proves
    // who wrote it.
    const auto opened_name = peer.key().decrypt(*boxed_name, main.key().public_key());
    ASSERT_TRUE(opened_name.has_value());
    EXPECT_EQ(std::string(opened_name->begin(), opened_name->end()), "From_" + main.id().to_string());
    const auto content = Dfs::Tables::ActorDirFile::get_file_content(peer.id(), file.file_id);
    ASSERT_TRUE(content.has_value());
    const auto opened = peer.key().decrypt(*content, main.key().public_key());
    ASSERT_TRUE(opened.has_value()) << "the one-piece file is one box";
    const auto invite = Json::deserialize<Chat::ChatInvite>(std::string(opened->begin(), opened->end()));
    ASSERT_TRUE(invite.has_value());
    EXPECT_EQ(invite->owner_id, main.id());
    EXPECT_EQ(invite->file_id, dialogue->file_id);
    EXPECT_EQ(invite->chat_key, dialogue->chat_key);
    EXPECT_FALSE(invite->chat_type.has_value());
    // An unset chat type is left out of the JSON altogether, not written as null.
    EXPECT_EQ(std::string(opened->begin(), opened->end()).find("chat_type"), std::string::npos);

    // python3-nacl opens the same box with the keys converted to Curve25519.
    const auto oracle = Oracle::python(
        "import sys,nacl.signing,nacl.public\n"
        "seed,pub,data=sys.stdin.read().split()\n"
        "own=nacl.signing.SigningKey(bytes.fromhex(seed)).to_curve25519_private_key()\n"
        "other=nacl.signing.VerifyKey(bytes.fromhex(pub)).to_curve25519_public_key()\n"
        "d=bytes.fromhex(data)\n"
        "print(nacl.public.Box(own,other).decrypt(d[24:],d[:24]).decode())\n",
        Oracle::hex(std::span<const uint8_t>(peer.key().secret_key()).first(32)) + " " +
            Oracle::hex(main.key().public_key()) + " " + Oracle::hex(*content));
    // The script gets the first 32 bytes of the secret key, the seed from which the signing key is
    // rebuilt, and takes the first 24 bytes of the content as the nonce. The added newline is the
    // one print writes.
    EXPECT_EQ(oracle.out, std::string(opened->begin(), opened->end()) + "\n") << oracle.err;

    const auto channel = chat->create_channel();
    ASSERT_TRUE(channel.has_value());
    EXPECT_EQ(channel->chat.chat_type, std::optional<Chat::ChatType>(Chat::ChatType::Channel));
    // A channel is stored unencrypted, so sqlite3 can show its Created message as plain JSON,
    // where the unset data and reply fields do not appear.
    EXPECT_FALSE(row_of(main.id(), channel->file_id)->encryption);
    EXPECT_EQ(table(main.id(), channel->file_id, "message"), std::vector<std::string>{R"({"type":1})"});
}

TEST_F(ChatTest, DialogueWithAnUnknownPeerFails) {
    // Must exist before the call whose log line is looked for below.
    testing_support::LogCapture log;
    const Actor<KeyPrivate> stranger = dfs_test::new_actor();
    // The vector is made and listed before the invitation is tried, so the failure comes late,
    // when no public key is found for the stranger.
    EXPECT_FALSE(chat->create_dialogue(stranger.id()).has_value());
    EXPECT_TRUE(dfs_test::logged_at(log, "Critical", "[ChatManager] Invite error: ")) << log.text();
    // The failed invitation must not leave a file in the stranger's directory.
    EXPECT_TRUE(rows_of(stranger.id()).empty());
    // Nothing is undone: the chat stays listed.
    EXPECT_EQ(chat->read_chats()->size(), 1u);
}

TEST_F(InviteTest, AppliedInvitationListsJoinsAndRemoves) {
    Chat::Chat made = inviter_chat();
    // Set after the vector was stored, so the type can reach the receiver through the invitation
    // alone.
    made.chat.chat_type = Chat::ChatType::Channel;
    const Dfs::DirRow file = invitation(made);
    ASSERT_TRUE(chat->parse_invite(main.id(), file).has_value());
    ASSERT_EQ(node.chats_added.size(), 1u);
    const Chat::Chat& added = node.chats_added[0];
    EXPECT_EQ(added.owner_id, inviter.id());
    // The invitation has no peer field; the receiver fills it in with the inviter's id.
    EXPECT_EQ(added.chat.peer_id, std::optional<ActorId>(inviter.id()));
    EXPECT_EQ(added.chat.chat_type, std::optional<Chat::ChatType>(Chat::ChatType::Channel));
    EXPECT_EQ(added.chat_key, made.chat_key);
    // Marking the file as removed keeps a later start from applying the same invitation again.
    EXPECT_EQ(state_of(file), Dfs::FileState::Removed);
    // The single row in the inviter's vector is the one the main actor wrote on joining. The
    // author column is readable even though the message itself is encrypted.
    EXPECT_EQ(table(inviter.id(), made.file_id, "actor"), std::vector<std::string>{main.id().to_string()});
    EXPECT_EQ(chat->read_chats()->size(), 1u);
}

TEST_F(InviteTest, RowsThatAreNoInvitationStay) {
    const Chat::Chat made = inviter_chat();
    const std::string text =
        Json::serialize(Chat::ChatInvite{made.owner_id, made.file_id, std::nullopt, made.chat_key});
    // A known actor that is neither the author nor the receiver, used below as a wrong recipient
    // and as a wrong owner.
    const Actor<KeyPrivate> third = dfs_test::new_actor();
    node.learn(third);
    std::string long_owner = text;
    // Swaps the 40-character owner id for one of 41. It has to be refused, not cut back to its
    // first 40 characters, which would name the real inviter.
    long_owner.replace(long_owner.find(inviter.id().to_string()), 40, inviter.id().to_string() + "0");

    // Each row differs from a good invitation in one respect. The first is not encrypted; the
    // second has one character too many in its folder, so a prefix match would wrongly take it;
    // the third is encrypted to another actor; the fourth opens but is not JSON.
    const Dfs::DirRow rows[] = {
        store(text, ChatManager::CHAT_DAPP_INVITE_FOLDER, Dfs::DataSecurity::Plain, main.id()),
        store(text, ":DApp:Chat:InviteX", Dfs::DataSecurity::Actor, main.id()),
        store(text, ChatManager::CHAT_DAPP_INVITE_FOLDER, Dfs::DataSecurity::Actor, third.id()),
        store("not an invitation", ChatManager::CHAT_DAPP_INVITE_FOLDER, Dfs::DataSecurity::Actor, main.id()),
        // Names a vector of someone else than its author.
        store(Json::serialize(Chat::ChatInvite{third.id(), made.file_id, std::nullopt, made.chat_key}),
              ChatManager::CHAT_DAPP_INVITE_FOLDER, Dfs::DataSecurity::Actor, main.id()),
        store(long_owner, ChatManager::CHAT_DAPP_INVITE_FOLDER, Dfs::DataSecurity::Actor, main.id()),
        // A file id with a NUL (a JSON escape), which the reader would cut.
        store(Json::serialize(Chat::ChatInvite{made.owner_id, made.file_id + std::string("\0x", 2), std::nullopt,
                                               made.chat_key}),
              ChatManager::CHAT_DAPP_INVITE_FOLDER, Dfs::DataSecurity::Actor, main.id()),
    };
    for (const Dfs::DirRow& row : rows) {
        EXPECT_FALSE(chat->parse_invite(main.id(), row).has_value()) << row.folder.value_or("-");
        // A refused row stays Ready: the manager may remove only the files it has applied.
        EXPECT_EQ(state_of(row), Dfs::FileState::Ready);
    }
    EXPECT_TRUE(node.chats_added.empty());
    // Applying an invitation creates the chat list when there is none, so its absence shows that
    // no row got that far.
    EXPECT_FALSE(chat->get_my_chats().has_value());
    // Nor was a joining message written to the vector that most of these rows name.
    EXPECT_TRUE(table(inviter.id(), made.file_id, "actor").empty());
}

TEST_F(InviteTest, StartAppliesTheInvitationsAmongOtherFiles) {
    const Chat::Chat first = inviter_chat();
    const Chat::Chat second = inviter_chat();
    std::vector<Dfs::DirRow> others;
    for (int i = 0; i < 4; ++i) {
        others.push_back(store("other " + std::to_string(i), "docs" + std::to_string(i), Dfs::DataSecurity::Plain, main.id()));
        // Right folder and right encryption, but the JSON lacks the required fields, so the pass
        // must open it and then leave it.
        others.push_back(store("{}", ChatManager::CHAT_DAPP_INVITE_FOLDER, Dfs::DataSecurity::Actor, main.id()));
    }
    // Stored after eight other files and before two more, so the pass has to go on past refused
    // rows and past the first invitation it applies.
    const Dfs::DirRow files[] = {invitation(first), invitation(second)};
    others.push_back(store("x", "", Dfs::DataSecurity::Plain, main.id()));
    // In the folder used for vectors, yet an ordinary file; the pass must leave it as it is.
    others.push_back(store("y", ":Vector", Dfs::DataSecurity::Plain, main.id()));

    // The handler runs inside this call, so the results can be checked at once without an event
    // loop.
    node.fire_ready();
    ASSERT_EQ(node.chats_added.size(), 2u);
    for (const Dfs::DirRow& file : files) EXPECT_EQ(state_of(file), Dfs::FileState::Removed);
    for (const Dfs::DirRow& other : others) {
        const auto row = row_of(main.id(), other.file_id);
        // Stops here if the row is gone, since the next line reads through it.
        ASSERT_TRUE(row.has_value()) << other.folder.value_or("-") << " " << other.file_id;
        EXPECT_EQ(row->state, Dfs::FileState::Ready) << other.folder.value_or("-");
    }
    for (const Chat::Chat& made : {first, second}) {
        // Reading works because applying the invitation cached the chat together with its key.
        const auto messages = chat->read_chat_messages(made.owner_id, made.file_id, false);
        ASSERT_TRUE(messages.has_value());
        ASSERT_EQ(messages->size(), 1u);
        // Joining writes one message, with the main actor both as its author and as its data.
        EXPECT_EQ(messages->at(0).message, (Chat::MessageData{Chat::MessageType::Joined, main.id().to_string(), {}}));
        EXPECT_EQ(messages->at(0).actor, main.id());
    }
    node.fire_ready();
    // The second start finds both invitations already removed and adds nothing, so the count stays
    // at 2.
    EXPECT_EQ(node.chats_added.size(), 2u);
}

TEST_F(InviteTest, DownloadsOfTheListAndOfInvitations) {
    const Chat::Chat made = inviter_chat();
    // The list has to exist first, because its row is what the second signal announces.
    ASSERT_TRUE(chat->create_mychats().has_value());
    const Dfs::DirRow list = chat->get_my_chats().value();

    // The row really lies in the main actor's directory; only the actor named in the signal is
    // different. That actor decides, so a good invitation is passed over.
    Q_EMIT dfs->downloaded(peer.id(), invitation(made));  // another actor's directory
    EXPECT_TRUE(node.chats_added.empty());
    Q_EMIT dfs->downloaded(main.id(), list);
    // A download of the chat list itself is reported as loaded chats and is not tried as an
    // invitation.
    EXPECT_EQ(node.chats_loaded, 1);
    EXPECT_TRUE(node.chats_added.empty());

    // From a DFS worker thread: handled on the manager's thread.
    const Dfs::DirRow file = invitation(made);
    // Emitted from another thread, the signal is queued for the manager's thread. Joining first
    // makes sure the event is waiting before the checks start.
    std::thread([&] { Q_EMIT dfs->downloaded(main.id(), file); }).join();
    // Still empty: handling the row on the worker thread would already have added the chat.
    EXPECT_TRUE(node.chats_added.empty());
    // Delivers the queued call; without it the invitation would stay unhandled.
    QCoreApplication::processEvents();
    EXPECT_EQ(node.chats_added.size(), 1u);
    EXPECT_EQ(state_of(file), Dfs::FileState::Removed);
}
