#pragma once
// DfsController: the node's service for the distributed file system. It
// stores local files (content copied or encrypted into the owner's DFS
// folder, a signed row in the owner's directory table), announces stored
// rows to every peer and records the rows peers announce, removes files with
// a signed tombstone, keeps the storage within its quota and mode, and owns
// the directory synchronisation with peers (DirsManager).
//
// Threads: the controller lives on the main thread, where the store,
// removal and message handlers run. The directory synchronisation runs its
// jobs on the DFS worker pool and calls remove_local_file,
// is_file_already_downloaded and the counters from there; the counters and
// the mode are atomic for that reason. Peer messages that need the content
// held here read (announcements, holders' reports, file states) are taken
// on in pool jobs too. Jobs go through the controller's
// gate, which stop_jobs() (and the destructor) closes.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QObject>
#include <QString>
#include <QTimer>
#include <boost/describe/enum.hpp>

#include "chain/actor_id.h"
#include "chain/key_public.h"
#include "dfs/actor_dir_file.h"
#include "dfs/controller_node.h"
#include "dfs/data_security.h"
#include "dfs/dfs_error.h"
#include "dfs/dfs_packets.h"
#include "dfs/collection_template.h"
#include "dfs/dfs_vector.h"
#include "dfs/dir_row.h"
#include "dfs/historical_collection.h"
#include "dfs/historical_collection_row.h"
#include "dfs/history_replies.h"
#include "dfs/load_manager.h"
#include "dfs/pending_vector_rows.h"
#include "utils/db_row.h"
#include "utils/db_row_convert.h"
#include "utils/fs_path.h"
#include "utils/job_gate.h"
#include "utils/node_modes.h"

class DirsManager;

namespace Dfs {

// The service folders one form of store_file names by number; any other
// value means no folder.
enum class ServiceFolder : int32_t {
    CollectionFolder = 1,          // ":Collection"
    CollectionTemplateFolder = 2,  // ":CollectionTemplate"
    ContractsFolder = 3,           // ":Contracts"
    ChatFolder = 4,                // ":Chat"
};
BOOST_DESCRIBE_ENUM(ServiceFolder, CollectionFolder, CollectionTemplateFolder, ContractsFolder, ChatFolder)

// How a recorded announcement is reported: Stored (what the message handler
// passes) as "stored", with signal `stored` for a plain file; any other
// value as "added" only.
enum class NetworkStoreFile : int32_t {
    Stored = 0,
    Added = 1,
};
BOOST_DESCRIBE_ENUM(NetworkStoreFile, Stored, Added)

}  // namespace Dfs

// Why export_file wrote nothing.
enum class ExportFileError : int32_t {
    DecryptionFailed = 0,
    NoRow = 1,
    NotReady = 2,
    NoPath = 3,
    NoStoredFile = 4,
    NotVerified = 5,
    NoDestination = 6,
    DestinationNotWritable = 7,
    TargetExists = 8,
    CopyFailed = 9,
};
BOOST_DESCRIBE_ENUM(ExportFileError, DecryptionFailed, NoRow, NotReady, NoPath, NoStoredFile, NotVerified,
                    NoDestination, DestinationNotWritable, TargetExists, CopyFailed)

class DfsController : public QObject {
    Q_OBJECT

public:
    using StoreResult = std::expected<Dfs::DirRow, Dfs::DfsError>;

    // Largest content size a store accepts: 700 MiB.
    static constexpr uint64_t kMaxFileSize = 734'003'200;
    // Bytes a store must leave free besides the file.
    static constexpr uint64_t kWriteMargin = 10'000;
    // The quota's headroom once the stored content reaches the limit.
    static constexpr uint64_t kFullHeadroom = 2'147'483'648ULL;

    // Checks the stored databases (check_stored_databases), reads every
    // directory table to size the store, logs the start line and restores a
    // persisted Light mode. The node hands actorSaved to actor_saved().
    DfsController(Dfs::ControllerNode& node, QObject* parent = nullptr);
    // Closes the job gate (waiting for running jobs), then logs its line.
    ~DfsController() override;

    DfsController(const DfsController&) = delete;
    DfsController& operator=(const DfsController&) = delete;

    // --- State ---

    // Logs "[Dfs] Set mode to ...", sets the mode and stores it in ".settings".
    void set_mode(DfsMode mode);
    DfsMode mode() const { return mode_.load(); }
    // The network id, an actor of the current profile or a member of the
    // priority set (the built-in priority actor).
    bool is_priority(const ActorId& actor) const;

