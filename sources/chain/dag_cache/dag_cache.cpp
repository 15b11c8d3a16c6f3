// The balance database of DagCache: opening, reading and writing rows.
#include "chain/dag_cache/dag_cache.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "chain/dag/dag.h"
#include "chain/dag_cache/bound_query.h"
#include "utils/constants.h"
#include "utils/file_utils.h"
#include "utils/logger.h"

namespace {

constexpr const char* kTable = "balance_cache";
// One row, "section": the section the balances were folded up to.
constexpr const char* kStateTable = "cache_state";
constexpr const char* kSectionKey = "section";
// The pending fold mark lives in this table too, under its own name; the primary key allows one
// row per name.
constexpr const char* kStateCreate =
    "CREATE TABLE IF NOT EXISTS cache_state ( name TEXT PRIMARY KEY, value TEXT NOT NULL )";
// Pairs or actors per query, which bounds the text and the number of bound values: 250 pairs take
// three queries of 100, 100 and 50, the full ones binding 200 values each.
constexpr size_t kChunk = 100;

uint64_t system_now_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

}  // namespace

DagCache::DagCache(LedgerNode* node, Dag* dag)
    : node_(node), dag_(dag), clock_(system_now_ms), jobs_(std::make_shared<JobGuard>()) {
    // The guard is shared, so it can outlive the cache; whoever holds it must lock its mutex and
    // check this pointer before using the cache.
    jobs_->cache = this;
}

DagCache::~DagCache() {
    {
        // Waits for whoever holds the guard's mutex, then clears the pointer so that later holders
        // find no cache. This has to come before the databases are closed. The scope ends before
        // db_mutex_ is taken, so the destructor never holds both.
        std::lock_guard running(jobs_->mutex);
        jobs_->cache = nullptr;
    }
    std::lock_guard lock(db_mutex_);
    if (db_ && db_->is_open()) db_->close();
    std::lock_guard index_lock(index_mutex_);
    index_db_.reset();
    db_.reset();
}

// A null dag also clears the guard's pointer, so work that goes through the guard stops reaching
// this cache until a dag is set again.
void DagCache::set_dag(Dag* dag) {
    std::lock_guard running(jobs_->mutex);
    dag_.store(dag);
    jobs_->cache = dag != nullptr ? this : nullptr;
}

BigNumber DagCache::section() const {
    std::lock_guard lock(section_mutex_);
    return cached_section_;
}

// Only moves forward: with 20 cached, a call with 15 changes nothing. Going back to -1 therefore
// needs a direct assignment under section_mutex_, as rebuild and replace_damaged_locked do.
void DagCache::set_section(const BigNumber& section) {
    std::lock_guard lock(section_mutex_);
    if (section > cached_section_) cached_section_ = section;
}

bool DagCache::init_db() {
    std::lock_guard lock(db_mutex_);
    return init_db_locked();
}

// The caller holds db_mutex_. The methods that need the database call this first, so it opens on
// first use, and again after reset_db or a failed attempt. A database is marked initialized only
// once its tables exist and it has passed the damage check, or if it was already open.
bool DagCache::init_db_locked() {
    if (db_initialized_) return true;
    if (db_ && db_->is_open()) {
        db_initialized_ = true;
        return true;
    }
    // Errors are ignored here because a missing folder shows up as a failed open just below.
    std::error_code ignored;
    std::filesystem::create_directory(ChainConst::DAG_FOLDER, ignored);
    std::filesystem::create_directory(ChainConst::DAG_CACHE_FOLDER, ignored);
    db_ = std::make_unique<DbConnector>(ChainConst::BALANCE_CACHE, DbConnectorType::Regular);
    if (!db_->open()) {
        // Nothing to judge (a folder in the way, no permission): not ready,
        // the next call opens again.
        LOG_UNTAGGED("[DagCache] Failed to open cache database");
        db_.reset();
        return false;
    }
    if (!db_->query(Config::DataStorage::DagCacheCreate) || !db_->query(kStateCreate)) {
        LOG_UNTAGGED("[DagCache] Failed to create cache table");
        // A sound file on a full disk is left as it is; a file that is no
        // database is replaced.
        if (const auto damage = damage_locked()) return replace_damaged_locked(*damage);
        db_->close();
        db_.reset();
        return false;
    }
    // Creating tables that already exist can succeed on a file whose other pages or rows are
    // broken, so the check runs after success too.
    if (const auto damage = damage_locked()) return replace_damaged_locked(*damage);
    LOG_UNTAGGED("[DagCache] Cache database initialized");
    db_initialized_ = true;
    return true;
}

