/*
 * Wires a chat manager to a real DFS controller and to a node that records what it is told, so a
 * test can compare the signals with the stored files. Setup runs in order of dependence: the node
 * gets its actors, the controller is built on the node, the node is pointed back at the
 * controller, the templates are stored, and the manager comes last. The manager's questions pass
 * through the node to the fake's lookups or to the controller, and its emissions end in the node's
 * counters and lists. The row, table and name helpers read the data folder without asking the
 * manager.
 */
#pragma once
// The chat manager on a real DFS controller in a data folder of its own:
// a fake node with the profile's system and main actors, the network actor
// (the system actor, as on a founder's node) holding the "MyChats" and
// "Chat" templates, a peer the directory knows, and what the manager
// emitted through the node's chat signals.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chat/chat_manager.h"
#include "chat/chat_node.h"
#include "dfs/controller_fixture.h"
#include "managers/halvory_node.h"

namespace chat_test {

class FakeChatNode : public dfs_test::FakeControllerNode, public ChatNode {
public:
    // Not owned. It stays null until the fixture has built the controller, which itself needs the
    // node first.
    DfsController* controller = nullptr;
    std::vector<std::function<void()>> ready_handlers;
    // The ready connection's stand-in sender.
    QObject ready_sender;

    int chats_loaded = 0;
    std::vector<Chat::Chat> chats_added;
    struct Added {
        ActorId owner;
        std::string file_id;
        Chat::Message message;
    };
    std::vector<Added> messages_added;
    // Holds message ids alone; the owner and file of a removal are dropped.
    std::vector<std::string> messages_removed;

    DfsController* dfs() const override { return controller; }
    // Both bases declare these lookups. The qualified call picks the fake's answer; an unqualified
    // one would call this override again without end.
    ActorId network_id() const override { return FakeControllerNode::network_id(); }
    std::optional<Actor<KeyPrivate>> own_main_actor() const override { return FakeControllerNode::own_main_actor(); }
    std::optional<Actor<KeyPublic>> known_actor(const ActorId& id) override {
        return FakeControllerNode::known_actor(id);
    }
    QMetaObject::Connection connect_ready(std::function<void()> handler) override {
        // Any signal of a QObject would serve here. It is emitted only when the name really
        // changes, which is why firing appends a character each time. The direct connection runs
        // the handler before the firing call returns.
        return QObject::connect(&ready_sender, &QObject::objectNameChanged, &ready_sender,
                                [handler](const QString&) { handler(); }, Qt::DirectConnection);
    }
    // Emits the stand-in ready signal.
    void fire_ready() { ready_sender.setObjectName(ready_sender.objectName() + "x"); }

    void emit_chats_loaded() override { ++chats_loaded; }
    void emit_chat_added(const Chat::Chat& chat) override { chats_added.push_back(chat); }
    void emit_message_added(const ActorId& owner_id, const std::string& file_id,
                            const Chat::Message& message) override {
        messages_added.push_back({owner_id, file_id, message});
    }
    void emit_message_removed(const ActorId&, const std::string&, const std::string& id) override {
        messages_removed.push_back(id);
    }
};

// The two templates as the founder's node stores them.
inline bool store_chat_templates(DfsController& dfs, const ActorId& owner) {
    auto list = Dfs::CollectionTemplate::create(ChatManager::CHAT_MY_CHATS);
    auto chat = Dfs::CollectionTemplate::create(ChatManager::CHAT_TEMPLATE);
    if (!list || !chat) return false;
    auto required = [](std::string name, int type) {
        Dfs::FieldBuilder built = dfs_test::field(std::move(name), type);
        built.m_required = true;
        return built;
    };
    Dfs::FieldBuilder owner_field = Dfs::Field::ActorId("owner_id");
    owner_field.m_required = true;
    list->use_id();
    list->add_fields({required("chat", 7), owner_field, required("file_id", 5), required("chat_key", 5)});
    chat->use_id();
    chat->add_fields({required("message", 7)});
    // The second template is not stored if the first one fails.
    return dfs.store_template(owner, *list).has_value() && dfs.store_template(owner, *chat).has_value();
}

class ChatTest : public ::testing::Test {
protected:
    // Declared first, so it is the current directory before the other members are built and is
    // destroyed after them.
    dfs_test::DataFolder folder;
    FakeChatNode node;
    Actor<KeyPrivate> system = dfs_test::new_actor();
    Actor<KeyPrivate> main = dfs_test::new_actor();
    Actor<KeyPrivate> peer = dfs_test::new_actor();
    std::unique_ptr<DfsController> dfs;
    std::unique_ptr<ChatManager> chat;

    void SetUp() override { SetUpWith(true); }
    // Must return void, because ASSERT_TRUE leaves the function with a plain return. If the
    // templates cannot be stored, no manager is built.
    void SetUpWith(bool templates) {
        std::filesystem::create_directories("tmp");
        node.own = {system, main};
        // The manager looks for its templates under the network id, so this must be the same actor
        // that stores them below.
        node.network = system.id();
        // An invitation is encrypted to the peer's public key, which the node can give out only
        // for an actor it has learned.
        node.learn(peer);
        dfs = std::make_unique<DfsController>(node);
        node.controller = dfs.get();
        if (templates) {
            ASSERT_TRUE(store_chat_templates(*dfs, system.id()));
        }
        chat = std::make_unique<ChatManager>(&node);
    }
    void TearDown() override {
        // The reverse of the setup order: the manager goes while the controller it works on still
        // exists.
        chat.reset();
        dfs.reset();
    }

    // A directory that cannot be read gives an empty list, the same as one without rows.
    std::vector<Dfs::DirRow> rows_of(const ActorId& owner) {
        return Dfs::Tables::ActorDirFile::get_dir_rows(owner, 0).value_or(std::vector<Dfs::DirRow>{});
    }
    std::optional<Dfs::DirRow> row_of(const ActorId& owner, const std::string& file_id) {
        auto row = Dfs::Tables::ActorDirFile::get_dir_row(owner, file_id, "file_id");
        if (!row) return std::nullopt;
        return *row;
    }
    // Relative to the current directory, hence inside the test's data folder.
    std::string db(const ActorId& owner, const std::string& file_id) const {
        return "dfs/" + owner.to_string() + "/" + file_id;
    }
    // What sqlite3 prints for the vector's table.
    std::vector<std::string> table(const ActorId& owner, const std::string& file_id, const std::string& columns) {
        return dfs_test::sqlite_tool(db(owner, file_id), "select " + columns + " from Vector order by rowid");
    }
    // The plain name of a vector row of the main actor's directory.
    std::string plain_name(const Dfs::DirRow& row, const Dfs::DataSecurityData& data) {
        if (!row.encryption) return row.name;
        // A chat's name is encrypted with the chat's own key. Any other kind of data is taken as
        // Self, as for the chat list, whose name is encrypted to the main actor.
        auto security = std::holds_alternative<Dfs::DataSecurityKey>(data) ? Dfs::DataSecurity::Key
                                                                           : Dfs::DataSecurity::Self;
        const auto names = dfs->decrypt_name(row.name, row.folder, security, data);
        return names ? names->first : std::string();
    }
};

}  // namespace chat_test
