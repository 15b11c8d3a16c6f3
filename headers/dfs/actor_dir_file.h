#pragma once
// The actor directory table: "dfs/<actor>/.dir", table Files, one row per
// file record (Dfs::DirRow) of the actor's directory.
//
// Every operation opens its own connection, runs its statements and closes
// it; nothing is kept between calls. Values from callers and peers are bound
// as statement parameters, never written into statement text.
//
// The chain: the rows this node writes into a directory link to each other
// through prev_file_id: a new row names the directory's tail (the one row no
// other row names), the first row names "". Writers of one directory are
// serialised in this process from the tail query to the write (add_dir_row,
// add_dir_rows), so a new row never displaces an unrelated row through the
// UNIQUE prev_file_id.
//
// Threads: any; statements are serialised by the database layer's
// process-wide lock, and SQLite's file locking separates connections.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chain/actor.h"
#include "chain/actor_id.h"
#include "chain/key_private.h"
#include "chain/key_public.h"
#include "dfs/collection_template.h"
#include "dfs/dfs_error.h"
#include "dfs/dir_row.h"
#include "dfs/file_type.h"
#include "utils/db_connector.h"
#include "utils/db_row.h"

namespace Dfs {

// Creates "dfs/<actor>" and its table Files when missing. Does nothing when
// "dfs/<actor>" is a non-empty regular file, or when the database does not
// open.
void initialize_actor_folder(const ActorId& actor);

// The actors whose folder is under "dfs" (a folder named by an actor id in
// its 40-character form), in the order the file system lists them.
std::vector<ActorId> held_directories();

// Checks the actor's directory database (Dfs::Damage::database_damage;
// `thorough` adds SQLite's quick_check to the header check). A damaged one
// is reported at Critical with the file and the reason, kept aside as
// ".dir.damaged" and replaced by an empty table; the repair hook is then
// called with the actor, so that the directory is asked of peers again.
// Whether it was damaged. Any thread; repairs are serialised.
bool repair_damaged_directory(const ActorId& actor, bool thorough);
// The function repair_damaged_directory calls after a repair (on the
// repairing thread); an empty function sets none.
void set_directory_repair_hook(std::function<void(const ActorId&)> hook);

}  // namespace Dfs