// Returns the reason the file is unusable, or nullopt if it is sound. A check that cannot run
// counts as damage. It reads every balance row, so its cost grows with the table, but it runs only
// while the database is being opened.
std::optional<std::string> DagCache::damage_locked() {
    const auto check = BoundQuery::select(*db_, "PRAGMA quick_check", {});
    if (!check || check->empty()) return std::string("its integrity check does not run");
    const auto verdict = check->front().find("quick_check");
    if (verdict == check->front().end() || verdict->second != "ok") {
        return fmt::format("its integrity check fails: {}",
                           verdict == check->front().end() ? std::string("?") : verdict->second);
    }
    const auto rows = BoundQuery::select(*db_, "SELECT * FROM balance_cache", {});
    if (!rows) return std::string("its rows do not read");
    for (const DbRow& row : *rows) {
        // A fresh map for each row: read_row adds nothing when a column is missing or does not
        // parse, so an empty map marks a bad row.
        Balances one;
        read_row(row, one, false);
        if (one.empty()) return std::string("a row holds no actor, token or balance");
    }
    return std::nullopt;
}

// The caller holds db_mutex_. Closes the database, moves its file aside and starts an empty one,
// resetting the cached section to match. It does not refill the balances itself. On failure
// db_initialized_ stays false, so the next init_db_locked tries again.
bool DagCache::replace_damaged_locked(const std::string& reason) {
    if (db_ && db_->is_open()) db_->close();
    db_.reset();
    db_initialized_ = false;
    const std::string file = ChainConst::BALANCE_CACHE;
    // The newest copies kept at earlier damages stay.
    std::error_code error;
    if (std::filesystem::exists(file, error)) {
        const auto aside = Utils::set_aside(file, Utils::KeptCopy::Damaged, Utils::SetAsideBy::Move);
        if (!aside) {
            LOG_CRITICAL("[DagCache] {} is damaged ({}) and cannot be moved aside: {}", file, reason,
                         aside.error().message());
            // Without a kept copy nothing is overwritten: the damaged file stays where it is.
            return false;
        }
        LOG_CRITICAL("[DagCache] {} is damaged ({}); it is kept as {} and the balances are rebuilt from the sections",
                     file, reason, aside->native());
    } else {
        LOG_CRITICAL("[DagCache] {} is damaged ({}); the balances are rebuilt from the sections", file, reason);
    }
    // These side files belong to the old database. SQLite looks for them by name and could replay
    // their contents into the new file.
    for (const char* suffix : {"-journal", "-wal", "-shm"}) std::filesystem::remove(file + suffix, error);
    // The rows are gone: nothing is cached until the next fold.
    {
        std::lock_guard lock(section_mutex_);
        // Assigned directly, since set_section ignores a lower value.
        cached_section_ = BigNumber(-1);
    }
    db_ = std::make_unique<DbConnector>(file, DbConnectorType::Regular);
    if (!db_->open() || !db_->query(Config::DataStorage::DagCacheCreate) || !db_->query(kStateCreate)) {
        LOG_CRITICAL("[DagCache] A new {} cannot be made", file);
        if (db_->is_open()) db_->close();
        return false;
    }
    LOG_UNTAGGED("[DagCache] Cache database initialized");
    db_initialized_ = true;
    return true;
}

// While the caller keeps the returned lock, other threads wait in every method that takes
// db_mutex_. The mutex is recursive, so the holder itself can still call them.
std::unique_lock<std::recursive_mutex> DagCache::hold_advances() { return std::unique_lock(db_mutex_); }

