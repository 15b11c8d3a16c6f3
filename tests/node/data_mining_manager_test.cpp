// The reward manager against a fake node and a real ledger in a folder of its
// own: the amount a node claims in each pair of modes, when it claims
// nothing, the request it sends, the check of a peer's request, and the
// scaling function.
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "chain/dag/dag.h"
#include "common/log_capture.h"
#include "common/temp_dir.h"
#include "ledger/dag_test_support.h"
#include "managers/data_mining_manager.h"
#include "managers/reward_node.h"
#include "utils/constants.h"
#include "utils/halvory_settings.h"

using testing_support::LogCapture;

namespace {

// Drives DataMiningManager through a fake node that supplies modes, storage and traffic figures
// and keeps the requests sent through it, while the ledger behind it is a real Dag in a temporary
// folder. A claim goes from the node's figures to an amount, then to a signed transaction recorded
// with the ledger, then to the fake's list. The opposite direction hands the manager a peer's
// request and looks at whether the ledger received it. Amounts are built from decimal text, so the
// expected values do not pass through binary doubles.
BigNumberFloat dec(const char* text) { return BigNumberFloat(std::string(text), NumeralBase::Dec); }

// Tests change the public fields between calls to steer the manager. The ledger pointer is not
// owned and stays null until the bench fills it in.
class FakeRewardNode : public RewardNode {
public:
    bool has_profile() const override { return profile; }
    // Follows the same flag as has_profile(), so the two answers cannot contradict each other.
    std::optional<Actor<KeyPrivate>> reward_actor() const override {
        return profile ? std::optional<Actor<KeyPrivate>>(system) : std::nullopt;
    }
    Dag* reward_ledger() override { return dag; }
    DfsMode dfs_mode() const override { return mode; }
    uint64_t dfs_size_taken() const override { return taken; }
    uint64_t dfs_total_size() const override { return total; }
    std::pair<uint64_t, uint64_t> traffic_totals() const override { return traffic; }
    std::string send_reward_request(const Dfs::Reward::RequestReward& request) override {
        sent.push_back(request);
        return "id";
    }

    bool profile = true;
    Actor<KeyPrivate> system = ledger_test::actor(7, 0);
    Dag* dag = nullptr;
    DfsMode mode = DfsMode::Light;
    uint64_t taken = 0;
    uint64_t total = 1000;
    // Bytes sent come first, then bytes received, as the fields of the sent request confirm.
    std::pair<uint64_t, uint64_t> traffic{10, 20};
    std::vector<Dfs::Reward::RequestReward> sent;
};

// A data folder with a ledger whose sections 0 to `last` are stored.
struct Bench {
    // The members are already built when this body runs, so the settings land in the temporary
    // folder. They are written before the ledger is made because the file is the only way the mode
    // is passed to it. With `last` at -1 no section is stored at all.
    explicit Bench(int last, DagMode dag_mode = DagMode::Light, DagStatus status = DagStatus::Ready) {
        HalvorySettings settings;
        settings.dag_mode = dag_mode;
        Utils::write_settings(settings);
        dag = std::make_unique<Dag>(&ledger_node);
        for (int s = 0; s <= last; ++s) {
            Section section;
            section.number = s;
            section.transactions.insert(ledger_test::plain_tx(s, 1000 + s));
            EXPECT_TRUE(dag->write_section(section));
            dag->set_current_section(s);
        }
        // Without a stored section there is no first one to name.
        if (last >= 0) dag->set_first_saved_section(0);
        dag->set_status(status);
        node.dag = dag.get();
    }

