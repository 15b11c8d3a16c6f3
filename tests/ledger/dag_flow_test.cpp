// Transactions between the ledger and its peers: preparation, sending and
// the approval that saves an own transaction; validation, saving and the
// verdict for a peer's transaction; holding while out of step and the replay.
#include <chrono>
#include <thread>

#include <QCoreApplication>
#include <QSignalSpy>

#include "common/log_capture.h"
#include "ledger_net_support.h"

using namespace ledger_test;

namespace {

using E = TransactionProveError;

class Flow : public LedgerFolder {
protected:
    Flow() : network_(actor(9)), alice_(actor(1)), bob_(actor(2)), chain_(network_, alice_, 5, id_of('7')) {
        ensure_ledger_pool();
        for (const auto* a : {&network_, &alice_, &bob_}) node_.add_actor(public_of(*a));
        node_.network_id_ = network_.id();
        dag_ = make_dag();
        put(*dag_, chain_.transactions(0, 5));
    }

    TransactionResult verdict_sent(size_t index = 0) {
        const auto results = sent_of(node_.sent_messages(), MessageType::DagTransactionResult, MessageStatus::Response);
        EXPECT_GT(results.size(), index);
        if (results.size() <= index) return {};
        return *MessagePack::deserialize<TransactionResult>(results[index].payload);
    }
    Transaction reward(const BigNumber& section, uint64_t timestamp = 777) {
        return signed_tx(alice_, alice_.id(), chain_.token, 1, section, timestamp, TransactionType::Reward);
    }

    Actor<KeyPrivate> network_, alice_, bob_;
    Chain chain_;
    std::unique_ptr<Dag> dag_;
};

}  // namespace

TEST_F(Flow, PrepareLinksSignsAndRefusesWhatCannotBePlaced) {
    Transaction t;
    t.set_sender(alice_.id());
    t.set_receiver(bob_.id());
    t.set_amount(1);
    const auto prepared = dag_->prepare_transaction(t, alice_, false);
    ASSERT_TRUE(prepared.has_value());
    EXPECT_EQ(prepared->section(), 6);
    EXPECT_EQ(prepared->prev_hashs(), chain_.sections.at(BigNumber(5)).hashs());
    EXPECT_GT(prepared->timestamp(), 1'600'000'000'000u);
    EXPECT_TRUE(prepared->verify(public_of(alice_)));
    // The actor must be the sender.
    EXPECT_EQ(dag_->prepare_transaction(t, bob_, false).error(), TransactionError::Unknown);
    // Meta that a section file cannot keep is never signed.
    for (const std::string meta : {std::string("\xff\xfe"), std::string("a\0b", 3)}) {
        Transaction odd = t;
        odd.set_meta(meta);
        EXPECT_EQ(dag_->prepare_transaction(odd, alice_, false).error(), TransactionError::InvalidText);
    }

    // An empty ledger takes only a genesis, and only when allowed.
    dag_.reset();
    std::filesystem::remove_all(file("dag"));
    dag_ = make_dag();
    Transaction genesis;
    genesis.set_type(TransactionType::Genesis);
    genesis.set_sender(network_.id());
    genesis.set_receiver(network_.id());
    EXPECT_EQ(dag_->prepare_transaction(genesis, network_, false).error(), TransactionError::NoLastSection);
    EXPECT_EQ(dag_->prepare_transaction(t, alice_, true).error(), TransactionError::NoLastSection);
    const auto first = dag_->prepare_transaction(genesis, network_, true);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->section(), 0);
    EXPECT_TRUE(first->prev_hashs().empty());
}

TEST_F(Flow, HeldWhileOutOfStepThenReplayedOnceWithoutAnswer) {
    ASSERT_EQ(dag_->status(), DagStatus::Started);
    const Transaction t = reward(6);
    const Responder peer = from_peer("peer-1");
    EXPECT_TRUE(dag_->network_transaction(t, peer));
    EXPECT_TRUE(dag_->network_transaction(t, peer));
    EXPECT_EQ(dag_->cached_transactions_count(), 1u);
    EXPECT_FALSE(dag_->read_section(6).has_value());
    EXPECT_TRUE(node_.sent_messages().empty());

    dag_->process_cached_transactions();
    EXPECT_EQ(dag_->status(), DagStatus::Ready);
    EXPECT_EQ(dag_->cached_transactions_count(), 0u);
    const auto saved = dag_->read_section(6);
    ASSERT_TRUE(saved.has_value());
    EXPECT_TRUE(saved->transactions.contains(t));
    EXPECT_EQ(dag_->current_section(), 6);
    // The replay answers nobody: the transaction went on to the others when it arrived.
    EXPECT_TRUE(node_.sent_messages().empty());
    EXPECT_EQ(node_.statuses.back(), DagStatus::Ready);
    EXPECT_GE(node_.timer_stops, 1);
}