    // The counters follow every row the controller writes: the total size of
    // all rows known here, and the size taken by the rows held (Ready), as
    // calculate_size counts them.
    uint64_t bytesLimit() const { return bytes_limit_; }
    uint64_t sizeTaken() const { return size_taken_.load(); }
    uint64_t totalDfsSize() const { return total_size_.load(); }
    // min(free disk, limit - taken) (the fixed headroom once taken reaches
    // the limit; the free disk alone for a limit of 0).
    uint64_t bytesAvailable() const;
    // bytes + 10,000 < bytesAvailable().
    bool writeAvailable(uint64_t bytes) const;
    // (total size, size taken) over every directory table, also stored.
    std::pair<uint64_t, uint64_t> calculate_size();
    std::pair<uint64_t, uint64_t> refresh_calculate() { return calculate_size(); }
    void increaseSizeTaken(uint64_t bytes);
    // Moves the counters from what the row `before` counted to what `after`
    // counts (nullptr: no row): its size in the total size, and in the size
    // taken while it is Ready. Saturates at 0 and at the largest value.
    void count_change(const Dfs::DirRow* before, const Dfs::DirRow* after);
    uint64_t calculateDataAmountStored(const std::string& text) const;

    DirsManager* dirs_manager() { return dirs_manager_.get(); }
    LoadManager* download_manager() { return &load_manager_; }

    // --- Local store (main thread) ---

    // Stores a file of the host as a file of owner's directory written by
    // author (whose key signs the row): content by security mode, row,
    // counters, signals stored and added, announcement.
    StoreResult store_file(const ActorId& owner, const ActorId& author, const std::filesystem::path& path,
                           const std::string& folder, const std::string& name, Dfs::DataSecurity security,
                           const Dfs::DataSecurityData& data);
    StoreResult store_file(const ActorId& owner, const ActorId& author, const std::filesystem::path& path,
                           Dfs::ServiceFolder folder, const std::string& name, Dfs::DataSecurity security,
                           const Dfs::DataSecurityData& data);
    // The bytes as a file through a temporary file under "tmp".
    StoreResult store_data_as_file(const ActorId& owner, const ActorId& author, std::vector<uint8_t> bytes,
                                   const std::string& folder, const std::string& name, Dfs::DataSecurity security,
                                   const Dfs::DataSecurityData& data);
    // The owner's file (not removed) in the folder (empty: the root) under
    // the name, its name and folder read back by the mode; nullopt when none.
    std::optional<Dfs::DirRow> find_file(const ActorId& owner, const std::string& folder, const std::string& name,
                                         Dfs::DataSecurity security, const Dfs::DataSecurityData& data);
    // Not implemented: end the program.
    StoreResult store_folder(const ActorId& owner, const std::string& name);
    StoreResult store_folder_dapp(const ActorId& owner, const ActorId& author);

    // A new file id (64 lowercase hex characters) for the text, different at
    // every call.
    static std::string create_file_id(const std::filesystem::path& path);
    static std::string create_file_id_from(const std::string& text);

    // The name and folder protected by the mode (URL base64 without
    // padding; a folder beginning with ":" stays readable), and back.
    std::expected<std::pair<std::string, std::optional<std::string>>, Dfs::DfsError> encrypt_name(
        const std::string& name, const std::optional<std::string>& folder, Dfs::DataSecurity security,
        const Dfs::DataSecurityData& data);
    std::expected<std::pair<std::string, std::optional<std::string>>, Dfs::DfsError> decrypt_name(
        const std::string& name, const std::optional<std::string>& folder, Dfs::DataSecurity security,
        const Dfs::DataSecurityData& data);

    // Writes a Ready file's content (decrypted for a Self file of the current
    // profile) into the folder under the row's name.
    std::expected<void, ExportFileError> export_file(const ActorId& owner, const std::string& file_id,
                                                     const FsPath& folder);

    // --- Announcements and removal ---

