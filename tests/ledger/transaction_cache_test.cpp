// The history of the node's own transactions: what is kept, the one row per
// hash, the pages of 50 and the outgoing flag.
#include "chain/transaction_cache/transaction_cache.h"
#include "dag_test_support.h"
#include "utils/constants.h"

using namespace ledger_test;

namespace {

// The tests build their own rows with this token, because a transaction of another token is not
// recorded.
const ActorId kMvth = Token::mvth_token_id;

// Fixture that turns the signal pair of the history into a plain call: query emits request, the
// lambda on response stores the answer, and query returns a copy. No event loop runs, so the
// answer has to arrive before the emit returns.
class History : public ::testing::Test {
protected:
    // Members are built in declaration order, and that order matters: cwd_ enters folder_ before
    // history_ makes its database below the working folder, and node_ exists before its address is
    // passed on.
    History() : cwd_(folder_.path()), history_(&node_) {
        QObject::connect(&history_, &TransactionCache::response,
                         [this](ActorId actor, TokenId token, int offset, std::vector<TransactionInfo> txs) {
                             EXPECT_EQ(offset, 0);
                             last_actor_ = actor;
                             last_token_ = token;
                             answer_ = std::move(txs);
                         });
    }

    std::vector<TransactionInfo> query(const ActorId& actor, bool reward_hidden, uint64_t from) {
        // Without this, a request that got no response would return the rows of the previous
        // query.
        answer_.clear();
        Q_EMIT history_.request(actor, kMvth, reward_hidden, from);
        EXPECT_EQ(last_actor_, actor);
        return answer_;
    }

    testing_support::TempDir folder_;
    testing_support::ScopedCwd cwd_;
    FakeLedgerNode node_;
    TransactionCache history_;
    ActorId last_actor_, last_token_;
    std::vector<TransactionInfo> answer_;
};

}  // namespace

TEST_F(History, KeepsOneRowPerOwnMvthTransaction) {
    EXPECT_TRUE(std::filesystem::exists(folder_.file("dag/cache/SelfTransactions.db")));
    Q_EMIT history_.add(plain_tx(3, 10, 5, id_of('a'), id_of('b'), id_of('c')));
    EXPECT_TRUE(node_.self_added.empty());  // another token

    Transaction own = plain_tx(3, 11, 5, id_of('a'), id_of('b'), kMvth);
    // The previous hash makes this hash differ from the hash of the stored row, which keeps no
    // previous hashes. A setter does not refresh the hash, so update_hash has to follow.
    own.set_prev_hashs({std::string(64, '9')});
    own.update_hash();
    Q_EMIT history_.add(own);
    // The same hash again adds neither a row nor a second entry in self_added.
    Q_EMIT history_.add(own);
    ASSERT_EQ(node_.self_added.size(), 1u);
    EXPECT_EQ(node_.self_added[0].hash(), own.hash());

    const auto rows = query(id_of('a'), false, 0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0].transaction.meta().has_value());
    EXPECT_TRUE(rows[0].transaction.prev_hashs().empty());
    EXPECT_NE(rows[0].transaction.hash(), own.hash());  // without its previous hashes
    EXPECT_EQ(rows[0].transaction.signature(), own.signature());

    // A deleted history file is made again before the next insert.
    std::filesystem::remove(folder_.file("dag/cache/SelfTransactions.db"));
    Q_EMIT history_.add(plain_tx(3, 12, 5, id_of('a'), id_of('b'), kMvth));
    EXPECT_EQ(node_.self_added.size(), 2u);
    // One row against two entries in self_added: the first row went with the removed file.
    EXPECT_EQ(query(id_of('a'), false, 0).size(), 1u);
}

TEST_F(History, PagesOfFiftyNewestFirst) {
    // 120 transactions of A: timestamps 1000 .. 1119, two rows at 1069.
    for (uint64_t i = 0; i < 120; ++i) {
        Q_EMIT history_.add(plain_tx(1, 1000 + i, 1, id_of('a'), id_of('b'), kMvth));
    }
    // Amount 2 gives this row a hash of its own. With amount 1 it would repeat the loop's row for
    // i = 69 and be dropped.
    Q_EMIT history_.add(plain_tx(1, 1069, 2, id_of('a'), id_of('b'), kMvth));
    Q_EMIT history_.add(plain_tx(1, 99'999'999'999ULL, 2, id_of('e'), id_of('b'), kMvth));

    const auto first = query(id_of('a'), false, 0);
    ASSERT_EQ(first.size(), 50u);
    EXPECT_EQ(first.front().transaction.timestamp(), 1119u);
    EXPECT_EQ(first.back().transaction.timestamp(), 1070u);
    // The given timestamp is itself excluded. After 1070 come the two rows at 1069 and then 1068
    // down to 1021, which makes 50.
    const auto second = query(id_of('a'), false, first.back().transaction.timestamp());
    ASSERT_EQ(second.size(), 50u);
    EXPECT_EQ(second.front().transaction.timestamp(), 1069u);
    EXPECT_EQ(second[1].transaction.timestamp(), 1069u);
    // Paging by the oldest timestamp leaves out the rest of that timestamp.
    const auto third = query(id_of('a'), false, 1021);
    // The timestamps 1000 to 1020 are left, 21 rows, so the last page is short.
    EXPECT_EQ(third.size(), 21u);
    EXPECT_EQ(third.front().transaction.timestamp(), 1020u);

    // The receiver sees the same rows (and the big timestamp sorts first).
    const auto received = query(id_of('b'), false, 0);
    EXPECT_EQ(received.front().transaction.timestamp(), 99'999'999'999ULL);
    // This shows that timestamps are compared as numbers. Compared as text, only "1000" would sort
    // below "100000000000" and the page would hold one row.
    EXPECT_EQ(query(id_of('b'), false, 100'000'000'000ULL).size(), 50u);
    EXPECT_TRUE(query(id_of('d'), false, 0).empty());
}

TEST_F(History, OutgoingFlagAndHiddenRewards) {
    const ActorId a = id_of('a'), b = id_of('b');
    Q_EMIT history_.add(plain_tx(1, 1, 1, a, b, kMvth, TransactionType::Regular));
    Q_EMIT history_.add(plain_tx(1, 2, 1, a, b, kMvth, TransactionType::Repeatable));
    Q_EMIT history_.add(plain_tx(1, 3, 1, a, id_of('0'), kMvth, TransactionType::Burn));
    Q_EMIT history_.add(plain_tx(1, 4, 1, a, a, kMvth, TransactionType::Reward));
    Q_EMIT history_.add(plain_tx(1, 5, 1, a, a, kMvth, TransactionType::Conversion));

    const auto all = query(a, false, 0);
    ASSERT_EQ(all.size(), 5u);
    std::vector<int> outgoing;
    for (const auto& info : all) outgoing.push_back(info.outgoing);
    EXPECT_EQ(outgoing, (std::vector<int>{0, 0, 0, 1, 1}));  // newest first: conversion, reward, burn, ...
    // Two of the five rows drop out when rewards are hidden; only the count is checked here.
    EXPECT_EQ(query(a, true, 0).size(), 3u);
    const auto received = query(b, false, 0);
    ASSERT_EQ(received.size(), 2u);
    // The flag depends on the actor asked for: the regular and the repeatable row are outgoing for
    // a but not for b.
    EXPECT_EQ(received[0].outgoing + received[1].outgoing, 0);
}