TEST_F(Flow, VerdictsAreAnsweredToTheSender) {
    dag_->set_status(DagStatus::Ready);
    testing_support::LogCapture log;

    // A valid transaction for a new section creates it, moves the head and
    // the range file, and is answered with error 0.
    const Transaction good = reward(6);
    EXPECT_TRUE(dag_->network_transaction(good, from_peer("peer-1")));
    EXPECT_EQ(dag_->current_section(), 6);
    EXPECT_NE(read_text(file("dag/range")).find("\"last\":\"6\""), std::string::npos);
    TransactionResult result = verdict_sent(0);
    EXPECT_EQ(result.hash, good.hash());
    EXPECT_EQ(result.error, E::NoError);
    const auto sent = node_.sent_messages();
    EXPECT_EQ(sent[0].mode, SendMode::Focused);
    EXPECT_TRUE(sent[0].responder.identifiers.contains("peer-1"));

    // 16 sections ahead of the head.
    const Transaction far = reward(22);
    EXPECT_FALSE(dag_->network_transaction(far, from_peer("peer-2")));
    EXPECT_EQ(verdict_sent(1).error, E::TooSectionDiff);
    EXPECT_TRUE(log.contains("[Dag] Transaction not approved: "));
    EXPECT_TRUE(log.contains("but TooSectionDiff!: 22 (0x16)"));
    EXPECT_FALSE(dag_->read_section(22).has_value());

    // A save that fails is answered as not added, and nothing moves.
    write_text(file("dag/0/7"), "");
    std::filesystem::remove(file("dag/0/7"));
    std::filesystem::create_directories(file("dag/0/7"));  // a folder where the file belongs
    EXPECT_FALSE(dag_->network_transaction(reward(7), from_peer("peer-3")));
    EXPECT_EQ(verdict_sent(2).error, E::NoSectionAdded);
    EXPECT_EQ(dag_->current_section(), 6);
    // The section is to be fetched again: the ledger is out of step until then.
    EXPECT_EQ(dag_->gaps(), std::set<BigNumber>{7});
    EXPECT_EQ(dag_->status(), DagStatus::Timered);
    dag_->set_status(DagStatus::Ready);

    // Without a connection to answer, nothing is sent.
    EXPECT_FALSE(dag_->network_transaction(far, Responder()));
    EXPECT_EQ(sent_of(node_.sent_messages(), MessageType::DagTransactionResult, MessageStatus::Response).size(), 3u);
}

TEST_F(Flow, BatchedIntakeAnswersNothingBeforeItsWrite) {
    dag_->set_status(DagStatus::Ready);
    std::vector<bool> settled;
    auto take = [&](const Transaction& t, const std::string& peer) {
        dag_->take_transaction(t, from_peer(peer), [&settled](bool saved) { settled.push_back(saved); });
    };
    // Three for a new section and a copy of the first, judged against the
    // open batch; nothing is written, answered or settled yet.
    const Transaction first = reward(6, 1);
    take(first, "p1");
    take(reward(6, 2), "p2");
    take(reward(7, 3), "p3");
    take(first, "p4");
    EXPECT_EQ(dag_->intake_size(), 4u);
    EXPECT_TRUE(settled.empty());
    EXPECT_TRUE(node_.sent_messages().empty());
    EXPECT_FALSE(dag_->read_section(6).has_value());
    EXPECT_EQ(dag_->current_section(), 5);

    // The window closes it on the event loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (settled.size() < 4 && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(settled, (std::vector<bool>{true, true, true, false}));
    EXPECT_EQ(dag_->intake_size(), 0u);
    ASSERT_TRUE(dag_->read_section(6).has_value());
    EXPECT_EQ(dag_->read_section(6)->transactions.size(), 2u);
    EXPECT_EQ(dag_->read_section(7)->transactions.size(), 1u);
    EXPECT_EQ(dag_->current_section(), 7);
    EXPECT_NE(read_text(file("dag/range")).find("\"last\":\"7\""), std::string::npos);
    std::vector<E> verdicts;
    for (size_t i = 0; i < 4; ++i) verdicts.push_back(verdict_sent(i).error);
    EXPECT_EQ(verdicts, (std::vector<E>{E::NoError, E::NoError, E::NoError, E::Duplicate}));

    // A batch whose write fails answers every transaction as not added.
    std::filesystem::create_directories(file("dag/0/8"));  // a folder where the file belongs
    take(reward(8, 4), "p5");
    take(reward(8, 5), "p6");
    dag_->flush_intake();
    EXPECT_EQ(settled, (std::vector<bool>{true, true, true, false, false, false}));
    EXPECT_EQ(verdict_sent(4).error, E::NoSectionAdded);
    EXPECT_EQ(verdict_sent(5).error, E::NoSectionAdded);
    EXPECT_EQ(dag_->current_section(), 7);
}