    // Broadcasts the row as DfsStoreFile (50).
    void broadcast_stored(const ActorId& owner, const Dfs::DirRow& row);
    // Records a row a peer announced as Known, in place of stored rows that
    // do not stand (see ActorDirFile::store_verified_row); its file id, or
    // empty when nothing was recorded. pass_on (when given) is false for a
    // row whose signature fails under its author's known key, whose texts
    // are not UTF-8 text or whose last_modified lies more than
    // Dfs::kFutureBoundMs ahead: such a row does not travel on. A row of a
    // file whose content is here is checked against that content, which
    // reads it whole: a pool job checks and records it (empty is returned),
    // once for the same signed row announced again meanwhile; at most
    // kMaxWaitingAnswers such rows wait, others are dropped (counted in one
    // Warning line per burst, see count_dropped_check).
    std::string network_store_file(const ActorId& owner, const Dfs::DirRow& row, Dfs::NetworkStoreFile flag,
                                   bool* pass_on = nullptr);
    // Answers a peer with the announcement (Focused, Response). Nothing calls
    // it.
    void sync_stored(const Dfs::FileData& data, const Responder& responder);
    // Whether the owner's row of the file exists and its content is here with
    // that hash (a collection's or vector's database fingerprint).
    bool is_file_already_downloaded(const ActorId& owner, const std::string& file_id, const std::string& hash);
    // The owner (an actor of the current profile) removes a file everywhere:
    // the tombstone signed with its key, the local copy dropped, the notice
    // broadcast as DfsFileRemove (62). False when nothing changed.
    bool remove_stored_file(const ActorId& owner, const std::string& file_id);
    // Drops the local copy of a file's content; the row becomes Known.
    bool remove_local_file(const ActorId& owner, const std::string& file_id);
    // Applies a peer's removal notice once the owner's signature over the
    // tombstone holds. Returns whether the notice may travel on: false when
    // its time lies more than Dfs::kFutureBoundMs ahead, or when the
    // signature fails under the owner's known key over a stored row that
    // stands (over one that does not, the failure proves nothing).
    bool network_remove_stored_file(const ActorId& owner, const std::string& file_id,
                                    const std::array<uint8_t, 64>& signature, uint64_t time);
    // The checked path of a file's content ("dfs/<owner>/<file id>"); empty
    // for a file id that forms no content path.
    std::string getFileFromStorage(const ActorId& owner, const std::string& file_id);

    // --- Synchronisation ---

    // A peer connection became active: a pool job checks every incomplete
    // file (only the first job of the process does), then asks the peer for
    // all its directory rows.
    void sync(const std::string& peer);
    // Asks the peer (every neighbour when empty) for the state of every file
    // of the global table's actors whose content is missing or incomplete.
    void check_all_files(std::string peer);

    // --- File states (main thread) ---

    // DfsFileState (56) Request: the row's state and hash (a held
    // collection's: its content's), or Unknown. The answer for a vector whose
    // fingerprint waits is sent by the settling job once it is written, the
    // one for a held collection by a job that reads it, once for all its
    // waiting requests; at most kMaxWaitingAnswers wait, and others are
    // answered at once with the row as it stands.
    void network_request_file_state(const ActorId& owner, const std::string& file_id, const Responder& responder);
    // DfsFileState (56) Response and DfsFileExistNotification (58): a peer
    // holding a file this node has a row of queues its download, with the
    // local row's hash. A report on a file whose content is here is checked
    // against that content by a pool job, which takes every report on the
    // file that comes meanwhile, reading the content once for each hash
    // reported; at most kMaxWaitingAnswers reports wait, others are dropped
    // (counted in one Warning line per burst, see count_dropped_check).
    void network_response_file_state(const Dfs::Packets::FileState& state, const Responder& responder);
    // DfsFileRequestContinueUpload (63) Request: the link echoed when the
    // file's row is here.
    void network_request_file_existance(const Dfs::FileLink& link, const Responder& responder);
    // Does nothing (58 goes to network_response_file_state).
    void network_file_exist_notification(const Dfs::Packets::FileState&, const Responder&) {}
    // Asks the neighbours for their stored size (RequestDfsSize, 90).
    void sendSizeRequestMsg(const ActorId& actor) const;
    // RequestDfsSize (90): the requester's id and this node's size taken.
    void sendSizeReponseMsg(const Dfs::Packets::RequestDfsSize& request, const Responder& responder);
    // The share of verified entries in percent; 0 for an empty list.
    float percentVerified(std::vector<Dfs::Packets::VerifyFileMessage>& list);
    // Emits vpnLocalizationLoadedFromStorage for every Ready file named
    // "localizationInfo" of the global table's actors.
    void loadVPNLocalizationFiles();
    // --- Damaged databases ---

