#pragma once
// ActorIndex: the node's directory of public actors, every Actor<KeyPublic>
// it has learnt, its own included. Signatures are checked and boxes made for
// peers with the keys found here.
//
// Storage (relative to the data folder):
//   actors/<last two characters of the id>/<id>   compact JSON array
//       ["<id>",<type>,"<base64 public key>"], written once, atomically
//   actors/actors                                  SQLite, table Actors
//       (id TEXT PRIMARY KEY, type INT): the ids counted and listed
// An actor is stored when both its file and its row exist. A store that
// failed half-way (a file without its row, or an unreadable file) is
// completed by the next store of that actor instead of blocking it.
//
// Actors from peers are stored only when they certify themselves: the id is
// the first 40 hex characters of the BLAKE3 of the key, the key is not
// empty and the type is known. Nothing a peer sends reaches a fatal path.
//
// The directory also keeps the network id (the id of the network actor),
// announces the node's own new actors, answers the actor requests of peers
// and takes the actors they send (the network manager reaches it through
// its link to the node, network/node_links.h).
//
// Threads: storing, the constructor and the network handlers run on the main
// thread, which alone touches the set of known ids. Lookups (getById,
// getActor, get_actor, exists) only read files and may run on any thread.
// The record count and the network id may be read from any thread.

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <QByteArray>
#include <QObject>
#include <QString>
#include <boost/describe/enum.hpp>

#include "chain/actor.h"
#include "chain/actor_id.h"
#include "chain/key_public.h"
#include "utils/job_gate.h"

class DbConnector;
class HalvoryNode;
struct Responder;

enum class ActorIndexError : uint32_t {
    Unknown = 0,  // never reported
    NoActor = 1,
    ZeroActor = 2,
};

// How far get_actor looks for a missing actor.
enum class ActorGetType : uint32_t {
    Local = 0,       // the file only
    AskNetwork = 1,  // also ask the neighbours when the file is missing
};

enum class ActorSaveError : uint32_t {
    RowFailed = 0,      // the table row was not written (the file may exist)
    InvalidActor = 1,   // zero id, empty key or unknown type: nothing written
    FileExists = 2,     // the actor is stored already: nothing written
    FileNotOpened = 3,  // the actor file cannot be written
    IdMismatch = 4,     // a peer's actor whose id is not the one of its key
};

BOOST_DESCRIBE_ENUM(ActorIndexError, Unknown, NoActor, ZeroActor)
BOOST_DESCRIBE_ENUM(ActorGetType, Local, AskNetwork)
BOOST_DESCRIBE_ENUM(ActorSaveError, RowFailed, InvalidActor, FileExists, FileNotOpened, IdMismatch)

class ActorIndex : public QObject {
    Q_OBJECT

public:
    // Opens (creating) the actor database and counts its rows; a database
    // that cannot be opened or created ends the program.
    explicit ActorIndex(HalvoryNode* node);

    ActorId network_id() const;
    // Stores the network id while none is set; a second, different id is
    // refused with a Critical line and the first one kept.
    void set_network_id(const ActorId& id);

    uint64_t getRecords() const { return records_.load(); }
    const std::string& getFolderPath() const { return folder_; }

    // Every id of the table in ascending order.
    std::vector<ActorId> allActors();
    // Ids of the stored actors, ascending (main thread).
    const std::set<ActorId>& known_ids() const { return known_; }

    // The whole actor file; empty when it does not exist.
    QByteArray getById(const ActorId& id) const;
    // The stored actor, or a default actor (zero id, empty key); a missing
    // or unreadable one is asked of the neighbours.
    Actor<KeyPublic> getActor(const ActorId& id);
    std::expected<Actor<KeyPublic>, ActorIndexError> get_actor(const ActorId& id, ActorGetType get_type);
    // get_actor(id, Local) succeeds.
    bool exists(const ActorId& id);

    // actors/<last two characters>/<id>; buildFilePath also creates the
    // sub-folder.
    std::string actorPath(const ActorId& id) const;
    QString buildFilePath(const ActorId& id) const;