// Empties the balances and the folded section, then has them computed again from the section
// files. db_mutex_ is held throughout, so other threads cannot read the half-built state through
// the methods that take it. Returns false only if the old rows could be neither cleared nor
// replaced by a new database.
bool DagCache::rebuild(std::string_view reason) {
    std::lock_guard lock(db_mutex_);
    LOG_CRITICAL("[DagCache] Rebuilding the balance cache from the sections: {}", reason);
    // The folded section goes with the rows; a pending fold stays recorded
    // until the rebuild is done, so a stop in between rebuilds again.
    bool cleared = init_db_locked() && db_->query("BEGIN TRANSACTION");
    if (cleared) {
        // Both deletes share one transaction: balances without their section, or a section without
        // its balances, would make later folds start from the wrong place. The second goes through
        // BoundQuery for its bound value, and there has_value means success even though no rows
        // come back.
        cleared = db_->query("DELETE FROM balance_cache") &&
                  BoundQuery::select(*db_, "DELETE FROM cache_state WHERE name = ?", {std::string(kSectionKey)}).has_value() &&
                  db_->query("COMMIT");
        if (!cleared) db_->query("ROLLBACK");
    }
    // Rows that cannot be deleted are treated as damage, and a new, empty file serves as the
    // cleared state.
    if (!cleared && !replace_damaged_locked("its rows cannot be cleared")) return false;
    {
        std::lock_guard section(section_mutex_);
        cached_section_ = BigNumber(-1);
    }
    Dag* dag = dag_.load();
    if (dag != nullptr) {
        // The range is refreshed first because current_section is read right after it. Only Full
        // mode refills the cache here; otherwise it stays empty and the call still returns true.
        dag->update_range();
        if (dag->mode() == DagMode::Full) check_and_update_cache(dag->current_section());
    }
    clear_fold_pending();
    return true;
}

// Stores the mark in the database rather than in memory, so it survives a restart. A false result
// means that nothing was recorded.
bool DagCache::mark_fold_pending() {
    std::lock_guard lock(db_mutex_);
    return init_db_locked() && db_->replace(kStateTable, DbRow{{"name", kFoldPendingKey}, {"value", "1"}});
}

void DagCache::clear_fold_pending() {
    std::lock_guard lock(db_mutex_);
    if (!init_db_locked()) return;
    if (!BoundQuery::select(*db_, "DELETE FROM cache_state WHERE name = ?", {std::string(kFoldPendingKey)})) {
        LOG_UNTAGGED("[DagCache] The pending fold record could not be cleared");
    }
}

// Only the presence of the row counts, not its value. A database that cannot be opened or read
// also gives false.
bool DagCache::fold_pending() {
    std::lock_guard lock(db_mutex_);
    if (!init_db_locked()) return false;
    const auto rows =
        BoundQuery::select(*db_, "SELECT value FROM cache_state WHERE name = ?", {std::string(kFoldPendingKey)});
    return rows && !rows->empty();
}

// Replaced under db_mutex_, so a hook is not swapped while another thread is inside a method
// holding that lock.
void DagCache::set_before_fold(std::function<void()> hook) {
    std::lock_guard lock(db_mutex_);
    before_fold_ = std::move(hook);
}

// Drops the connection but neither the file nor the section held in memory; the next method that
// needs the database opens and checks it again.
void DagCache::reset_db() {
    std::lock_guard lock(db_mutex_);
    db_initialized_ = false;
    db_.reset();
}

// The section recorded on disk, unlike section(), which returns the value in memory. A missing
// record, unreadable text and a failed query all give nullopt, so the caller cannot tell them
// apart.
std::optional<BigNumber> DagCache::folded_section() {
    std::lock_guard lock(db_mutex_);
    if (!init_db_locked()) return std::nullopt;
    const auto rows =
        BoundQuery::select(*db_, "SELECT value FROM cache_state WHERE name = ?", {std::string(kSectionKey)});
    if (!rows || rows->empty()) return std::nullopt;
    const auto found = rows->front().find("value");
    if (found == rows->front().end()) return std::nullopt;
    // Must use the same base as write_folded_section_locked: section 26 is written in hexadecimal,
    // and reading it as decimal would fail or give another number.
    auto section = BigNumber::create(found->second, NumeralBase::Hex);
    if (!section) return std::nullopt;
    return std::move(*section);
}

// The caller holds db_mutex_ with db_ open. write_cached_balances calls this inside its
// transaction, so that the section and its balances are committed together.
bool DagCache::write_folded_section_locked(const BigNumber& section) {
    return db_->replace(kStateTable, DbRow{{"name", kSectionKey}, {"value", section.to_string(NumeralBase::Hex)}});
}

