/*
 * Keeps the directory of public actors: one JSON file per actor plus a database row with its id
 * and type. Lookups read the file, listings read the rows, and known_ mirrors the ids that have a
 * row, so that a half-finished store can be completed later. Locally made actors enter through
 * store_new_actor and those of peers through save_peer_actor, which checks them first; both end in
 * save_actor. The remaining methods ask neighbours for actors or answer their requests through a
 * Responder.
 */
#include "chain/actor_index.h"

#include <filesystem>
#include <span>
#include <system_error>

#include "managers/account_controller.h"
#include "managers/halvory_node.h"
#include "network/network_manager.h"
#include "network/responder.h"
#include "utils/constants.h"
#include "utils/db_connector.h"
#include "utils/file_utils.h"
#include "utils/fs_path.h"
#include "utils/logger.h"

namespace {

// Actor files are a compact JSON array of about a hundred bytes; anything
// much larger is no actor file and is not read whole.
constexpr uintmax_t kMaxActorFileSize = 4096;

// The switch has no default, so a number outside the enum, which a cast or a decoded message can
// produce, falls through to false.
bool known_type(ActorType type) {
    switch (type) {
        case ActorType::User:
        case ActorType::DAppMaster:
        case ActorType::Service:
            return true;
    }
    return false;
}

}  // namespace

ActorIndex::ActorIndex(HalvoryNode* node)
    : QObject(node), node_(node), folder_(ChainConst::ACTORS_FOLDER + "/") {
    // The node prepares the folder at start-up; a directory made on its own
    // (tests, tools) needs it just the same.
    std::error_code ec;
    // The error code overload keeps a failure here from throwing; an unusable folder then shows up
    // when the database is opened.
    std::filesystem::create_directories(ChainConst::ACTORS_FOLDER, ec);

    DbConnector db(folder_ + "actors");
    const bool opened = db.open();
    const bool created = opened && db.create_table(Config::DataStorage::actorsTableCreate);
    if (!opened || !created) LOG_FATAL("db for actors (open: {}, create: {})", opened, created);
    const int64_t count = db.count(Config::DataStorage::actorsTable, "");
    // A negative count is treated as zero, since the cast to unsigned would otherwise turn it into
    // a huge number.
    records_ = count > 0 ? static_cast<uint64_t>(count) : 0;
    LOG_UNTAGGED("[ActorIndex] Count: {}", records_.load());
    db.close();

    if (records_ != 0) {
        const std::vector<ActorId> ids = allActors();
        // known_ has to be filled before the first save_actor, which uses it to decide whether a
        // row must be inserted.
        known_.insert(ids.begin(), ids.end());
    }
}

ActorId ActorIndex::network_id() const {
    std::lock_guard lock(network_id_mutex_);
    return network_id_;
}

void ActorIndex::set_network_id(const ActorId& id) {
    std::lock_guard lock(network_id_mutex_);
    // The zero id means "not set yet", so the first non-zero id wins and later calls can't change
    // it. The test and the assignment share one lock, so two handshakes at once can't both find it
    // unset.
    if (network_id_.is_zero()) {
        LOG_UNTAGGED("[ActorIndex] Save network id: {}", id.value());
        network_id_ = id;
    } else if (network_id_ != id) {
        // The id comes from a peer's handshake: a peer of another network
        // must not stop this node, so the first id simply stays.
        LOG_CRITICAL("Another network id: {} != {}", network_id_.value(), id.value());
    }
}

bool ActorIndex::open_database(DbConnector& db) const {
    return db.open();
}

// Returns the ids in text order. An empty result can mean an empty table or a database that did
// not open.
std::vector<ActorId> ActorIndex::allActors() {
    DbConnector db(folder_ + "actors");
    if (!open_database(db)) return {};
    const std::vector<DbRow> rows = db.select("SELECT id FROM " + Config::DataStorage::actorsTable + " ORDER by id", "", {});
    db.close();
    std::vector<ActorId> ids;
    ids.reserve(rows.size());
    for (const DbRow& row : rows) {
        const auto it = row.find("id");
        if (it == row.end()) continue;
        auto id = ActorId::create(it->second);
        // create pads short text, so a row holding "ab" would pass as a full id that differs from
        // what is stored. Comparing with the original text skips such rows.
        if (!id || id->value() != it->second) {
            LOG_WARNING("[ActorIndex] Skipped a row with a bad id: {}", it->second);
            continue;
        }
        ids.push_back(std::move(*id));
    }
    return ids;
}

