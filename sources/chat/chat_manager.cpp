/*
 * Runs chats on top of distributed data vectors: a chat is a vector of message rows, and a list
 * vector encrypted for the user records which chats there are and their keys. Creating a dialogue
 * stores the vector, lists it, and sends the peer an encrypted invitation file with the key; on
 * the other side that file is decrypted, listed and answered with a Joined message. The chats in
 * memory supply the key for each message, so a chat has to be read or listed before its messages
 * can be written. Download and row events from the storage layer come back as signals of the node.
 */
#include "chat/chat_manager.h"

#include <QObject>
#include <QThread>

#include <fmt/format.h>

#include "chain/cryptography.h"
#include "dfs/actor_dir_file.h"
#include "dfs/dfs_controller.h"
#include "utils/base64.h"
#include "utils/constants.h"
#include "utils/db_row_convert.h"
#include "utils/hex.h"
#include "utils/json_convert.h"
#include "utils/logger.h"
#include "utils/utf8_text.h"

namespace {

using Dfs::Tables::ActorDirFile::get_dir_rows;
using Dfs::Tables::ActorDirFile::search_file_by_folder_and_name;

// One error stands for all failures here, so a caller can't tell which step went wrong.
constexpr ChatError kFailed = ChatError::Failed;

// Length of message and list entry ids, and of a chat vector's name suffix.
constexpr size_t kIdLength = 6;
constexpr size_t kSuffixLength = 10;

// An invitation is one public-key box: a file longer than one encrypted
// piece is none, and is not read.
constexpr uint64_t kMaxInviteSize = Cryptography::file_record_size(Cryptography::kFileChunkSize);

// Rows whose status is not 1 are treated as removed and are left out of both the chat list and the
// messages.
const std::string kLiveRows = "where status = '1'";
const std::string kLiveRowsByTime = "where status = '1' ORDER by timestamp";

// None for a channel, the chat key otherwise.
Dfs::DataSecurityData security_of(const Chat::Chat& chat) {
    // Has to agree with create_chat, which stores a channel's vector as plain and a secured one
    // under the key. A channel has a generated key too, but its rows don't use it.
    if (chat.chat.chat_type == Chat::ChatType::Channel) return std::monostate{};
    return Dfs::DataSecurityKey{chat.chat_key};
}

// A missing column reads as empty text, so a row without a status is not taken for a live one.
std::string column(const DbRow& row, const std::string& name) {
    const auto found = row.find(name);
    return found == row.end() ? std::string() : found->second;
}

// Works on its own copy, so the caller's row keeps its columns. Erasing a name that isn't there
// does nothing.
DbRow without(DbRow row, std::initializer_list<const char*> columns) {
    for (const char* name : columns) row.erase(name);
    return row;
}

// The record of a row, the columns given left out: none when a value left is
// not UTF-8 text without a NUL, also inside its JSON (the reader would cut a
// text at its NUL, and a decrypted value was never checked), or the row does
// not read.
template <typename Record>
std::optional<Record> record_of(const DbRow& row, std::initializer_list<const char*> columns) {
    // The columns are removed before the check, so a value the record doesn't use can't cause the
    // row to be rejected.
    const DbRow values = without(row, columns);
    for (const auto& [name, value] : values) {
        if (!Utils::is_utf8_text(value) || Json::holds_nul(value)) return std::nullopt;
    }
    auto record = Utils::from_dbrow<Record>(values);
    if (!record) return std::nullopt;
    return std::move(*record);
}

}  // namespace

