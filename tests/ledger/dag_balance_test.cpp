// The balance cache: the rules of each type and their reversal, when and how
// far the cache advances, the overdraft removal, balance queries, what
// follows an advance, and a 100-section ledger folded by a Python reference.
#include <chrono>
#include <thread>

#include "common/log_capture.h"
#include "dag_test_support.h"

using namespace ledger_test;

namespace {

// Builds small ledgers from hand-made transactions and checks the balances DagCache keeps for
// them. Sections written with filler and put leave the cache alone, so a test picks the moment it
// calls check_and_update_cache; save_transaction makes the ledger advance the cache itself. The
// expected advance goes to the highest multiple of 20 that lies at least 15 sections below the
// head, such as 35 to 20 and 55 to 40. Results are compared with hand arithmetic, with a second
// fold of the section files and with a Python fold that shares no code with the ledger.
const ActorId A = id_of('a'), B = id_of('b'), C = id_of('c'), T = id_of('7'), M = id_of('8'), N = id_of('9');

Transaction typed(TransactionType type, const ActorId& sender, const ActorId& receiver, const BigNumberFloat& amount,
                  const BigNumber& section = 30, uint64_t timestamp = 1, const ActorId& token = T) {
    return plain_tx(section, timestamp, amount, sender, receiver, token, type);
}

// Sender and receiver are the same actor: it gives up the amount in the token that meta names and
// gets the same amount in T.
Transaction conversion(const ActorId& sender, const BigNumberFloat& amount, const std::string& meta,
                       const BigNumber& section = 30, uint64_t timestamp = 1) {
    Transaction t = typed(TransactionType::Conversion, sender, sender, amount, section, timestamp);
    t.set_meta(meta);
    t.update_hash();
    return t;
}

BigNumberFloat at(const Balances& balances, const ActorId& actor, const ActorId& token = T) {
    const auto found = balances.find({actor, token});
    return found == balances.end() ? BigNumberFloat(0) : found->second;
}

// The arithmetic behind the expected numbers: after a fold of sections 0 to n (n at least 1), B
// holds 1000 - (n + 1) and C holds n + 1, since section 0 has a transfer too. B stands at -1 until
// its grant in section 1, so the fold must bear a negative balance on the way.
class BalanceCache : public LedgerFolder {
protected:
    // One transfer from B to C in each of the sections first..last; B gets
    // 1000 in section 1.
    void filler(Dag& dag, int first, int last) {
        std::set<Transaction> batch;
        for (int s = first; s <= last; ++s) batch.insert(typed(TransactionType::Regular, B, C, 1, s, 1000 + s));
        // Added just when the range covers section 1, so a later call that extends the ledger does
        // not grant the 1000 again.
        if (first <= 1 && last >= 1) batch.insert(typed(TransactionType::Balance, N, B, 1000, 1, 1));
        put(dag, batch);
    }
};

}  // namespace

