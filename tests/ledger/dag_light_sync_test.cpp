// Light synchronisation: the package a node serves from its balance cache,
// and a light ledger that starts from one.
#include "ledger_net_support.h"

using namespace ledger_test;

namespace {

// The fixture creates no ledger itself. Each test makes its own, because the light mode has to be
// set before the ledger is built.
class Light : public LedgerFolder {
protected:
    Light() : network_(actor(9)), alice_(actor(1)), chain_(network_, alice_, 60, id_of('7')) {
        ensure_ledger_pool();
        for (const auto* a : {&network_, &alice_}) node_.add_actor(public_of(*a));
        node_.network_id_ = network_.id();
    }

    // The package the ledger sends for one request, if any.
    std::optional<DagLightPackage> served() {
        // Messages from earlier steps are dropped first, so that sent[0] below can only answer
        // this request.
        node_.take_sent();
        dag_->network_request_light(from_peer("asker"));
        // The package is prepared by a job, so the sent messages are read only after the jobs have
        // finished.
        EXPECT_TRUE(wait_jobs(*dag_));
        const auto sent = sent_of(node_.sent_messages(), MessageType::DagLightData, MessageStatus::Response);
        // No response is a valid outcome here: the caller reads nullopt as a node that declined to
        // serve.
        if (sent.empty()) return std::nullopt;
        EXPECT_TRUE(sent[0].responder.identifiers.contains("asker"));
        return *MessagePack::deserialize<DagLightPackage>(sent[0].payload);
    }

    // A light ledger polls one peer and asks it for a package; gives the
    // request's message id.
    std::string ask_light(const std::string& peer, int head) {
        set_mode_setting(DagMode::Light);
        dag_ = make_dag();
        // The check opens the poll, and the peer's status response with its head completes it. The
        // ledger then asks that one peer for a package.
        dag_->start_check();
        dag_->network_status_sync_response(chain_.head(head), from_peer(peer));
        const auto requests = sent_of(node_.take_sent(), MessageType::DagLightData, MessageStatus::Request);
        EXPECT_EQ(requests.size(), 1u);
        // EXPECT_EQ does not end the function, so this guards the indexing below; the caller gets
        // an empty id.
        if (requests.empty()) return {};
        EXPECT_EQ(requests[0].mode, SendMode::Focused);
        EXPECT_TRUE(requests[0].responder.identifiers.contains(peer));
        return requests[0].responder.message_id;
    }

    // The actors are declared before the chain because members are initialised in this order and
    // the chain is built from them.
    Actor<KeyPrivate> network_, alice_;
    Chain chain_;
    std::unique_ptr<Dag> dag_;
};

// Each balance is keyed by an actor and a token; both rows here share one token.
Balances some_balances() {
    return {{{id_of('1'), id_of('7')}, BigNumberFloat(5)}, {{id_of('2'), id_of('7')}, BigNumberFloat(7)}};
}

}  // namespace

TEST_F(Light, UncachedNodeServesUpToSection100Only) {
    dag_ = make_dag();
    put(*dag_, chain_.transactions(0, 60));
    std::set<Transaction> filler;
    // The chain ends at section 60, so plain transactions fill 61 to 100. With one transaction in
    // each section, 0 to 100 gives the 101 expected below.
    for (int s = 61; s <= 100; ++s) filler.insert(plain_tx(s, s));
    put(*dag_, filler);
    const auto package = served();
    ASSERT_TRUE(package.has_value());
    // A cache section of -1 tells the receiver that the package brings no cached balances.
    EXPECT_EQ(package->cache_section, -1);
    EXPECT_TRUE(package->balances.empty());
    EXPECT_EQ(package->transactions.size(), 101u);
    EXPECT_TRUE(package->controls.empty());

    // One section more puts the head at 101, and a node without a cache then sends no package at
    // all.
    put(*dag_, {plain_tx(101, 101)});
    EXPECT_FALSE(served().has_value());
}

