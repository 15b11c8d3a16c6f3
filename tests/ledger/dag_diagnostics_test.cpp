// The operator's reports: an actor's history with its running balance, the
// cache listing, token totals and the actors rewarded in the last 30 days.
#include <chrono>

#include "common/log_capture.h"
#include "dag_test_support.h"

using namespace ledger_test;

namespace {

// N sends the genesis and the first payout in these tests, and one of them also makes it the
// node's network id. T and U are used as tokens, A and B as ordinary holders.
const ActorId A = id_of('a'), B = id_of('b'), T = id_of('7'), U = id_of('6'), N = id_of('9');

// Wall clock rather than a steady one, because the result is used as a transaction timestamp in
// milliseconds since the epoch.
uint64_t now_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

using Diagnostics = LedgerFolder;

}  // namespace

TEST_F(Diagnostics, HistoryOfAnActorWithItsRunningBalance) {
    auto dag = make_dag();
    // Of these five only sections 1, 2 and 3 touch A, which gives the three lines expected below.
    // Its balance runs 0 + 10 = 10, then 10 - 4 = 6, and stays 6 after the transfer to itself.
    put(*dag, {plain_tx(0, 1, 0, N, N, T, TransactionType::Genesis),
               plain_tx(1, 2, 10, N, A, T, TransactionType::Balance),
               plain_tx(2, 3, 4, A, B, T, TransactionType::Regular),
               plain_tx(3, 4, 2, A, A, T, TransactionType::Regular),
               plain_tx(4, 5, 1, B, N, T, TransactionType::Regular)});
    testing_support::LogCapture log;
    dag->tx_list_log(A);
    const std::string text = log.text();
    EXPECT_EQ(count(text, "[TX] Section:"), 3u);
    EXPECT_NE(text.find("[TX] Section: 2, sender: " + A.to_string() + ", receiver: " + B.to_string() +
                        ", type: TransactionType::Regular, token: " + T.to_string() + ", amount: 4, timestamp: 3, balance: 6"),
              std::string::npos);
    // A transfer to itself: one line, the balance unchanged.
    EXPECT_NE(text.find("amount: 2, timestamp: 4, balance: 6"), std::string::npos);
    // The comma after the section number keeps "1" from matching a longer number such as 10.
    EXPECT_LT(text.find("Start tx_list_log"), text.find("[TX] Section: 1,"));
    EXPECT_LT(text.find("[TX] Section: 3,"), text.find("End tx_list_log"));

    testing_support::LogCapture nobody;
    // An actor without transactions still gets the start and end lines, with no entry between
    // them.
    dag->tx_list_log(id_of('e'));
    EXPECT_TRUE(nobody.contains("Start tx_list_log"));
    EXPECT_TRUE(nobody.contains("End tx_list_log"));
    EXPECT_FALSE(nobody.contains("[TX]"));
}

TEST_F(Diagnostics, CacheListingAndTokenTotals) {
    auto dag = make_dag();
    // With nothing cached the listing still prints its header, a zero count and its footer, and
    // the totals are empty rather than holding zero rows.
    testing_support::LogCapture empty;
    dag->cache_log();
    EXPECT_TRUE(empty.contains("=== Cached Balances (sorted by amount, descending) ===\n"));
    EXPECT_TRUE(empty.contains("Total entries: 0"));
    EXPECT_TRUE(empty.contains("=== End of cached balances ==="));
    EXPECT_TRUE(dag->sum().empty());

    // The totals leave out the row of the network id, so it has to be set before sum() runs. If N
    // counted as an ordinary holder, T would come to 2.5 + 30 - 1000 = -967.5.
    node_.network_id_ = N;
    // A is given before B although B holds more, so the order checked below has to come from the
    // amounts: 30, 2.5, -1, -1000.
    ASSERT_TRUE(dag->cache()->write_cached_balances(
        {{{A, T}, BigNumberFloat(std::string("2.5"), NumeralBase::Dec)},
         {{B, T}, BigNumberFloat(30)},
         {{B, U}, BigNumberFloat(-1)},
         {{N, T}, BigNumberFloat(-1000)}},
        std::nullopt));
    testing_support::LogCapture log;
    dag->cache_log();
    const std::string text = log.text();
    const auto first = text.find("ActorId: " + B.to_string() + ", TokenId: " + T.to_string() + ", Balance: 30 (hex: 1e)");
    const auto second = text.find("ActorId: " + A.to_string() + ", TokenId: " + T.to_string() + ", Balance: 2.5 (hex: 2.5)");
    const auto last = text.find("ActorId: " + N.to_string());
    // The listing counts the network's row, unlike the totals.
    EXPECT_TRUE(log.contains("Total entries: 4"));
    // Both rows must be found before positions are compared: npos is the largest size_t, so a
    // missing second row would pass the less-than check.
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
    EXPECT_LT(second, last);

    const auto totals = dag->sum();
    ASSERT_EQ(totals.size(), 2u);
    EXPECT_EQ(totals.at(T), BigNumberFloat(std::string("32.5"), NumeralBase::Dec));  // the network's -1000 left out
    // Only the network is left out, not negative balances in general: B's -1 stays and makes the
    // whole total of U.
    EXPECT_EQ(totals.at(U), BigNumberFloat(-1));
}

TEST_F(Diagnostics, ActorsRewardedInTheLastThirtyDays) {
    auto dag = make_dag();
    const uint64_t now = now_ms();
    // One day in milliseconds: 24 * 60 * 60 * 1000.
    const uint64_t day = 86'400'000;
    // Neither transaction counts as a reward, though section 1 is recent. The genesis has
    // timestamp 1, far outside the 30 days, yet reaching it logs no stop.
    put(*dag, {plain_tx(0, 1, 0, N, N, T, TransactionType::Genesis), plain_tx(1, now, 1)});
    testing_support::LogCapture none;
    EXPECT_TRUE(dag->last_month().empty());
    EXPECT_TRUE(none.contains("Start reward month scanning..."));
    EXPECT_TRUE(none.contains("  Total count: 0"));
    EXPECT_TRUE(none.contains("  No reward actors found in the last 30 days"));
    EXPECT_FALSE(none.contains("Stop at section"));

    // The sections go back in time from 5 to 2. Sections 5, 4 and 3 are one or two days old and
    // are collected; section 2 is 40 days old, so the scan stops there and its actor is not
    // reported.
    put(*dag, {plain_tx(2, now - 40 * day, 1, id_of('c'), id_of('c'), T, TransactionType::Reward),
               plain_tx(3, now - 2 * day, 1, A, A, T, TransactionType::Reward),
               plain_tx(4, now - day, 2, A, A, T, TransactionType::Reward),
               plain_tx(5, now - day, 1, B, B, T, TransactionType::Reward)});
    testing_support::LogCapture log;
    // A was rewarded in sections 3 and 4 but appears once, so the count of 2 is of actors, not of
    // rewards.
    EXPECT_EQ(dag->last_month(), (std::set<ActorId>{A, B}));
    EXPECT_TRUE(log.contains("Stop at section 2"));
    EXPECT_TRUE(log.contains("  Total count: 2"));
    EXPECT_TRUE(log.contains("  Actor ids: " + A.to_string() + ", " + B.to_string()));
}