// Runs the cases on a bare map, without a ledger: the listed pairs must move by their delta, other
// pairs must stay, and the reversal must bring the start values back.
TEST(BalanceRules, EachTypeAndItsReversal) {
    struct Case {
        const char* name;
        Transaction t;
        std::vector<std::pair<std::pair<ActorId, ActorId>, int>> changes;
    };
    // A transfer to oneself is credited and debited, hence the listed 0. A reward credits its
    // sender field, unless that is the zero id: then the receiver gets a plain credit. A
    // conversion whose meta is no id must do nothing at all, not even credit T.
    const std::vector<Case> cases = {
        {"regular", typed(TransactionType::Regular, A, B, 5), {{{B, T}, 5}, {{A, T}, -5}}},
        {"to itself", typed(TransactionType::Regular, A, A, 5), {{{A, T}, 0}}},
        {"burn", typed(TransactionType::Burn, A, ActorId(), 3), {{{A, T}, -3}}},
        {"conversion", conversion(A, 2, M.to_string()), {{{A, M}, -2}, {{A, T}, 2}}},
        {"conversion without an id", conversion(A, 2, "not an id"), {}},
        {"reward", typed(TransactionType::Reward, A, A, 7), {{{A, T}, 7}}},
        {"contract", typed(TransactionType::InitContract, A, A, 9), {{{A, T}, 9}}},
        {"contract of the zero token",
         plain_tx(30, 1, 9, A, B, ActorId(), TransactionType::InitContract), {}},
        {"unknown", typed(TransactionType::Unknown, A, B, 4), {}},
        {"reward from nobody", typed(TransactionType::Reward, ActorId(), B, 4), {{{B, T}, 4}}},
    };
    for (const auto& c : cases) {
        // No case names C, so its row is there to show a stray change. B has no row at the start
        // and counts as 0: the plain transfer takes A from 10 to 5 and B from 0 to 5.
        Balances balances{{{A, T}, BigNumberFloat(10)}, {{C, T}, BigNumberFloat(1)}};
        const Balances before = balances;
        DagCache::process_transaction(c.t, balances);
        for (const auto& [key, delta] : c.changes) {
            const auto was = before.contains(key) ? before.at(key) : BigNumberFloat(0);
            EXPECT_EQ(at(balances, key.first, key.second), was + BigNumberFloat(delta)) << c.name;
        }
        for (const auto& [key, value] : balances) {
            const bool listed = std::any_of(c.changes.begin(), c.changes.end(), [&](auto& ch) { return ch.first == key; });
            if (!listed) EXPECT_EQ(value, before.contains(key) ? before.at(key) : BigNumberFloat(0)) << c.name;
        }
        reverse_transaction(c.t, balances);
        for (const auto& [key, value] : balances) {
            // The reversal may leave rows at 0 that were not there before, such as B's after the
            // plain transfer, so values are compared and not the two maps.
            EXPECT_EQ(value, before.contains(key) ? before.at(key) : BigNumberFloat(0)) << c.name;
        }
    }
    EXPECT_EQ(DagCache::calculate_genesis_section(59), BigNumber(40));
}

TEST_F(BalanceCache, AdvancesToTheLastSafeMultipleOfTwenty) {
    auto dag = make_dag();
    filler(*dag, 0, 14);
    EXPECT_FALSE(dag->cache()->check_and_update_cache(14).updated);
    filler(*dag, 15, 15);
    const CacheResult first = dag->cache()->check_and_update_cache(15);
    EXPECT_TRUE(first.updated);
    // An advance starts at the section after the last cached one, here -1 + 1, so this first one
    // folds section 0 alone.
    EXPECT_EQ(first.from, BigNumber(0));
    EXPECT_EQ(first.to, BigNumber(0));
    EXPECT_EQ(dag->cache()->section(), BigNumber(0));
    // The range file holds hexadecimal numbers: "f" is the head at 15.
    EXPECT_EQ(read_text(file("dag/range")), R"({"first":"0","last":"f","last_cached":"0"})");

    filler(*dag, 16, 54);
    EXPECT_TRUE(dag->cache()->check_and_update_cache(35).updated);  // to 20
    // 54 - 15 = 39, and the multiple of 20 below it, 20, is cached already.
    EXPECT_FALSE(dag->cache()->check_and_update_cache(54).updated);
    filler(*dag, 55, 55);
    const CacheResult next = dag->cache()->check_and_update_cache(55);
    EXPECT_TRUE(next.updated);
    EXPECT_EQ(next.from, BigNumber(21));
    EXPECT_EQ(next.to, BigNumber(40));
    // A section beyond the ledger's head is no reason to advance.
    EXPECT_FALSE(dag->cache()->check_and_update_cache(200).updated);

    // The fold: B sent one to C in each of sections 0..40.
    const auto [cached, balances] = dag->cache()->read_cached_balances();
    EXPECT_EQ(cached, BigNumber(40));
    // Sections 0 to 40 hold 41 transfers, so B is at 959. N paid the grant and goes to -1000, as a
    // Balance transaction debits its sender.
    EXPECT_EQ(at(balances, B), BigNumberFloat(1000 - 41));
    EXPECT_EQ(at(balances, C), BigNumberFloat(41));
    EXPECT_EQ(at(balances, N), BigNumberFloat(-1000));
}