// Files are spread over subfolders named after the last subfolder_length_ characters of the id. If
// that length were 2, an id ending in "7f" would lie in the subfolder "7f".
std::string ActorIndex::actorPath(const ActorId& id) const {
    const std::string& text = id.to_string();
    return folder_ + text.substr(text.size() - subfolder_length_) + "/" + text;
}

// Unlike actorPath this also creates the subfolder, so it belongs to the write path. A failure to
// create it is not reported here; it surfaces when the file is written.
QString ActorIndex::buildFilePath(const ActorId& id) const {
    const std::string path = actorPath(id);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    return QString::fromStdString(path);
}

// Missing, empty, oversized and unreadable files all give an empty array, which read_actor reports
// as NoActor. A file of 4096 bytes is still read, one of 4097 is not.
QByteArray ActorIndex::getById(const ActorId& id) const {
    auto path = FsPath::create(actorPath(id));
    if (!path) return {};
    const auto size = path->file_size();
    if (!size || *size == 0) return {};
    if (*size > kMaxActorFileSize) {
        LOG_WARNING("[ActorIndex] Actor file {} is too large: {} bytes", id.value(), *size);
        return {};
    }
    const auto content = Utils::read_file_content(*path);
    if (!content) return {};
    return QByteArray(reinterpret_cast<const char*>(content->data()), static_cast<qsizetype>(content->size()));
}

std::expected<Actor<KeyPublic>, ActorIndexError> ActorIndex::read_actor(const ActorId& id) const {
    const QByteArray json = getById(id);
    if (json.isEmpty()) return std::unexpected(ActorIndexError::NoActor);
    auto actor = Actor<KeyPublic>::create_from_json(json);
    // The id inside the file must match the one asked for, so a file copied under another name is
    // not taken for that actor.
    if (!actor || actor->id() != id || actor->key().empty()) {
        // A damaged file counts as no actor; the next store of this actor
        // writes it again.
        LOG_WARNING("[ActorIndex] Unreadable actor file: {}", id.value());
        return std::unexpected(ActorIndexError::NoActor);
    }
    return std::move(*actor);
}

void ActorIndex::request_actor(const ActorId& id) {
    sendGetActorMessage(id);
}

// Failure gives a default-constructed actor, so callers have to test the result. A missing actor
// is also requested from the neighbours, and the answer arrives later, not in this call.
Actor<KeyPublic> ActorIndex::getActor(const ActorId& id) {
    // The zero id must return before request_actor, because sendGetActorMessage treats it as
    // fatal.
    if (id.is_zero()) {
        LOG_WARNING("[ActorIndex] Error: try get actor with id: {}", id.value());
        return {};
    }
    auto actor = read_actor(id);
    if (actor) return std::move(*actor);
    request_actor(id);
    LOG_WARNING("[ActorIndex] There no actor with id: {}", id.value());
    return {};
}

// Works like getActor but reports why nothing was found, and asks the neighbours only with
// AskNetwork. Handlers of peer messages in this class pass Local, so a request from a peer does
// not set off another request.
std::expected<Actor<KeyPublic>, ActorIndexError> ActorIndex::get_actor(const ActorId& id, ActorGetType get_type) {
    if (id.is_zero()) {
        LOG_WARNING("[ActorIndex] Error: try get actor with id: {}", id.value());
        return std::unexpected(ActorIndexError::ZeroActor);
    }
    auto actor = read_actor(id);
    if (actor) return actor;
    if (get_type == ActorGetType::AskNetwork) request_actor(id);
    return std::unexpected(ActorIndexError::NoActor);
}

// Decided by a readable file, not by known_ or the row, so an actor whose file is damaged does not
// exist here.
bool ActorIndex::exists(const ActorId& id) {
    return get_actor(id, ActorGetType::Local).has_value();
}

std::expected<void, ActorSaveError> ActorIndex::add(const ActorId& id, const QByteArray& json) {
    const QString path = buildFilePath(id);
    // Only a readable actor blocks the write; a damaged file fails read_actor and is replaced.
    if (read_actor(id)) return std::unexpected(ActorSaveError::FileExists);
    auto fs_path = FsPath::create(path.toStdString());
    const bool written =
        fs_path && Utils::replace_file_content(
                       *fs_path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(json.constData()),
                                                          static_cast<size_t>(json.size())))
                       .has_value();
    if (!written) {
        LOG_UNTAGGED("[ActorIndex] Can't save file {}: not opened", path);
        return std::unexpected(ActorSaveError::FileNotOpened);
    }
    return {};
}