    // Every actor folder under "dfs": its directory database checked with
    // SQLite's quick_check (Dfs::repair_damaged_directory), then the header
    // of both databases of each collection it lists (repair_damaged_collection).
    // A directory repaired later, when it is opened, calls
    // directory_repaired.
    void check_stored_databases();
    // Checks both databases of a held collection (Dfs::Damage; `thorough`
    // adds quick_check to the header check). Each damaged one is reported at
    // Critical with the file and the reason and kept aside as ".damaged";
    // the collection's file row is set back to Known so that the download
    // path fetches it from its holders, who are asked about it at once when
    // `ask_holders`. Whether any was damaged. Any thread.
    bool repair_damaged_collection(const ActorId& owner, const std::string& file_id, bool thorough,
                                   bool ask_holders);
    // A directory was kept aside and made anew: the counters are read again
    // and every neighbour is asked for all its directory rows, from a pool
    // job.
    void directory_repaired(const ActorId& actor);

    // An actor was saved to the actor directory: its folder and table, and
    // the directory rows that waited for its key.
    void actor_saved(const ActorId& actor);
    // Closes the gate of the pool jobs and waits for those running; later
    // jobs are dropped; then settles the fingerprints still pending.
    // Idempotent.
    void stop_jobs();
    // Whether pool jobs still run (long jobs stop once this is false).
    bool jobs_open() const { return jobs_.is_open(); }
    // The gate every pool job passes (tests hold it to show what a handler
    // did before its job runs).
    JobGate& job_gate() { return jobs_; }

    // Posts work on the DFS worker pool through the job gate; nothing once
    // the gate is closed.
    template <class Work>
    void post_job(Work work);

    Dfs::ControllerNode& node() { return node_; }

    // The tombstone of the stored row at `time`, signed with `signature`,
    // applied when the owner's key verifies it: the local copy dropped, the
    // row made the tombstone, the owner's change time set, signal removed.
    // False (nothing changed) when it does not verify.
    bool apply_removal(const ActorId& owner, const Dfs::DirRow& stored, const std::array<uint8_t, 64>& signature,
                       uint64_t time, const KeyPublic& owner_key);
    // A whole tombstone row (from a directory answer) signed by the owner:
    // applied to the stored row as a removal, or, when the stored row is not
    // the one it removes and does not stand, or no row is held, stored in
    // place of the rows that do not stand. Whether it was taken.
    bool apply_tombstone(const ActorId& owner, const Dfs::DirRow& tombstone, const KeyPublic& owner_key);
    // The keys of the actor directory, for ActorDirFile's standing checks.
    Dfs::Tables::ActorDirFile::KeyLookup key_lookup();

    // --- Collections (main thread) ---

    using CollectionChange = std::expected<std::pair<Dfs::DirRow, HistoricalCollectionRow>, Dfs::DfsError>;

    // Stores the template's JSON text as a file of the owner in
    // ":CollectionTemplate"; Unknown when the template gives no table.
    StoreResult store_template(const ActorId& owner_id, const Dfs::CollectionTemplate& collection_template);
    // Creates a collection of the owner from the template (inline, or a
    // stored one copied into the creation row) and registers its file row
    // signed by the author. Collection values are stored as given: a
    // protected mode is refused with IncorrectSecurityData.
    StoreResult store_collection(const ActorId& owner_id, const ActorId& author_id, const std::string& name,
                                 const Dfs::CollectionTemplate& collection_template, Dfs::DataSecurity security,
                                 const Dfs::DataSecurityData& security_data);
    StoreResult store_collection(const ActorId& owner_id, const ActorId& author_id, const std::string& name,
                                 const ActorId& template_owner_id, const std::string& template_file_id,
                                 Dfs::DataSecurity security, const Dfs::DataSecurityData& security_data);
    // The data row of that id, or the rows the clause (the caller's own
    // text) selects, values as stored.
    std::expected<DbRow, CollectionError> get_collection_row(const ActorId& owner_id, const std::string& file_id,
                                                             unsigned int id,
                                                             const Dfs::DataSecurityData& security_data);
    std::expected<std::vector<DbRow>, CollectionError> get_collection_rows(const ActorId& owner_id,
                                                                           const std::string& file_id,
                                                                           const Dfs::DataSecurityData& security_data,
                                                                           const std::string& where);
    // One local change (Add, Update or Remove) written as the owner, else
    // the file row's author (NoAuthorActor when the profile holds neither),
    // the file row refreshed and re-signed, the history row sent to the
    // neighbours (73). The file row as it was before, and the history row.
    // A change kept is reported done: a file row that cannot be written
    // then is written by settle_fingerprints.
    CollectionChange universal_collection_row(const ActorId& owner_id, const std::string& file_id, DbRow row,
                                              unsigned int id, CollectionOperation operation,
                                              const Dfs::DataSecurityData& security_data);
    // universal_collection_row, then collectionChanged on success.
    CollectionChange add_collection_row(const ActorId& owner_id, const std::string& file_id, DbRow row,
                                        const Dfs::DataSecurityData& security_data);
    CollectionChange update_collection_row(const ActorId& owner_id, const std::string& file_id, unsigned int id,
                                           DbRow row, const Dfs::DataSecurityData& security_data);
    CollectionChange remove_collection_row(const ActorId& owner_id, const std::string& file_id, unsigned int id);

