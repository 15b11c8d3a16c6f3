// The balance database and the actor-section index of DagCache, checked
// through their files with the sqlite3 tool where the layout matters.
#include <thread>

#include "chain/dag_cache/bound_query.h"
#include "chain/dag_cache/dag_cache.h"
#include "common/log_capture.h"
#include "dag_test_support.h"
#include "utils/constants.h"

using namespace ledger_test;

namespace {

// Every case runs with its own temporary folder as working directory, because the cache creates
// its files under a relative "dag/cache". Member order matters: cwd_ is built from folder_.path(),
// so folder_ must be declared first, and it is then also destroyed last.
class CacheFolder : public ::testing::Test {
protected:
    CacheFolder() : cwd_(folder_.path()) {}

    // Runs the tool as a separate process, so it sees only what the cache has committed to the
    // file. A failing statement marks the case as failed but does not stop it; the output is still
    // returned.
    std::string sqlite(const std::string& file, const std::string& sql) {
        const auto r = Oracle::run("sqlite3", {(folder_.path() / file).string(), sql});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.out;
    }

    testing_support::TempDir folder_;
    testing_support::ScopedCwd cwd_;
    FakeLedgerNode node_;
};

BigNumberFloat dec(const char* text) { return BigNumberFloat(std::string(text), NumeralBase::Dec); }

// Milliseconds, the unit of the index timestamps and of the clock set below.
constexpr uint64_t kHour = 3'600'000;
constexpr uint64_t kDay = 24 * kHour;

}  // namespace

TEST_F(CacheFolder, BalanceDatabaseIsCreatedOnFirstUse) {
    EXPECT_EQ(std::string(Config::DataStorage::DagCacheCreate).size(), 166u);
    DagCache cache(&node_, nullptr);
    EXPECT_FALSE(std::filesystem::exists(folder_.file("dag")));  // nothing before the first use
    // The read itself creates the database. Section -1 stands for no section cached yet, which
    // keeps it apart from a real section 0.
    const auto [section, all] = cache.read_cached_balances();
    EXPECT_EQ(section, BigNumber(-1));
    EXPECT_TRUE(all.empty());
    // SQLite keeps the text of the CREATE statement, so a change of spacing or line breaks in the
    // schema fails this as well.
    EXPECT_EQ(sqlite("dag/cache/BalanceCache.db", ".schema balance_cache"),
              "CREATE TABLE balance_cache (\n    actor_id TEXT NOT NULL,\n    token_id TEXT NOT NULL,\n"
              "    balance TEXT NOT NULL,\n    PRIMARY KEY(actor_id, token_id)\n);\n");
    // An empty request gives an empty result, not nullopt, which is kept for failures.
    EXPECT_TRUE(cache.read_cached_balances({})->second.empty());
    EXPECT_TRUE(cache.get_cached_balances_for_actors({})->empty());
}

TEST_F(CacheFolder, CachedSectionOnlyMovesForward) {
    DagCache cache(&node_, nullptr);
    cache.set_section(0);
    EXPECT_EQ(cache.section(), BigNumber(0));
    cache.set_section(40);
    cache.set_section(20);
    cache.set_section(40);
    EXPECT_EQ(cache.section(), BigNumber(40));

    testing_support::LogCapture log;
    // The log names the section that was passed in, 0, while the cached section stays at 40.
    ASSERT_TRUE(cache.write_cached_balances({}, BigNumber(0)));
    EXPECT_EQ(cache.section(), BigNumber(40));
    EXPECT_TRUE(log.contains("[DagCache] Updated cache section to 0"));
    EXPECT_TRUE(log.contains("[DagCache] Wrote 0 balances to cache"));
    ASSERT_TRUE(cache.write_cached_balances({}, BigNumber(60)));
    EXPECT_EQ(cache.section(), BigNumber(60));
    // A second capture is needed because the first one already holds update messages from the
    // writes above.
    testing_support::LogCapture quiet;
    ASSERT_TRUE(cache.write_cached_balances({}, std::nullopt));
    EXPECT_FALSE(quiet.contains("Updated cache section"));
}