// Inserts the row and counts it. records_ grows only after a successful insert, and the caller
// adds the id to known_ afterwards.
bool ActorIndex::save_actor_index(const Actor<KeyPublic>& actor) {
    DbConnector db(folder_ + "actors");
    if (!open_database(db)) return false;
    const DbRow row{{"id", actor.id().to_string()},
                    {"type", std::to_string(static_cast<uint32_t>(actor.type()))}};
    const bool inserted = db.insert(Config::DataStorage::actorsTable, row);
    db.close();
    if (!inserted) {
        LOG_CRITICAL("db actor insert error");
        return false;
    }
    ++records_;
    return true;
}

// Stores the file first and the row second, and repairs whichever half is missing. File and row
// present gives FileExists; file without row inserts the row; row with a damaged file rewrites the
// file and leaves the row alone. The last two count as success and emit actorSaved.
std::expected<void, ActorSaveError> ActorIndex::save_actor(const Actor<KeyPublic>& actor) {
    // toJson treats such an actor as a broken invariant; refuse it first.
    if (actor.id().is_zero() || actor.key().empty() || !known_type(actor.type())) {
        LOG_WARNING("[ActorIndex] Refused an empty actor: {}", actor.id().value());
        return std::unexpected(ActorSaveError::InvalidActor);
    }
    const bool has_row = known_.contains(actor.id());
    auto file = add(actor.id(), actor.toJson());
    // FileExists is not final at this point, since the row may still be missing; other errors end
    // the store before a row is written.
    if (!file && file.error() != ActorSaveError::FileExists) return file;
    if (!file && has_row) return file;  // stored already

    // The file is there now; the row completes the store (also when an
    // earlier store wrote the file and failed at the row).
    if (!has_row) {
        // The id stays out of known_ when the insert fails, so the next attempt finds the file
        // present and tries the row again.
        if (!save_actor_index(actor)) return std::unexpected(ActorSaveError::RowFailed);
        known_.insert(actor.id());
    }
    Q_EMIT actorSaved(actor.id());
    return {};
}

std::expected<void, ActorSaveError> ActorIndex::check_peer_actor(const Actor<KeyPublic>& actor) {
    if (actor.key().empty() || actor.id().is_zero() || !known_type(actor.type())) {
        return std::unexpected(ActorSaveError::InvalidActor);
    }
    // The id is derived from the public key, so recomputing it shows whether the two belong
    // together. Without this test a peer could have its own key stored under another actor's id.
    if (Actor<KeyPublic>::id_for_key(actor.key().public_key()) != actor.id()) {
        return std::unexpected(ActorSaveError::IdMismatch);
    }
    return {};
}

std::expected<void, ActorSaveError> ActorIndex::save_peer_actor(const Actor<KeyPublic>& actor) {
    if (auto checked = check_peer_actor(actor); !checked) {
        LOG_WARNING("[ActorIndex] Dropped an actor from a peer ({}): {}", checked.error(),
                    actor.id().value());
        return checked;
    }
    return save_actor(actor);
}

// For actors made on this node. save_actor emits actorSaved and this adds newActorSaved; then the
// actor is broadcast, or queued in pending_actors when no connection is active. An actor already
// stored returns FileExists and is not announced again.
std::expected<void, ActorSaveError> ActorIndex::store_new_actor(const Actor<KeyPublic>& actor) {
    auto saved = save_actor(actor);
    if (!saved) return saved;
    Q_EMIT newActorSaved(actor.id());
    NetworkManager* network = node_ != nullptr ? node_->network() : nullptr;
    if (network != nullptr && network->isActiveConnectionExists()) {
        network->send_broadcast(actor, MessageType::NewActor, MessageStatus::NoStatus);
    } else if (node_ != nullptr) {
        // Announced by the node when a connection becomes active.
        node_->pending_actors().push_back(actor);
    }
    return {};
}

// Stores an actor announced by a peer. It signals newActorSaved only for a completed store, and
// does not broadcast the actor itself.
std::expected<void, ActorSaveError> ActorIndex::network_store_new_actor(const Actor<KeyPublic>& actor) {
    auto saved = save_peer_actor(actor);
    if (saved) Q_EMIT newActorSaved(actor.id());
    return saved;
}