    // Answers a request for a held collection with its history (72), then
    // its rows (71); an empty responder sends nothing.
    void network_request_collection(const ActorId& owner_id, const std::string& file_id, const Responder& responder);
    // A history reply, taken when it begins with the owner's creation row and
    // every row is the owner's or the author's, holds UTF-8 text without a
    // NUL and verifies: written into the held history, or into a collection
    // made from its template.
    void network_response_historical_collection(const ActorId& owner_id, const std::string& file_id,
                                                const std::vector<HistoricalCollectionRow>& rows);
    // A content reply: the data table rebuilt from the verified history in id
    // order (the reply's unsigned rows are not used), then the download ended
    // (its row Ready, signal downloaded). Taken only right after a history
    // reply written whole here: one that follows a history reply whose write
    // failed here (a full volume, a lock held too long) leaves the download
    // queued and its holder is asked again as after any failed write; one
    // without such a history reply (refused, or its record gone past the
    // bound) is refused as a reply that did not come. Whether it was
    // applied.
    bool network_response_content_collection(const ActorId& owner_id, const std::string& file_id,
                                             const std::vector<DbRow>& rows);
    // A change row of the owner or the author that holds UTF-8 text without
    // a NUL, verifies and is not in the history yet: written and applied in
    // one transaction (HistoricalCollection::take_change), passed on
    // (Except) and signalled. A row the history cannot take (a time beyond
    // its range, an id or prev_id another row holds) or whose write fails
    // leaves nothing and goes no further, and so does a row dated more than
    // Dfs::kFutureBoundMs ahead of the clock (a Warning line names it).
    // Whether it was taken.
    bool network_change_collection(const ActorId& owner_id, const std::string& file_id,
                                   const HistoricalCollectionRow& row, const Responder& responder);

    // --- Vectors ---

    // Creates a vector of the owner from a template (inline or linked),
    // registers its file row signed by the author, announces it (50) and
    // broadcasts its content (74).
    StoreResult store_vector(const ActorId& owner_id, const ActorId& author_id, const std::string& name,
                             const Dfs::DfsTemplateVariant& vector_template, Dfs::DataSecurity security,
                             const Dfs::DataSecurityData& security_data);
    // The same with a link to the stored template (Unknown when it is not
    // stored here).
    StoreResult store_vector(const ActorId& owner_id, const ActorId& author_id, const std::string& name,
                             const ActorId& template_owner_id, const std::string& template_file_id,
                             Dfs::DataSecurity security, const Dfs::DataSecurityData& security_data);
    // The vector's file row and the vector opened for the writer (zero: the
    // main actor); `network` opens it without its template, for a package.
    // Any thread.
    std::expected<std::pair<Dfs::DirRow, DfsVector>, DfsVectorError> make_vector(
        const ActorId& owner_id, const std::string& file_id, bool network, const ActorId& writer_id,
        const Dfs::DataSecurityData& security_data);
    // Writes one row as the writer (zero: the main actor), values protected
    // with the parameters; refreshes the file row, signals vectorRowAdded (or
    // vectorRowRemoved for status "0") and broadcasts the row (76).
    bool add_vector_row(const ActorId& owner_id, const std::string& file_id, DbRow row, const ActorId& writer_id,
                        const Dfs::DataSecurityData& security_data);
    template <magic::described_record T>
    bool add_vector_row(const ActorId& owner_id, const std::string& file_id, const T& value,
                        const ActorId& writer_id, const Dfs::DataSecurityData& security_data) {
        return add_vector_row(owner_id, file_id, Utils::to_dbrow(value), writer_id, security_data);
    }
    // The writer's tombstone of its live row with that key, broadcast (76);
    // no signal.
    bool remove_vector_row(const ActorId& owner_id, const std::string& file_id, const std::string& key,
                           const ActorId& writer_id);
    // The live row with that key, or the rows the filter (the caller's own
    // text; empty: the live rows) selects, values decrypted with the
    // parameters. Every failure is TemplateUnavailable.
    std::expected<DbRow, DfsVectorError> get_vector_row(const ActorId& owner_id, const std::string& file_id,
                                                        const std::string& key,
                                                        const Dfs::DataSecurityData& security_data);
    std::expected<std::vector<DbRow>, DfsVectorError> get_vector_rows(const ActorId& owner_id,
                                                                      const std::string& file_id,
                                                                      const std::string& where,
                                                                      const Dfs::DataSecurityData& security_data);