TEST_F(BalanceCache, AdvanceCommittedBeforeACrashIsNotFoldedTwice) {
    {
        auto dag = make_dag();
        filler(*dag, 0, 35);
        ASSERT_TRUE(dag->cache()->check_and_update_cache(35).updated);  // to 20
    }
    // A crash after the database's commit and before the range file: the
    // file still names the section before the advance.
    write_text(file("dag/range"), R"({"first":"0","last":"23","last_cached":"-1"})");
    auto dag = make_dag();
    // The section comes from the database, not from the stale -1 in the file. Folding from 0 again
    // would add sections 0 to 20 a second time: B would end at 959 + 979 = 1938 and C at 62.
    EXPECT_EQ(dag->cache()->section(), BigNumber(20));
    filler(*dag, 36, 55);
    ASSERT_TRUE(dag->cache()->check_and_update_cache(55).updated);  // to 40
    const auto [cached, balances] = dag->cache()->read_cached_balances();
    EXPECT_EQ(cached, BigNumber(40));
    EXPECT_EQ(at(balances, B), BigNumberFloat(1000 - 41));
    EXPECT_EQ(at(balances, C), BigNumberFloat(41));
}

TEST_F(BalanceCache, ALongWayIsFoldedInOneAdvance) {
    auto dag = make_dag();
    filler(*dag, 0, 35);
    ASSERT_TRUE(dag->cache()->check_and_update_cache(35).updated);
    ASSERT_EQ(dag->cache()->section(), BigNumber(20));
    filler(*dag, 36, 100);
    testing_support::LogCapture log;
    const CacheResult result = dag->cache()->check_and_update_cache(100);
    EXPECT_TRUE(result.updated);
    EXPECT_EQ(result.from, BigNumber(21));
    // 100 - 15 = 85 gives 80; the multiples 40 and 60 on the way must not become stops of their
    // own.
    EXPECT_EQ(result.to, BigNumber(80));
    EXPECT_TRUE(log.contains("[DagCache] Updating cache to genesis section: 50"));  // 80 in hex
    EXPECT_FALSE(log.contains("Updating cache to genesis section: 3c"));
    EXPECT_EQ(at(dag->cache()->read_cached_balances().second, B), BigNumberFloat(1000 - 81));
}

// The cached rows against a fold of the section files up to the cached
// section (pairs at 0 left out on both sides).
::testing::AssertionResult cache_matches_sections(Dag& dag) {
    // The fold below uses the cache's own rules, so a match shows that the transactions were
    // counted once, not that the rules are right; EachTypeAndItsReversal and the Python fold check
    // those.
    const auto [cached, rows] = dag.cache()->read_cached_balances();
    Balances folded;
    for (BigNumber s = 0; s <= cached; ++s) {
        if (const auto section = dag.read_section(s)) {
            for (const auto& t : section->transactions) DagCache::process_transaction(t, folded);
        }
    }
    Balances stored = rows;
    for (Balances* b : {&stored, &folded}) std::erase_if(*b, [](const auto& e) { return e.second == 0; });
    if (stored == folded) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "cache at section " << cached.to_string(NumeralBase::Dec)
                                         << " differs from the sections";
}

// Whatever path adds transactions to a section the cache has folded (a sync
// answer, a single save, a batch spanning folded and later sections), the
// cache takes them in, once; a save that adds nothing changes nothing.
TEST_F(BalanceCache, TransactionsSavedIntoFoldedSectionsAreFoldedIn) {
    auto dag = make_dag();
    filler(*dag, 0, 55);
    ASSERT_TRUE(dag->cache()->check_and_update_cache(55).updated);
    ASSERT_EQ(dag->cache()->section(), BigNumber(40));
    ASSERT_TRUE(cache_matches_sections(*dag));
    ASSERT_TRUE(dag->generate_hash(0));
    const auto old_control = dag->read_control(40);

    // Section 10 is folded already, section 50 is not: the first transaction must go into the
    // cached rows now, the second must wait for a later advance.
    const Transaction late = typed(TransactionType::Regular, B, A, 7, 10, 9001);
    ASSERT_TRUE(dag->save_transactions({late, typed(TransactionType::Regular, B, C, 2, 50, 9002)}));
    EXPECT_TRUE(cache_matches_sections(*dag));
    EXPECT_EQ(at(dag->cache()->read_cached_balances().second, A), BigNumberFloat(7));
    // Section 40 is the cached section itself and still counts as folded.
    ASSERT_TRUE(dag->save_transaction(typed(TransactionType::Regular, C, A, 1, 40, 9003)));
    EXPECT_TRUE(cache_matches_sections(*dag));
    // The same transaction again (a second sync answer) is not counted twice.
    ASSERT_TRUE(dag->save_transactions({late}));
    EXPECT_EQ(at(dag->cache()->read_cached_balances().second, A), BigNumberFloat(8));
    // Balances of the ledger's head count each once as well.
    EXPECT_EQ(at(dag->calculate_actors_balance({A}), A), BigNumberFloat(8));

    // The controls of the changed intervals follow the new content.
    const auto kept = dag->read_control(40);
    EXPECT_NE(kept, old_control);
    // A rebuild from section 0 must give the same control, which shows that the one kept after the
    // saves was up to date and not merely different.
    dag->generate_hash_from_section(0, true);
    EXPECT_EQ(kept, dag->read_control(40));

    // After a restart the cache goes on from where it is.
    dag.reset();
    dag = make_dag();
    filler(*dag, 56, 75);
    ASSERT_TRUE(dag->cache()->check_and_update_cache(75).updated);  // to 60
    EXPECT_TRUE(cache_matches_sections(*dag));
}