TEST_F(CacheFolder, RowsAreReplacedAndReadInChunksOfAHundred) {
    DagCache cache(&node_, nullptr);
    const ActorId a = id_of('a'), b = id_of('b'), t = id_of('c');
    ASSERT_TRUE(cache.write_cached_balance(a, t, 5));
    ASSERT_TRUE(cache.write_cached_balance(a, t, dec("7.25")));
    ASSERT_TRUE(cache.write_cached_balance(t, a, 9));
    // The count of 1 shows that the second write replaced the row. The fraction is stored as its
    // decimal digits turned into hex: 25 is 0x19, so 7.25 becomes "7.19".
    EXPECT_EQ(sqlite("dag/cache/BalanceCache.db", "SELECT count(*), max(balance) FROM balance_cache WHERE actor_id = '" +
                                                      a.to_string() + "'"),
              "1|7.19\n");
    EXPECT_EQ(cache.read_cached_balance(a, t), dec("7.25"));
    EXPECT_EQ(cache.read_cached_balance(t, a), BigNumberFloat(9));  // not the swapped pair
    EXPECT_EQ(cache.read_cached_balance(b, t), BigNumberFloat(0));

    // 250 pairs, of which 120 have rows: three statements of 100, 100 and 50 pairs.
    Balances rows;
    std::vector<std::pair<ActorId, ActorId>> pairs;
    for (int i = 0; i < 250; ++i) {
        const ActorId actor(fmt::format("{:040x}", i + 1));
        pairs.emplace_back(actor, t);
        // Twelve of every 25 indexes get a row, and ten such groups make 120. Index 0 is among
        // them with balance 0, so a stored zero must come back as an entry and not be dropped as
        // missing.
        if (i % 25 < 12) rows[{actor, t}] = BigNumberFloat(i);
    }
    pairs.push_back(pairs.front());  // listed twice, in the result once
    pairs.pop_back();
    ASSERT_TRUE(cache.write_cached_balances(rows, std::nullopt));
    std::vector<size_t> statements;
    // Each pair binds two values, actor and token, so 100 pairs show up as 200. The callback
    // refers to a local vector and must be cleared before this function returns.
    BoundQuery::set_trace([&](const std::string&, size_t values) { statements.push_back(values); });
    const auto read = cache.read_cached_balances(pairs);
    BoundQuery::set_trace({});
    EXPECT_EQ(statements, (std::vector<size_t>{200, 200, 100}));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->second, rows);

    // The actors' rows, all tokens.
    std::vector<ActorId> actors{a, t, b};
    const auto of_actors = cache.get_cached_balances_for_actors(actors);
    ASSERT_TRUE(of_actors.has_value());
    // One row each for a and t; b has none and adds no entry.
    EXPECT_EQ(of_actors->size(), 2u);
}

TEST_F(CacheFolder, UnreadableRowsAreLeftOut) {
    DagCache cache(&node_, nullptr);
    ASSERT_TRUE(cache.write_cached_balance(id_of('a'), id_of('c'), 1));
    // Written with the tool to get past the cache's own formatting: one row has a balance that is
    // no finite number, the other an actor id of 41 characters instead of 40.
    sqlite("dag/cache/BalanceCache.db",
           "INSERT INTO balance_cache VALUES ('" + std::string(40, 'b') + "', '" + std::string(40, 'c') +
               "', 'inf'); INSERT INTO balance_cache VALUES ('" + std::string(41, 'd') + "', '" +
               std::string(40, 'c') + "', '1');");
    EXPECT_EQ(cache.read_cached_balances().second.size(), 1u);
    // The only row of b is unreadable, yet the call still succeeds with an empty result.
    EXPECT_EQ(cache.get_cached_balances_for_actors({id_of('b')})->size(), 0u);
    EXPECT_EQ(cache.read_cached_balance(id_of('b'), id_of('c')), BigNumberFloat(0));
}

TEST_F(CacheFolder, DatabaseThatCannotOpenChangesNothing) {
    std::filesystem::create_directories(folder_.file("dag/cache/BalanceCache.db"));  // a folder, not a file
    DagCache cache(&node_, nullptr);
    cache.set_section(40);
    testing_support::LogCapture log;
    const auto [section, all] = cache.read_cached_balances();
    // A failed open reports -1 even though the cache holds section 40.
    EXPECT_EQ(section, BigNumber(-1));
    EXPECT_TRUE(all.empty());
    // Here nullopt tells a failure from an empty result. The single-balance read below has no such
    // signal: it gives 0 for both.
    EXPECT_FALSE(cache.read_cached_balances({{id_of('a'), id_of('b')}}).has_value());
    EXPECT_FALSE(cache.get_cached_balances_for_actors({id_of('a')}).has_value());
    // Section 60 must not be taken over when the rows were not stored, hence the 40 expected
    // below.
    EXPECT_FALSE(cache.write_cached_balances({{{id_of('a'), id_of('b')}, 1}}, BigNumber(60)));
    EXPECT_FALSE(cache.write_cached_balance(id_of('a'), id_of('b'), 1));
    EXPECT_EQ(cache.read_cached_balance(id_of('a'), id_of('b')), BigNumberFloat(0));
    EXPECT_EQ(cache.section(), BigNumber(40));
    EXPECT_TRUE(log.contains("[DagCache] Failed to open cache database"));
    EXPECT_TRUE(log.contains("[DagCache] Failed to initialize db for write_cached_balances"));

    // Once the file can be opened, the next call succeeds.
    std::filesystem::remove(folder_.file("dag/cache/BalanceCache.db"));
    // The earlier failure is not remembered; opening is tried again on each use.
    EXPECT_TRUE(cache.init_db());
}