    // Answers a request for a held vector with its whole content (75).
    void network_request_vector(const ActorId& owner_id, const std::string& file_id, const Responder& responder);
    // A whole vector (74, 75), applied in a job on the DFS pool to a vector
    // whose file row is here. The job then calls relay (when given) with
    // whether the message may travel on: false when a row of the package is
    // forged under its writer's known key, or its companion contradicts its
    // template or the vector's standing file row.
    void network_response_content_vector(const Dfs::Packets::DfsVectorContentPackage& package,
                                         std::function<void(bool)> relay);
    // The package applied to the held vector, whose download then ends (its
    // row Ready, signal downloaded); whether it was applied (any thread). A
    // package whose companion is not the one the standing file row names is
    // refused.
    bool apply_vector_package(const Dfs::Packets::DfsVectorContentPackage& package);
    // One received row (76), offered to the held vector. Whether the message
    // may travel on: false for a row dated more than Dfs::kFutureBoundMs
    // ahead of the clock (refused with a Warning line, held vector or not,
    // and never kept for a package), and otherwise only for a held vector
    // and a row without a readable time or status, forged under its
    // writer's known key, or that its table refused or failed to write (not
    // held here). A
    // row taken sets the file row's change time at once; its fingerprint
    // (hash and size, read from the whole vector) is left pending and
    // settled once per burst of rows (see settle_fingerprints).
    // A row for a vector that cannot take it yet (its package not applied
    // here, or being applied) waits (Dfs::PendingVectorRows, within the
    // share of `peer`, the node that made the message) and is offered to
    // the vector once a package of it is applied; when the vector's file
    // row is here without its content, the neighbours are asked for its
    // state (56), so that a holder's copy is downloaded.
    bool network_vector_add(const ActorId& owner_id, const std::string& file_id, const DbRow& row,
                            const ActorId& peer = ActorId());
    // Received rows waiting for their vectors (for inspection).
    size_t waiting_vector_rows() const { return pending_rows_.size(); }
    // Writes the fingerprint (hash and size) of every vector whose file row
    // waits for it, from the vector as it stands (keeping aside the hash its
    // author signed, as any change of a vector's hash does), into the file
    // row as it was read: a removal or a new row of the file that comes
    // meanwhile is kept; with it the change time of a row whose noting
    // failed (a newer one found stays). A collection's file row that an own
    // change could not write is written the same way, from the collection
    // as it stands, with the change's time and signed anew. Then sends the
    // file-state answers that waited for it. A file whose directory cannot
    // be written (it is busy) waits on, and is settled again after twice
    // the last delay (at most kMaxSettleDelayMs). Runs on a pool job
    // kSettleDelayMs (or four times the last settling's time, when that is
    // longer) after the first row left pending, at start for the
    // fingerprints a stopped run left waiting, and before the directory
    // answer reads file rows. Any thread;
    // settlings never overlap.
    void settle_fingerprints();
    static constexpr int kSettleDelayMs = 200;
    static constexpr int kMaxSettleDelayMs = 60'000;
    static constexpr size_t kMaxWaitingAnswers = 1024;

Q_SIGNALS:
    void stored(ActorId owner_id, Dfs::DirRow dirRow);
    void added(ActorId owner_id, Dfs::DirRow dirRow);
    void updated(ActorId owner_id, Dfs::DirRow dirRow);
    void removed(ActorId owner_id, std::string file_id);
    void localRemoved(ActorId owner_id, std::string file_id);
    void uploaded(ActorId owner_id, Dfs::DirRow dirRow);
    void uploadProgress(ActorId owner_id, std::string file_id, int progress);
    void downloaded(ActorId owner_id, Dfs::DirRow dirRow);
    void downloadProgress(ActorId owner_id, std::string file_id, int progress);
    void collectionDownloaded();
    void collectionChanged(ActorId owner_id, Dfs::DirRow dir_row, HistoricalCollectionRow historical_row);
    void vectorRowAdded(ActorId owner_id, Dfs::DirRow dir_row, DbRow row);
    void vectorRowRemoved(ActorId owner_id, Dfs::DirRow dir_row, DbRow row);
    void getRemovedVPNLocalizationInfo(QString data, std::string actorId);
    void vpnLocalizationLoadedFromStorage(std::string actorId, std::string fileName);

private:
    // The collection opened as the system actor; nullopt when it does not load.
    std::optional<HistoricalCollection> open_collection(const ActorId& owner, const std::string& file_id);
    // Emits collectionChanged for a change that succeeded.
    CollectionChange signal_change(const ActorId& owner_id, CollectionChange change);
    // Writes the collection's fingerprint as it stands, the change time
    // (read's when newer) and the signature of the row's author when the
    // profile holds it, else of the system actor, into its file row as read
    // (ActorDirFile::refresh_fingerprint). nullopt, and nothing written,
    // when the fingerprint cannot be read or the row cannot be signed.
    std::optional<Dfs::Tables::ActorDirFile::Refresh> refresh_collection_row(const ActorId& owner_id,
                                                                           const Dfs::DirRow& read, uint64_t time);
    // Sets the file row's hash, size and change time from the vector's data
    // and the changed row, and writes them (the signature is kept).
    void refresh_vector_row(const ActorId& owner_id, Dfs::DirRow& file_row, DfsVector& vector, const DbRow& changed);
    // vectorRowAdded for a live row, else vectorRowRemoved.
    void signal_vector_row(const ActorId& owner_id, const Dfs::DirRow& file_row, const DbRow& row);
    // Broadcasts the row as DfsVectorAdd (76).
    void broadcast_vector_row(const ActorId& owner_id, const std::string& file_id, const DbRow& row);
    // Asks every neighbour for the file's state (56): the holders of a copy
    // answer, and one whose copy differs from what is held here is fetched.
    void ask_file_state(const Dfs::FileLink& link);
    // Leaves the vector's (or collection's) fingerprint pending and
    // schedules its settling. `unwritten`: the change time of the last
    // change, which could not be noted in the file row (the directory was
    // busy), for the settling to write with the fingerprint.
    void fingerprint_pending(const ActorId& owner_id, const std::string& file_id,
                             std::optional<uint64_t> unwritten = std::nullopt);
    // Starts the single-shot timer (on its thread) unless it runs.
    void start_timer(QTimer* timer, int delay_ms);
    // Under checks_mutex_: counts a peer message on a held file dropped
    // because kMaxWaitingAnswers checks of its kind wait already; the first
    // drop of a burst schedules the one line that reports the burst.
    void count_dropped_check(bool announcement);
    // Logs the drops counted since the last line (its timer).
    void report_dropped_checks();
    // Settles the fingerprints whose refresh marks a stopped run left (a
    // start-up job).
    void recover_fingerprints();
    // Under pending_mutex_: the answer waits for the file's content to be
    // read; false when kMaxWaitingAnswers wait already.
    bool wait_for_answer(const Dfs::FileLink& link, const Responder& responder);
    // Sends the answers waiting for the files (`read`: a job read them, and
    // a collection's content is hashed now).
    void send_waiting_answers(const std::set<Dfs::FileLink>& links, bool read);
    // The file-state answer of the file from its row; `read` takes a held
    // collection's hash from its content.
    Dfs::Packets::FileState file_state(const Dfs::FileLink& link, const std::expected<Dfs::DirRow, Dfs::DfsError>& row,
                                       bool read);
    void send_file_state(const Dfs::Packets::FileState& state, const std::vector<Responder>& responders);
    // Whether the file's content is here: checks against it read it.
    static bool content_here(const ActorId& owner, const std::string& file_id);
    // network_store_file past the checks of the row itself.
    std::string store_announced(const ActorId& owner, const Dfs::DirRow& row, Dfs::NetworkStoreFile flag);
    // network_response_file_state for a Ready report, on any thread.
    void queue_reported(const Dfs::Packets::FileState& state, const std::string& identifier);
    // The pool job taking the reports waiting on the file.
    void take_holder_reports(const Dfs::FileLink& link);
    // Writes the source's content to the destination by the mode.
    std::expected<void, Dfs::DfsError> write_content(const FsPath& source, const FsPath& destination,
                                                     Dfs::DataSecurity security, const Dfs::DataSecurityData& data);
    // Deletes the content file and signals localRemoved; the row stays.
    void drop_content(const ActorId& owner, const std::string& file_id);
    // A received row offered to the opened vector: the verdict of
    // network_vector_add for a held vector.
    bool take_vector_row(const ActorId& owner_id, Dfs::DirRow& file_row, DfsVector& vector, const DbRow& row);
    // The rows that waited for a vector whose package was just applied.
    void take_waiting_rows(const Dfs::FileLink& link, const std::vector<DbRow>& rows);
    // Whether the package's companion contradicts the vector's standing
    // file row, whose signed hash is the fingerprint of the companion its
    // author made.
    bool contradicts_signed_row(const ActorId& owner, const Dfs::DirRow& file_row,
                                const Dfs::Packets::DfsVectorContentPackage& package);