// Connects to the storage and to the node's ready event. The handlers are lambdas holding a
// pointer to this object, so each connection is kept for the destructor to break.
ChatManager::ChatManager(ChatNode* node) : node_(node), home_(std::make_unique<QObject>()) {
    Chat::register_meta_types();
    DfsController* dfs = node_->dfs();
    // A direct connection runs the lambda in whichever thread emits the signal. The handler for
    // downloads must run in the thread that created home_, so it is called at once there and
    // queued to home_ from elsewhere.
    connections_.push_back(QObject::connect(
        dfs, &DfsController::downloaded, dfs,
        [this](ActorId owner_id, Dfs::DirRow row) {
            if (QThread::currentThread() == home_->thread()) {
                on_downloaded(owner_id, row);
                return;
            }
            // The id and the row are captured by value, because the queued call runs after the
            // emitting function may have returned. Qt discards calls still queued for home_ when
            // that object is destroyed.
            QMetaObject::invokeMethod(
                home_.get(), [this, owner_id, row] { on_downloaded(owner_id, row); }, Qt::QueuedConnection);
        },
        Qt::DirectConnection));
    connections_.push_back(node_->connect_ready([this] { on_ready(); }));
    connections_.push_back(QObject::connect(
        dfs, &DfsController::vectorRowAdded, dfs,
        [this](ActorId owner_id, Dfs::DirRow dir_row, DbRow row) { on_row_added(owner_id, dir_row, row); },
        Qt::DirectConnection));
    connections_.push_back(QObject::connect(
        dfs, &DfsController::vectorRowRemoved, dfs,
        [this](ActorId owner_id, Dfs::DirRow dir_row, DbRow row) { on_row_removed(owner_id, dir_row, row); },
        Qt::DirectConnection));
}

ChatManager::~ChatManager() {
    // This class is not the context object of the connections, so Qt would not break them by
    // itself, and a later signal would call into a destroyed object.
    for (const auto& connection : connections_) QObject::disconnect(connection);
}

// ---------------------------------------------------------------------------
// Chat list and chat vectors

ChatManager::Result<Chat::Chat> ChatManager::create_chat(bool secured) {
    // Only creates the vector and returns its description; the chat is not listed yet and has no
    // peer or channel type, which the callers add. The key is generated for a channel as well,
    // although its vector is stored plain.
    const Chat::ChatKey key = Cryptography::keygen();
    const auto main = node_->own_main_actor();
    if (!main) return std::unexpected(kFailed);
    user_id_ = main->id();
    // The rows themselves are not needed; this stops early when the user's directory can't be
    // read.
    if (!get_dir_rows(user_id_, 0)) return std::unexpected(kFailed);
    const ActorId network = node_->network_id();
    if (network.is_zero()) return std::unexpected(kFailed);
    // The vector's layout comes from a template in the network actor's directory, so without a
    // network id or that template no chat can be created.
    const auto chat_template =
        search_file_by_folder_and_name(network, Dfs::Basic::TEMPLATE_COLLECTION_TEMPLATE, CHAT_TEMPLATE);
    if (!chat_template) return std::unexpected(kFailed);

    // Ten characters of a generated file id keep the names apart, giving 15 characters for "chat-"
    // plus the suffix and 18 for "channel-".
    const std::string suffix = DfsController::create_file_id_from("chat").substr(0, kSuffixLength);
    const std::string name = secured ? fmt::format("chat-{}", suffix) : fmt::format("channel-{}", suffix);
    const Dfs::DataSecurity security = secured ? Dfs::DataSecurity::Key : Dfs::DataSecurity::Plain;
    const Dfs::DataSecurityData data =
        secured ? Dfs::DataSecurityData(Dfs::DataSecurityKey{key}) : Dfs::DataSecurityData(std::monostate{});
    const auto row =
        node_->dfs()->store_vector(user_id_, user_id_, name, network, chat_template->file_id, security, data);
    if (!row) return std::unexpected(kFailed);

    Chat::Chat chat;
    chat.owner_id = row->actor_id;
    chat.file_id = row->file_id;
    chat.chat_key = key;
    return chat;
}

// Finds the vector that lists the user's chats and remembers its row for later calls. The search
// also sets user_id_, which the other methods use as the acting user, so it has to have run before
// they do.
ChatManager::Result<Dfs::DirRow> ChatManager::get_my_chats() {
    if (my_chats_ && !my_chats_->file_id.empty() && !my_chats_->name.empty()) return *my_chats_;
    const auto main = node_->own_main_actor();
    if (!main) return std::unexpected(kFailed);
    user_id_ = main->id();
    const auto rows = get_dir_rows(user_id_, 0);
    if (!rows) return std::unexpected(kFailed);
    for (const Dfs::DirRow& row : *rows) {
        if (row.folder != Dfs::Basic::TEMPLATE_VECTOR) continue;
        // The vector names in the directory are encrypted, so each candidate has to be decrypted
        // to compare it. A name that isn't base64 or doesn't open with the user's own key belongs
        // to some other vector and is passed over.
        const auto boxed = Utils::from_base64(row.name);
        if (!boxed) continue;
        const auto name = main->key().decrypt_self(*boxed);
        if (!name || std::string(name->begin(), name->end()) != CHAT_MY_CHATS) continue;
        my_chats_ = row;
        break;
    }
    if (my_chats_ && !my_chats_->file_id.empty() && !my_chats_->name.empty()) return *my_chats_;
    return std::unexpected(kFailed);
}