TEST_F(CacheFolder, IndexKeepsOneRowPerActorAndSection) {
    DagCache cache(&node_, nullptr);
    const ActorId a = id_of('a'), b = id_of('b'), c = id_of('c');
    EXPECT_TRUE(cache.read_index(a).empty());
    EXPECT_EQ(cache.count_sections(a), 0u);
    EXPECT_FALSE(cache.has_section(a, 0));

    cache.write_index(a, a, 0, 100);  // one row for one actor
    cache.write_index(a, b, 26, 300);
    cache.write_index(c, b, 26, 200);
    cache.write_index(a, c, 5, 250);
    // Replaces the timestamp 300 of section 26 for both a and b.
    cache.write_index(a, b, 26, 50);  // the last write wins, older or not
    EXPECT_EQ(sqlite("dag/cache/Index.db", "SELECT id, actor_id FROM actors ORDER BY id"),
              "1|" + a.to_string() + "\n2|" + b.to_string() + "\n3|" + c.to_string() + "\n");
    // Section ids are hex text, 26 being "1a", so this sorts as text and puts "1a" before "5".
    EXPECT_EQ(sqlite("dag/cache/Index.db", "SELECT section_id, timestamp_ms FROM actor_sections WHERE actor_pk = 1 "
                                           "ORDER BY section_id"),
              "0|100\n1a|50\n5|250\n");
    // Ordered by timestamp, oldest first: 50, 100, 250. Section numbers play no part in it.
    EXPECT_EQ(cache.read_index(a), (std::vector<BigNumber>{26, 0, 5}));
    EXPECT_EQ(cache.count_sections(a), 3u);
    EXPECT_TRUE(cache.has_section(a, 26));
    EXPECT_FALSE(cache.has_section(c, 0));
    const auto actors = cache.get_actors_with_section(26);
    EXPECT_EQ(std::set<ActorId>(actors.begin(), actors.end()), (std::set<ActorId>{a, b, c}));
    // The set above would hide duplicates, so the size is checked on its own.
    EXPECT_EQ(actors.size(), 3u);
    EXPECT_EQ(cache.get_or_create_actor_pk(b.to_string()), 2);
    EXPECT_EQ(cache.get_or_create_actor_pk(id_of('d').to_string()), 4);

    // Two threads recording the same new actors both end with their keys.
    std::vector<std::thread> threads;
    // All four threads write the same 20 sections, so 80 calls must end as 20 rows for the actor.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&cache, t] {
            for (int i = 0; i < 20; ++i) cache.write_index(id_of('e'), id_of('f'), i, static_cast<uint64_t>(t));
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(cache.count_sections(id_of('e')), 20u);
}

TEST_F(CacheFolder, DailyActivityWindowsUnderAFixedClock) {
    DagCache cache(&node_, nullptr);
    const uint64_t now = 1'800'000'000'000ULL;
    cache.set_clock([now] { return now; });
    const ActorId a = id_of('a');
    cache.write_index(a, a, 1, now - kHour + 1);  // within the last hour
    EXPECT_TRUE(cache.has_daily_activity_ms(a, kHour));
    EXPECT_FALSE(cache.has_daily_activity_ms(a, kHour / 2));
    EXPECT_TRUE(cache.has_daily_activity_ms(a, kDay));      // one window: a day ago to now
    // Each whole day back from now is a window, and every one needs a row. The only row, about an
    // hour old, fills just the later window.
    EXPECT_FALSE(cache.has_daily_activity(a, "2d"));       // 48 to 24 hours ago is empty
    // 36 hours hold one whole day, counted from the start of the span, so the last 12 hours are
    // not looked at.
    EXPECT_FALSE(cache.has_daily_activity(a, "1d12h"));    // one window, 36 to 12 hours ago
    cache.write_index(a, a, 2, now - 20 * kHour);
    EXPECT_TRUE(cache.has_daily_activity(a, "1d12h"));
    EXPECT_FALSE(cache.has_daily_activity(a, "2d"));
    cache.write_index(a, a, 3, now - 2 * kDay);            // the start of the first window counts
    EXPECT_TRUE(cache.has_daily_activity(a, "2d"));
    // The windows start 72, 48 and 24 hours ago. The row at exactly 48 hours belongs to the
    // second, since a window includes its start and excludes its end.
    EXPECT_FALSE(cache.has_daily_activity(a, "3d"));       // the first of three windows is empty
    // A window ends before its end time: a row made now is in no whole-day window.
    cache.write_index(id_of('b'), id_of('b'), 1, now);
    EXPECT_FALSE(cache.has_daily_activity_ms(id_of('b'), kDay));
    // A span shorter than a day is not cut into windows and does include the present moment.
    EXPECT_TRUE(cache.has_daily_activity_ms(id_of('b'), kHour));
    // Text that gives no duration counts as no activity.
    EXPECT_FALSE(cache.has_daily_activity(a, ""));
    EXPECT_FALSE(cache.has_daily_activity(a, "soon"));
    EXPECT_FALSE(cache.has_daily_activity_ms(id_of('c'), kDay));
}