// Adds one entry, or leaves the map untouched if a column is missing or a value does not parse;
// damage_locked relies on that. A bad row is otherwise skipped, and only a missing column is
// logged, when log_missing is set.
void DagCache::read_row(const DbRow& row, Balances& balances, bool log_missing) {
    for (const char* column : {"actor_id", "token_id", "balance"}) {
        if (!row.contains(column)) {
            if (log_missing) LOG_UNTAGGED("[DagCache] Missing required field in database row: {}", column);
            return;
        }
    }
    auto actor = ActorId::create(row.at("actor_id"));
    auto token = ActorId::create(row.at("token_id"));
    auto balance = BigNumberFloat::create(row.at("balance"), NumeralBase::Hex);
    if (!actor || !token || !balance) return;
    balances.insert_or_assign({std::move(*actor), std::move(*token)}, std::move(*balance));
}

// If the database cannot be opened, the result is section -1 with no balances, the same state as
// an empty cache.
std::pair<BigNumber, Balances> DagCache::read_cached_balances() {
    std::lock_guard lock(db_mutex_);
    if (!init_db_locked()) {
        LOG_UNTAGGED("[DagCache] Failed to initialize db for read_cached_balances");
        return {BigNumber(-1), {}};
    }
    Balances balances;
    if (const auto rows = BoundQuery::select(*db_, "SELECT * FROM balance_cache", {})) {
        for (const DbRow& row : *rows) read_row(row, balances, true);
    }
    return {section(), std::move(balances)};
}

// Reads just the given (actor, token) pairs. A pair without a row is absent from the map, while
// any failed query gives nullopt for the whole call, so a read error is not mistaken for a missing
// balance. An empty list returns the section and an empty map without a query.
std::optional<std::pair<BigNumber, Balances>> DagCache::read_cached_balances(
    const std::vector<std::pair<ActorId, ActorId>>& pairs) {
    std::lock_guard lock(db_mutex_);
    if (!init_db_locked()) {
        LOG_UNTAGGED("[DagCache] Failed to initialize db for read_cached_balance");
        return std::nullopt;
    }
    // Read under the same db_mutex_ hold as the rows. write_cached_balances keeps that lock until
    // it has updated the section, so no write can slip in between the two.
    const BigNumber cached = section();
    Balances balances;
    for (size_t start = 0; start < pairs.size(); start += kChunk) {
        const size_t end = std::min(pairs.size(), start + kChunk);
        std::string text = "SELECT * FROM balance_cache WHERE ";
        std::vector<BoundQuery::Value> values;
        values.reserve(2 * (end - start));
        for (size_t i = start; i < end; ++i) {
            if (i != start) text += " OR ";
            text += "(actor_id = ? AND token_id = ?)";
            // Order matters: each pair adds its actor and then its token, matching the two
            // placeholders, so two pairs bind four values.
            values.emplace_back(pairs[i].first.to_string());
            values.emplace_back(pairs[i].second.to_string());
        }
        const auto rows = BoundQuery::select(*db_, text, values);
        if (!rows) return std::nullopt;
        for (const DbRow& row : *rows) read_row(row, balances, false);
    }
    return std::pair{cached, std::move(balances)};
}

// Returns the rows of all tokens for the given actors, without the section they belong to; a
// caller that needs both to agree must keep hold_advances over the two reads. A failed chunk
// discards the earlier ones and gives nullopt.
std::optional<Balances> DagCache::get_cached_balances_for_actors(const std::vector<ActorId>& actors) {
    std::lock_guard lock(db_mutex_);
    if (!init_db_locked()) {
        LOG_UNTAGGED("[DagCache] Failed to initialize db for get_cached_balances_for_actors");
        return std::nullopt;
    }
    Balances balances;
    for (size_t start = 0; start < actors.size(); start += kChunk) {
        const size_t end = std::min(actors.size(), start + kChunk);
        std::string text = "SELECT * FROM balance_cache WHERE actor_id IN (";
        std::vector<BoundQuery::Value> values;
        values.reserve(end - start);
        for (size_t i = start; i < end; ++i) {
            // The first placeholder has no comma: three actors give "(?, ?, ?)". The values are
            // added in the same loop, which keeps the counts equal, as BoundQuery::select
            // requires.
            text += i == start ? "?" : ", ?";
            values.emplace_back(actors[i].to_string());
        }
        text += ")";
        const auto rows = BoundQuery::select(*db_, text, values);
        if (!rows) return std::nullopt;
        for (const DbRow& row : *rows) read_row(row, balances, false);
    }
    return balances;
}

