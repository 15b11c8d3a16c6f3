#include "dfs/actor_dir_file.h"

#include <algorithm>
#include <mutex>
#include <span>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "dfs/damaged_database.h"
#include "dfs/dfs_clock.h"
#include "dfs/dfs_path.h"
#include "dfs/dir_row.h"
#include "utils/base64.h"
#include "utils/constants.h"
#include "utils/db_row_convert.h"
#include "utils/db_transaction.h"
#include "utils/decimal_text.h"
#include "utils/file_utils.h"
#include "utils/json_convert.h"
#include "utils/logger.h"

namespace Dfs {

namespace {

using Tables::ActorDirFile::TableName;

// Serialises the writers of one directory from the tail query to the write.
// Directories share a fixed set of locks, so the set stays small however many
// directories peers make; a writer holds one lock at a time.
std::mutex& directory_lock(const ActorId& owner) {
    static std::array<std::mutex, 64> locks;
    return locks[std::hash<ActorId>{}(owner) % locks.size()];
}

// Whether the column is one of the 13 columns of Files.
bool is_files_column(const std::string& column) {
    bool found = false;
    magic::for_each_member<DirRow>([&](auto member) {
        found = found || magic::detail::field_key(decltype(member)::name) == column;
    });
    return found;
}

// The Warning that names a stored row that does not read.
void report_unreadable(const std::string& database, const DbRow& row) {
    const auto file_id = row.find("file_id");
    LOG_WARNING("[Dfs] A row of {} cannot be read, left out: file id {}", database,
                file_id == row.end() ? std::string("none") : printable_text(file_id->second));
}

// The first row read as a record: DirValueNotExists (after the Warning) when
// it does not read.
std::expected<DirRow, DfsError> first_record(const DbConnector& db, const std::vector<DbRow>& rows, DfsError none) {
    if (rows.empty()) return std::unexpected(none);
    auto record = Utils::from_dbrow<DirRow>(rows.front());
    if (!record) {
        report_unreadable(db.file(), rows.front());
        return std::unexpected(DfsError::DirValueNotExists);
    }
    return std::move(*record);
}

// What the Trust table holds of a file id: nothing, a provisional row (no
// signed hash), or the hash its author signed before this node moved it on.
struct Trust {
    bool provisional = false;
    std::optional<std::string> signed_hash;
};

// The directory databases of older versions lack the Trust table.
void ensure_trust_table(DbConnector& db) { db.create_table(Tables::ActorDirFile::CreateTrustTableQuery); }

std::optional<Trust> trust_of(DbConnector& db, const std::string& file_id) {
    const auto rows = db.select(fmt::format("SELECT signed_hash FROM {} WHERE file_id = :file_id",
                                            Tables::ActorDirFile::TrustTableName),
                                Tables::ActorDirFile::TrustTableName, {{"file_id", file_id}});
    if (rows.empty()) return std::nullopt;
    const auto hash = rows.front().find("signed_hash");
    if (hash == rows.front().end()) return Trust{true, std::nullopt};
    return Trust{false, hash->second};
}

// Whether the row stands, given what the Trust table holds of it.
bool stands(const ActorId& owner, const DirRow& row, const std::optional<Trust>& trust,
            const Tables::ActorDirFile::KeyLookup& keys) {
    if (trust && trust->provisional) return false;
    const bool removed = row.state == FileState::Removed;
    const auto key = keys(removed ? owner : row.actor_id);
    if (!key) return false;
    if (!removed && trust && trust->signed_hash) {
        DirRow as_signed = row;
        as_signed.hash = *trust->signed_hash;
        return as_signed.verify(owner, *key);
    }
    return row.verify(owner, *key);
}

// The actor's directory database with its side tables (Trust, Refresh),
// made when missing.
DbConnector open_directory(const ActorId& owner) {
    DbConnector db = Tables::ActorDirFile::get_actor_dir_file(owner);
    if (db.is_open()) {
        ensure_trust_table(db);
        db.create_table(Tables::ActorDirFile::CreateRefreshTableQuery);
    }
    return db;
}

// keep_signed_hash on an open directory database, with the directory's lock
// held by the caller.
void keep_signed_hash_on(DbConnector& db, const ActorId& owner, const DirRow& row,
                         const Tables::ActorDirFile::KeyLookup& keys) {
    if (trust_of(db, row.file_id) || !stands(owner, row, std::nullopt, keys)) return;
    db.insert(Tables::ActorDirFile::TrustTableName, {{"file_id", row.file_id}, {"signed_hash", row.hash}});
}

// The stored row of the file id on an open database; nullopt when there is
// none or it does not read.
std::optional<DirRow> stored_row(DbConnector& db, const std::string& file_id) {
    const auto rows = db.select(fmt::format("SELECT * FROM {} WHERE file_id = :file_id", TableName), TableName,
                                {{"file_id", file_id}});
    auto record = first_record(db, rows, DfsError::DirError);
    if (!record) return std::nullopt;
    return std::move(*record);
}

// Whether the stored row is still the one a caller read and is no
// tombstone: the row a fingerprint or a change time may be written into.
bool still_live(const std::optional<DirRow>& stored, const DirRow& read) {
    return stored && stored->state != FileState::Removed && stored->sign == read.sign;
}

// The conditions of an UPDATE of the stored row just read (its signature
// was compared as read, whatever text form stored it).
DbRow same_row(const DirRow& stored) {
    return {{"file_id", stored.file_id}, {"state", std::to_string(static_cast<int32_t>(stored.state))}};
}

// The count of the file id's refresh mark on an open database; 0 when none.
uint64_t mark_on(DbConnector& db, const std::string& file_id) {
    const auto rows = db.select(fmt::format("SELECT changes FROM {} WHERE file_id = :file_id",
                                            Tables::ActorDirFile::RefreshTableName),
                                Tables::ActorDirFile::RefreshTableName, {{"file_id", file_id}});
    if (rows.empty()) return 0;
    const auto changes = rows.front().find("changes");
    return changes == rows.front().end() ? 0 : Utils::read_unsigned_decimal(changes->second).value_or(0);
}

// Clears the refresh mark of the file id when it still counts `changes`.
void clear_mark_on(DbConnector& db, const std::string& file_id, uint64_t changes) {
    db.delete_row(Tables::ActorDirFile::RefreshTableName, {{"file_id", file_id}, {"changes", std::to_string(changes)}});
}

// store_verified_row on an open directory database, with the directory's
// lock held by the caller.
Tables::ActorDirFile::AnnouncedRow store_verified_on(DbConnector& db, const ActorId& owner, const DirRow& row,
                                                     const Tables::ActorDirFile::KeyLookup& keys,
                                                     Tables::ActorDirFile::RowSource source) {
    using Tables::ActorDirFile::AnnouncedRow;
    using Tables::ActorDirFile::RowSource;
    using Tables::ActorDirFile::TrustTableName;
    // Every stored row the replacing write would remove: the one of the file
    // id and those holding the row's values of the UNIQUE columns (a NULL
    // matches nothing there, as in the constraints).
    std::string text = fmt::format("SELECT * FROM {} WHERE file_id = :file_id", TableName);
    DbRow binds{{"file_id", row.file_id}};
    if (row.prev_file_id) {
        text += " OR prev_file_id = :prev_file_id";
        binds.emplace("prev_file_id", *row.prev_file_id);
    }
    if (row.folder) {
        text += " OR (folder = :folder AND name = :name)";
        binds.emplace("folder", *row.folder);
        binds.emplace("name", row.name);
    }
    std::vector<std::string> displaced{row.file_id};
    for (const DbRow& stored : db.select(text, TableName, binds)) {
        const auto record = Utils::from_dbrow<DirRow>(stored);
        if (!record) {
            // A row that does not read back holds no place.
            const auto file_id = stored.find("file_id");
            if (file_id != stored.end()) displaced.push_back(file_id->second);
            continue;
        }
        if (!stands(owner, *record, trust_of(db, record->file_id), keys)) {
            displaced.push_back(record->file_id);
            continue;
        }
        const bool same_file = record->file_id == row.file_id;
        if (same_file && row.type == FileType::Vector && record->sign == row.sign) return AnnouncedRow::Unchanged;
        if (source == RowSource::Answer) return AnnouncedRow::Kept;
        if (record->actor_id != row.actor_id || record->state == FileState::Removed) return AnnouncedRow::Kept;
        // A stored time far ahead of the clock is no change time: the
        // author's row of a right time is not held back by it.
        if (same_file && !Dfs::too_far_ahead(record->last_modified) && record->last_modified > row.last_modified) {
            return AnnouncedRow::Kept;
        }
        displaced.push_back(record->file_id);
    }
    if (!db.replace(TableName, Utils::to_dbrow(row))) return AnnouncedRow::WriteFailed;
    for (const std::string& file_id : displaced) db.delete_row(TrustTableName, {{"file_id", file_id}});
    return AnnouncedRow::Stored;
}

}  // namespace

namespace {

// Serialises repairs with the making of directory databases (a database
// being made is empty for a moment), and guards repair_hook.
std::recursive_mutex repair_mutex;
std::function<void(const ActorId&)> repair_hook;

}  // namespace

bool repair_damaged_directory(const ActorId& actor, bool thorough) {
    const std::filesystem::path file = Tables::ActorDirFile::actorDbPath(actor);
    if (!Damage::database_damage(file, thorough)) return false;
    std::function<void(const ActorId&)> hook;
    {
        std::lock_guard lock(repair_mutex);
        // Another thread may have repaired it meanwhile: judged again here.
        const auto reason = Damage::database_damage(file, thorough);
        if (!reason) return false;
        const auto aside = Damage::set_aside(file);
        if (!aside) {
            LOG_CRITICAL("[Dfs] The directory database {} is damaged ({}) and is left in place", file.native(), *reason);
            return false;
        }
        LOG_CRITICAL("[Dfs] The directory database {} is damaged ({}): kept as {}; the directory of {} is fetched "
                     "again from peers",
                     file.native(), *reason, aside->native(), actor);
        initialize_actor_folder(actor);
        hook = repair_hook;
    }
    if (hook) hook(actor);
    return true;
}

void set_directory_repair_hook(std::function<void(const ActorId&)> hook) {
    std::lock_guard lock(repair_mutex);
    repair_hook = std::move(hook);
}

std::vector<ActorId> held_directories() {
    std::vector<ActorId> actors;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(Basic::DFS_FOLDER, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().native();
        auto actor = ActorId::create(name);
        if (!actor || actor->to_string() != name || !entry->is_directory(error)) continue;
        actors.push_back(std::move(*actor));
    }
    return actors;
}

void initialize_actor_folder(const ActorId& actor) {
    std::lock_guard lock(repair_mutex);
    const auto folder = FsPath::create(Path::actorPath(actor));
    if (!folder) return;
    const auto size = folder->file_size();
    if (size && *size > 0) return;
    std::error_code ignored;
    std::filesystem::create_directories(folder->native(), ignored);
    DbConnector db(Tables::ActorDirFile::actorDbPath(actor));
    if (!db.open()) return;
    db.create_table(Tables::ActorDirFile::CreateTableQuery);
    db.create_table(Tables::ActorDirFile::CreateTrustTableQuery);
    db.create_table(Tables::ActorDirFile::CreateRefreshTableQuery);
}

}  // namespace Dfs