// Looks for an existing list first, so a second one isn't made beside it. The new row is returned
// but not remembered; the next get_my_chats finds it in the directory.
ChatManager::Result<Dfs::DirRow> ChatManager::create_mychats() {
    if (auto found = get_my_chats()) return found;
    const auto main = node_->own_main_actor();
    if (!main) return std::unexpected(kFailed);
    const ActorId network = node_->network_id();
    if (network.is_zero()) return std::unexpected(kFailed);
    const auto list_template =
        search_file_by_folder_and_name(network, Dfs::Basic::TEMPLATE_COLLECTION_TEMPLATE, CHAT_MY_CHATS);
    if (!list_template) return std::unexpected(kFailed);
    // Encrypted for the user alone, since the entries in this list contain the chat keys.
    auto row = node_->dfs()->store_vector(main->id(), main->id(), CHAT_MY_CHATS, network, list_template->file_id,
                                          Dfs::DataSecurity::Self, Dfs::DataSecuritySelf{main->id()});
    if (!row) return std::unexpected(kFailed);
    return std::move(*row);
}

// Adds a chat to the stored list, creating that list on first use. Memory and the signal follow
// only after the row is stored, so a failure leaves both untouched.
ChatManager::Result<void> ChatManager::insert_chat_to_mychats(const Chat::Chat& chat) {
    auto list = get_my_chats();
    if (!list) list = create_mychats();
    if (!list) return std::unexpected(kFailed);
    Chat::Chat entry = chat;
    // The random id belongs to the stored entry alone. The chat kept in memory has the id it came
    // with, which does no harm as lookups go by owner and file.
    entry.id = Utils::generate_random_hex(kIdLength);
    if (!node_->dfs()->add_vector_row(user_id_, list->file_id, entry, user_id_, Dfs::DataSecuritySelf{user_id_})) {
        return std::unexpected(kFailed);
    }
    chats_.push_back(chat);
    node_->emit_chat_added(chat);
    return {};
}

// Replaces the chats in memory with those in the stored list; a failed read leaves the earlier
// ones in place. Entries that don't convert are skipped and don't fail the whole read.
ChatManager::Result<std::vector<Chat::Chat>> ChatManager::read_chats() {
    const auto list = get_my_chats();
    if (!list) return std::unexpected(kFailed);
    const auto rows =
        node_->dfs()->get_vector_rows(list->actor_id, list->file_id, kLiveRows, Dfs::DataSecuritySelf{user_id_});
    if (!rows) return std::unexpected(kFailed);
    std::vector<Chat::Chat> chats;
    chats.reserve(rows->size());
    for (const DbRow& row : *rows) {
        auto chat = record_of<Chat::Chat>(row, {"actor", "sign", "timestamp", "status"});
        if (chat) chats.push_back(std::move(*chat));
    }
    chats_ = chats;
    return chats;
}

