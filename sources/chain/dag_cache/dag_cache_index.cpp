// The actor-section index of DagCache: which sections hold transactions of
// an actor, and when.
#include <charconv>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "chain/dag_cache/bound_query.h"
#include "chain/dag_cache/dag_cache.h"
#include "utils/constants.h"
#include "utils/hlv_utils.h"
#include "utils/logger.h"

namespace {

const std::string kIndexFile = "dag/cache/Index.db";
constexpr uint64_t kDayMs = 86'400'000;

const char* const kCreateActors =
    "CREATE TABLE IF NOT EXISTS actors ( id INTEGER PRIMARY KEY AUTOINCREMENT, actor_id TEXT UNIQUE NOT NULL )";
// The key allows one row for an actor in a section, however many transactions it has there, so row
// counts are counts of sections.
const char* const kCreateActorSections =
    "CREATE TABLE IF NOT EXISTS actor_sections ( actor_pk INTEGER NOT NULL, section_id TEXT NOT NULL, "
    "timestamp_ms INTEGER NOT NULL, PRIMARY KEY (actor_pk, section_id), "
    "FOREIGN KEY (actor_pk) REFERENCES actors(id) )";
const char* const kIndexes[] = {
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_actor_id ON actors(actor_id)",
    "CREATE INDEX IF NOT EXISTS idx_actor_pk ON actor_sections(actor_pk)",
    "CREATE INDEX IF NOT EXISTS idx_timestamp ON actor_sections(timestamp_ms)",
    "CREATE INDEX IF NOT EXISTS idx_section_id ON actor_sections(section_id)",
};

const char* const kSelectPk = "SELECT id FROM actors WHERE actor_id = ?";
// Sorted by time because section_id is hex text, and as text 10 would come before 9.
const char* const kReadIndex =
    "SELECT s.section_id FROM actor_sections s JOIN actors a ON s.actor_pk = a.id WHERE a.actor_id = ? "
    "ORDER BY s.timestamp_ms";
const char* const kHasSection =
    "SELECT 1 FROM actor_sections s JOIN actors a ON s.actor_pk = a.id WHERE a.actor_id = ? AND s.section_id = ? "
    "LIMIT 1";
const char* const kCountSections =
    "SELECT COUNT(*) as count FROM actor_sections s JOIN actors a ON s.actor_pk = a.id WHERE a.actor_id = ?";
const char* const kActorsWithSection =
    "SELECT DISTINCT a.actor_id FROM actor_sections s JOIN actors a ON s.actor_pk = a.id WHERE s.section_id = ?";
const char* const kWindowCount =
    "SELECT COUNT(*) as count FROM actor_sections s JOIN actors a ON s.actor_pk = a.id WHERE a.actor_id = ? AND "
    "s.timestamp_ms >= ? AND s.timestamp_ms < ? LIMIT 1";
const char* const kSinceCount =
    "SELECT COUNT(*) as count FROM actor_sections s JOIN actors a ON s.actor_pk = a.id WHERE a.actor_id = ? AND "
    "s.timestamp_ms >= ?";

// Accepts the text only if the whole of it is a number that fits T: empty text, "12x" and an
// overflowing value give nullopt.
template <typename T>
std::optional<T> read_decimal(const std::string& text) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A time in ms as SQLite's signed 64-bit integer (later times saturate).
int64_t sql_time(uint64_t ms) { return ms > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(ms); }

// A failed query, an empty result and an unreadable number all count as 0, so callers need no
// error path of their own.
uint64_t count_of(const std::optional<std::vector<DbRow>>& rows) {
    if (!rows || rows->empty()) return 0;
    const auto found = rows->front().find("count");
    if (found == rows->front().end()) return 0;
    return read_decimal<uint64_t>(found->second).value_or(0);
}

}  // namespace

// Must be called before the caller takes index_mutex_. The initialiser locks that mutex inside
// call_once, so a thread that held it while waiting for call_once would deadlock with the one
// initialising. If the initialiser throws, the once flag stays unset and the next call tries
// again.
void DagCache::ensure_index_db_initialized() {
    std::call_once(index_once_, [this] {
        std::lock_guard lock(index_mutex_);
        // The error is dropped here because a folder that cannot be made shows up as a failed open
        // just below.
        std::error_code ignored;
        std::filesystem::create_directories(ChainConst::DAG_CACHE_FOLDER, ignored);
        index_db_ = std::make_unique<DbConnector>(kIndexFile, DbConnectorType::Regular);
        if (!index_db_->open()) throw std::runtime_error("Failed to open DAG cache database");
        if (!index_db_->create_table(kCreateActors)) throw std::runtime_error("Failed to create actors table");
        if (!index_db_->create_table(kCreateActorSections)) {
            throw std::runtime_error("Failed to create actor_sections table");
        }
        for (const char* statement : kIndexes) index_db_->query(statement);
    });
}

// The locking entry to actor_pk_locked; code that already holds index_mutex_, such as write_index,
// calls that one directly.
int64_t DagCache::get_or_create_actor_pk(const std::string& actor_text) {
    ensure_index_db_initialized();
    std::lock_guard lock(index_mutex_);
    return actor_pk_locked(actor_text);
}

