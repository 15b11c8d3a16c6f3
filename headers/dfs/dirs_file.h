#pragma once
// The global directory table "dfs/.dirs", table Dirs: for every actor whose
// directory the node tracks, the time of the directory's last change. Each
// call opens its own connection and closes it before returning; statements
// are serialised by the database layer's process-wide lock, and a read
// followed by a write is not atomic.

#include <cstdint>
#include <expected>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>

#include "chain/actor_id.h"
#include "utils/db_connector.h"

namespace Dfs::DirsFile {

// One row of Dirs. Forms: DbRow and JSON {"actor_id":..,"last_modified":..},
// MessagePack [str, uint].
struct DirsRow {
    ActorId actor_id;
    uint64_t last_modified = 0;  // ms since the Unix epoch

    bool operator==(const DirsRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(DirsRow, (), (actor_id, last_modified))

enum class DirsError : int32_t {
    DatabaseUnavailable = 1,  // "dfs/.dirs" does not open
    InvalidValue = 2,         // a stored time is not an unsigned decimal number
};
BOOST_DESCRIBE_ENUM(DirsError, DatabaseUnavailable, InvalidValue)

// The opened database; on failure the Critical line
// "[DirsFile] Can't open dirs file" and DatabaseUnavailable.
std::expected<DbConnector, DirsError> database();
// Creates table Dirs when missing; false when the file does not open or the
// statement fails.
bool create_file();
// Every row changed after t (t itself excluded), in the database's order;
// rows that do not read are skipped; empty when the file does not open.
std::vector<DirsRow> load_from_modified(uint64_t t);
// load_from_modified(0): rows at time 0 are left out.
std::vector<DirsRow> load_all();
// Inserts or replaces the actor's row; false (after the Warning
// "[DirsManager] Can't update dirs file") when the write fails, false
// without a further line when the file does not open.
bool insert(const DirsRow& row);
// Inserts the rows that are not there yet; existing actors keep theirs.
void insert_vector(const std::vector<DirsRow>& rows);
// The greatest time of the table, 0 when it is empty.
std::expected<uint64_t, DirsError> max_last_modified();
// The actor's time, 0 when it has no row.
std::expected<uint64_t, DirsError> last_modified(const ActorId& actor);
// insert({actor, t}), the result dropped.
void update_row(const ActorId& actor, uint64_t t);
// Sets every time later than `limit` to `now`; the number of rows set. A
// time far ahead of the clock would keep every later change from being
// recorded (see DirsManager::update_dirs).
size_t settle_future(uint64_t limit, uint64_t now);

}  // namespace Dfs::DirsFile