namespace Dfs::Tables::ActorDirFile {

// Beside Files in the same database: what this node knows of a row that the
// row itself does not say, never sent to peers. A row taken from a peer
// although its signature does not hold (a vector changed since its author
// signed it) is listed with no signed_hash: it is provisional. A signed
// vector row whose hash this node moved on with the vector's content keeps
// here the hash its author signed.
inline const std::string TrustTableName = "Trust";
inline const std::string CreateTrustTableQuery =
    "CREATE TABLE IF NOT EXISTS " + TrustTableName + "(file_id TEXT PRIMARY KEY NOT NULL, signed_hash TEXT);";

// Beside Files as well: the vectors whose fingerprint (hash and size) waits
// for a refresh, because rows were taken into them after it was written.
// `changes` counts the changes noted since the mark was set, so that a
// refresh clears only the changes it saw. The marks outlive the process:
// what a stopped node left waiting is refreshed at its next start.
inline const std::string RefreshTableName = "Refresh";
inline const std::string CreateRefreshTableQuery = "CREATE TABLE IF NOT EXISTS " + RefreshTableName +
                                                   "(file_id TEXT PRIMARY KEY NOT NULL, changes INTEGER NOT NULL);";

// "dfs/<actor>/.dir".
std::filesystem::path actorDbPath(const ActorId& actor);
// "dfs/<actor>/<name>", unchecked.
std::filesystem::path storageDbPath(const ActorId& actor, const std::string& name);

// A connector on the actor's directory database, opened (the folder and table
// made first when the database is missing; a damaged one is repaired first,
// see repair_damaged_directory, with the header check only); the caller
// checks is_open().
DbConnector get_actor_dir_file(const ActorId& actor);

// Reading (`actor` is the directory owner). A live row is one whose state is
// not Removed.

// All columns of the rows whose file_id is the id, on an open connection;
// no rows on a closed one.
std::vector<DbRow> getFileDataByName(DbConnector* connector, std::string file_id);
// The file_id of the directory's one tail, "" when it has none or several.
// The connection must be open (fatal "Database {} not opened" otherwise).
std::string getLastFileId(DbConnector& connector);
// getLastFileId on the actor's database; the second argument is not used.
std::expected<std::string, DfsError> last_file_id(const ActorId& actor, const std::string& ignored);
// The rows with last_modified at or after `since`; a row that does not read
// is left out with a Warning naming it. DirError when the database does not
// open.
std::expected<std::vector<DirRow>, DfsError> get_dir_rows(const ActorId& actor, uint64_t since);
std::expected<std::unordered_map<std::string, DirRow>, DfsError> get_dir_rows_map(const ActorId& actor,
                                                                                   uint64_t since);
// The first row whose `column` (one of the 13 columns of Files) equals
// `value`. DirError when the database does not open, the column is not one
// of Files or no row matches; DirValueNotExists (after a Warning naming it)
// when the row does not read.
std::expected<DirRow, DfsError> get_dir_row(const ActorId& actor, const std::string& value,
                                            const std::string& column);
// The first live row with that name and, when `folder` is not empty, that
// folder (an empty folder matches rows in any folder or none). NotExists
// without a match, DirError when the database does not open,
// DirValueNotExists when the row does not read.
std::expected<DirRow, DfsError> search_file_by_folder_and_name(const ActorId& actor, const std::string& folder,
                                                               const std::string& name);
// The first live row with that content hash; errors as above.
std::expected<DirRow, DfsError> search_file_by_hash(const ActorId& actor, const std::string& hash);
// The sum of size over all rows (0 for an empty table). A database that does
// not open ends the program ("Database {} error").
// The file ids of the actor's collections that are not removed; empty when
// the database does not open.
std::vector<std::string> collection_file_ids(const ActorId& actor);
uint64_t totalFileSize(const ActorId& actor);
// 0. Opens "dfs/<actor>/<name>" (a name that is not one file name gives 0);
// a database that does not open ends the program ("Database error {}").
uint64_t dataAmountStoredSize(const ActorId& actor, const std::string& name);
// The fingerprint and byte count of the database at the file's content path
// (DbConnector::hash_size ordered by `order_by`); ("", 0) for a refused file
// id or a database that does not open.
std::pair<std::string, uint64_t> calculate_collection_hash_size(const ActorId& actor, const std::string& file_id,
                                                                const std::string& order_by);
// A collection's fingerprint: its table read in the order of its key "id".
// (A collection's table has no "actor" column, and a fingerprint ordered by
// one would cover only the table's name and columns: two copies holding
// different rows would look the same.)
std::pair<std::string, uint64_t> collection_hash_size(const ActorId& actor, const std::string& file_id);
// The bytes of the content file, as stored. NotReadable for a refused id
// (after the untagged line "Invalid path") and for a missing, unreadable or
// empty file.
std::expected<std::vector<uint8_t>, DfsError> get_file_content(const ActorId& actor, const std::string& file_id);

// The template stored as a JSON file under the id, stamped with its owner and
// file id; nullopt when the file does not read or parse.
std::optional<CollectionTemplate> get_collection_template_file_id(const ActorId& owner, const std::string& file_id);
// The template stored under that name in the label ":templates".
std::optional<CollectionTemplate> get_collection_template_name(const ActorId& owner, const std::string& name);

// Writing.

// Stamps `row` (created and last_modified now), chains it to the directory's
// tail, signs it with the writer's key and writes it (INSERT OR REPLACE).
// False, and nothing written, when the database does not open, signing fails
// or the write is refused (a type or state outside the table's range).
bool add_dir_row(const ActorId& owner, DirRow& row, const Actor<KeyPrivate>& writer);
// Inserts rows received from peers as they are, a non-removed row as Known;
// rows with an empty hash are skipped, rows that collide with stored ones
// (file_id, prev_file_id, folder and name) are left out. The rows go in
// transactions of at most Dfs::kRowsPerTransaction rows. False when the
// database does not open or a transaction fails (its rows are not written,
// nor those after it).
bool add_dir_rows(const ActorId& owner, const std::vector<DirRow>& rows);
// Sets the state of the row; nothing happens for a state outside the table's
// range or a database that does not open.
void update_file_state(const ActorId& actor, std::string file_id, FileState state);
// Turns the row into the removal tombstone: no folder, empty name and hash,
// size 0, the given time and signature; then the untagged line
// "update_file_after_stored_remove {}" with the statement. The caller sets
// the state Removed.
void update_file_after_stored_remove(const ActorId& actor, const std::string& file_id,
                                     const std::array<uint8_t, 64>& sign, uint64_t last_modified);
// Writes hash, size, last_modified (and sign when asked) of `row` into the
// stored row of its file_id. False when no row changed or the database does
// not open (after the Critical line "Database error {}").
bool update_file_metadata(const ActorId& actor, DirRow& row, bool with_sign);

// Rows from peers and where they stand.
//
// A stored row stands when its signature holds now: a tombstone under the
// owner's key, any other row under its author's (actor_id), both as the
// actor directory knows them. A vector row whose hash this node moved on
// with the vector's content is checked with the hash its author signed (the
// Trust table keeps it); a provisional row (taken without a signature that
// holds) never stands. A row that does not stand never keeps its place
// against a row whose signature holds.

// The public key the actor directory holds for an actor; nullopt when it
// holds none.
using KeyLookup = std::function<std::optional<KeyPublic>(const ActorId&)>;

// Whether the stored row stands (see above).
bool row_stands(const ActorId& owner, const DirRow& row, const KeyLookup& keys);
// The hash the author of a standing row signed: its own hash, or the one
// kept when this node moved it on. nullopt when the row does not stand.
std::optional<std::string> signed_hash(const ActorId& owner, const DirRow& row, const KeyLookup& keys);
// Whether the row of the file id was taken without a signature that holds.
bool is_provisional(const ActorId& owner, const std::string& file_id);
// Called before the stored row's hash moves on without a new signature
// (update_file_metadata without `with_sign`): keeps the hash its author
// signed, so that the row still stands. Nothing when the row does not
// stand, is provisional or was moved on before.
void keep_signed_hash(const ActorId& owner, const DirRow& row, const KeyLookup& keys);
// Forgets what the Trust table holds of the file id (its row became a
// signed tombstone).
void forget_trust(const ActorId& owner, const std::string& file_id);

// A vector's or collection's fingerprint and change time. `read` is the
// stored row as the caller read it: each write below happens under the
// directory's lock, in one transaction, and only when the stored row still
// carries read's signature and is not Removed, so that a removal or a new
// row of the file that came meanwhile is never overwritten. Nor is a newer
// change time than the one given: the change time found stays.

// What note_vector_change and refresh_fingerprint did.
enum class Refresh {
    Written,  // the change time and mark, or the fingerprint (and the time), written
    Changed,  // the stored row is gone, removed or another: nothing written
    Failed,   // the database does not open or the write failed (it is busy)
};
// Rows were taken into the vector: its row's last_modified becomes the time
// (unless it is newer) and its refresh mark counts one more change.
Refresh note_vector_change(const ActorId& owner, const DirRow& read, uint64_t last_modified);
// The file ids whose refresh mark is set (the database is only read).
std::vector<std::string> marked_for_refresh(const ActorId& owner);
// The count of the file id's refresh mark; 0 when it has none. Read it
// before the fingerprint is taken.
uint64_t refresh_mark(const ActorId& owner, const std::string& file_id);
// Writes the fingerprint, and the change time when given (unless the
// stored one is newer), into the stored row `read`. A vector's row keeps its
// author's signature: the hash its author signed is kept aside first (see
// keep_signed_hash). A collection's row is signed anew: `sign`, made over
// the fingerprint and the change time given, is written too, and nothing at
// all when the stored change time is newer. The refresh mark is cleared
// when it still counts `changes`: a change noted since keeps it.
Refresh refresh_fingerprint(const ActorId& owner, const DirRow& read, const std::string& hash, uint64_t size,
                            std::optional<uint64_t> last_modified, uint64_t changes, const KeyLookup& keys,
                            const std::optional<std::array<uint8_t, 64>>& sign = std::nullopt);
// Clears the refresh mark when it still counts `changes` (the vector has no
// fingerprint to take: its row is gone or removed, or it does not read).
void clear_refresh_mark(const ActorId& owner, const std::string& file_id, uint64_t changes);

// What store_verified_row did with a row whose signature holds.
enum class AnnouncedRow {
    Stored,       // written (INSERT OR REPLACE), in place of every row it displaced
    Kept,         // not written: a standing row keeps its place
    Unchanged,    // a vector row with the signature of the standing row held: nothing to change
    NoDatabase,   // the database does not open
    WriteFailed,  // the statement failed (a type or state outside the range)
};

// Where a row whose signature holds comes from.
enum class RowSource {
    Announcement,  // DfsStoreFile: it replaces its author's older row of the file id
    Answer,        // a directory answer or a tombstone: it replaces no standing row
};

// Writes a row whose signature the caller checked, as it is. The stored rows
// it would displace (the row of its file id, and the rows holding its values
// of the UNIQUE columns prev_file_id and (folder, name)) give way when they
// do not stand. A standing row keeps its place, except, for an
// announcement, its author's own row of the file id when that is not newer
// (a greater last_modified) and not a tombstone. A vector row carrying the
// signature of the standing row of its file id changes nothing (its size and
// last_modified lie outside the signature). What the Trust table held of the
// displaced rows and of the row's file id is forgotten, in the same
// transaction as the write.
AnnouncedRow store_verified_row(const ActorId& owner, const DirRow& row, const KeyLookup& keys, RowSource source);

// Inserts rows whose signature does not hold (vector rows changed since
// their author signed them) as provisional, each unless it collides with a
// stored row; a row that is not Removed is stored as Known. The rows
// inserted.
std::vector<DirRow> store_provisional_rows(const ActorId& owner, const std::vector<DirRow>& rows);

// The rows of one owner from a directory answer, written on one connection
// in transactions of at most Dfs::kRowsPerTransaction rows: first the rows
// whose signature the caller checked, each as by store_verified_row with
// RowSource::Answer, then the provisional ones as by store_provisional_rows.
// A transaction that fails leaves none of its rows, and nothing after it is
// written. The provisional rows inserted.
std::vector<DirRow> store_answer_rows(const ActorId& owner, const std::vector<DirRow>& verified,
                                      const std::vector<DirRow>& provisional, const KeyLookup& keys);

}  // namespace Dfs::Tables::ActorDirFile