// Looks the actor up, inserts it if absent, and looks again to learn the id SQLite assigned. Needs
// an initialised database and index_mutex_ held, so that no other thread of this cache inserts the
// same actor in between. Throws when the insert or the second lookup fails.
int64_t DagCache::actor_pk_locked(const std::string& actor_text) {
    auto lookup = [&]() -> std::optional<int64_t> {
        const auto rows = BoundQuery::select(*index_db_, kSelectPk, {actor_text});
        if (!rows || rows->empty()) return std::nullopt;
        const auto found = rows->front().find("id");
        if (found == rows->front().end()) return std::nullopt;
        return read_decimal<int64_t>(found->second);
    };
    if (const auto pk = lookup()) return *pk;
    if (!index_db_->insert("actors", DbRow{{"actor_id", actor_text}})) {
        throw std::runtime_error("Failed to insert actor: " + actor_text);
    }
    if (const auto pk = lookup()) return *pk;
    throw std::runtime_error("Failed to get actor id after insert");
}

void DagCache::write_index(const ActorId& first, const ActorId& second, const BigNumber& section,
                           uint64_t timestamp_ms) {
    ensure_index_db_initialized();
    std::lock_guard lock(index_mutex_);
    // has_section and get_actors_with_section compare this text for equality, so all three must
    // format the number in the same way.
    const std::string section_text = section.to_string(NumeralBase::Hex);
    const std::string time_text = std::to_string(timestamp_ms);
    auto record = [&](const std::string& actor_text) {
        const int64_t pk = actor_pk_locked(actor_text);
        // Replacing keeps the single row for an actor and section, and its time becomes that of
        // the last write. The numbers are passed as text; SQLite turns them into integers for
        // INTEGER columns, so times still sort and compare as numbers.
        index_db_->replace("actor_sections", DbRow{{"actor_pk", std::to_string(pk)},
                                                   {"section_id", section_text},
                                                   {"timestamp_ms", time_text}});
    };
    record(first.to_string());
    // A transaction from an actor to itself needs one row, not two writes of it.
    if (second != first) record(second.to_string());
}

// Returns the sections by ascending time. Rows whose section cannot be parsed are left out, and a
// failed query gives an empty list.
std::vector<BigNumber> DagCache::read_index(const ActorId& actor) {
    ensure_index_db_initialized();
    std::lock_guard lock(index_mutex_);
    std::vector<BigNumber> sections;
    const auto rows = BoundQuery::select(*index_db_, kReadIndex, {actor.to_string()});
    if (!rows) return sections;
    for (const DbRow& row : *rows) {
        const auto found = row.find("section_id");
        if (found == row.end() || found->second.empty()) continue;
        if (auto number = BigNumber::create(found->second, NumeralBase::Hex)) sections.push_back(*number);
    }
    return sections;
}

bool DagCache::has_section(const ActorId& actor, const BigNumber& section) {
    ensure_index_db_initialized();
    std::lock_guard lock(index_mutex_);
    const auto rows =
        BoundQuery::select(*index_db_, kHasSection, {actor.to_string(), section.to_string(NumeralBase::Hex)});
    return rows && !rows->empty();
}

// Counts the sections in which the actor appears, not its transactions.
uint64_t DagCache::count_sections(const ActorId& actor) {
    ensure_index_db_initialized();
    std::lock_guard lock(index_mutex_);
    return count_of(BoundQuery::select(*index_db_, kCountSections, {actor.to_string()}));
}

std::vector<ActorId> DagCache::get_actors_with_section(const BigNumber& section) {
    ensure_index_db_initialized();
    std::lock_guard lock(index_mutex_);
    std::vector<ActorId> actors;
    const auto rows = BoundQuery::select(*index_db_, kActorsWithSection, {section.to_string(NumeralBase::Hex)});
    if (!rows) return actors;
    for (const DbRow& row : *rows) {
        const auto found = row.find("actor_id");
        if (found == row.end() || found->second.empty()) continue;
        if (auto id = ActorId::create(found->second)) actors.push_back(std::move(*id));
    }
    return actors;
}

bool DagCache::has_daily_activity(const ActorId& actor, const std::string& period) {
    const auto period_ms = Utils::parse_time_string(period);
    // A period that cannot be parsed is answered with false, the same as no activity.
    if (!period_ms) return false;
    return has_daily_activity_ms(actor, *period_ms);
}

// Splits the period into days counted from its start and wants at least one row in each. For
// 259,200,000 ms, which is 3 days, it checks three windows of 24 hours beginning 3 days before
// now, and one empty window is enough for false.
bool DagCache::has_daily_activity_ms(const ActorId& actor, uint64_t period_ms) {
    ensure_index_db_initialized();
    std::lock_guard lock(index_mutex_);
    const uint64_t now = clock_();
    // Both values are unsigned, so a period longer than the time since zero would wrap around; it
    // starts at 0 instead.
    const uint64_t start = now > period_ms ? now - period_ms : 0;
    // A period under one day would give zero windows below and the loop would answer true without
    // looking, so here a single row since the start decides.
    if (period_ms < kDayMs) {
        return count_of(BoundQuery::select(*index_db_, kSinceCount, {actor.to_string(), sql_time(start)})) > 0;
    }
    const uint64_t days = period_ms / kDayMs;
    for (uint64_t g = 0; g < days; ++g) {
        const uint64_t from = start + g * kDayMs;
        const uint64_t to = from + kDayMs;
        // The window includes its start and leaves out its end, so a row exactly on a boundary
        // counts for the later day only.
        const auto rows = BoundQuery::select(*index_db_, kWindowCount, {actor.to_string(), sql_time(from), sql_time(to)});
        if (count_of(rows) == 0) return false;
    }
    return true;
}