    Dfs::ControllerNode& node_;
    const uint64_t bytes_limit_ = 10'995'116'277'760ULL;
    std::atomic<uint64_t> size_taken_{0};
    std::atomic<uint64_t> total_size_{0};
    const std::set<ActorId> priority_actors_;
    std::atomic<DfsMode> mode_{DfsMode::Full};
    std::unique_ptr<DirsManager> dirs_manager_;
    LoadManager load_manager_;
    // Vectors and collections whose file row's fingerprint waits for
    // settle_fingerprints (owner, file id; with the change time still to be
    // written when noting the last change failed, always for a collection),
    // those a settling takes now, the collections a job reads for their
    // file states, and the file-state answers waiting for either
    // (waiting_count_ in all), all guarded by pending_mutex_.
    // settling_mutex_ is held through a whole settling and a local vector
    // change's refresh, so that an older fingerprint never overwrites a
    // newer one. (A collection's row is signed anew at every write: a write
    // into the row as read before another finds it changed.) The timer
    // lives on the main thread.
    std::mutex pending_mutex_;
    std::map<std::pair<ActorId, std::string>, std::optional<uint64_t>> pending_fingerprints_;
    std::set<std::pair<ActorId, std::string>> settling_;
    std::set<Dfs::FileLink> reading_;
    std::map<Dfs::FileLink, std::vector<Responder>> waiting_answers_;
    size_t waiting_count_ = 0;
    // Peer messages checked against content held here by a pool job
    // (guarded by checks_mutex_): the announced rows (file and signature)
    // and the holders' reports by file, whose entry stays while its job
    // runs; holder_report_count_ counts the reports.
    struct HolderReport {
        Dfs::Packets::FileState state;
        std::string identifier;
    };
    std::mutex checks_mutex_;
    std::set<std::pair<Dfs::FileLink, std::array<uint8_t, 64>>> checked_announcements_;
    std::map<Dfs::FileLink, std::vector<HolderReport>> holder_reports_;
    size_t holder_report_count_ = 0;
    // Messages dropped at the limit since the last report line, written
    // kDropReportDelayMs after the first drop of a burst.
    size_t dropped_announcements_ = 0;
    size_t dropped_reports_ = 0;
    QTimer* drop_report_timer_ = nullptr;
    static constexpr int kDropReportDelayMs = 1000;
    std::mutex settling_mutex_;
    std::atomic<int> settle_delay_ms_{kSettleDelayMs};
    QTimer* settle_timer_ = nullptr;
    Dfs::PendingVectorRows pending_rows_;
    // Collections a change row (73) came for while their content was not
    // held here yet: the copy fetched may predate the change, so once a copy
    // is taken the holders are asked for their state again (56). Bounded;
    // only collections whose file row is held enter.
    std::mutex changed_unheld_mutex_;
    std::set<Dfs::FileLink> changed_unheld_;
    static constexpr size_t kMaxChangedUnheld = 4096;
    // What became of each collection's last history reply: its content
    // reply is taken only after one written whole. Bounded.
    Dfs::HistoryReplies history_replies_;
    // Declared last: destroyed first, so no job outlives the members.
    JobGate jobs_;
};

#include "utils/thread_pool.h"

#include <boost/asio/post.hpp>

template <class Work>
void DfsController::post_job(Work work) {
    if (!jobs_.is_open()) return;
    boost::asio::post(ThreadPoolBoost::instance_dfs(4)->get_executor(), jobs_.wrap(std::move(work)));
}
