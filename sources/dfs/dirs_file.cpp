/*
 * Keeps a table of actors and their last_modified times in the database at Basic::dirsPath. No
 * connection is held between calls: each operation gets its own from database(), and create_file
 * makes the table that the others query.
 */
#include "dfs/dirs_file.h"

#include <fmt/format.h>

#include "utils/constants.h"
#include "utils/db_row_convert.h"
#include "utils/decimal_text.h"
#include "utils/logger.h"

namespace Dfs::DirsFile {

namespace {

using Tables::DirsFile::TableName;

// The column of the first row read as an unsigned decimal number: 0 when
// there is no row or the row lacks the column (a NULL), InvalidValue when it
// holds anything but a number.
std::expected<uint64_t, DirsError> number_in(const std::vector<DbRow>& rows, const std::string& column) {
    if (rows.empty()) return 0;
    const auto found = rows.front().find(column);
    if (found == rows.front().end()) return 0;
    const auto value = Utils::read_unsigned_decimal(found->second);
    if (!value) return std::unexpected(DirsError::InvalidValue);
    return *value;
}

}  // namespace

std::expected<DbConnector, DirsError> database() {
    DbConnector db(Basic::dirsPath, DbConnectorType::Regular);
    if (!db.open()) {
        LOG_CRITICAL("[DirsFile] Can't open dirs file");
        return std::unexpected(DirsError::DatabaseUnavailable);
    }
    return db;
}

bool create_file() {
    auto db = database();
    if (!db) return false;
    if (!db->create_table(Tables::DirsFile::CreateTableQuery)) return false;
    return db->close();
}

// The bound is strict: with t = 100 a row at 100 is left out and one at 101 is returned. A
// database that does not open gives the same empty list as no match.
std::vector<DirsRow> load_from_modified(uint64_t t) {
    auto db = database();
    if (!db) return {};
    const auto rows = db->select(fmt::format("SELECT * FROM {} WHERE last_modified > {}", TableName, t), "", {});
    db->close();
    return Utils::from_dbrows<DirsRow>(rows);
}

// Rows whose last_modified is 0 are left out, since the bound is strict.
std::vector<DirsRow> load_all() { return load_from_modified(0); }

bool insert(const DirsRow& row) {
    auto db = database();
    if (!db) return false;
    if (!db->replace(TableName, Utils::to_dbrow(row))) {
        LOG_WARNING("[DirsManager] Can't update dirs file");
        return false;
    }
    return true;
}

void insert_vector(const std::vector<DirsRow>& rows) {
    auto db = database();
    if (!db) return;
    // The result is dropped, so a row that fails does not stop the ones after it.
    for (const auto& row : rows) db->insert(TableName, Utils::to_dbrow(row));
}

std::expected<uint64_t, DirsError> max_last_modified() {
    auto db = database();
    if (!db) return std::unexpected(db.error());
    // MAX over an empty table still gives one row, holding NULL, which number_in turns into 0. The
    // column is found by the expression's own text, so the query and the name must change
    // together.
    return number_in(db->select(fmt::format("SELECT MAX(last_modified) FROM {}", TableName), "", {}),
                     "MAX(last_modified)");
}

// An actor without a row gives 0, not an error.
std::expected<uint64_t, DirsError> last_modified(const ActorId& actor) {
    auto db = database();
    if (!db) return std::unexpected(db.error());
    return number_in(db->select(fmt::format("SELECT last_modified FROM {} WHERE actor_id = :actor_id", TableName),
                                TableName, {{"actor_id", actor.to_string()}}),
                     "last_modified");
}

// Writes t without comparing it to the stored time, so it can also move an actor back.
void update_row(const ActorId& actor, uint64_t t) { insert(DirsRow{actor, t}); }

size_t settle_future(uint64_t limit, uint64_t now) {
    auto db = database();
    if (!db) return 0;
    // Both times are this node's own numbers.
    const std::string later_than = fmt::format("last_modified > {}", limit);
    // Counted before the update, because rows set to a time at or below limit no longer match.
    // With limit 1000 and now 900, rows at 1001 and 5000 become 900, the one at 1000 stays, and 2
    // is returned.
    const int64_t later = db->count(TableName, later_than);
    if (later <= 0) return 0;
    if (!db->update(fmt::format("UPDATE {} SET last_modified = {} WHERE {}", TableName, now, later_than))) return 0;
    return static_cast<size_t>(later);
}

}  // namespace Dfs::DirsFile