    // Writes the actor file when there is none (FileExists otherwise).
    std::expected<void, ActorSaveError> add(const ActorId& id, const QByteArray& json);
    // Stores an actor (file and row) and emits actorSaved. FileExists when it
    // is stored already; nothing is written and nothing emitted then.
    std::expected<void, ActorSaveError> save_actor(const Actor<KeyPublic>& actor);
    // Inserts the row; the count grows only when the row was added.
    bool save_actor_index(const Actor<KeyPublic>& actor);
    // An actor made by this node: stored, then announced as NewActor when a
    // connection is active, or queued on the node until one is.
    std::expected<void, ActorSaveError> store_new_actor(const Actor<KeyPublic>& actor);
    // An actor announced by a peer (NewActor): checked, stored, newActorSaved.
    std::expected<void, ActorSaveError> network_store_new_actor(const Actor<KeyPublic>& actor);
    // Any actor that comes from a peer: checked, then stored.
    std::expected<void, ActorSaveError> save_peer_actor(const Actor<KeyPublic>& actor);
    // Whether a peer's actor certifies itself (id of its key, non-empty key,
    // known type).
    static std::expected<void, ActorSaveError> check_peer_actor(const Actor<KeyPublic>& actor);

    // Synchronisation of the known ids with a peer by bucket hashes (in
    // actor_sync.cpp). request_actors_hash sends this node's record count and
    // bucket hashes to the responder's peer; a peer's request is answered with
    // the own actors of every bucket whose hash differs, from the ledger pool;
    // the answers are stored as they come. Main thread.
    void request_actors_hash(const Responder& responder);
    void network_actors_hash_request(uint64_t count, const std::vector<uint8_t>& bytes, const Responder& responder);
    void network_actors_response(const std::vector<Actor<KeyPublic>>& actors);
    // The record count the latest peer reported, and whether a first
    // synchronisation has ended.
    uint64_t peer_records() const { return peer_records_; }
    bool first_sync_done() const { return first_sync_done_; }

    // Waits for the directory's pool jobs that are running and drops the
    // queued ones; the node calls it before the network manager they answer
    // through is destroyed.
    void stop_jobs() { jobs_.close(); }

    // --- Requests and answers (main thread, except sendGetActorMessage) ---

    // Asks the neighbours for an actor (Actor request). The zero id is a
    // broken invariant of the caller. Any thread.
    void sendGetActorMessage(const ActorId& id);
    // Sends the current profile's actors through the responder, one Actor
    // response each; nothing while no profile is loaded.
    void send_system_actor(const Responder& responder);
    // Asks the neighbours for every actor id they know (ActorAll request).
    void getAllActors(ActorId id, bool flag);
    // Answers the record count (ActorCount response).
    void getActorCount(const QByteArray& bytes, const Responder& responder);
    // Answers a stored actor (Actor response).
    void network_actor_request(const ActorId& id, const Responder& responder);
    // Answers every stored id but the requester's (ActorAll response).
    void network_actors_all_request(const ActorId& id, const Responder& responder);
    // Asks for the listed ids this directory lacks (Actors request).
    void network_actors_all_response(const std::vector<ActorId>& ids, const Responder& responder);
    // Answers the stored actors of the ids (Actors response).
    void network_actors_request(const std::set<ActorId>& ids, const Responder& responder);

Q_SIGNALS:
    void newActorSaved(ActorId id);
    void actorSaved(ActorId id);
    void firstSyncStarted();
    void firstSyncEnded();

private:
    // Opens the actor database; false when it does not open.
    bool open_database(DbConnector& db) const;
    // The actor read from the file of id, checked to be that actor.
    std::expected<Actor<KeyPublic>, ActorIndexError> read_actor(const ActorId& id) const;
    void request_actor(const ActorId& id);

    HalvoryNode* node_;
    std::atomic<uint64_t> records_{0};
    const std::string folder_;
    const uint16_t subfolder_length_ = 2;
    mutable std::mutex network_id_mutex_;  // guards network_id_
    ActorId network_id_;
    std::set<ActorId> known_;  // main thread: ids with a row in Actors
    // Main thread: the record count a peer reported last, and whether the
    // first synchronisation ended.
    uint64_t peer_records_ = 0;
    bool first_sync_done_ = false;
    // Last member: closed first on destruction, so no job outlives the rest.
    JobGate jobs_;
};
