// Commands of the chat: a dialogue, texts, the chat list and a chat's
// messages as the node's chat manager gives them, a watch of the node's chat
// signals, and an invitation file with any content.
//
//   chat-watch
//       from now on the node's chat signals log
//       "[Driver] chatAdded <owner> <file id> <peer or ->",
//       "[Driver] messageAdded <owner> <file id> <message id> <author> <type or ->",
//       "[Driver] messageRemoved <owner> <file id> <message id>" and
//       "[Driver] chatsLoaded"                                  -> "watching"
//   chat-dialogue <peer>       a dialogue with the peer   -> "owner=<id> file_id=<id>"
//   chat-text <owner> <file id> <text>                     -> "added"
//   chat-list                  the chat list as it reads  -> JSON array (no keys)
//   chat-messages <owner> <file id> [plain]
//       the chat's live messages, oldest first            -> JSON array
//   chat-invite-file <peer> <content>
//       a file in the peer's invitation folder, boxed from the main actor to
//       the peer as an invitation is, holding the content as given
//                                                          -> "file_id=<id>"
#include <optional>
#include <string>

#include <QObject>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "chat/chat_manager.h"
#include "chat/chat_records.h"
#include "dfs/dfs_controller.h"
#include "driver.h"
#include "managers/halvory_node.h"
#include "utils/logger.h"

namespace {

ChatManager* chat_of(const Driver::CallPtr& call) {
    ChatManager* chat = call->node()->chat_manager();
    if (chat == nullptr) call->fail("no chat manager");
    return chat;
}

std::string type_text(const std::optional<Chat::MessageType>& type) {
    return type ? std::to_string(static_cast<int>(*type)) : "-";
}

const Driver::Command kChatWatch("chat-watch", [](const Driver::CallPtr& call) {
    if (!call->expect_args(0, 0, "")) return;
    HalvoryNode* node = call->node();
    QObject::connect(node, &HalvoryNode::chatsLoaded, node, [] { LOG_UNTAGGED("[Driver] chatsLoaded"); },
                     Qt::DirectConnection);
    QObject::connect(
        node, &HalvoryNode::chatAdded, node,
        [](Chat::Chat chat) {
            LOG_UNTAGGED("[Driver] chatAdded {} {} {}", chat.owner_id, chat.file_id,
                         chat.chat.peer_id ? chat.chat.peer_id->to_string() : std::string("-"));
        },
        Qt::DirectConnection);
    QObject::connect(
        node, &HalvoryNode::messageAdded, node,
        [](ActorId owner, std::string file_id, Chat::Message message) {
            LOG_UNTAGGED("[Driver] messageAdded {} {} {} {} {}", owner, file_id, message.id, message.actor,
                         type_text(message.message.type));
        },
        Qt::DirectConnection);
    QObject::connect(
        node, &HalvoryNode::messageRemoved, node,
        [](ActorId owner, std::string file_id, std::string id) {
            LOG_UNTAGGED("[Driver] messageRemoved {} {} {}", owner, file_id, id);
        },
        Qt::DirectConnection);
    call->ok("watching");
});

const Driver::Command kChatDialogue("chat-dialogue", [](const Driver::CallPtr& call) {
    if (!call->expect_args(1, 1, "<peer>")) return;
    const auto peer = call->actor_arg(0);
    if (!peer) return;
    ChatManager* chat = chat_of(call);
    if (chat == nullptr) return;
    const auto made = chat->create_dialogue(*peer);
    if (!made) {
        call->fail("no dialogue");
        return;
    }
    call->ok(fmt::format("owner={} file_id={}", made->owner_id, made->file_id));
});

const Driver::Command kChatText("chat-text", [](const Driver::CallPtr& call) {
    if (!call->expect_args(3, 3, "<owner> <file id> <text>")) return;
    const auto owner = call->actor_arg(0);
    if (!owner) return;
    ChatManager* chat = chat_of(call);
    if (chat == nullptr) return;
    if (!chat->add_new_message_text(*owner, call->args()[1], {call->args()[2], ""})) {
        call->fail("not added");
        return;
    }
    call->ok("added");
});

const Driver::Command kChatList("chat-list", [](const Driver::CallPtr& call) {
    if (!call->expect_args(0, 0, "")) return;
    ChatManager* chat = chat_of(call);
    if (chat == nullptr) return;
    const auto chats = chat->read_chats();
    if (!chats) {
        call->fail("no chat list");
        return;
    }
    boost::json::array listed;
    for (const Chat::Chat& entry : *chats) {
        boost::json::object object{{"id", entry.id},
                                   {"owner_id", entry.owner_id.to_string()},
                                   {"file_id", entry.file_id}};
        if (entry.chat.peer_id) object["peer_id"] = entry.chat.peer_id->to_string();
        if (entry.chat.chat_type) object["chat_type"] = static_cast<int>(*entry.chat.chat_type);
        listed.push_back(std::move(object));
    }
    call->ok(boost::json::serialize(listed));
});

const Driver::Command kChatMessages("chat-messages", [](const Driver::CallPtr& call) {
    if (!call->expect_args(2, 3, "<owner> <file id> [plain]")) return;
    const auto owner = call->actor_arg(0);
    if (!owner) return;
    const bool plain = call->args().size() == 3;
    if (plain && call->args()[2] != "plain") {
        call->fail("the third word can only be plain");
        return;
    }
    ChatManager* chat = chat_of(call);
    if (chat == nullptr) return;
    const auto messages = chat->read_chat_messages(*owner, call->args()[1], plain);
    if (!messages) {
        call->fail("not read");
        return;
    }
    boost::json::array listed;
    for (const Chat::Message& message : *messages) {
        boost::json::object object{{"id", message.id},
                                   {"timestamp", message.timestamp},
                                   {"actor", message.actor.to_string()}};
        if (message.message.type) object["type"] = static_cast<int>(*message.message.type);
        if (message.message.data) object["data"] = *message.message.data;
        listed.push_back(std::move(object));
    }
    call->ok(boost::json::serialize(listed));
});

const Driver::Command kChatInviteFile("chat-invite-file", [](const Driver::CallPtr& call) {
    if (!call->expect_args(2, 2, "<peer> <content>")) return;
    const auto peer = call->actor_arg(0);
    if (!peer) return;
    const auto main = call->node()->own_main_actor();
    if (!main) {
        call->fail("no main actor");
        return;
    }
    const std::string& content = call->args()[1];
    const auto row = call->node()->dfs()->store_data_as_file(
        *peer, main->id(), std::vector<uint8_t>(content.begin(), content.end()), ChatManager::CHAT_DAPP_INVITE_FOLDER,
        "From_" + main->id().to_string(), Dfs::DataSecurity::Actor, Dfs::DataSecurityActor{main->id(), *peer});
    if (!row) {
        call->fail(fmt::format("not stored: {}", row.error()));
        return;
    }
    call->ok(fmt::format("file_id={}", row->file_id));
});

}  // namespace
