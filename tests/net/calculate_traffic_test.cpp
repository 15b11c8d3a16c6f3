// Traffic counters: per-address sums, totals and concurrent additions.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "network/calculate_traffic.h"

// The getters run before addressCount(), so a lookup that quietly inserted an empty entry would
// show up as a count of 1.
TEST(CalculateTraffic, UnseenAddressReadsZeroAndMakesNoEntry) {
    CalculateTraffic traffic;
    EXPECT_EQ(traffic.totalBytes(), (std::pair<int64_t, int64_t>{0, 0}));
    EXPECT_EQ(traffic.totalBytesSentFromConnection("10.0.0.9"), 0);
    EXPECT_EQ(traffic.totalBytesReceivedFromConnection("10.0.0.9"), 0);
    EXPECT_EQ(traffic.addressCount(), 0u);
}

// Additions to one address accumulate in one entry, with sent and received kept apart: 100 + 50
// sent, 7 received. The totals then sum over both addresses, giving 150 sent and 7 + 3 = 10
// received.
TEST(CalculateTraffic, ConnectionsOfOneAddressShareItsEntry) {
    CalculateTraffic traffic;
    traffic.addBytesSent("10.0.0.1", 100);
    traffic.addBytesSent("10.0.0.1", 50);  // a second connection to the same address
    traffic.addBytesReceived("10.0.0.1", 7);
    traffic.addBytesReceived("10.0.0.2", 3);
    EXPECT_EQ(traffic.totalBytesSentFromConnection("10.0.0.1"), 150);
    EXPECT_EQ(traffic.totalBytesReceivedFromConnection("10.0.0.1"), 7);
    EXPECT_EQ(traffic.totalBytesSentFromConnection("10.0.0.2"), 0);
    EXPECT_EQ(traffic.totalBytes(), (std::pair<int64_t, int64_t>{150, 10}));
    EXPECT_EQ(traffic.addressCount(), 2u);
}

// Eight threads contend for one shared address while each also adds to its own, so updates of an
// existing entry overlap with insertions of new ones. A lost update makes the exact sums below
// fail.
TEST(CalculateTraffic, ConcurrentAdditionsSumExactly) {
    CalculateTraffic traffic;
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&traffic, t] {
            const std::string own = "10.0.1." + std::to_string(t);
            for (int i = 0; i < kRounds; ++i) {
                traffic.addBytesSent("10.0.0.1", 3);
                traffic.addBytesReceived(own, 1);
                // Reads the totals 20 times per thread while others may be writing. The value is
                // still changing, so it is discarded.
                if (i % 1000 == 0) (void)traffic.totalBytes();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(traffic.totalBytesSentFromConnection("10.0.0.1"), int64_t{3} * kThreads * kRounds);
    EXPECT_EQ(traffic.totalBytes(), (std::pair<int64_t, int64_t>{int64_t{3} * kThreads * kRounds,
                                                                  int64_t{kThreads} * kRounds}));
    // Eight own addresses plus the shared one make 9.
    EXPECT_EQ(traffic.addressCount(), static_cast<std::size_t>(kThreads + 1));
}

TEST(CalculateTraffic, OneProcessWideInstance) {
    CalculateTraffic* const first = CalculateTraffic::GetInstance();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(CalculateTraffic::GetInstance(), first);
}
