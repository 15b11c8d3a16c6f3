// Interval hash and control checks between neighbours.
#include <algorithm>

#include "common/log_capture.h"
#include "ledger_net_support.h"
#include "utils/hashing.h"

using namespace ledger_test;

namespace {

class IntervalCheck : public LedgerFolder {
protected:
    IntervalCheck() : network_(actor(9)), alice_(actor(1)), chain_(network_, alice_, 100, id_of('7')) {
        ensure_ledger_pool();
        for (const auto* a : {&network_, &alice_}) node_.add_actor(public_of(*a));
        node_.network_id_ = network_.id();
        dag_ = make_dag();
    }

    // A Ready ledger holding sections 0..last with its controls.
    void ledger(int last) {
        dag_.reset();
        std::filesystem::remove_all(file("dag"));
        dag_ = make_dag();
        put(*dag_, chain_.transactions(0, last));
        ASSERT_TRUE(dag_->generate_hash(0));
        dag_->set_status(DagStatus::Ready);
        node_.take_sent();
    }
    std::vector<std::pair<int, int>> requested(const std::string& peer) {
        std::vector<std::pair<int, int>> ranges;
        for (const auto& r : section_requests(node_.take_sent())) {
            EXPECT_EQ(r.identifier, peer);
            ranges.emplace_back(*r.first.to_int(), *r.last.to_int());
        }
        return ranges;
    }
    static std::string blake3(const std::string& text) { return b3sum(text); }

    Actor<KeyPrivate> network_, alice_;
    Chain chain_;
    std::unique_ptr<Dag> dag_;
};

using Ranges = std::vector<std::pair<int, int>>;

}  // namespace

TEST_F(IntervalCheck, AnnouncedHashIsComparedWithTheOwnChain) {
    ledger(10);
    const std::string c0 = *dag_->read_control(0);
    // Last control 0: the bare interval hash of section 0 (which is control 0).
    dag_->network_hash_interval(HashInterval{0, 0, c0}, from_peer("a"));
    EXPECT_EQ(requested("a"), Ranges{});

    ledger(45);
    const std::string c20 = *dag_->read_control(20);
    const std::string c40 = *dag_->read_control(40);
    // 21..40 is chained to the control of 20 (by b3sum over the texts).
    EXPECT_EQ(blake3(c20 + *dag_->hash_interval(21, 40)), c40);
    testing_support::LogCapture log;
    dag_->network_hash_interval(HashInterval{21, 40, c40}, from_peer("a"));
    EXPECT_EQ(requested("a"), Ranges{});
    EXPECT_TRUE(log.contains("[Dag] Hash interval check: true. HashInterval { from: 15, to: 28"));
    EXPECT_TRUE(log.contains(fmt::format("Last control: Some((14, {}))", c20)));
    dag_->network_hash_interval(HashInterval{21, 40, std::string(64, '1')}, from_peer("a"));
    EXPECT_EQ(requested("a"), (Ranges{{21, 40}}));
    // 0..0 once the last control is the one of 40: chained, so it differs.
    dag_->network_hash_interval(HashInterval{0, 0, c0}, from_peer("b"));
    EXPECT_EQ(requested("b"), (Ranges{{0, 0}}));
}

TEST_F(IntervalCheck, AnnouncementsThatCannotBeCheckedChangeNothing) {
    ledger(45);
    testing_support::LogCapture log;
    // One past the head.
    dag_->network_hash_interval(HashInterval{41, 46, std::string(64, '1')}, from_peer("a"));
    EXPECT_TRUE(log.contains("[Dag] Section to (0x2e) > current (0x2d)"));
    // A first section far below 0, and a span wider than a request.
    const BigNumber far_below = BigNumber::create("-1000000000000000000000000000000", NumeralBase::Dec).value();
    dag_->network_hash_interval(HashInterval{far_below, 5, std::string(64, '1')}, from_peer("a"));
    dag_->network_hash_interval(HashInterval{BigNumber(-200), 5, std::string(64, '1')}, from_peer("a"));
    EXPECT_EQ(requested("a"), Ranges{});

    dag_->set_status(DagStatus::Sync);
    dag_->network_hash_interval(HashInterval{21, 40, std::string(64, '1')}, from_peer("a"));
    EXPECT_TRUE(log.contains("[Dag] Hash interval check: ignore"));
    EXPECT_EQ(requested("a"), Ranges{});
}