// Searches memory only and returns a copy. A chat that is stored but not yet read is not found,
// and the message methods then fail.
std::optional<Chat::Chat> ChatManager::get_chat(const ActorId& owner_id, const std::string& file_id) const {
    for (const Chat::Chat& chat : chats_) {
        if (chat.owner_id == owner_id && chat.file_id == file_id) return chat;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Messages

ChatManager::Result<void> ChatManager::add_new_message(const ActorId& owner_id, const std::string& file_id,
                                                       const Chat::Message& message) {
    // The chat is needed for its key and type, which decide how the row is encrypted.
    const auto chat = get_chat(owner_id, file_id);
    // Texts no reader would take back (a NUL, bytes that are not UTF-8)
    // are not written.
    if (!chat || !message.has_valid_text()) return std::unexpected(kFailed);
    if (!node_->dfs()->add_vector_row(owner_id, file_id, message, user_id_, security_of(*chat))) {
        return std::unexpected(kFailed);
    }
    return {};
}

// The common way in for the typed messages below: it adds a random id and leaves the checks and
// the writing to add_new_message.
ChatManager::Result<void> ChatManager::add_body(const ActorId& owner_id, const std::string& file_id,
                                                Chat::MessageData body) {
    Chat::Message message;
    message.id = Utils::generate_random_hex(kIdLength);
    message.message = std::move(body);
    return add_new_message(owner_id, file_id, message);
}

ChatManager::Result<void> ChatManager::add_new_message_created(const ActorId& owner_id, const std::string& file_id) {
    return add_body(owner_id, file_id, {Chat::MessageType::Created, std::nullopt, std::nullopt});
}

// Records in the chat that someone was invited, with that actor's id as the text. It doesn't send
// the invitation; invite() does.
ChatManager::Result<void> ChatManager::add_new_message_invite(const ActorId& owner_id, const std::string& file_id,
                                                              const ActorId& invited) {
    return add_body(owner_id, file_id, {Chat::MessageType::Invite, invited.to_string(), std::nullopt});
}

ChatManager::Result<void> ChatManager::add_new_message_joined(const ActorId& owner_id, const std::string& file_id,
                                                              const ActorId& joined) {
    return add_body(owner_id, file_id, {Chat::MessageType::Joined, joined.to_string(), std::nullopt});
}

// Plain text is the kind that carries no type, which is how it differs from the image, gif, video
// and file messages. It is also the one that passes on the message it replies to.
ChatManager::Result<void> ChatManager::add_new_message_text(const ActorId& owner_id, const std::string& file_id,
                                                            const Chat::MessageText& text) {
    return add_body(owner_id, file_id, {std::nullopt, text.text, text.reply_id});
}

ChatManager::Result<void> ChatManager::add_image_message(const ActorId& owner_id, const std::string& file_id,
                                                         const Chat::MessageText& text) {
    return add_body(owner_id, file_id, {Chat::MessageType::Image, text.text, std::nullopt});
}

ChatManager::Result<void> ChatManager::add_gif_message(const ActorId& owner_id, const std::string& file_id,
                                                       const Chat::MessageText& text) {
    return add_body(owner_id, file_id, {Chat::MessageType::Gif, text.text, std::nullopt});
}

ChatManager::Result<void> ChatManager::add_video_message(const ActorId& owner_id, const std::string& file_id,
                                                         const Chat::MessageText& text) {
    return add_body(owner_id, file_id, {Chat::MessageType::Video, text.text, std::nullopt});
}

ChatManager::Result<void> ChatManager::add_file_message(const ActorId& owner_id, const std::string& file_id,
                                                        const Chat::MessageText& text) {
    return add_body(owner_id, file_id, {Chat::MessageType::File, text.text, std::nullopt});
}

// Returns the live messages in order of time, without those that don't convert. With plain set no
// chat is looked up and no key is used, so a vector that is not in the user's list can be read as
// well.
ChatManager::Result<std::vector<Chat::Message>> ChatManager::read_chat_messages(const ActorId& owner_id,
                                                                                const std::string& file_id,
                                                                                bool plain) {
    Dfs::DataSecurityData data;
    if (!plain) {
        const auto chat = get_chat(owner_id, file_id);
        if (!chat) return std::unexpected(kFailed);
        data = security_of(*chat);
    }
    const auto rows = node_->dfs()->get_vector_rows(owner_id, file_id, kLiveRowsByTime, data);
    if (!rows) return std::unexpected(kFailed);
    std::vector<Chat::Message> messages;
    messages.reserve(rows->size());
    for (const DbRow& row : *rows) {
        // Unlike in read_chats, the actor and timestamp columns are kept, because a message shows
        // who wrote it and when.
        auto message = record_of<Chat::Message>(row, {"sign", "status"});
        if (message) messages.push_back(std::move(*message));
    }
    return messages;
}

// The signal goes out only after the storage has accepted the removal.
ChatManager::Result<void> ChatManager::remove_message(const ActorId& owner_id, const std::string& file_id,
                                                      const std::string& id) {
    if (!node_->dfs()->remove_vector_row(owner_id, file_id, id, user_id_)) return std::unexpected(kFailed);
    node_->emit_message_removed(owner_id, file_id, id);
    return {};
}

// ---------------------------------------------------------------------------
// Invitations

ChatManager::Result<Chat::Chat> ChatManager::invite(const Chat::Chat& chat) {
    // A chat without a peer needs no invitation, and returning it unchanged counts as success.
    if (!chat.chat.peer_id) return chat;
    const ActorId peer = *chat.chat.peer_id;
    const auto main = node_->own_main_actor();
    if (!main) return std::unexpected(kFailed);
    // The invitation carries the chat key, which is why the file below is encrypted between the
    // two actors and not stored plain.
    const std::string text =
        Json::serialize(Chat::ChatInvite{chat.owner_id, chat.file_id, chat.chat.chat_type, chat.chat_key});
    // The file goes into the peer's directory, where the peer's on_downloaded or on_ready picks it
    // up. The name is built from the sender's id.
    const auto row = node_->dfs()->store_data_as_file(peer, user_id_, std::vector<uint8_t>(text.begin(), text.end()),
                                                      CHAT_DAPP_INVITE_FOLDER, "From_" + main->id().to_string(),
                                                      Dfs::DataSecurity::Actor, Dfs::DataSecurityActor{user_id_, peer});
    if (!row) {
        LOG_CRITICAL("[ChatManager] Invite error: {}", row.error());
        return std::unexpected(kFailed);
    }
    return chat;
}

// Turns an invitation file into a listed chat. The handlers pass in rows of any kind, so the cheap
// checks on folder, encryption and size come first and weed out most before a file is read or
// decrypted.
ChatManager::Result<void> ChatManager::parse_invite(const ActorId& owner_id, const Dfs::DirRow& row) {
    if (row.folder != CHAT_DAPP_INVITE_FOLDER || !row.encryption) return std::unexpected(kFailed);
    if (row.size > kMaxInviteSize) return std::unexpected(kFailed);
    const auto content = Dfs::Tables::ActorDirFile::get_file_content(owner_id, row.file_id);
    // The size in the directory row is just a stated value, so the content that was really read is
    // measured again.
    if (!content || content->size() > kMaxInviteSize) return std::unexpected(kFailed);
    const auto main = node_->own_main_actor();
    if (!main) return std::unexpected(kFailed);
    // Decrypting takes the sender's public key. If the node doesn't know the sender yet, the file
    // stays where it is and on_ready can try it again later.
    const auto sender = node_->known_actor(row.actor_id);
    if (!sender) return std::unexpected(kFailed);
    const auto plain = main->key().decrypt(*content, sender->key().public_key());
    if (!plain) return std::unexpected(kFailed);
    // The reader would cut a text at a NUL the JSON escapes, and list
    // another vector than the one named.
    const std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
    if (Json::holds_nul(text)) return std::unexpected(kFailed);
    const auto invitation = Json::deserialize<Chat::ChatInvite>(text);
    if (!invitation) return std::unexpected(kFailed);
    // A dialogue's vector lives in its creator's directory: an invitation
    // naming anyone else's vector would have the user list it and sign a
    // Joined into it.
    if (invitation->owner_id != row.actor_id) return std::unexpected(kFailed);

    Chat::Chat chat;
    chat.owner_id = invitation->owner_id;
    chat.file_id = invitation->file_id;
    chat.chat.chat_type = invitation->chat_type;
    // On this side the peer is the sender, while on the sender's side it is the invited actor, so
    // each user's entry names the other one.
    chat.chat.peer_id = row.actor_id;
    chat.chat_key = invitation->chat_key;
    // The chat is listed before the file is removed: if listing fails the invitation is still
    // there for another try, and once it is gone it can't be handled twice.
    if (!insert_chat_to_mychats(chat)) return std::unexpected(kFailed);
    // The Joined message after this relies on the chat being in memory by now. Its failure is
    // ignored, since the chat is already usable.
    node_->dfs()->remove_stored_file(owner_id, row.file_id);
    (void)add_new_message_joined(chat.owner_id, chat.file_id, main->id());
    return {};
}

// ---------------------------------------------------------------------------
// Creators

ChatManager::Result<Chat::Chat> ChatManager::list_created(const Chat::Chat& chat) {
    // Listing has to come first, because writing the Created message looks the chat up in memory.
    // A failure of that message is ignored and the chat still counts as created.
    if (!insert_chat_to_mychats(chat)) return std::unexpected(kFailed);
    (void)add_new_message_created(chat.owner_id, chat.file_id);
    return chat;
}

// A chat with no peer, for the user's own notes to self: stored under a key like a dialogue, but
// without an invitation.
ChatManager::Result<Chat::Chat> ChatManager::create_myself() {
    const auto chat = create_chat(true);
    if (!chat) return chat;
    return list_created(*chat);
}

// The peer is set before listing so that the stored entry names it. The invitation goes out only
// once the user's own list has the chat, and the Invite message comes last, so it isn't written
// for an invitation that failed.
ChatManager::Result<Chat::Chat> ChatManager::create_dialogue(const ActorId& peer) {
    if (peer.is_zero()) return std::unexpected(kFailed);
    auto chat = create_chat(true);
    if (!chat) return chat;
    chat->chat.peer_id = peer;
    if (!list_created(*chat)) return std::unexpected(kFailed);
    if (!invite(*chat)) return std::unexpected(kFailed);
    (void)add_new_message_invite(chat->owner_id, chat->file_id, peer);
    return chat;
}

ChatManager::Result<Chat::Chat> ChatManager::create_channel() {
    auto chat = create_chat(false);
    if (!chat) return chat;
    // Must be set before listing: security_of goes by the type, and the Created message would
    // otherwise be written under the key into a plain vector.
    chat->chat.chat_type = Chat::ChatType::Channel;
    return list_created(*chat);
}

// ---------------------------------------------------------------------------
// Handlers

void ChatManager::on_downloaded(const ActorId& owner_id, const Dfs::DirRow& row) {
    // Only files in the user's own directory matter here. The arrival of the chat list is
    // announced as chats loaded; any other file is tried as an invitation, and parse_invite turns
    // down those that are none.
    const auto main = node_->own_main_actor();
    if (!main || owner_id != main->id()) return;
    if (const auto list = get_my_chats(); list && list->file_id == row.file_id) {
        node_->emit_chats_loaded();
        return;
    }
    (void)parse_invite(owner_id, row);
}

// Catches up on invitations that are already in the directory when the node becomes ready,
// including ones that could not be handled before.
void ChatManager::on_ready() {
    const auto main = node_->own_main_actor();
    if (!main) return;
    const auto rows = get_dir_rows(main->id(), 0);
    if (!rows) return;
    for (const Dfs::DirRow& row : *rows) (void)parse_invite(main->id(), row);
}

// Finds the listed chats an event belongs to. The event's owner may be either side: a chat owned
// by A with peer B matches events under A or under B, as long as the file id is the same. The
// result holds copies.
std::vector<Chat::Chat> ChatManager::matching(const ActorId& owner_id, const std::string& file_id) const {
    std::vector<Chat::Chat> found;
    for (const Chat::Chat& chat : chats_) {
        const bool owner = chat.owner_id == owner_id || (chat.chat.peer_id && *chat.chat.peer_id == owner_id);
        if (owner && chat.file_id == file_id) found.push_back(chat);
    }
    return found;
}

void ChatManager::on_row_added(const ActorId& owner_id, const Dfs::DirRow& dir_row, const DbRow& row) {
    if (column(row, "status") != "1") return;
    // A copy: a receiver of messageAdded may change the cache.
    for (const Chat::Chat& chat : matching(owner_id, dir_row.file_id)) {
        // The row is fetched again with the chat's key, so that the message announced is the
        // readable one and not the row as it came with the event.
        const auto stored = node_->dfs()->get_vector_row(owner_id, dir_row.file_id, column(row, "id"), security_of(chat));
        if (!stored) return;
        const auto message = record_of<Chat::Message>(*stored, {"sign", "status"});
        if (!message) return;
        node_->emit_message_added(owner_id, dir_row.file_id, *message);
    }
}

void ChatManager::on_row_removed(const ActorId& owner_id, const Dfs::DirRow& dir_row, const DbRow& row) {
    // The number of matches is taken once before the loop, so a receiver that changes the chats in
    // memory doesn't alter it. No key is needed, as only the row's id is passed on.
    for (size_t i = 0, n = matching(owner_id, dir_row.file_id).size(); i < n; ++i) {
        node_->emit_message_removed(owner_id, dir_row.file_id, column(row, "id"));
    }
}