// --- Network ---

void ActorIndex::sendGetActorMessage(const ActorId& id) {
    if (id.is_zero()) LOG_FATAL("Can't get actor by zero id");
    NetworkManager* network = node_ != nullptr ? node_->network() : nullptr;
    if (network == nullptr) return;
    network->send_message(id.value(), MessageType::Actor, SendMode::Neighbours, MessageStatus::Request);
}

// Sends the actors of the current profile to the peer. Each is rebuilt from its id, type and
// public key, so the private key does not enter the message.
void ActorIndex::send_system_actor(const Responder& responder) {
    AccountController* accounts = node_ != nullptr ? node_->accountController() : nullptr;
    const auto profile = accounts != nullptr ? accounts->current_profile_copy() : nullptr;
    if (!profile) return;
    for (const Actor<KeyPrivate>& actor : profile->actors()) {
        const Actor<KeyPublic> public_form(actor.id(), actor.type(), KeyPublic(actor.key().public_key()));
        responder.send_response(public_form, MessageType::Actor, SendMode::Focused, MessageStatus::Response);
    }
}

void ActorIndex::getAllActors(ActorId id, bool flag) {
    (void)flag;
    AccountController* accounts = node_ != nullptr ? node_->accountController() : nullptr;
    NetworkManager* network = node_ != nullptr ? node_->network() : nullptr;
    if (accounts == nullptr || !accounts->has_profile() || network == nullptr) return;
    // The receiver leaves this id out of its list, see network_actors_all_request.
    network->send_message(id, MessageType::ActorAll, SendMode::Neighbours, MessageStatus::Request);
    LOG_UNTAGGED("[ActorIndex] Get all actors request");
}

void ActorIndex::getActorCount(const QByteArray& bytes, const Responder& responder) {
    (void)bytes;
    LOG_UNTAGGED("[ActorIndex] Get actor count response: {}", records_.load());
    responder.send_response(std::to_string(records_.load()), MessageType::ActorCount, SendMode::Focused,
                            MessageStatus::Response);
}

void ActorIndex::network_actor_request(const ActorId& id, const Responder& responder) {
    if (id.is_zero()) {
        // A peer's request: answered with nothing, never fatal.
        LOG_WARNING("handleGetActor: empty actor");
        return;
    }
    auto actor = get_actor(id, ActorGetType::Local);
    if (!actor) return;
    responder.send_response(*actor, MessageType::Actor, SendMode::Focused, MessageStatus::Response);
}

// Replies with the stored ids except the asker's. There is no reply without a profile or when
// nothing remains, so the asker can't count on an answer.
void ActorIndex::network_actors_all_request(const ActorId& id, const Responder& responder) {
    AccountController* accounts = node_ != nullptr ? node_->accountController() : nullptr;
    if (accounts == nullptr || !accounts->has_profile()) return;
    std::vector<ActorId> ids = allActors();
    std::erase(ids, id);
    if (ids.empty()) return;
    responder.send_response(ids, MessageType::ActorAll, SendMode::Focused, MessageStatus::Response);
}

// Compares a peer's id list with the local files and asks for the absent ones in a single message.
// The set drops duplicates, and the Local lookup avoids a separate request for each id.
void ActorIndex::network_actors_all_response(const std::vector<ActorId>& ids, const Responder& responder) {
    std::set<ActorId> missing;
    for (const ActorId& id : ids) {
        if (!id.is_zero() && !get_actor(id, ActorGetType::Local)) missing.insert(id);
    }
    if (missing.empty()) return;
    responder.with_new_message_id().send_response(missing, MessageType::Actors, SendMode::Neighbours,
                                                  MessageStatus::Request);
}

// Returns the actors that could be read and silently leaves out the others, so the reply may hold
// fewer actors than were asked for.
void ActorIndex::network_actors_request(const std::set<ActorId>& ids, const Responder& responder) {
    std::vector<Actor<KeyPublic>> found;
    for (const ActorId& id : ids) {
        if (id.is_zero()) continue;
        if (auto actor = get_actor(id, ActorGetType::Local)) found.push_back(std::move(*actor));
    }
    if (found.empty()) return;
    responder.send_response(found, MessageType::Actors, SendMode::Neighbours, MessageStatus::Response);
}
