// Sections the ledger knows to miss transactions: damaged section files are
// refused loudly, kept aside and replaced only by a peer's copy; a failed
// write is fetched again once writes succeed; a damaged balance database is
// rebuilt from the sections. Meanwhile the ledger is not Ready and its cache
// does not fold over the gap.
#include "common/log_capture.h"
#include "ledger_net_support.h"
#include "utils/file_utils.h"

using namespace ledger_test;

namespace {

size_t occurrences(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

void replace_once(std::string& text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
}

class Repair : public LedgerFolder {
protected:
    Repair() : network_(actor(9)), alice_(actor(1)), chain_(network_, alice_, 80, id_of('7')) {
        ensure_ledger_pool();
        for (const auto* a : {&network_, &alice_}) node_.add_actor(public_of(*a));
        node_.network_id_ = network_.id();
        dag_ = make_dag();
    }

    void hold(int last) { put(*dag_, chain_.transactions(0, last)); }
    // Alice's reward of 1, made and sent by this ledger.
    std::expected<Transaction, TransactionError> send_own_reward() {
        Transaction t;
        t.set_type(TransactionType::Reward);
        t.set_sender(alice_.id());
        t.set_receiver(alice_.id());
        t.set_token(chain_.token);
        t.set_amount(1);
        return dag_->send_transaction(t, alice_);
    }

    // Answers the ledger's sections requests as a peer with the chain up to
    // `head` does, until it asks no more; gives the ranges asked.
    std::vector<std::pair<int, int>> serve(int head) {
        std::vector<std::pair<int, int>> asked;
        for (int round = 0; round < 20; ++round) {
            EXPECT_TRUE(wait_jobs(*dag_));
            const auto requests = section_requests(node_.take_sent());
            if (requests.empty()) break;
            for (const auto& r : requests) {
                asked.emplace_back(*r.first.to_int(), *r.last.to_int());
                SectionSync sync = chain_.serve(r.first, std::min(r.last, BigNumber(head)));
                sync.section = r.last;
                dag_->network_request_sections_response(LedgerWire::compress(MessagePack::serialize(sync)),
                                                        from_peer(r.identifier, r.message_id));
            }
        }
        EXPECT_TRUE(wait_jobs(*dag_));
        return asked;
    }

    // The cached rows against a fold of the section files.
    BigNumberFloat cached_alice() {
        const auto rows = dag_->cache()->read_cached_balances().second;
        const auto found = rows.find({alice_.id(), chain_.token});
        return found == rows.end() ? BigNumberFloat(0) : found->second;
    }

    Actor<KeyPrivate> network_, alice_;
    Chain chain_;
    std::unique_ptr<Dag> dag_;
};

}  // namespace

// Each kind of damage: the file is refused with a Critical line naming it and
// the reason (once, however often it is read), the section becomes a gap and
// takes the ledger out of Ready, a save of one transaction leaves the damaged
// file as it is, and a peer's copy of the section takes its place while the
// damaged bytes are kept beside it, each damage under a name of its own
// (the three newest stay). The cache, which had folded the section, is
// rebuilt and equals the fold of the repaired files.
TEST_F(Repair, DamagedSectionFilesAreRefusedAndReplacedByAPeersCopy) {
    hold(60);
    ASSERT_TRUE(dag_->cache()->check_and_update_cache(60).updated);
    ASSERT_EQ(dag_->cache()->section(), BigNumber(40));
    ASSERT_EQ(cached_alice(), BigNumberFloat(40));
    const std::filesystem::path path = file("dag/0/a");
    const std::string sound = read_text(path);
    const Transaction stored = *chain_.sections.at(BigNumber(10)).transactions.begin();
    Transaction forged = stored;
    forged.set_timestamp(stored.timestamp() + 1);
    forged.update_hash();

    struct Case {
        const char* name;
        std::function<std::string()> damage;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"truncated", [&] { return sound.substr(0, sound.size() / 2); }, "it does not parse as a section"},
        {"emptied", [] { return std::string(); }, "it is empty"},
        {"a field changed",
         [&] {
             std::string text = sound;
             replace_once(text, "\"timestamp\":1010", "\"timestamp\":1011");
             return text;
         },
         "an entry does not match its hash"},
        {"a field and its hash changed",
         [&] {
             std::string text = sound;
             replace_once(text, "\"timestamp\":1010", "\"timestamp\":1011");
             replace_once(text, stored.hash(), forged.hash());
             return text;
         },
         "does not match its signature"},
    };
    std::vector<std::pair<std::string, std::string>> kept;  // copy name, bytes
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dag_->set_status(DagStatus::Ready);
        node_.locked([&] { return node_.timer_starts.clear(); });
        const std::string damaged = c.damage();
        // Through a new file, so that no stamp of the old content is left.
        write_text(file("dag/0/a.new"), damaged);
        std::filesystem::rename(file("dag/0/a.new"), path);
        {
            testing_support::LogCapture log;
            EXPECT_FALSE(dag_->read_section(10).has_value());
            EXPECT_FALSE(dag_->read_section(10).has_value());
            EXPECT_EQ(occurrences(log.text(), "[Dag] Section file dag/0/a refused: "), 1u) << log.text();
            EXPECT_TRUE(log.contains("[Critical]")) << log.text();
            EXPECT_TRUE(log.contains(c.reason)) << log.text();
        }
        EXPECT_EQ(dag_->gaps(), std::set<BigNumber>{10});
        EXPECT_EQ(dag_->status(), DagStatus::Timered);
        EXPECT_FALSE(node_.locked([&] { return node_.timer_starts; }).empty());