    testing_support::TempDir folder;
    testing_support::ScopedCwd cwd{folder.path()};
    ledger_test::FakeLedgerNode ledger_node;
    std::unique_ptr<Dag> dag;
    FakeRewardNode node;
    // Declared last because it holds a pointer to the node: members are destroyed in reverse
    // order, so the manager goes first, and the ledger goes before the folder it writes to.
    DataMiningManager manager{&node};
};

class Rewards : public ::testing::Test {
protected:
    // sodium_init() returns 1 when the library is already set up, so only a negative result is a
    // failure.
    static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

// A request whose transaction pays `amount` from `sender` to `receiver`.
Dfs::Reward::RequestReward peer_request(const BigNumberFloat& amount, const BigNumber& blocks,
                                        const Actor<KeyPrivate>& sender, const ActorId& receiver) {
    Dfs::Reward::RequestReward request;
    // Must not be zero, because a request without sent bytes has an expected amount of 0.
    request.BytesSent = 5;
    request.BlocksStored = blocks;
    request.transaction = ledger_test::signed_tx(sender, receiver, Token::mvth_token_id, amount, 101, 99,
                                                 TransactionType::Reward);
    return request;
}

}  // namespace

TEST_F(Rewards, TheClaimedAmountByModesFactorAndSection) {
    struct Case {
        const char* what;
        DagMode dag_mode;
        DfsMode dfs_mode;
        const char* koef;
        int section;
        uint64_t bytes_sent;
        const char* amount;
    };
    // With both modes light the rows fit (stored share + 1 + 100 * blocks / section) * 0.00015 *
    // factor. At section 5 with factor 1.25 that is 101 * 0.0001875 = 0.0189375, cut and not
    // rounded to 0.018. An amount of zero, whether calculated or left by the cut, is claimed as
    // 0.014, and nothing above 1 is claimed.
    const std::vector<Case> cases = {
        {"nothing sent yet", DagMode::Full, DfsMode::Full, "1", 5, 0, "0.014"},
        {"light, factor 1.25", DagMode::Light, DfsMode::Light, "1.25", 5, 10, "0.018"},
        {"light, factor 1.75", DagMode::Light, DfsMode::Light, "1.75", 5, 10, "0.026"},
        {"DFS full: 1.717 capped", DagMode::Light, DfsMode::Full, "1", 5, 10, "1"},
        {"ledger full, DFS light", DagMode::Full, DfsMode::Light, "1", 5, 10, "0.636"},
        {"section 0: 0.0001875 cut to 0", DagMode::Light, DfsMode::Light, "1.25", 0, 10, "0.014"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bench bench(c.section, c.dag_mode);
        bench.node.mode = c.dfs_mode;
        bench.node.traffic = {c.bytes_sent, 20};
        // The light rows need a factor above 1, since with both modes light and the factor
        // untouched no claim is made.
        bench.manager.set_koef_to_koef(dec(c.koef));
        LogCapture log;
        bench.manager.requestCoinReward();
        // Has to stop the test on failure, as the next line indexes the first request.
        ASSERT_EQ(bench.node.sent.size(), 1u);
        const Dfs::Reward::RequestReward& request = bench.node.sent[0];
        const Transaction& tx = request.transaction;
        EXPECT_EQ(tx.amount(), dec(c.amount)) << tx.amount().to_string(NumeralBase::Dec);
        EXPECT_EQ(tx.type(), TransactionType::Reward);
        EXPECT_EQ(tx.token(), Token::mvth_token_id);
        EXPECT_EQ(tx.sender(), bench.node.system.id());
        EXPECT_EQ(tx.receiver(), bench.node.system.id());
        // The claim is made for the section after the current one.
        EXPECT_EQ(tx.section(), c.section + 1);
        // Checked with the public half of the node's own key, so a missing signature or one by
        // another actor fails here.
        EXPECT_TRUE(tx.verify(ledger_test::public_of(bench.node.system)));
        EXPECT_EQ(request.DataStoredSize, 0u);
        EXPECT_EQ(request.TypeFunctioningObj, Dfs::Reward::TypeFunctioning{0});
        EXPECT_EQ(request.BytesSent, c.bytes_sent);
        EXPECT_EQ(request.BytesReceived, 20u);
        // The distance from the first saved section to the current one, not a count: sections 0 to
        // 5 give 5.
        EXPECT_EQ(request.BlocksStored, c.section);
        // Recorded with the ledger, so the peers' verdicts find it.
        EXPECT_EQ(bench.dag->sended_transactions_count(), 1u);
        EXPECT_TRUE(log.contains("[Reward] Sended Dfs::Reward::RequestReward { DataStoredSize: 0, "
                                 "TypeFunctioningObj: 0, BytesSent: " +
                                 std::to_string(c.bytes_sent) + ", BytesReceived: 20, BlocksStored: " +
                                 std::to_string(c.section) + ", transaction: Transaction { section: "))
            << log.text();
    }
}

// calculateRewardAmount() returns the full value; the cut to three decimals is seen only in the
// claim that is sent.
TEST_F(Rewards, AStoredShareRaisesTheAmount) {
    Bench bench(5);
    bench.node.taken = 500;  // half of the storage
    bench.manager.set_koef_to_koef(dec("1.25"));
    // (0.5 + 1 + 100) * 0.00015 * 1.25 = 0.01903125
    EXPECT_EQ(bench.manager.calculateRewardAmount(), dec("0.01903125"));
}

TEST_F(Rewards, NoClaimWithoutProfileReadyLedgerOrRaisedFactor) {
    {
        Bench bench(5);
        bench.node.profile = false;
        // The raised factor rules out the light-mode condition, leaving the missing profile as the
        // reason for the silence.
        bench.manager.set_koef_to_koef(2);
        bench.manager.requestCoinReward();
        EXPECT_TRUE(bench.node.sent.empty());
    }
    {
        // Full ledger mode needs no raised factor, so the Sync status alone holds the claim back.
        Bench bench(5, DagMode::Full, DagStatus::Sync);
        bench.manager.requestCoinReward();
        EXPECT_TRUE(bench.node.sent.empty());
    }
    // Both modes light: nothing until the VPN side raises the factor (from
    // its own thread).
    Bench bench(5);
    LogCapture log;
    bench.manager.requestCoinReward();
    EXPECT_TRUE(bench.node.sent.empty());
    EXPECT_FALSE(log.contains("[Reward]"));
    // The join makes the new factor visible to the claim that follows.
    std::thread([&] { bench.manager.set_koef_to_koef(dec("1.25")); }).join();
    bench.manager.requestCoinReward();
    ASSERT_EQ(bench.node.sent.size(), 1u);
    EXPECT_EQ(bench.node.sent[0].transaction.amount(), dec("0.018"));
}

TEST_F(Rewards, AClaimTheLedgerCannotPrepareIsNeitherSentNorRecorded) {
    // Ready, but without any section: the next one would be section 0.
    Bench bench(-1, DagMode::Full);
    LogCapture log;
    bench.manager.requestCoinReward();
    EXPECT_TRUE(log.contains("[Reward] Can't send amount, because can't prepare transaction: "
                             "TransactionError::NoLastSection"))
        << log.text();
    EXPECT_TRUE(bench.node.sent.empty());
    // A refused preparation must leave no trace, or the ledger would wait for a verdict on a claim
    // no peer received.
    EXPECT_EQ(bench.dag->sended_transactions_count(), 0u);
}

TEST_F(Rewards, APeersClaimIsCheckedBeforeTheLedgerSeesIt) {
    const Actor<KeyPrivate> peer = ledger_test::actor(9);
    struct Case {
        const char* what;
        const char* amount;
        BigNumber blocks;
        bool pays_itself;
        bool accepted;
    };
    // This node is at section 100: 99 blocks give 0.015 expected, 700000
    // give 105.00015.
    const std::vector<Case> cases = {
        {"1 against 0.015: never compared", "1", 99, true, true},
        {"2 against 0.015: below the expected one", "2", 99, true, true},
        {"2 against 105: more than 100 short", "2", 700000, true, false},
        {"1 against 105: never compared", "1", 700000, true, true},
        {"a receiver other than the sender", "0.5", 99, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A ledger out of step holds what it is given, and reports it taken.
        Bench bench(-1, DagMode::Full, DagStatus::Sync);
        // Only the number is set and no section is stored; it is what the block count of a request
        // is measured against.
        bench.dag->set_current_section(100);
        const ActorId receiver = c.pays_itself ? peer.id() : bench.node.system.id();
        const auto request = peer_request(dec(c.amount), c.blocks, peer, receiver);
        // 99 blocks at section 100 give (0 + 1 + 99) * 0.00015 = 0.015. The light rate applies
        // although this bench has a full ledger.
        if (c.blocks == 99) EXPECT_EQ(bench.manager.calculateRewardAmount(request), dec("0.015"));
        // In the refused comparison the gap is 105.00015 - 2 = 103.00015, which is over 100.
        EXPECT_EQ(bench.manager.network_request_coin_reward(request, Responder()), c.accepted);
        // The count shows whether the request got as far as the ledger: a refused one must not be
        // held there.
        EXPECT_EQ(bench.dag->cached_transactions_count(), c.accepted ? 1u : 0u);
    }
}

TEST_F(Rewards, ExpectedAmountIsZeroWithoutTrafficOrStorage) {
    Bench bench(5);
    const auto request = peer_request(1, 5, ledger_test::actor(9), ledger_test::actor(9).id());
    EXPECT_EQ(bench.manager.calculateRewardAmount(request), dec("0.01515"));
    // A copy, so the original keeps its traffic and the zero-storage check below has a single
    // cause.
    auto silent = request;
    silent.BytesSent = 0;
    EXPECT_EQ(bench.manager.calculateRewardAmount(silent), 0);
    // The stored share is divided by the total, so a total of zero has to give 0 for a peer's
    // request and for the node's own claim alike.
    bench.node.total = 0;
    EXPECT_EQ(bench.manager.calculateRewardAmount(request), 0);
    EXPECT_EQ(bench.manager.calculateRewardAmount(), 0);
}

TEST(RewardCoins, DoublesTheMultiplierUntilOne) {
    struct Case {
        const char* a;
        const char* b;
        const char* c;
        const char* d;
        double multiplier;
        BigNumberFloat result;
    };
    // The result is a/b * c/d times the multiplier, which doubles until the product reaches 1; the
    // start is capped at 1. Only the whole part of the multiplier counts in the product, though
    // the fraction is doubled: 0.5 counts as 0, then 1, 2 and 4 give 1/3, 2/3 and 4/3. Inputs that
    // can never reach 1 end in 0 instead of looping on, and 10^30 would need about 100 doublings.
    const std::vector<Case> cases = {
        {"1", "4", "1", "1", 1.0, 1},                  // 0.25, 0.5, then 1
        {"1", "2", "3", "1", 1.9, dec("1.5")},         // the multiplier is cut to 1
        {"1", "3", "1", "1", 0.5, dec("4") / dec("3")},  // 0, 1/3, 2/3, then 4/3
        {"0", "4", "1", "1", 1.0, 0},
        {"1", "4", "1", "0", 1.0, 0},                  // no division by zero
        {"-1", "4", "1", "1", 1.0, 0},                 // a negative product never reaches 1
        {"1", "4", "1", "1", -1.0, 0},                 // nor does a negative multiplier
        {"1", "1000000000000000000000000000000", "1", "1", 1.0, 0},  // 63 doublings fall short
        {"1", "4", "1", "1", std::numeric_limits<double>::infinity(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + "/" + c.b + " * " + c.c + "/" + c.d + " * " + std::to_string(c.multiplier));
        EXPECT_EQ(DataMiningManager::calculateCoins(dec(c.a), dec(c.b), dec(c.c), dec(c.d), c.multiplier), c.result);
    }
}