TEST_F(IntervalCheck, RemovedTransactionComesBackFromTheAnnouncingPeer) {
    ledger(45);
    const std::string c40 = *dag_->read_control(40);
    const Transaction lost = *chain_.sections.at(BigNumber(30)).transactions.begin();
    ASSERT_TRUE(dag_->local_remove_transaction(30, lost.hash()));
    ASSERT_TRUE(dag_->read_section(30)->transactions.empty());

    dag_->network_hash_interval(HashInterval{21, 40, c40}, from_peer("a"));
    const auto requests = section_requests(node_.take_sent());
    ASSERT_EQ(requests.size(), 1u);
    const SectionSync answer = chain_.serve(21, 40);
    dag_->network_request_sections_response(LedgerWire::compress(MessagePack::serialize(answer)),
                                            from_peer("a", requests[0].message_id));
    ASSERT_TRUE(wait_jobs(*dag_));
    EXPECT_TRUE(dag_->read_section(30)->transactions.contains(lost));
    EXPECT_EQ(dag_->status(), DagStatus::Ready);
    EXPECT_TRUE(section_requests(node_.take_sent()).empty());
}

TEST_F(IntervalCheck, ControlChecks) {
    ledger(100);
    const std::string c20 = *dag_->read_control(20);
    const std::string c60 = *dag_->read_control(60);
    const std::string c40 = *dag_->read_control(40);

    // Not a control section, beyond the head, or below 0: nothing.
    for (const auto& control : {DagControl{30, c20}, DagControl{120, std::nullopt}, DagControl{-20, std::nullopt}}) {
        dag_->network_request_control_section(control, from_peer("a"));
    }
    EXPECT_TRUE(node_.take_sent().empty());

    // No hash from the sender: the interval is fetched from it.
    dag_->network_request_control_section(DagControl{40, std::nullopt}, from_peer("a"));
    EXPECT_EQ(requested("a"), (Ranges{{40, 60}}));

    // Agreement 40 or more sections back: the sender learns it, and the
    // sections after it are fetched.
    dag_->network_request_control_section(DagControl{60, c60}, from_peer("a", "agree-id"));
    auto sent = node_.sent_messages();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].type, MessageType::DagControl);
    EXPECT_EQ(sent[0].status, MessageStatus::Response);
    EXPECT_EQ(sent[0].responder.message_id, "agree-id");
    EXPECT_EQ(MessagePack::serialize(*MessagePack::deserialize<DagControl>(sent[0].payload)),
              MessagePack::serialize(DagControl{60, c60}));
    EXPECT_EQ(requested("a"), (Ranges{{60, 100}}));

    // A difference, or no control here: the own control of the interval
    // before goes back to the sender alone, under an id of its own.
    for (const auto& [section, before_section] : std::vector<std::pair<int, int>>{{60, 40}, {100, 80}}) {
        dag_->network_request_control_section(DagControl{section, std::string(64, 'f')}, from_peer("a", "step-id"));
        sent = node_.take_sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].type, MessageType::DagControl);
        EXPECT_EQ(sent[0].mode, SendMode::Focused);
        EXPECT_EQ(sent[0].status, MessageStatus::Request);
        EXPECT_EQ(sent[0].responder.identifiers, std::unordered_set<std::string>{"a"});
        EXPECT_NE(sent[0].responder.message_id, "step-id");
        const auto before = MessagePack::deserialize<DagControl>(sent[0].payload);
        EXPECT_EQ(before->section, before_section);
        EXPECT_EQ(before->hash, dag_->read_control(before_section));
    }
    EXPECT_EQ(*dag_->read_control(40), c40);

    // Section 0 differs: nothing lies before it. A Response (an agreement
    // with a control this node sent) is answered by no control: one that
    // agrees 40 or more sections back fetches the sections after it, as an
    // agreeing Request does (the peer's walk ended there, and either side
    // may hold what the other lacks); one that differs does nothing.
    dag_->network_request_control_section(DagControl{0, std::string(64, 'f')}, from_peer("a"));
    dag_->network_request_control_section(DagControl{60, std::string(64, 'f')}, from_peer("a"),
                                          MessageStatus::Response);
    EXPECT_TRUE(node_.take_sent().empty());
    dag_->network_request_control_section(DagControl{60, c60}, from_peer("a"), MessageStatus::Response);
    EXPECT_TRUE(std::ranges::none_of(node_.sent_messages(),
                                     [](const auto& m) { return m.type == MessageType::DagControl; }));
    EXPECT_EQ(requested("a"), (Ranges{{60, 100}}));

    // At 99 sections the node is not 40 past the control of 60: only the
    // agreement goes back.
    ledger(99);
    dag_->network_request_control_section(DagControl{60, *dag_->read_control(60)}, from_peer("a"));
    sent = node_.take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].status, MessageStatus::Response);
}