        // One more transaction does not start the section afresh.
        EXPECT_FALSE(dag_->save_transaction(
            signed_tx(alice_, alice_.id(), chain_.token, 1, 10, 7777, TransactionType::Reward)));
        EXPECT_EQ(read_text(path), damaged);

        // The peer's whole section does.
        ASSERT_TRUE(dag_->save_transactions(chain_.transactions(10, 10)));
        kept.emplace_back(kept.empty() ? "dag/0/a.damaged" : "dag/0/a.damaged." + std::to_string(kept.size()),
                          damaged);
        // The newest copies stay, the oldest beyond them go.
        for (size_t i = 0; i < kept.size(); ++i) {
            const auto& [name, bytes] = kept[i];
            if (kept.size() - i <= Utils::kKeptCopies) {
                EXPECT_EQ(read_text(file(name)), bytes) << name;
            } else {
                EXPECT_FALSE(std::filesystem::exists(file(name))) << name;
            }
        }
        ASSERT_TRUE(dag_->read_section(10).has_value());
        EXPECT_EQ(dag_->read_section(10)->transactions, chain_.sections.at(BigNumber(10)).transactions);
        EXPECT_TRUE(dag_->gaps().empty());
        EXPECT_EQ(dag_->cache()->section(), BigNumber(40));
        EXPECT_EQ(cached_alice(), BigNumberFloat(40));
    }
}

// While a section is known to be missing, the cache does not fold over it
// (the overdraft removal would take what follows for overdrafts).
TEST_F(Repair, TheCacheWaitsForAGap) {
    hold(60);
    write_text(file("dag/0/5"), "{");
    testing_support::LogCapture log;
    EXPECT_FALSE(dag_->cache()->check_and_update_cache(60).updated);
    EXPECT_TRUE(log.contains("section 5 is to be fetched again")) << log.text();
    EXPECT_EQ(dag_->cache()->section(), BigNumber(-1));
    for (int s = 6; s <= 60; ++s) EXPECT_TRUE(dag_->read_section(s).has_value()) << s;
    // The peer's copy closes the gap; the save's own cache check folds.
    ASSERT_TRUE(dag_->save_transactions(chain_.transactions(5, 5)));
    dag_->cache()->check_and_update_cache(60);
    EXPECT_EQ(dag_->cache()->section(), BigNumber(40));
    EXPECT_EQ(cached_alice(), BigNumberFloat(40));
}