// Stores the given balances as final values, not as changes to add, in one transaction: either all
// of them and the section are stored, or none. Rows for pairs not in the map stay as they were.
// Without a section only the balances are written and the recorded section stays.
bool DagCache::write_cached_balances(const Balances& balances, const std::optional<BigNumber>& section) {
    std::lock_guard lock(db_mutex_);
    if (!init_db_locked()) {
        LOG_UNTAGGED("[DagCache] Failed to initialize db for write_cached_balances");
        return false;
    }
    if (!db_->query("BEGIN TRANSACTION")) {
        LOG_UNTAGGED("[DagCache] Failed to write cached balances");
        return false;
    }
    bool written = true;
    for (const auto& [key, balance] : balances) {
        written = db_->replace(kTable, DbRow{{"actor_id", key.first.to_string()},
                                             {"token_id", key.second.to_string()},
                                             {"balance", balance.to_string(NumeralBase::Hex)}});
        if (!written) break;
    }
    // Written last but before the commit. Section 0 is recorded as -1, the value that stands for
    // nothing cached elsewhere in this class.
    if (written && section) written = write_folded_section_locked(*section == 0 ? BigNumber(-1) : *section);
    if (written) written = db_->query("COMMIT");
    // A failed COMMIT comes here too; the rollback ends the transaction so that the next BEGIN is
    // not refused.
    if (!written) {
        db_->query("ROLLBACK");
        LOG_UNTAGGED("[DagCache] Failed to write cached balances");
        return false;
    }
    if (section) {
        // Memory follows only after the commit, so section() does not run ahead of the balances on
        // disk. An older section is written to the database but leaves the value in memory
        // unchanged.
        set_section(*section == 0 ? BigNumber(-1) : *section);
        LOG_UNTAGGED("[DagCache] Updated cache section to {}", *section);
    }
    LOG_UNTAGGED("[DagCache] Wrote {} balances to cache", balances.size());
    return true;
}

// Returns 0 for a pair without a row, but also when the database does not open or the text does
// not parse. Callers that must tell these apart need the overload of read_cached_balances that
// takes pairs.
BigNumberFloat DagCache::read_cached_balance(const ActorId& actor, const ActorId& token) {
    std::lock_guard lock(db_mutex_);
    if (!init_db_locked()) return BigNumberFloat(0);
    const auto rows =
        db_->select("SELECT balance FROM balance_cache WHERE actor_id = @actor_id AND token_id = @token_id", kTable,
                    DbRow{{"actor_id", actor.to_string()}, {"token_id", token.to_string()}});
    if (rows.empty()) return BigNumberFloat(0);
    const auto found = rows.front().find("balance");
    if (found == rows.front().end()) return BigNumberFloat(0);
    auto balance = BigNumberFloat::create(found->second, NumeralBase::Hex);
    return balance ? *balance : BigNumberFloat(0);
}

// Sets one balance outside any explicit transaction and leaves the recorded section alone, so the
// caller must make sure the value fits that section.
bool DagCache::write_cached_balance(const ActorId& actor, const ActorId& token, const BigNumberFloat& balance) {
    std::lock_guard lock(db_mutex_);
    if (!init_db_locked()) {
        LOG_UNTAGGED("[DagCache] Failed to initialize db for write_cached_balance");
        return false;
    }
    return db_->replace(kTable, DbRow{{"actor_id", actor.to_string()},
                                      {"token_id", token.to_string()},
                                      {"balance", balance.to_string(NumeralBase::Hex)}});
}

// An empty function restores the system clock, so clock_ stays callable. It is guarded by
// index_mutex_, not db_mutex_, so code that reads it needs that lock.
void DagCache::set_clock(std::function<uint64_t()> clock) {
    std::lock_guard lock(index_mutex_);
    clock_ = clock ? std::move(clock) : system_now_ms;
}