TEST_F(Flow, OpenBatchSeesSectionsWrittenMeanwhile) {
    dag_->set_status(DagStatus::Ready);
    std::vector<bool> settled;
    auto take = [&](const Transaction& t, const std::string& peer) {
        dag_->take_transaction(t, from_peer(peer), [&settled](bool saved) { settled.push_back(saved); });
    };
    // The first transaction's duplicate search finds no section 7; then a
    // save beside the intake writes it, and the next transaction of the same
    // batch is judged against the new file.
    take(reward(6, 1), "p1");
    const Transaction synced = reward(7, 2);
    ASSERT_TRUE(dag_->save_transactions({synced}).has_value());
    take(synced, "p2");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (settled.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(settled, (std::vector<bool>{true, false}));
    EXPECT_EQ(verdict_sent(1).error, E::Duplicate);
}

TEST_F(Flow, OwnTransactionIsSavedAtTheFirstApprovalAndStaysRetryable) {
    dag_->set_status(DagStatus::Ready);
    Transaction t;
    t.set_type(TransactionType::Reward);
    t.set_sender(alice_.id());
    t.set_receiver(alice_.id());
    t.set_token(chain_.token);
    t.set_amount(1);
    const auto sent = dag_->send_transaction(t, alice_);
    ASSERT_TRUE(sent.has_value());
    const auto broadcast = sent_of(node_.sent_messages(), MessageType::DagTransaction, MessageStatus::NoStatus);
    ASSERT_EQ(broadcast.size(), 1u);
    EXPECT_EQ(broadcast[0].mode, SendMode::Broadcast);
    EXPECT_EQ(MessagePack::deserialize<Transaction>(broadcast[0].payload)->hash(), sent->hash());
    EXPECT_FALSE(dag_->read_section(6).has_value());  // not before an approval

    dag_->network_transaction_result(sent->hash(), E::SenderBalanceBelowZero);
    EXPECT_FALSE(dag_->read_section(6).has_value());
    EXPECT_EQ(dag_->sended_transactions_count(), 1u);

    // The approval comes while the section cannot be written: it stays sent.
    std::filesystem::create_directories(file("dag/0/6"));
    dag_->network_transaction_result(sent->hash(), E::NoError);
    EXPECT_EQ(dag_->sended_transactions_count(), 1u);
    std::filesystem::remove(file("dag/0/6"));

    // The next approval saves it; later ones change nothing.
    dag_->network_transaction_result(sent->hash(), E::NoError);
    EXPECT_EQ(dag_->sended_transactions_count(), 0u);
    ASSERT_TRUE(dag_->read_section(6).has_value());
    EXPECT_EQ(dag_->read_section(6)->transactions.size(), 1u);
    dag_->network_transaction_result(sent->hash(), E::NoError);
    EXPECT_EQ(dag_->read_section(6)->transactions.size(), 1u);
    dag_->network_transaction_result(std::string(64, 'f'), E::NoError);  // never sent
}

TEST_F(Flow, OwnActorsReachTheHistoryAndTheNodeOncePerMatch) {
    dag_->set_status(DagStatus::Ready);
    node_.accounts = {alice_.id(), bob_.id()};
    // Alice holds rewards; she pays bob, both of the profile.
    ASSERT_TRUE(dag_->network_transaction(reward(6, 1), from_peer("p")));
    QSignalSpy history(dag_->transaction_cache(), &TransactionCache::add);
    const Transaction payment =
        signed_tx(alice_, bob_.id(), chain_.token, 2, 6, 2, TransactionType::Repeatable);
    ASSERT_TRUE(dag_->network_transaction(payment, from_peer("p")));
    EXPECT_EQ(history.count(), 2);
    EXPECT_EQ(node_.repeatables.size(), 2u);
    EXPECT_TRUE(node_.init_contracts.empty());
}

TEST_F(Flow, HeldTransactionsStayBounded) {
    ASSERT_EQ(dag_->status(), DagStatus::Started);
    const size_t bound = Dag::kMaxHeldTransactions;
    for (size_t i = 0; i < bound + 5; ++i) dag_->add_to_cached_tx(plain_tx(6, 10'000 + i));
    EXPECT_EQ(dag_->cached_transactions_count(), bound);
    // Still held as accepted: the peer is not told anything.
    EXPECT_TRUE(dag_->network_transaction(reward(6), from_peer("peer")));
    EXPECT_EQ(dag_->cached_transactions_count(), bound);
    EXPECT_TRUE(node_.sent_messages().empty());
}

TEST_F(Flow, SectionNumbersNoLedgerReachesAreRefusedWithoutWork) {
    dag_->set_status(DagStatus::Ready);
    testing_support::LogCapture log;
    // 200,000 hex digits: its decimal text alone would take a long while.
    const BigNumber huge = BigNumber::create(std::string(200'000, 'f'), NumeralBase::Hex).value();
    const Transaction far = reward(huge);
    EXPECT_FALSE(dag_->network_transaction(far, from_peer("peer")));
    EXPECT_EQ(verdict_sent().error, E::TooSectionDiff);
    EXPECT_TRUE(log.contains("but TooSectionDiff!: ? (0x"));
    EXPECT_EQ(dag_->current_section(), 5);
}