// A write that fails (here a folder stands where the file belongs, as a full
// disk would refuse it) leaves a gap; the ledger is not Ready, polls again,
// and fetches the gap from a peer whose head is past it once writes succeed,
// without a restart.
TEST_F(Repair, AFailedWriteIsFetchedAgainOnceWritesSucceed) {
    hold(60);
    dag_->set_status(DagStatus::Ready);
    std::filesystem::create_directories(file("dag/0/3d"));  // section 61
    EXPECT_FALSE(dag_->save_transactions(chain_.transactions(61, 62)).has_value());
    EXPECT_EQ(dag_->gaps(), std::set<BigNumber>{61});
    EXPECT_EQ(dag_->current_section(), 62);
    EXPECT_NE(dag_->status(), DagStatus::Ready);

    // The first poll finds the peer at the same head, yet asks for the gap;
    // its answer cannot be written yet either.
    dag_->timer_tick();
    dag_->network_status_sync_response(chain_.head(62), from_peer("peer"));
    EXPECT_EQ(serve(62), (std::vector<std::pair<int, int>>{{61, 62}}));
    EXPECT_EQ(dag_->gaps(), std::set<BigNumber>{61});
    EXPECT_NE(dag_->status(), DagStatus::Ready);

    // Writes succeed again: the next poll closes the gap.
    std::filesystem::remove(file("dag/0/3d"));
    dag_->timer_tick();
    dag_->network_status_sync_response(chain_.head(64), from_peer("peer"));
    EXPECT_EQ(serve(64), (std::vector<std::pair<int, int>>{{61, 64}}));
    EXPECT_TRUE(dag_->gaps().empty());
    EXPECT_EQ(dag_->read_section(61)->transactions, chain_.sections.at(BigNumber(61)).transactions);
    EXPECT_EQ(dag_->current_section(), 64);
    EXPECT_EQ(dag_->status(), DagStatus::Ready);
}

// A balance database that is damaged is moved aside and rebuilt from the
// sections when the ledger starts.
TEST_F(Repair, ADamagedBalanceDatabaseIsRebuiltFromTheSections) {
    hold(60);
    ASSERT_TRUE(dag_->cache()->check_and_update_cache(60).updated);
    dag_.reset();
    const std::filesystem::path db = file("dag/cache/BalanceCache.db");
    const std::string sound = read_text(db);
    struct Case {
        const char* name;
        std::function<void()> damage;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"not a database", [&] { write_text(db, std::string(4096, 'x')); }, "BalanceCache.db is damaged"},
        {"truncated", [&] { write_text(db, sound.substr(0, 2048)); }, "BalanceCache.db is damaged"},
    };
    std::vector<std::pair<std::string, std::string>> kept;  // copy name, bytes
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.damage();
        kept.emplace_back(kept.empty() ? "dag/cache/BalanceCache.db.damaged"
                                       : "dag/cache/BalanceCache.db.damaged." + std::to_string(kept.size()),
                          read_text(db));
        testing_support::LogCapture log;
        dag_ = make_dag();
        EXPECT_TRUE(log.contains(c.reason)) << log.text();
        EXPECT_TRUE(log.contains("it is kept as " + kept.back().first)) << log.text();
        // An earlier damage's copy is not overwritten.
        for (const auto& [name, bytes] : kept) EXPECT_EQ(read_text(file(name)), bytes) << name;
        EXPECT_EQ(dag_->cache()->section(), BigNumber(40));
        EXPECT_EQ(cached_alice(), BigNumberFloat(40));
        dag_.reset();
    }
}

// A transaction saved into a section the cache has folded is written to the
// section file before it is folded into the cache. A node stopped between
// the two finds the fold recorded as pending when it starts again, and
// rebuilds the cache from the section files; a save that is not stopped
// leaves no record behind.
TEST_F(Repair, AStopBetweenALateWriteAndItsFoldLeavesARightCacheAfterTheRestart) {
    hold(60);
    dag_ = make_dag();  // the start folds the cache up to 40
    ASSERT_EQ(dag_->cache()->section(), 40);
    ASSERT_EQ(cached_alice(), BigNumberFloat(40));
    const Transaction late = signed_tx(alice_, alice_.id(), chain_.token, 1, 30, 5000, TransactionType::Reward);
    dag_.reset();

    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            auto dag = make_dag();
            dag->cache()->set_before_fold([] { std::_Exit(0); });
            dag->save_transactions({late});
            std::_Exit(1);  // the fold was never reached
        },
        ::testing::ExitedWithCode(0), "");

    dag_ = make_dag();
    EXPECT_TRUE(dag_->read_section(30)->transactions.contains(late));
    EXPECT_FALSE(dag_->cache()->fold_pending());
    EXPECT_EQ(dag_->cache()->section(), 40);
    EXPECT_EQ(cached_alice(), BigNumberFloat(41));

    // Not stopped: folded once, nothing pending.
    const Transaction later = signed_tx(alice_, alice_.id(), chain_.token, 1, 31, 5001, TransactionType::Reward);
    ASSERT_TRUE(dag_->save_transactions({later}).has_value());
    EXPECT_FALSE(dag_->cache()->fold_pending());
    EXPECT_EQ(cached_alice(), BigNumberFloat(42));
}