TEST_F(Light, CachedNodeServesBalancesGenesisAndTheSectionsFromItsCache) {
    dag_ = make_dag();
    put(*dag_, chain_.transactions(0, 55));
    // The cache stands at section 40 while the head is 55. The package therefore skips sections 1
    // to 39, whose effect the balances stand for, and carries section 0 plus 40 to 55.
    ASSERT_TRUE(dag_->cache()->write_cached_balances(some_balances(), BigNumber(40)));
    ASSERT_TRUE(dag_->write_control(40, std::string(64, '4')));
    auto package = served();
    ASSERT_TRUE(package.has_value());
    EXPECT_EQ(package->cache_section, 40);
    EXPECT_EQ(package->balances, some_balances());
    std::set<Transaction> expected = chain_.transactions(0, 0);
    expected.merge(chain_.transactions(40, 55));
    EXPECT_EQ(package->transactions, expected);
    // Section 0 holds no control: only the one of section 40 goes.
    EXPECT_EQ(package->controls, (SectionControls{{BigNumber(40), std::string(64, '4')}}));

    // Once section 0 has a control it travels too, so the earlier absence came from the ledger's
    // content and not from a filter on section 0.
    ASSERT_TRUE(dag_->write_control(0, std::string(64, '0')));
    package = served();
    ASSERT_TRUE(package.has_value());
    EXPECT_EQ(package->controls,
              (SectionControls{{BigNumber(0), std::string(64, '0')}, {BigNumber(40), std::string(64, '4')}}));
}

TEST_F(Light, LedgerStartsFromThePackageAndEndsReady) {
    // The heads stay below 15 where the package brings no cache: saving
    // would otherwise advance the new cache on its own.
    struct Case {
        const char* name;
        int head;
        BigNumber cache_section;
        Balances balances;
        // The cache section expected after the start, with -1 for none. A package with cache
        // section 0 also ends at -1, although its balances are still stored.
        BigNumber cached_after;
        // The lowest section counted as saved, leaving aside the genesis: 40 in the first case,
        // even though section 0 can be read as well.
        BigNumber first_after;
    };
    for (const Case& c :
         {Case{"peer's cache at 40", 55, BigNumber(40), some_balances(), BigNumber(40), BigNumber(40)},
          Case{"cache section 0", 10, BigNumber(0), some_balances(), BigNumber(-1), BigNumber(0)},
          Case{"no cache", 10, BigNumber(-1), {}, BigNumber(-1), BigNumber(0)}}) {
        SCOPED_TRACE(c.name);
        // The previous case's ledger is destroyed before its folder is deleted, so each case
        // starts from an empty disk.
        dag_.reset();
        std::filesystem::remove_all(file("dag"));
        const std::string id = ask_light("peer", c.head);
        ASSERT_FALSE(id.empty());
        // This arrives while the ledger is still waiting for its package, so it is held. It
        // belongs to the head section, which exists only once the package has been saved.
        const Transaction held =
            signed_tx(alice_, alice_.id(), chain_.token, 1, c.head, 9, TransactionType::Reward);
        dag_->network_transaction(held, from_peer("x"));

        // The package holds the genesis and every section from the cache section to the head: 0
        // and 40 to 55 in the first case. Without a cache, -1 becomes 0 and the whole chain goes;
        // the set keeps the genesis once.
        DagLightPackage package;
        package.cache_section = c.cache_section;
        package.balances = c.balances;
        package.transactions = chain_.transactions(0, 0);
        package.transactions.merge(
            chain_.transactions(c.cache_section < 0 ? 0 : c.cache_section.to_int().value(), c.head));
        // The response carries the message id of the request, which ties it to what this ledger
        // asked for.
        dag_->network_response_light(package, from_peer("peer", id));
        ASSERT_TRUE(wait_jobs(*dag_));

        EXPECT_EQ(dag_->status(), DagStatus::Ready);
        EXPECT_EQ(dag_->cache()->section(), c.cached_after);
        EXPECT_EQ(dag_->first_saved_section(), c.first_after);
        EXPECT_EQ(dag_->current_section(), c.head);
        EXPECT_EQ(dag_->cache()->read_cached_balances().second, c.balances);
        EXPECT_TRUE(dag_->read_section(0).has_value());
        EXPECT_TRUE(dag_->read_section(c.head)->transactions.contains(held));  // replayed
    }
}

TEST_F(Light, PackageOutsideTheAnnouncedLedgerIsRefused) {
    const std::string id = ask_light("peer", 55);
    // The refused peer is the only connection, so the ledger cannot turn to another one.
    node_.connections = 1;
    DagLightPackage package;
    package.cache_section = 40;
    package.transactions = chain_.transactions(0, 0);
    package.transactions.merge(chain_.transactions(30, 55));  // 30..39 lie below the cache section
    dag_->network_response_light(package, from_peer("peer", id));
    ASSERT_TRUE(wait_jobs(*dag_));
    // The refusal covers the whole package: not even its genesis is saved, and the ledger stays
    // empty.
    EXPECT_EQ(dag_->current_section(), -1);
    EXPECT_NE(dag_->status(), DagStatus::Ready);
    EXPECT_EQ(node_.timer_starts.back(), 15002);  // nobody else to ask: a new poll follows
}
