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

DbRow row(const std::string& id) { return {{"id", id}, {"timestamp", "1"}, {"status", "1"}}; }

}  // namespace

TEST(PendingVectorRows, RowsWaitUntilAPackageIsApplied) {
    PendingVectorRows pending;
    const auto held = [] { return true; };
    const auto missing = [] { return false; };
    EXPECT_EQ(pending.offer(kVector, row("now"), 1000, held), Offer::TakeNow);
    EXPECT_EQ(pending.offer(kVector, row("r1"), 1000, missing), Offer::KeptFirst);
    EXPECT_EQ(pending.offer(kVector, row("r2"), 1001, missing), Offer::Kept);
    EXPECT_EQ(pending.offer(kOther, row("o1"), 1001, missing), Offer::KeptFirst);

    // While a package is applied the rows wait, even once the vector is held.
    pending.begin_package(kVector);
    EXPECT_TRUE(pending.applying(kVector));
    EXPECT_EQ(pending.offer(kVector, row("r3"), 1002, held), Offer::Kept);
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
    EXPECT_EQ(pending.offer(kVector, row("old"), 1000, missing), Offer::KeptFirst);
    const uint64_t later = 1000 + PendingVectorRows::kKeepMs + 1;
    EXPECT_EQ(pending.offer(kVector, row("new"), later, missing), Offer::KeptFirst) << "the old row is gone";
    pending.begin_package(kVector);
    const auto rows = pending.end_package(kVector, true, later);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("id"), "new");

    // Past the row bound a row is dropped; a row larger than the byte bound
    // never waits.
    for (size_t i = 0; i < PendingVectorRows::kMaxRows; ++i) {
        ASSERT_NE(pending.offer(kVector, row(std::to_string(i)), 2000, missing), Offer::Dropped);
    }
    EXPECT_EQ(pending.offer(kOther, row("over"), 2000, missing), Offer::Dropped);
    EXPECT_EQ(pending.size(), PendingVectorRows::kMaxRows);
    pending.begin_package(kVector);
    EXPECT_EQ(pending.end_package(kVector, true, 2000).size(), PendingVectorRows::kMaxRows);
    DbRow huge = row("huge");
    huge["text"] = std::string(PendingVectorRows::kMaxBytes, 'x');
    EXPECT_EQ(pending.offer(kOther, huge, 2000, missing), Offer::Dropped);
    EXPECT_EQ(pending.size(), 0u);
}