TEST_F(BalanceCache, ReadyLedgerAnnouncesTheInterval) {
    auto dag = make_dag();
    filler(*dag, 0, 15);
    ASSERT_TRUE(dag->cache()->check_and_update_cache(15).updated);
    filler(*dag, 16, 34);
    dag->generate_hash(0);
    dag->set_status(DagStatus::Ready);
    ASSERT_TRUE(dag->save_transaction(typed(TransactionType::Regular, B, C, 1, 35, 5000)));
    EXPECT_EQ(dag->cache()->section(), BigNumber(20));
    // The announcement may come after the save has returned, so the test polls; the 30 seconds
    // just bound a failing run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (node_.sent_intervals().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto sent = node_.sent_intervals();
    ASSERT_EQ(sent.size(), 1u);
    // Section 0 was cached before, so the interval starts at 1; its hash must be the control of
    // its last section.
    EXPECT_EQ(sent[0].from, BigNumber(1));
    EXPECT_EQ(sent[0].to, BigNumber(20));
    EXPECT_EQ(std::optional<std::string>(sent[0].hash), dag->read_control(20));
}

// A first fold that reaches past the first interval (the cache waited, for
// a gap say) makes the whole chain of controls, not only control 0; the
// announcement is then of the last interval folded, as peers check it.
TEST_F(BalanceCache, AFirstFoldPastTheFirstIntervalMakesEveryControl) {
    for (const bool ready : {false, true}) {
        auto dag = make_dag();
        filler(*dag, 0, 59);
        if (ready) dag->set_status(DagStatus::Ready);
        // 60 - 15 = 45, so the cache goes from nothing to 40 in one fold, across the intervals
        // that end at 0, 20 and 40.
        ASSERT_TRUE(dag->save_transaction(typed(TransactionType::Regular, B, C, 1, 60, 5000)));
        EXPECT_EQ(dag->cache()->section(), BigNumber(40));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (ready && node_.sent_intervals().empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        for (int s : {0, 20, 40}) EXPECT_TRUE(dag->read_control(s).has_value()) << s << " ready " << ready;
        if (ready) {
            const auto sent = node_.sent_intervals();
            ASSERT_EQ(sent.size(), 1u);
            // Of the folded sections 0 to 40, the last interval alone is announced.
            EXPECT_EQ(sent[0].from, BigNumber(21));
            EXPECT_EQ(sent[0].to, BigNumber(40));
            EXPECT_EQ(std::optional<std::string>(sent[0].hash), dag->read_control(40));
        }
        // Closed before its folder is removed, so that the second round starts from an empty
        // ledger.
        dag.reset();
        std::filesystem::remove_all(file("dag"));
    }
}

TEST_F(BalanceCache, OverdraftsAreRemovedFromTheirFiles) {
    auto dag = make_dag();
    // A has 10: the 6 to B leaves 4, the 6 to C would leave -2, so the latter has to go. C's 50 in
    // section 1 and A's conversion of 30 M go below 0 as well, but the removal spares them.
    put(*dag, {typed(TransactionType::Balance, N, A, 10, 1, 1), typed(TransactionType::Regular, A, B, 6, 30, 1),
               typed(TransactionType::Regular, A, C, 6, 30, 2), typed(TransactionType::Reward, A, A, 1, 31, 3),
               typed(TransactionType::Regular, C, B, 50, 1, 4), conversion(A, 30, M.to_string(), 32, 5)});
    testing_support::LogCapture log;
    const auto removed = dag->cache()->local_clear_less_balances(0, {});
    // C went below 0 too but lost no transaction, so it is not returned.
    EXPECT_EQ(removed, std::set<ActorId>{A});
    EXPECT_TRUE(log.contains("[Dag] Exorcised. Section: 1e, sender: " + A.to_string() + ", receiver: " + C.to_string() +
                             ", type: TransactionType::Regular, token: " + T.to_string() + ", amount: 6, balance: -2"));
    const auto section = dag->read_section(30);
    ASSERT_EQ(section->transactions.size(), 1u);
    EXPECT_EQ(section->transactions.begin()->receiver(), B);
    // Section 1 and the reward and conversion stay, whatever the balances.
    EXPECT_EQ(dag->read_section(1)->transactions.size(), 2u);
    EXPECT_TRUE(dag->read_section(31).has_value());
    EXPECT_EQ(dag->read_section(32)->transactions.size(), 1u);
}

TEST_F(BalanceCache, BalanceQueries) {
    auto dag = make_dag();
    put(*dag, {typed(TransactionType::Balance, N, A, 10, 1, 1), typed(TransactionType::Balance, N, B, 100, 1, 2),
               typed(TransactionType::Regular, A, B, 4, 2, 2), typed(TransactionType::Regular, B, C, 1, 3, 3)});
    filler(*dag, 4, 40);
    // Nothing cached: the replay starts at the first saved section; only the
    // asked actors come back.
    const Balances a = dag->calculate_actors_balance({A});
    EXPECT_EQ(a, (Balances{{{A, T}, BigNumberFloat(6)}}));
    EXPECT_EQ(dag->calculate_actors_balance({A}, BigNumber(1)), (Balances{{{A, T}, BigNumberFloat(10)}}));
    EXPECT_TRUE(dag->calculate_actors_balance({}).empty());

    ASSERT_TRUE(dag->cache()->check_and_update_cache(40).updated);
    ASSERT_EQ(dag->cache()->section(), BigNumber(20));
    // B comes to 66: the cached rows up to section 20 plus a replay of 21 to 40, with no section
    // counted twice where the two meet.
    EXPECT_EQ(dag->calculate_actors_balance({A, B}),
              (Balances{{{A, T}, BigNumberFloat(6)}, {{B, T}, BigNumberFloat(100 + 4 - 1 - 37)}}));
    // A last section below the cached one: the cached balances alone.
    EXPECT_EQ(at(dag->calculate_actors_balance({B}, BigNumber(5)), B), BigNumberFloat(100 + 4 - 1 - 17));
}

TEST_F(BalanceCache, FailedWritesAndReadsLeaveTheCacheWhereItWas) {
    auto dag = make_dag();
    filler(*dag, 0, 35);
    ASSERT_TRUE(dag->cache()->init_db());
    // Changes the database from outside with the sqlite3 tool. When the tool fails, the ASSERT
    // leaves just this lambda, not the test.
    const auto sqlite = [&](const std::string& sql) {
        const auto r = Oracle::run("sqlite3", {file("dag/cache/BalanceCache.db").string(), sql});
        ASSERT_EQ(r.exit_code, 0) << r.err;
    };
    // Refuses inserts, so the advance fails while writing. The section must then stay at -1, or
    // sections 0 to 20 would count as folded without any rows.
    sqlite("CREATE TRIGGER refuse BEFORE INSERT ON balance_cache BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    EXPECT_FALSE(dag->cache()->check_and_update_cache(35).updated);
    EXPECT_EQ(dag->cache()->section(), BigNumber(-1));

    // Now the read of the stored balances fails. A table that cannot be read must not pass for an
    // empty one.
    sqlite("DROP TRIGGER refuse; DROP TABLE balance_cache;");
    testing_support::LogCapture log;
    EXPECT_FALSE(dag->cache()->check_and_update_cache(35).updated);
    EXPECT_TRUE(log.contains("[DagCache] Failed to read cached balances"));
    EXPECT_EQ(dag->cache()->section(), BigNumber(-1));
}

// Folds the section files up to the cached section by the balance rules and
// prints one line "actor token balance" per pair, sorted (whole amounts).
const char* kFold = R"PY(
import json, os
rng = json.load(open('dag/range'))
cached = int(rng['last_cached'], 16)
zero = '0' * 40
bal = {}
def add(a, t, v):
    bal[(a, t)] = bal.get((a, t), 0) + v
for s in range(0, cached + 1):
    path = 'dag/%x/%x' % (s // 10000, s)
    if not os.path.exists(path):
        continue
    for t in json.load(open(path))['transactions']:
        kind, snd, rcv, tok, amt = t['type'], t['sender'], t['receiver'], t['token'], int(t['amount'], 16)
        if kind == 100:
            continue
        if kind == 4 and snd != zero:
            add(snd, tok, amt); continue
        if kind == 2 and snd != zero and tok != zero:
            add(snd, tok, amt); continue
        if kind == 6 and snd != zero:
            m = t.get('meta', '')
            if len(m) == 40 and all(c in '0123456789abcdef' for c in m):
                add(snd, m, -amt); add(snd, tok, amt)
            continue
        if rcv != zero and tok != zero:
            add(rcv, tok, amt)
        if snd != zero and tok != zero:
            add(snd, tok, -amt)
print(cached)
for (a, t), v in sorted(bal.items()):
    print(a, t, v)
)PY";

// Saves a scripted ledger one transaction at a time, so that the cache advances in steps as the
// head grows, then compares the cached rows with what kFold prints for the same files.
TEST_F(BalanceCache, HundredSectionLedgerMatchesAReferenceFold) {
    auto dag = make_dag();
    const std::vector<ActorId> actors{A, B, C, id_of('d'), id_of('e')};
    std::vector<Transaction> script;
    script.push_back(typed(TransactionType::Genesis, N, N, 0, 0, 1));
    // 1000 of both tokens, against amounts of at most 9, keep the actors above 0, so the removal
    // of overdrafts has nothing to take; the log is checked for that after the saves.
    for (size_t i = 0; i < actors.size(); ++i) {
        script.push_back(typed(TransactionType::Balance, N, actors[i], 1000, 1, 10 + i));
        script.push_back(typed(TransactionType::Balance, N, actors[i], 1000, 1, 20 + i, M));
    }
    const TransactionType kinds[] = {TransactionType::Regular, TransactionType::Reward, TransactionType::Burn,
                                     TransactionType::Repeatable, TransactionType::Unknown,
                                     TransactionType::InitContract};
    for (int s = 2; s <= 100; ++s) {
        for (int k = 0; k < 1 + s % 3; ++k) {
            // The indexes mix actors, types and amounts without a random source, so each run gives
            // the same ledger. Section 3 has one transaction: from d to A, Repeatable, amount 1 +
            // 21 % 9 = 4.
            const ActorId& from = actors[(s + k) % actors.size()];
            const ActorId& to = actors[(s * 3 + k + 1) % actors.size()];
            const TransactionType kind = kinds[(s + 2 * k) % 6];
            const ActorId receiver = kind == TransactionType::Burn ? ActorId() :
                                     kind == TransactionType::Reward ? from : to;
            script.push_back(typed(kind, from, receiver, 1 + (s * 7 + k) % 9, s, 100 * s + k,
                                   k == 2 ? M : T));
        }
        // There are five actors and s is a multiple of 10, so A makes all ten conversions and
        // gives up 30 M in total. The 9 in the timestamp stays clear of k, which is at most 2.
        if (s % 10 == 0) {
            script.push_back(conversion(actors[s % actors.size()], 3, M.to_string(), s, 100 * s + 9));
        }
    }
    testing_support::LogCapture log;
    for (const auto& t : script) ASSERT_TRUE(dag->save_transaction(t));
    ASSERT_EQ(dag->cache()->section(), BigNumber(80));
    EXPECT_FALSE(log.contains("Exorcised"));
    // Each advance of a ledger that is not Ready made the controls.
    EXPECT_TRUE(dag->read_control(60).has_value());

    // The script opens "dag/range" by a relative path, so it has to run with the ledger's folder
    // as its working directory.
    const auto reference = Oracle::run("/usr/bin/python3", {"-c", kFold});
    ASSERT_EQ(reference.exit_code, 0) << reference.err;
    auto lines = Oracle::lines(reference.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "80");
    lines.erase(lines.begin());
    std::vector<std::string> ours;
    for (const auto& [key, balance] : dag->cache()->read_cached_balances().second) {
        ours.push_back(key.first.to_string() + " " + key.second.to_string() + " " + balance.to_string(NumeralBase::Dec));
    }
    // Order and rows at 0 count here, unlike in cache_matches_sections: the script keeps pairs
    // that return to 0 and sorts by actor, then token.
    EXPECT_EQ(ours, lines);
}