namespace Dfs::Tables::ActorDirFile {

std::filesystem::path actorDbPath(const ActorId& actor) { return Path::actorPath(actor) / Basic::fsMapName; }

std::filesystem::path storageDbPath(const ActorId& actor, const std::string& name) {
    return Path::actorPath(actor) / name;
}

DbConnector get_actor_dir_file(const ActorId& actor) {
    // An emptied or garbled file would otherwise read as a directory without
    // rows, or be made anew over, and its rows would vanish unreported.
    repair_damaged_directory(actor, false);
    const auto path = FsPath::create(actorDbPath(actor));
    if (!path || path->file_size().value_or(0) == 0) initialize_actor_folder(actor);
    DbConnector db(actorDbPath(actor));
    db.open();
    return db;
}

std::vector<DbRow> getFileDataByName(DbConnector* connector, std::string file_id) {
    if (connector == nullptr || !connector->is_open()) return {};
    return connector->select(fmt::format("SELECT * FROM {} WHERE file_id = :file_id", TableName), TableName,
                             {{"file_id", std::move(file_id)}});
}

std::string getLastFileId(DbConnector& connector) {
    if (!connector.is_open()) LOG_FATAL("Database {} not opened", connector.file());
    const auto rows = connector.select(last_file_id_query, "", {});
    if (rows.empty()) return {};
    const auto column = rows.front().find("file_id");
    return column == rows.front().end() ? std::string() : column->second;
}

std::expected<std::string, DfsError> last_file_id(const ActorId& actor, const std::string&) {
    DbConnector db = get_actor_dir_file(actor);
    return getLastFileId(db);
}

std::expected<std::vector<DirRow>, DfsError> get_dir_rows(const ActorId& actor, uint64_t since) {
    DbConnector db = get_actor_dir_file(actor);
    if (!db.is_open()) return std::unexpected(DfsError::DirError);
    const auto rows = db.select(fmt::format("SELECT * FROM {} WHERE last_modified >= {}", TableName, since), "", {});
    db.close();
    std::vector<DirRow> records;
    records.reserve(rows.size());
    for (const DbRow& row : rows) {
        auto record = Utils::from_dbrow<DirRow>(row);
        if (record) {
            records.push_back(std::move(*record));
            continue;
        }
        report_unreadable(db.file(), row);
    }
    return records;
}

std::expected<std::unordered_map<std::string, DirRow>, DfsError> get_dir_rows_map(const ActorId& actor,
                                                                                   uint64_t since) {
    auto rows = get_dir_rows(actor, since);
    if (!rows) return std::unexpected(rows.error());
    std::unordered_map<std::string, DirRow> map;
    for (auto& row : *rows) {
        std::string key = row.file_id;
        map.insert_or_assign(std::move(key), std::move(row));
    }
    return map;
}

std::expected<DirRow, DfsError> get_dir_row(const ActorId& actor, const std::string& value,
                                            const std::string& column) {
    if (!is_files_column(column)) return std::unexpected(DfsError::DirError);
    DbConnector db = get_actor_dir_file(actor);
    if (!db.is_open()) return std::unexpected(DfsError::DirError);
    const auto rows =
        db.select(fmt::format("SELECT * FROM {} WHERE {} = :{}", TableName, column, column), TableName,
                  {{column, value}});
    return first_record(db, rows, DfsError::DirError);
}

std::expected<DirRow, DfsError> search_file_by_folder_and_name(const ActorId& actor, const std::string& folder,
                                                               const std::string& name) {
    DbConnector db = get_actor_dir_file(actor);
    if (!db.is_open()) return std::unexpected(DfsError::DirError);
    std::string text = fmt::format("SELECT * FROM {} WHERE name = :name AND state != 0", TableName);
    DbRow binds{{"name", name}};
    if (!folder.empty()) {
        text += " AND folder = :folder";
        binds.emplace("folder", folder);
    }
    return first_record(db, db.select(text, TableName, binds), DfsError::NotExists);
}

std::expected<DirRow, DfsError> search_file_by_hash(const ActorId& actor, const std::string& hash) {
    DbConnector db = get_actor_dir_file(actor);
    if (!db.is_open()) return std::unexpected(DfsError::DirError);
    const auto rows = db.select(fmt::format("SELECT * FROM {} WHERE hash = :hash AND state != 0", TableName),
                                TableName, {{"hash", hash}});
    return first_record(db, rows, DfsError::NotExists);
}

std::vector<std::string> collection_file_ids(const ActorId& actor) {
    DbConnector db = get_actor_dir_file(actor);
    if (!db.is_open()) return {};
    const auto rows = db.select(fmt::format("SELECT file_id FROM {} WHERE type = :type AND state != :state", TableName),
                                TableName,
                                {{"type", std::to_string(static_cast<int>(FileType::Collection))},
                                 {"state", std::to_string(static_cast<int>(FileState::Removed))}});
    db.close();
    std::vector<std::string> ids;
    ids.reserve(rows.size());
    for (const DbRow& row : rows) {
        if (const auto id = row.find("file_id"); id != row.end()) ids.push_back(id->second);
    }
    return ids;
}

uint64_t totalFileSize(const ActorId& actor) {
    DbConnector db = get_actor_dir_file(actor);
    if (!db.is_open()) LOG_FATAL("Database {} error", db.file());
    if (db.count(TableName, "") == 0) return 0;
    const auto rows = db.select(fmt::format("SELECT SUM(size) from {}", TableName), "", {});
    if (rows.empty()) return 0;
    const auto sum = rows.front().find("SUM(size)");
    if (sum == rows.front().end()) return 0;
    return Utils::read_unsigned_decimal(sum->second).value_or(0);
}

uint64_t dataAmountStoredSize(const ActorId& actor, const std::string& name) {
    auto path = FsPath::create(Path::actorPath(actor));
    if (!path || !path->append(name)) return 0;
    DbConnector db(*path);
    if (!db.open()) LOG_FATAL("Database error {}", db.file());
    return 0;
}

std::pair<std::string, uint64_t> calculate_collection_hash_size(const ActorId& actor, const std::string& file_id,
                                                                const std::string& order_by) {
    const auto path = Path::file_path(actor, file_id);
    if (!path) return {std::string(), 0};
    DbConnector db(*path);
    if (!db.open()) return {std::string(), 0};
    auto result = db.hash_size(order_by);
    db.close();
    return result;
}

std::pair<std::string, uint64_t> collection_hash_size(const ActorId& actor, const std::string& file_id) {
    return calculate_collection_hash_size(actor, file_id, "id");
}

std::expected<std::vector<uint8_t>, DfsError> get_file_content(const ActorId& actor, const std::string& file_id) {
    const auto path = Path::file_path(actor, file_id);
    if (!path) {
        LOG_UNTAGGED("Invalid path");
        return std::unexpected(DfsError::NotReadable);
    }
    auto content = Utils::read_file_content(*path);
    if (!content || content->empty()) return std::unexpected(DfsError::NotReadable);
    LOG_UNTAGGED("[Dfs] Read {} bytes from actor {} and file {}", content->size(), actor, file_id);
    return std::move(*content);
}

std::optional<CollectionTemplate> get_collection_template_file_id(const ActorId& owner, const std::string& file_id) {
    const auto path = Path::file_path(owner, file_id);
    if (!path) {
        LOG_UNTAGGED("Invalid path");
        return std::nullopt;
    }
    const auto content = Utils::read_file_content(*path);
    if (!content) return std::nullopt;
    auto read = Json::deserialize<CollectionTemplate>(
        std::string_view(reinterpret_cast<const char*>(content->data()), content->size()));
    if (!read) return std::nullopt;
    read->set_actor_file(owner, file_id);
    return std::move(*read);
}

std::optional<CollectionTemplate> get_collection_template_name(const ActorId& owner, const std::string& name) {
    const auto row = get_dir_row(owner, name, "name");
    if (!row || row->folder != std::optional<std::string>(":templates")) return std::nullopt;
    return get_collection_template_file_id(owner, row->file_id);
}

bool add_dir_row(const ActorId& owner, DirRow& row, const Actor<KeyPrivate>& writer) {
    DbConnector db = get_actor_dir_file(owner);
    if (!db.is_open()) return false;
    std::lock_guard lock(directory_lock(owner));
    const uint64_t now = Dfs::now_ms();
    row.created = now;
    row.last_modified = now;
    std::string tail = getLastFileId(db);
    if (!tail.empty()) {
        row.prev_file_id = std::move(tail);
    } else if (db.count(TableName, "prev_file_id = :prev_file_id", {{"prev_file_id", ""}}) > 0) {
        // The directory has no single tail and "" is taken (rows from peers
        // that do not chain): NULL links the row to nothing and displaces no
        // row; it hashes as "" does.
        row.prev_file_id.reset();
    } else {
        row.prev_file_id = std::string();
    }
    const auto signature = row.signature(owner, writer.key());
    if (!signature) return false;
    row.sign = *signature;
    return db.replace(TableName, Utils::to_dbrow(row));
}

bool add_dir_rows(const ActorId& owner, const std::vector<DirRow>& rows) {
    DbConnector db = get_actor_dir_file(owner);
    if (!db.is_open()) return false;
    std::lock_guard lock(directory_lock(owner));
    for (size_t first = 0; first < rows.size(); first += kRowsPerTransaction) {
        const size_t end = std::min(rows.size(), first + kRowsPerTransaction);
        DbTransaction transaction(db);
        if (!transaction.active()) return false;
        for (size_t i = first; i < end; ++i) {
            const DirRow& row = rows[i];
            if (row.hash.empty()) continue;
            DbRow stored = Utils::to_dbrow(row);
            if (row.state != FileState::Removed) {
                stored["state"] = std::to_string(static_cast<int32_t>(FileState::Known));
            }
            db.insert(TableName, stored);
            if (!transaction.active()) return false;
        }
        if (!transaction.commit()) return false;
    }
    return true;
}

void update_file_state(const ActorId& actor, std::string file_id, FileState state) {
    DbConnector db = get_actor_dir_file(actor);
    if (!db.is_open()) return;
    db.update(TableName, {{"state", std::to_string(static_cast<int32_t>(state))}}, {{"file_id", std::move(file_id)}});
}

void update_file_after_stored_remove(const ActorId& actor, const std::string& file_id,
                                     const std::array<uint8_t, 64>& sign, uint64_t last_modified) {
    DbConnector db = get_actor_dir_file(actor);
    if (!db.is_open()) return;
    const std::string text = fmt::format(
        "UPDATE {} SET folder = NULL, name = '', hash = '', last_modified = :last_modified, size = 0, sign = :sign "
        "WHERE file_id = :file_id",
        TableName);
    db.select(text, TableName,
              {{"last_modified", std::to_string(last_modified)},
               {"sign", Utils::to_base64(std::span<const uint8_t>(sign))},
               {"file_id", file_id}});
    db.close();
    LOG_UNTAGGED("update_file_after_stored_remove {}", text);
}

bool update_file_metadata(const ActorId& actor, DirRow& row, bool with_sign) {
    DbConnector db = get_actor_dir_file(actor);
    if (!db.is_open()) {
        LOG_CRITICAL("Database error {}", db.file());
        return false;
    }
    DbRow values{{"hash", row.hash},
                 {"size", std::to_string(row.size)},
                 {"last_modified", std::to_string(row.last_modified)}};
    if (with_sign) values.emplace("sign", Utils::to_base64(std::span<const uint8_t>(row.sign)));
    return db.update(TableName, values, {{"file_id", row.file_id}});
}

Refresh note_vector_change(const ActorId& owner, const DirRow& read, uint64_t last_modified) {
    DbConnector db = open_directory(owner);
    if (!db.is_open()) return Refresh::Failed;
    std::lock_guard lock(directory_lock(owner));
    DbTransaction transaction(db);
    if (!transaction.active()) return Refresh::Failed;
    const auto stored = stored_row(db, read.file_id);
    if (!still_live(stored, read)) return Refresh::Changed;
    // The transaction holds the database: the count read is the one raised.
    const uint64_t changes = mark_on(db, read.file_id);
    // Rows do not come in the order they were written: an older one leaves
    // the newer change time found (and a time far ahead counts as none).
    const uint64_t time = Dfs::later_change_time(stored->last_modified, last_modified);
    if (!db.update(TableName, {{"last_modified", std::to_string(time)}}, same_row(*stored)) ||
        !db.replace(RefreshTableName, {{"file_id", read.file_id}, {"changes", std::to_string(changes + 1)}})) {
        return Refresh::Failed;
    }
    return transaction.commit() ? Refresh::Written : Refresh::Failed;
}

std::vector<std::string> marked_for_refresh(const ActorId& owner) {
    // Read at start for every directory, only read: a directory without
    // marks is not written to, nor made, nor repaired here.
    const std::filesystem::path file = actorDbPath(owner);
    std::error_code error;
    if (std::filesystem::file_size(file, error) == 0 || error) return {};
    DbConnector db(file);
    if (!db.open() || !db.table_exists(RefreshTableName)) return {};
    std::vector<std::string> ids;
    for (const DbRow& row : db.select(fmt::format("SELECT file_id FROM {}", RefreshTableName), "", {})) {
        if (const auto id = row.find("file_id"); id != row.end()) ids.push_back(id->second);
    }
    return ids;
}

uint64_t refresh_mark(const ActorId& owner, const std::string& file_id) {
    DbConnector db = open_directory(owner);
    if (!db.is_open()) return 0;
    return mark_on(db, file_id);
}

Refresh refresh_fingerprint(const ActorId& owner, const DirRow& read, const std::string& hash, uint64_t size,
                            std::optional<uint64_t> last_modified, uint64_t changes, const KeyLookup& keys,
                            const std::optional<std::array<uint8_t, 64>>& sign) {
    DbConnector db = open_directory(owner);
    if (!db.is_open()) return Refresh::Failed;
    std::lock_guard lock(directory_lock(owner));
    DbTransaction transaction(db);
    if (!transaction.active()) return Refresh::Failed;
    Refresh outcome = Refresh::Changed;
    const auto stored = stored_row(db, read.file_id);
    // A signature covers the change time it was made over: a newer one found
    // leaves the row as it is. (A time far ahead of the clock counts as
    // none: a stored one gives way, a given one is not taken.)
    const bool newer_found =
        stored && last_modified && Dfs::later_change_time(stored->last_modified, *last_modified) != *last_modified;
    if (still_live(stored, read) && !(sign && newer_found)) {
        DbRow values{{"hash", hash}, {"size", std::to_string(size)}};
        if (sign) {
            values.emplace("sign", Utils::to_base64(std::span<const uint8_t>(*sign)));
        } else {
            // The row keeps its author's signature over the hash it had.
            keep_signed_hash_on(db, owner, *stored, keys);
        }
        // The change time never goes back: a newer one noted since the row
        // was read stays.
        if (last_modified && !newer_found) values.emplace("last_modified", std::to_string(*last_modified));
        if (!db.update(TableName, values, same_row(*stored))) return Refresh::Failed;
        outcome = Refresh::Written;
    }
    clear_mark_on(db, read.file_id, changes);
    return transaction.commit() ? outcome : Refresh::Failed;
}

void clear_refresh_mark(const ActorId& owner, const std::string& file_id, uint64_t changes) {
    DbConnector db = open_directory(owner);
    if (!db.is_open()) return;
    clear_mark_on(db, file_id, changes);
}

bool row_stands(const ActorId& owner, const DirRow& row, const KeyLookup& keys) {
    DbConnector db = open_directory(owner);
    if (!db.is_open()) return false;
    return stands(owner, row, trust_of(db, row.file_id), keys);
}

std::optional<std::string> signed_hash(const ActorId& owner, const DirRow& row, const KeyLookup& keys) {
    DbConnector db = open_directory(owner);
    if (!db.is_open()) return std::nullopt;
    const auto trust = trust_of(db, row.file_id);
    if (!stands(owner, row, trust, keys)) return std::nullopt;
    return trust && trust->signed_hash ? *trust->signed_hash : row.hash;
}

bool is_provisional(const ActorId& owner, const std::string& file_id) {
    DbConnector db = open_directory(owner);
    if (!db.is_open()) return false;
    const auto trust = trust_of(db, file_id);
    return trust && trust->provisional;
}

void keep_signed_hash(const ActorId& owner, const DirRow& row, const KeyLookup& keys) {
    DbConnector db = open_directory(owner);
    if (!db.is_open()) return;
    std::lock_guard lock(directory_lock(owner));
    keep_signed_hash_on(db, owner, row, keys);
}

void forget_trust(const ActorId& owner, const std::string& file_id) {
    DbConnector db = open_directory(owner);
    if (!db.is_open()) return;
    db.delete_row(TrustTableName, {{"file_id", file_id}});
}

AnnouncedRow store_verified_row(const ActorId& owner, const DirRow& row, const KeyLookup& keys, RowSource source) {
    DbConnector db = open_directory(owner);
    if (!db.is_open()) return AnnouncedRow::NoDatabase;
    std::lock_guard lock(directory_lock(owner));
    // The row and what the Trust table forgets with it are written together.
    DbTransaction transaction(db);
    if (!transaction.active()) return AnnouncedRow::WriteFailed;
    const AnnouncedRow outcome = store_verified_on(db, owner, row, keys, source);
    if (outcome != AnnouncedRow::Stored) return outcome;
    return transaction.commit() ? AnnouncedRow::Stored : AnnouncedRow::WriteFailed;
}

std::vector<DirRow> store_provisional_rows(const ActorId& owner, const std::vector<DirRow>& rows) {
    return store_answer_rows(owner, {}, rows, [](const ActorId&) { return std::nullopt; });
}

std::vector<DirRow> store_answer_rows(const ActorId& owner, const std::vector<DirRow>& verified,
                                      const std::vector<DirRow>& provisional, const KeyLookup& keys) {
    std::vector<DirRow> inserted;
    DbConnector db = open_directory(owner);
    if (!db.is_open()) return inserted;
    // The standing checks of the stored rows ask for the same few keys
    // again and again: each is looked up once.
    std::unordered_map<ActorId, std::optional<KeyPublic>> known;
    const KeyLookup cached = [&](const ActorId& actor) {
        auto found = known.find(actor);
        if (found == known.end()) found = known.emplace(actor, keys(actor)).first;
        return found->second;
    };
    std::lock_guard lock(directory_lock(owner));
    const size_t total = verified.size() + provisional.size();
    for (size_t first = 0; first < total; first += kRowsPerTransaction) {
        const size_t end = std::min(total, first + kRowsPerTransaction);
        std::vector<DirRow> taken;
        DbTransaction transaction(db);
        if (!transaction.active()) return inserted;
        for (size_t i = first; i < end; ++i) {
            if (i < verified.size()) {
                (void)store_verified_on(db, owner, verified[i], cached, RowSource::Answer);
            } else {
                const DirRow& row = provisional[i - verified.size()];
                DbRow stored = Utils::to_dbrow(row);
                if (row.state != FileState::Removed) {
                    stored["state"] = std::to_string(static_cast<int32_t>(FileState::Known));
                }
                if (db.insert_outcome(TableName, stored) == InsertOutcome::Added) {
                    db.replace(TrustTableName, {{"file_id", row.file_id}});
                    taken.push_back(row);
                }
            }
            // SQLite ended the transaction (a full disk, an I/O error): what
            // follows would be written row by row.
            if (!transaction.active()) return inserted;
        }
        if (!transaction.commit()) return inserted;
        inserted.insert(inserted.end(), taken.begin(), taken.end());
    }
    return inserted;
}

}  // namespace Dfs::Tables::ActorDirFile