// An own transaction that no peer approved, on a Ready ledger that a new
// connection has just made poll: when it is due (kUnansweredMs after it was
// made, then every kUnansweredRetryMs), the neighbours are asked for their
// heads, and the first kStartWalks peers that answer are asked for its
// section. Their answers feed no poll, so the ledger stays Ready and notes
// no gap. It is no longer waited for once its section holds it, or after
// kUnansweredAsks asks; a peer's refusal ends nothing (a peer that lags
// refuses what another one saved).
TEST_F(Repair, AnUnansweredOwnTransactionIsLookedForWithoutLeavingReady) {
    struct Case {
        const char* name;
        bool refused;     // a peer answered that it does not approve it
        bool peer_holds;  // the peers' section holds it
        int asks;
    };
    const std::vector<Case> cases = {
        {"a peer holds it", false, true, 1},
        {"no peer holds it", false, false, Dag::kUnansweredAsks},
        {"a lagging peer refused it, another holds it", true, true, 1},
        {"a peer refused it, none holds it", true, false, Dag::kUnansweredAsks},
    };
    const std::vector<std::string> peers = {"p1", "p2", "p3", "p4"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dag_.reset();
        std::filesystem::remove_all(file("dag"));
        dag_ = make_dag();
        hold(60);
        dag_->set_status(DagStatus::Ready);
        node_.connections = 1;
        const auto sent = send_own_reward();
        ASSERT_TRUE(sent.has_value());
        ASSERT_EQ(sent->section(), BigNumber(61));
        Chain peer_chain = chain_;
        if (c.peer_holds) peer_chain.sections[BigNumber(61)].transactions.insert(*sent);
        if (c.refused) dag_->network_transaction_result(sent->hash(), TransactionProveError::TooSectionDiff);
        node_.take_sent();

        const uint64_t due = sent->timestamp() + Dag::kUnansweredMs;
        dag_->fetch_unanswered(due - 1);
        EXPECT_TRUE(node_.take_sent().empty());
        int asks = 0;
        for (int n = 0; n <= Dag::kUnansweredAsks; ++n) {
            const uint64_t now = due + static_cast<uint64_t>(n) * Dag::kUnansweredRetryMs;
            dag_->start_check();  // a connection became active: a check poll is open
            node_.take_sent();
            dag_->fetch_unanswered(now);
            const auto queries = sent_of(node_.take_sent(), MessageType::DagSyncLastInfo, MessageStatus::Request);
            ASSERT_LE(queries.size(), 1u);
            if (queries.empty()) continue;
            ++asks;
            // A neighbour whose head lies before the section answers first:
            // it is asked nothing and takes no place among those asked.
            dag_->network_status_sync_response(peer_chain.head(60),
                                               from_peer("p0", queries[0].responder.message_id));
            // Every other neighbour answers under the query's id with a head
            // ahead of this ledger's, which a poll would follow.
            for (const auto& peer : peers) {
                dag_->network_status_sync_response(peer_chain.head(62),
                                                   from_peer(peer, queries[0].responder.message_id));
            }
            EXPECT_EQ(dag_->status(), DagStatus::Ready);
            EXPECT_EQ(dag_->check_status(), 1);
            std::set<std::string> asked;
            for (const auto& r : section_requests(node_.sent_messages())) {
                asked.insert(r.identifier);
                EXPECT_EQ(r.first, 61);
                EXPECT_EQ(r.last, 61);
            }
            EXPECT_EQ(asked, (std::set<std::string>{"p1", "p2", "p3"}));
            for (const auto& r : section_requests(node_.take_sent())) {
                SectionSync answer = peer_chain.serve(r.first, r.last);
                dag_->network_request_sections_response(LedgerWire::compress(MessagePack::serialize(answer)),
                                                        from_peer(r.identifier, r.message_id));
            }
            ASSERT_TRUE(wait_jobs(*dag_));
            EXPECT_EQ(dag_->status(), DagStatus::Ready);
            EXPECT_TRUE(dag_->gaps().empty());
            // Not before the next pause.
            dag_->fetch_unanswered(now + Dag::kUnansweredRetryMs - 1);
            EXPECT_TRUE(sent_of(node_.take_sent(), MessageType::DagSyncLastInfo, MessageStatus::Request).empty());
        }
        EXPECT_EQ(asks, c.asks);
        EXPECT_EQ(dag_->sended_transactions_count(), 0u);
        const auto section = dag_->read_section(61);
        EXPECT_EQ(section && section->transactions.contains(*sent), c.peer_holds);
        EXPECT_EQ(dag_->status(), DagStatus::Ready);
    }
}
