// Rows waiting for their vector's package: when they wait, what they are
// handed back after, and their bounds.
#include <gtest/gtest.h>

#include <string>

#include "dfs/pending_vector_rows.h"

using Dfs::PendingVectorRows;
using Offer = PendingVectorRows::Offer;

namespace {

const Dfs::FileLink kVector{ActorId(std::string(40, 'a')), std::string(64, 'b')};
const Dfs::FileLink kOther{ActorId(std::string(40, 'a')), std::string(64, 'c')};
const ActorId kPeer(std::string(40, '1'));

DbRow row(const std::string& id) { return {{"id", id}, {"timestamp", "1"}, {"status", "1"}}; }

}  // namespace

TEST(PendingVectorRows, RowsWaitUntilAPackageIsApplied) {
    PendingVectorRows pending;
    const auto held = [] { return true; };
    const auto missing = [] { return false; };
    EXPECT_EQ(pending.offer(kVector, kPeer, row("now"), 1000, held), Offer::TakeNow);
    EXPECT_EQ(pending.offer(kVector, kPeer, row("r1"), 1000, missing), Offer::KeptFirst);
    EXPECT_EQ(pending.offer(kVector, kPeer, row("r2"), 1001, missing), Offer::Kept);
    EXPECT_EQ(pending.offer(kOther, kPeer, row("o1"), 1001, missing), Offer::KeptFirst);

    // While a package is applied the rows wait, even once the vector is held.
    pending.begin_package(kVector);
    EXPECT_TRUE(pending.applying(kVector));
    EXPECT_EQ(pending.offer(kVector, kPeer, row("r3"), 1002, held), Offer::Kept);
    // A package that did not apply hands nothing back.
    EXPECT_TRUE(pending.end_package(kVector, false, 1003).empty());
    EXPECT_EQ(pending.size(), 4u);

    pending.begin_package(kVector);
    const auto rows = pending.end_package(kVector, true, 1003);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].at("id"), "r1");
    EXPECT_EQ(rows[2].at("id"), "r3");
    EXPECT_FALSE(pending.applying(kVector));
    EXPECT_EQ(pending.size(), 1u) << "the other vector's row still waits";
    EXPECT_TRUE(pending.end_package(kVector, true, 1004).empty());
}

TEST(PendingVectorRows, OldRowsAreForgottenAndTheBoundsHold) {
    PendingVectorRows pending;
    const auto missing = [] { return false; };
    EXPECT_EQ(pending.offer(kVector, kPeer, row("old"), 1000, missing), Offer::KeptFirst);
    const uint64_t later = 1000 + PendingVectorRows::kKeepMs + 1;
    EXPECT_EQ(pending.offer(kVector, kPeer, row("new"), later, missing), Offer::KeptFirst) << "the old row is gone";
    pending.begin_package(kVector);
    const auto rows = pending.end_package(kVector, true, later);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("id"), "new");

    // Past the row bound a row of the same peer is dropped; a row larger
    // than the byte bound never waits.
    for (size_t i = 0; i < PendingVectorRows::kMaxRows; ++i) {
        ASSERT_NE(pending.offer(kVector, kPeer, row(std::to_string(i)), 2000, missing), Offer::Dropped);
    }
    EXPECT_EQ(pending.offer(kOther, kPeer, row("over"), 2000, missing), Offer::Dropped);
    EXPECT_EQ(pending.size(), PendingVectorRows::kMaxRows);
    pending.begin_package(kVector);
    EXPECT_EQ(pending.end_package(kVector, true, 2000).size(), PendingVectorRows::kMaxRows);
    DbRow huge = row("huge");
    huge["text"] = std::string(PendingVectorRows::kMaxBytes, 'x');
    EXPECT_EQ(pending.offer(kOther, kPeer, huge, 2000, missing), Offer::Dropped);
    EXPECT_EQ(pending.size(), 0u);
}

// The bounds are shared by the peers whose rows wait: one peer filling the
// pool, by rows or by bytes, does not keep another peer's row out; its own
// oldest rows make way, and its further rows are dropped while the other's
// row still waits.
TEST(PendingVectorRows, EachPeerHasAShare) {
    const ActorId flood(std::string(40, '2'));
    const ActorId other(std::string(40, '3'));
    const auto missing = [] { return false; };
    DbRow big = row("big");
    big["text"] = std::string(PendingVectorRows::kMaxBytes / 4, 'x');
    struct Case {
        const char* name;
        DbRow flooding;  // what the flooding peer sends until the pool is full
        DbRow genuine;   // the other peer's row
    };
    for (const Case& c : {Case{"by rows", row("r"), row("genuine")}, Case{"by bytes", big, big}}) {
        SCOPED_TRACE(c.name);
        PendingVectorRows pending;
        uint64_t now = 1000;
        size_t flooded = 0;
        while (true) {
            DbRow flooding = c.flooding;
            flooding["id"] = std::to_string(flooded);
            if (pending.offer(kVector, flood, flooding, ++now, missing) == Offer::Dropped) break;
            ++flooded;
        }
        ASSERT_GT(flooded, 1u);
        EXPECT_EQ(pending.size_of(flood), flooded) << "alone, a peer may fill the pool";

        DbRow genuine = c.genuine;
        genuine["id"] = "genuine";
        EXPECT_EQ(pending.offer(kOther, other, genuine, ++now, missing), Offer::KeptFirst);
        EXPECT_EQ(pending.size_of(other), 1u);
        EXPECT_LT(pending.size_of(flood), flooded) << "the flooding peer's oldest rows made way";
        const size_t left = pending.size_of(flood);
        for (int i = 0; i < 20; ++i) {
            DbRow more = c.flooding;
            more["id"] = "more" + std::to_string(i);
            EXPECT_EQ(pending.offer(kVector, flood, more, ++now, missing), Offer::Dropped);
        }
        EXPECT_EQ(pending.size_of(flood), left);

        pending.begin_package(kOther);
        const auto waited = pending.end_package(kOther, true, ++now);
        ASSERT_EQ(waited.size(), 1u);
        EXPECT_EQ(waited[0].at("id"), "genuine");
        pending.begin_package(kVector);
        const auto kept = pending.end_package(kVector, true, ++now);
        ASSERT_EQ(kept.size(), left);
        EXPECT_EQ(kept.front().at("id"), std::to_string(flooded - left)) << "the oldest went first";
        EXPECT_EQ(pending.size(), 0u);
    }
}
