#pragma once
// ChatManager: the node's chat service. It keeps no database of its own:
// every chat or channel is a DFS vector in its creator's directory, the
// user's chat list is the DFS vector "MyChats" in the main actor's
// directory, and an invitation is a file boxed for the invited user in that
// user's directory (folder ":DApp:Chat:Invite"). Both templates ("MyChats"
// and "Chat") are the network actor's stored templates.
//
// Private chats are vectors encrypted with their chat key (mode 333), the
// list is encrypted to the main actor (111), channels are plain. Every
// failure is ChatError 0.
//
// The constructor connects, directly and with the sender as context, the
// DFS controller's downloaded, vectorRowAdded and vectorRowRemoved and the
// node's ready; the destructor disconnects them.
//
// Threads: the manager and its state (user id, chat cache, list row) belong
// to the thread that made it (the main thread); its operations run there.
// downloaded may arrive on a DFS worker thread: it is forwarded to the
// manager's thread and handled there.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QMetaObject>

#include "chain/actor_id.h"
#include "chat/chat_node.h"
#include "chat/chat_records.h"
#include "dfs/data_security.h"
#include "dfs/dir_row.h"
#include "utils/db_row.h"

class QObject;

class ChatManager {
public:
    template <typename T>
    using Result = std::expected<T, ChatError>;

    // Plain name of the list vector and of its template.
    static inline const std::string CHAT_MY_CHATS = "MyChats";
    // Template of chat and channel vectors.
    static inline const std::string CHAT_TEMPLATE = "Chat";
    // Folder of invitations, stored plain.
    static inline const std::string CHAT_DAPP_INVITE_FOLDER = ":DApp:Chat:Invite";

    explicit ChatManager(ChatNode* node);
    ~ChatManager();
    ChatManager(const ChatManager&) = delete;
    ChatManager& operator=(const ChatManager&) = delete;

    // --- Chat list and chat vectors ---

    // A new chat vector (not in the list yet) with a random 32-byte key:
    // "chat-<10 hex>" encrypted with the key when secured, else a plain
    // "channel-<10 hex>". The chat has an empty id.
    Result<Chat::Chat> create_chat(bool secured);
    // The list vector's row, found once by its encrypted name and then kept.
    Result<Dfs::DirRow> get_my_chats();
    // The list vector's row, made when there is none.
    Result<Dfs::DirRow> create_mychats();
    // Writes the chat under a fresh 6-hex id into the list (made when
    // missing), then caches it as given and emits chatAdded.
    Result<void> insert_chat_to_mychats(const Chat::Chat& chat);
    // The live list rows that read; replaces the cache. Fails without a
    // list vector (none is made here).
    Result<std::vector<Chat::Chat>> read_chats();
    // The first cached chat of that owner and file id.
    std::optional<Chat::Chat> get_chat(const ActorId& owner_id, const std::string& file_id) const;

    // --- Messages (the chat must be cached to add, and to read unless plain) ---

    Result<void> add_new_message(const ActorId& owner_id, const std::string& file_id, const Chat::Message& message);
    Result<void> add_new_message_created(const ActorId& owner_id, const std::string& file_id);
    Result<void> add_new_message_invite(const ActorId& owner_id, const std::string& file_id, const ActorId& invited);
    Result<void> add_new_message_joined(const ActorId& owner_id, const std::string& file_id, const ActorId& joined);
    Result<void> add_new_message_text(const ActorId& owner_id, const std::string& file_id,
                                      const Chat::MessageText& text);
    Result<void> add_image_message(const ActorId& owner_id, const std::string& file_id, const Chat::MessageText& text);
    Result<void> add_gif_message(const ActorId& owner_id, const std::string& file_id, const Chat::MessageText& text);
    Result<void> add_video_message(const ActorId& owner_id, const std::string& file_id, const Chat::MessageText& text);
    Result<void> add_file_message(const ActorId& owner_id, const std::string& file_id, const Chat::MessageText& text);
    // The live messages, oldest first, with the vector's author and time; a
    // plain read uses no key, cached or not.
    Result<std::vector<Chat::Message>> read_chat_messages(const ActorId& owner_id, const std::string& file_id,
                                                          bool plain);
    // The user's tombstone of its message, then messageRemoved.
    Result<void> remove_message(const ActorId& owner_id, const std::string& file_id, const std::string& id);

    // --- Invitations ---

    // Stores the invitation for the chat's peer (a chat without one is
    // returned as it is); Critical "[ChatManager] Invite error: {}" when the
    // store fails.
    Result<Chat::Chat> invite(const Chat::Chat& chat);
    // Applies an invitation row of the owner's directory: opened with the
    // main actor's key from the row's author, taken only when it names a
    // vector of that author, listed, removed, and joined. Anything else
    // leaves the file as it is.
    Result<void> parse_invite(const ActorId& owner_id, const Dfs::DirRow& row);

    // --- Creators ---

    // The user's own notes chat: secured, listed, Created.
    Result<Chat::Chat> create_myself();
    // A dialogue: secured, listed with the peer, Created, the peer invited,
    // Invite. Fails for the zero peer (nothing made), and when the list or
    // the invitation is not written.
    Result<Chat::Chat> create_dialogue(const ActorId& peer);
    // A channel: plain, type Channel, listed, Created.
    Result<Chat::Chat> create_channel();

    const ActorId& user_id() const { return user_id_; }

private:
    // The handlers of the four connections.
    void on_downloaded(const ActorId& owner_id, const Dfs::DirRow& row);
    void on_ready();
    void on_row_added(const ActorId& owner_id, const Dfs::DirRow& dir_row, const DbRow& row);
    void on_row_removed(const ActorId& owner_id, const Dfs::DirRow& dir_row, const DbRow& row);

    // The cached chats a row of the vector (owner, file id) belongs to.
    std::vector<Chat::Chat> matching(const ActorId& owner_id, const std::string& file_id) const;
    // The message with a fresh id and that body, added.
    Result<void> add_body(const ActorId& owner_id, const std::string& file_id, Chat::MessageData body);
    // A creator's tail: the chat listed and its Created message.
    Result<Chat::Chat> list_created(const Chat::Chat& chat);

    ChatNode* node_;  // not owned
    ActorId user_id_;
    std::vector<Chat::Chat> chats_;
    std::optional<Dfs::DirRow> my_chats_;
    // Lives on the manager's thread: events from other threads are queued
    // to it, and dropped with it.
    std::unique_ptr<QObject> home_;
    std::vector<QMetaObject::Connection> connections_;
};
