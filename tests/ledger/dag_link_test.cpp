// Two ledgers, each in a data folder of its own, joined by a loopback link
// that carries their messages both ways as the network would: packed,
// handed to the dispatcher's handler of the other side with a responder
// naming the sending connection and the message id. Both sides run the
// real code: what one serves is what the other checks and saves.
//
// The ledger keeps its files relative to the current folder, so only one
// side works at a time: the link enters the receiver's folder, delivers one
// message and waits until every pool job (of both sides) has finished
// before anything else happens.
#include <algorithm>
#include <deque>

#include <boost/asio/post.hpp>

#include "common/log_capture.h"
#include "ledger_net_support.h"

using namespace ledger_test;

namespace {

// Sends the interval announcements over the link too.
class LinkNode : public FakeLedgerNode {
public:
    void send_interval_hash(const HashInterval& interval) override {
        FakeLedgerNode::send_interval_hash(interval);
        send_message(MessagePack::serialize(interval), MessageType::DagIntervalHash, SendMode::Neighbours,
                     MessageStatus::NoStatus, Responder());
    }
};

struct Side {
    std::string name;  // the connection identifier the other side sees
    testing_support::TempDir folder;
    LinkNode node;
    std::unique_ptr<Dag> dag;
};

// Waits until every job queued on the ledger pool so far has run: four
// markers, one per pool thread, that meet before they leave.
bool drain_ledger_pool() {
    constexpr int kThreads = 4;
    const auto pool = ThreadPoolBoost::instance(kThreads);
    auto arrived = std::make_shared<std::atomic<int>>(0);
    auto left = std::make_shared<std::atomic<int>>(0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; i < kThreads; ++i) {
        boost::asio::post(pool->get_executor(), [arrived, left, deadline] {
            ++*arrived;
            while (*arrived < kThreads && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ++*left;
        });
    }
    while (*left < kThreads) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return *arrived == kThreads;
}

class Link : public ::testing::Test {
protected:
    Link() : network_(actor(9)), alice_(actor(1)), bob_(actor(2)), token_(id_of('7')) {
        ensure_ledger_pool();
        a_.name = "A";
        b_.name = "B";
        for (Side* side : {&a_, &b_}) {
            for (const auto* x : {&network_, &alice_, &bob_}) side->node.add_actor(public_of(*x));
            side->node.network_id_ = network_.id();
            side->node.on_send = [this, side](const FakeLedgerNode::SentMessage& message) {
                std::lock_guard lock(mutex_);
                wire_.push_back({side, message});
                return true;
            };
        }
    }
    ~Link() override {
        settle();
        for (Side* side : {&a_, &b_}) {
            if (!side->dag) continue;
            testing_support::ScopedCwd cwd(side->folder.path());
            side->dag.reset();
        }
    }

    void open(Side& side, DagMode mode = DagMode::Full) {
        testing_support::ScopedCwd cwd(side.folder.path());
        HalvorySettings settings;
        settings.dag_mode = mode;
        Utils::write_settings(settings);
        side.dag = std::make_unique<Dag>(&side.node);
    }
    Side& other(const Side& side) { return &side == &a_ ? b_ : a_; }
    // Stops the side's ledger, opens it again on its folder and starts its
    // check.
    void restart(Side& side) {
        {
            testing_support::ScopedCwd cwd(side.folder.path());
            side.dag.reset();
        }
        open(side);
        at(side, [](Dag& dag) { dag.start_check(); });
    }
    // A founds a ledger of the sections, and B joins and catches up.
    void joined(int sections) {
        open(a_);
        open(b_);
        found(a_, sections);
        at(b_, [](Dag& dag) { dag.start_check(); });
        pump();
    }

    // Runs f inside the side's folder and lets everything it started finish.
    template <typename F>
    void at(Side& side, F f) {
        {
            testing_support::ScopedCwd cwd(side.folder.path());
            f(*side.dag);
            settle();
        }
    }
    void settle() {
        for (int round = 0; round < 1000; ++round) {
            QCoreApplication::processEvents();
            ASSERT_TRUE(drain_ledger_pool());
            QCoreApplication::processEvents();
            const bool idle = (!a_.dag || a_.dag->jobs_in_flight() == 0) && (!b_.dag || b_.dag->jobs_in_flight() == 0);
            if (idle) return;
        }
        FAIL() << "the ledgers did not settle";
    }

    // Delivers queued messages until the link is quiet; gives how many.
    // `before` sees each message first and may drop it (false).
    using Before = std::function<bool(Side& from, const FakeLedgerNode::SentMessage&)>;
    int pump(int limit = 10000, const Before& before = {}) {
        int delivered = 0;
        while (delivered < limit) {
            std::optional<std::pair<Side*, FakeLedgerNode::SentMessage>> next;
            {
                std::lock_guard lock(mutex_);
                if (wire_.empty()) break;
                next = wire_.front();
                wire_.pop_front();
            }
            if (before && !before(*next->first, next->second)) continue;
            Side& to = other(*next->first);
            if (to.dag) at(to, [&](Dag& dag) { deliver(dag, next->first->name, next->second); });
            ++delivered;
        }
        return delivered;
    }

    // The dispatcher's part: decode by kind and status, call the handler.
    static void deliver(Dag& dag, const std::string& from, const FakeLedgerNode::SentMessage& m) {
        Responder responder = from_peer(from, m.responder.message_id);
        const bool request = m.status == MessageStatus::Request;
        const bool response = m.status == MessageStatus::Response;
        switch (m.type) {
            case MessageType::DagTransaction:
                dag.network_transaction(MessagePack::deserialize<Transaction>(m.payload).value(), responder);
                break;
            case MessageType::DagTransactionResult: {
                const auto result = MessagePack::deserialize<TransactionResult>(m.payload).value();
                dag.network_transaction_result(result.hash, result.error);
                break;
            }
            case MessageType::DagSections:
                if (request) {
                    const auto range = MessagePack::deserialize<SectionRange>(m.payload).value();
                    dag.network_request_sections(BigNumber::create(range.first, NumeralBase::Hex).value(),
                                                 BigNumber::create(range.last, NumeralBase::Hex).value(), responder);
                } else if (response) {
                    dag.network_request_sections_response(MessagePack::deserialize<std::string>(m.payload).value(),
                                                          responder);
                }
                break;
            case MessageType::DagLightData:
                if (request) {
                    dag.network_request_light(responder);
                } else if (response) {
                    dag.network_response_light(MessagePack::deserialize<DagLightPackage>(m.payload).value(),
                                               responder);
                }
                break;
            case MessageType::DagIntervalHash:
                dag.network_hash_interval(MessagePack::deserialize<HashInterval>(m.payload).value(), responder);
                break;
            case MessageType::DagControl:
                dag.network_request_control_section(MessagePack::deserialize<DagControl>(m.payload).value(),
                                                    responder, m.status);
                break;
            case MessageType::DagSyncLastInfo:
                if (request) {
                    dag.network_status_sync_request(responder);
                } else if (response) {
                    dag.network_status_sync_response(MessagePack::deserialize<DagLastInfo>(m.payload).value(),
                                                     responder);
                }
                break;
            default:
                ADD_FAILURE() << "unexpected message kind " << static_cast<int>(m.type);
        }
    }

    // A reward of one to alice, unsigned: prepare_transaction places, links
    // and signs it.
    Transaction alice_reward() const {
        Transaction reward;
        reward.set_type(TransactionType::Reward);
        reward.set_sender(alice_.id());
        reward.set_receiver(alice_.id());
        reward.set_token(token_);
        reward.set_amount(1);
        return reward;
    }

    // The founder's ledger: the genesis, then one reward of alice in every
    // section up to last, each linked to the section before, as a node makes
    // them; controls over it all; Ready.
    void found(Side& side, int last) {
        at(side, [&](Dag& dag) {
            Transaction genesis;
            genesis.set_type(TransactionType::Genesis);
            genesis.set_sender(network_.id());
            genesis.set_receiver(network_.id());
            const auto prepared = dag.prepare_transaction(genesis, network_, true);
            ASSERT_TRUE(prepared.has_value());
            dag.set_first_saved_section(0);
            ASSERT_TRUE(dag.save_transaction(*prepared));
            ASSERT_TRUE(dag.generate_hash(0));
            for (int s = 1; s <= last; ++s) {
                const Transaction reward = alice_reward();
                const auto next = dag.prepare_transaction(reward, alice_, false);
                ASSERT_TRUE(next.has_value());
                ASSERT_TRUE(dag.save_transaction(*next));
            }
            dag.set_status(DagStatus::Ready);
        });
        side.node.take_sent();
        std::lock_guard lock(mutex_);
        wire_.clear();
    }

    // Section by section, both ledgers hold the same transactions from 0 up
    // to last.
    void expect_same_ledger(int last) {
        using Ledger = std::map<int, std::set<std::string>>;  // section: hashes
        auto read = [&](Side& side) {
            Ledger ledger;
            at(side, [&](Dag& dag) {
                for (int s = 0; s <= last; ++s) {
                    if (auto section = dag.read_section(s)) ledger[s] = section->hashs();
                }
            });
            return ledger;
        };
        const Ledger seen_a = read(a_);
        const Ledger seen_b = read(b_);
        EXPECT_EQ(seen_a.size(), static_cast<size_t>(last + 1));
        for (int s = 0; s <= last; ++s) {
            const auto in_a = seen_a.find(s);
            const auto in_b = seen_b.find(s);
            EXPECT_EQ(in_a != seen_a.end(), in_b != seen_b.end()) << "section " << s;
            if (in_a != seen_a.end() && in_b != seen_b.end()) {
                EXPECT_EQ(in_a->second, in_b->second) << "section " << s;
            }
        }
    }

    Actor<KeyPrivate> network_, alice_, bob_;
    ActorId token_;
    Side a_, b_;
    std::mutex mutex_;
    std::deque<std::pair<Side*, FakeLedgerNode::SentMessage>> wire_;
};

}  // namespace

TEST_F(Link, LateJoinerCatchesUpInRangesAndEndsWithTheSameLedger) {
    open(a_);
    open(b_);
    found(a_, 250);
    testing_support::LogCapture log;
    at(b_, [](Dag& dag) { dag.start_check(); });  // the connection became active
    pump();

    EXPECT_EQ(b_.dag->status(), DagStatus::Ready);
    EXPECT_EQ(b_.dag->current_section(), 250);
    expect_same_ledger(250);
    // Ranges of at most 101 sections, each from the head on (the first from
    // an empty ledger's head, -1, to 99).
    std::vector<std::pair<BigNumber, BigNumber>> ranges;
    for (const auto& r : section_requests(b_.node.sent_messages())) ranges.emplace_back(r.first, r.last);
    // Then, Ready, B compares its controls with A from its last one (220),
    // agrees, and fetches the sections from there.
    EXPECT_EQ(ranges, (std::vector<std::pair<BigNumber, BigNumber>>{{0, 99}, {99, 199}, {199, 250}, {220, 320}}));
    // The controls A sent with the ranges before the last agree with A's.
    at(b_, [&](Dag& dag) {
        EXPECT_TRUE(dag.read_control(20).has_value());
        EXPECT_TRUE(dag.read_control(180).has_value());
    });
    std::string c180;
    at(a_, [&](Dag& dag) { c180 = dag.read_control(180).value(); });
    at(b_, [&](Dag& dag) { EXPECT_EQ(dag.read_control(180), c180); });
    EXPECT_FALSE(log.contains("refused"));
}

TEST_F(Link, TransferIsValidatedSavedAndAnsweredOnTheOtherSide) {
    joined(12);
    ASSERT_EQ(b_.dag->status(), DagStatus::Ready);

    // Alice's rewards are hers to send: B sends 3 of them to bob.
    Transaction transfer;
    transfer.set_sender(alice_.id());
    transfer.set_receiver(bob_.id());
    transfer.set_token(token_);
    transfer.set_amount(3);
    std::optional<Transaction> sent;
    at(b_, [&](Dag& dag) {
        auto prepared = dag.send_transaction(transfer, alice_);
        ASSERT_TRUE(prepared.has_value());
        sent = *prepared;
    });
    EXPECT_EQ(b_.dag->sended_transactions_count(), 1u);
    pump();
    // A validated and saved it and answered [hash, 0]; B saved its own at the approval.
    const auto verdicts = sent_of(a_.node.sent_messages(), MessageType::DagTransactionResult, MessageStatus::Response);
    ASSERT_EQ(verdicts.size(), 1u);
    const auto verdict = MessagePack::deserialize<TransactionResult>(verdicts[0].payload).value();
    EXPECT_EQ(verdict.hash, sent->hash());
    EXPECT_EQ(verdict.error, TransactionProveError::NoError);
    EXPECT_EQ(b_.dag->sended_transactions_count(), 0u);
    expect_same_ledger(13);

    // 16 sections ahead of A's head: refused with 27, saved nowhere.
    Transaction far = *sent;
    far.set_section(13 + 16);
    far.sign(alice_);
    at(b_, [&](Dag& dag) { dag.add_transaction_sended(far); });
    b_.node.send_message(MessagePack::serialize(far), MessageType::DagTransaction, SendMode::Broadcast,
                         MessageStatus::NoStatus, Responder());
    pump();
    const auto second = sent_of(a_.node.sent_messages(), MessageType::DagTransactionResult, MessageStatus::Response);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(MessagePack::deserialize<TransactionResult>(second[1].payload)->error,
              TransactionProveError::TooSectionDiff);
    EXPECT_EQ(b_.dag->sended_transactions_count(), 1u);  // still waits for an approval
    expect_same_ledger(13);
}

TEST_F(Link, LightJoinerStartsFromTheCachedPeerAndIgnoresUnaskedPackages) {
    open(a_);
    found(a_, 55);
    // A's balance cache holds up to 40 (its own saves advanced it).
    BigNumber cached;
    Balances balances;
    at(a_, [&](Dag& dag) { std::tie(cached, balances) = dag.cache()->read_cached_balances(); });
    ASSERT_GE(cached, 20);
    ASSERT_FALSE(balances.empty());

    open(b_, DagMode::Light);
    at(b_, [](Dag& dag) { dag.start_check(); });
    pump();
    EXPECT_EQ(b_.dag->status(), DagStatus::Ready);
    EXPECT_EQ(b_.dag->current_section(), 55);
    at(b_, [&](Dag& dag) {
        const auto [section, held] = dag.cache()->read_cached_balances();
        EXPECT_GE(section, cached);
        EXPECT_EQ(dag.calculate_actors_balance({alice_.id()}), (Balances{{{alice_.id(), token_}, BigNumberFloat(55)}}));
        EXPECT_TRUE(dag.read_section(0).has_value());
        EXPECT_FALSE(dag.read_section(1).has_value());  // before the cache: not fetched
        EXPECT_TRUE(dag.read_section(55).has_value());
    });

    // A package nobody asked for changes nothing.
    testing_support::LogCapture log;
    DagLightPackage unasked;
    unasked.cache_section = 60;
    unasked.balances = {{{bob_.id(), token_}, BigNumberFloat(1000)}};
    at(b_, [&](Dag& dag) { dag.network_response_light(unasked, from_peer("A")); });
    EXPECT_TRUE(log.contains("[Dag] Light package without a request from A"));
    at(b_, [&](Dag& dag) {
        EXPECT_EQ(dag.calculate_actors_balance({bob_.id()}), Balances{});
        EXPECT_EQ(dag.current_section(), 55);
    });
}

TEST_F(Link, LostTransactionComesBackAfterTheIntervalAnnouncement) {
    open(a_);
    open(b_);
    found(a_, 100);  // A's cache, and so its controls, reach past 40
    at(b_, [](Dag& dag) { dag.start_check(); });
    pump();
    ASSERT_EQ(b_.dag->status(), DagStatus::Ready);

    // B loses section 30's transaction; A announces 21..40 as its cache would.
    std::string hash;
    at(b_, [&](Dag& dag) {
        hash = dag.read_section(30)->transactions.begin()->hash();
        ASSERT_TRUE(dag.local_remove_transaction(30, hash));
    });
    HashInterval interval{21, 40, ""};
    at(a_, [&](Dag& dag) { interval.hash = dag.read_control(40).value(); });
    a_.node.send_interval_hash(interval);
    pump();
    at(b_, [&](Dag& dag) {
        ASSERT_TRUE(dag.read_section(30).has_value());
        ASSERT_EQ(dag.read_section(30)->transactions.size(), 1u);
        EXPECT_EQ(dag.read_section(30)->transactions.begin()->hash(), hash);
        EXPECT_EQ(dag.status(), DagStatus::Ready);
    });
    // The sync ended one section short of the best head (which counts as
    // caught up); the walk at B's first Ready brought the head too.
    EXPECT_EQ(b_.dag->current_section(), 100);
    expect_same_ledger(100);
}

TEST_F(Link, TransactionReceivedWhileStartedIsHeldThenSavedWithoutAnswer) {
    open(a_);
    open(b_);
    found(a_, 10);
    // A sends a transfer while B has not synchronised yet.
    Transaction transfer;
    transfer.set_sender(alice_.id());
    transfer.set_receiver(bob_.id());
    transfer.set_token(token_);
    transfer.set_amount(2);
    at(a_, [&](Dag& dag) { ASSERT_TRUE(dag.send_transaction(transfer, alice_).has_value()); });
    pump();
    EXPECT_EQ(b_.dag->cached_transactions_count(), 1u);
    EXPECT_TRUE(sent_of(b_.node.sent_messages(), MessageType::DagTransactionResult, MessageStatus::Response).empty());

    // B syncs (A's ledger does not hold the transfer yet: nobody approved
    // it) and replays what it held.
    at(b_, [](Dag& dag) { dag.start_check(); });
    pump();
    EXPECT_EQ(b_.dag->status(), DagStatus::Ready);
    EXPECT_EQ(b_.dag->cached_transactions_count(), 0u);
    at(b_, [&](Dag& dag) {
        const auto section = dag.read_section(11);
        ASSERT_TRUE(section.has_value());
        EXPECT_EQ(section->transactions.size(), 1u);
        EXPECT_EQ(section->transactions.begin()->receiver(), bob_.id());
    });
    EXPECT_TRUE(sent_of(b_.node.sent_messages(), MessageType::DagTransactionResult, MessageStatus::Response).empty());
}

namespace {

// A transaction that joins an old section of A's ledger after B copied it:
// B lacks it behind its head, where no sync looks.
Transaction late_reward(const Actor<KeyPrivate>& who, const ActorId& token, int section) {
    return signed_tx(who, who.id(), token, 1, section, 7000 + section, TransactionType::Reward);
}

size_t count_of(const std::vector<FakeLedgerNode::SentMessage>& sent, MessageType type) {
    return static_cast<size_t>(
        std::count_if(sent.begin(), sent.end(), [&](const auto& m) { return m.type == type; }));
}

}  // namespace

// B lacks a transaction of section 30. A's announcement of a later interval
// differs at B even once B fetched that interval (the chain carries the old
// difference), so B walks back over the controls with A, fetches from the
// first agreement, and ends with A's ledger, controls and balances; the walk
// costs a few messages, not a flood.
TEST_F(Link, AMissingTransactionBehindTheHeadIsFoundByWalkingBackTheControls) {
    joined(130);
    ASSERT_EQ(b_.dag->status(), DagStatus::Ready);
    const Transaction late = late_reward(bob_, token_, 30);
    at(a_, [&](Dag& dag) { ASSERT_TRUE(dag.save_transactions({late}).has_value()); });
    b_.node.take_sent();
    a_.node.take_sent();

    HashInterval interval{101, 120, ""};
    at(a_, [&](Dag& dag) { interval.hash = dag.read_control(120).value(); });
    testing_support::LogCapture log;
    a_.node.send_interval_hash(interval);
    pump();

    EXPECT_TRUE(log.contains("still differs from A once fetched"));
    at(b_, [&](Dag& dag) {
        ASSERT_TRUE(dag.read_section(30).has_value());
        EXPECT_TRUE(dag.read_section(30)->transactions.contains(late));
        EXPECT_EQ(dag.status(), DagStatus::Ready);
        EXPECT_TRUE(dag.walking().empty());
    });
    expect_same_ledger(129);
    std::string a120, b120;
    Balances a_bob, b_bob;
    at(a_, [&](Dag& dag) {
        a120 = dag.read_control(120).value();
        a_bob = dag.cache()->read_cached_balances().second;
    });
    at(b_, [&](Dag& dag) {
        b120 = dag.read_control(120).value();
        b_bob = dag.cache()->read_cached_balances().second;
    });
    EXPECT_EQ(a120, b120);
    EXPECT_EQ(a_bob, b_bob);
    EXPECT_EQ(a_bob.at({bob_.id(), token_}), BigNumberFloat(1));
    // Steps 100, 80, 60, 40, 20 and the agreement, then one walk again from
    // the head's control that agrees at once.
    const size_t controls = count_of(a_.node.sent_messages(), MessageType::DagControl) +
                            count_of(b_.node.sent_messages(), MessageType::DagControl);
    EXPECT_LE(controls, 14u);
}

// B is stopped while it lacks a transaction behind its head. Started again,
// it needs no announcement and no new transaction: once Ready it walks its
// controls back with the peer that answered its poll.
TEST_F(Link, ARestartedLedgerGetsAHoleBackWithoutNewTraffic) {
    joined(130);
    const Transaction late = late_reward(bob_, token_, 57);
    at(a_, [&](Dag& dag) { ASSERT_TRUE(dag.save_transactions({late}).has_value()); });
    restart(b_);
    pump();
    at(b_, [&](Dag& dag) {
        EXPECT_EQ(dag.status(), DagStatus::Ready);
        EXPECT_TRUE(dag.read_section(57)->transactions.contains(late));
    });
    expect_same_ledger(129);
}

// A gains a transaction behind its controls (a fetch brought it). Its next
// periodic check announces its last control's interval once; B, whose chain
// differs, fetches that interval and walks back to the difference.
TEST_F(Link, ALedgerWhoseControlsChangeTellsItsNeighbours) {
    joined(130);
    ASSERT_EQ(b_.dag->status(), DagStatus::Ready);
    const Transaction late = late_reward(bob_, token_, 30);
    at(a_, [&](Dag& dag) { ASSERT_TRUE(dag.save_transactions({late}).has_value()); });
    a_.node.take_sent();
    auto announced = [&] {
        size_t count = 0;
        at(a_, [](Dag& dag) { dag.sync_watchdog(); });
        for (const auto& m : a_.node.take_sent()) count += m.type == MessageType::DagIntervalHash;
        return count;
    };
    EXPECT_EQ(announced(), 1u);
    pump();
    at(b_, [&](Dag& dag) { EXPECT_TRUE(dag.read_section(30)->transactions.contains(late)); });
    expect_same_ledger(129);
    EXPECT_EQ(announced(), 0u);
}

// B is stopped while it holds a transaction that A lacks (A's approval of
// it was lost). Started again, B walks its controls back with A; the walk
// ends on B's side (control 20 agrees where B receives it), and A, told of
// the agreement, fetches the sections after it from B.
TEST_F(Link, ARestartedLedgerGivesBackATransactionOnlyItHolds) {
    joined(130);
    const Transaction late = late_reward(bob_, token_, 37);
    at(b_, [&](Dag& dag) { ASSERT_TRUE(dag.save_transactions({late}).has_value()); });
    restart(b_);
    pump();
    at(a_, [&](Dag& dag) { EXPECT_TRUE(dag.read_section(37)->transactions.contains(late)); });
    at(b_, [&](Dag& dag) { EXPECT_EQ(dag.status(), DagStatus::Ready); });
    expect_same_ledger(129);
}

// A transaction whose previous hashes name one of the section before that B
// does not hold makes B fetch that section from the peer it came from, once.
TEST_F(Link, AChildThatArrivesBeforeItsParentFetchesTheParentsSection) {
    joined(20);
    ASSERT_EQ(b_.dag->status(), DagStatus::Ready);
    b_.node.take_sent();

    // A saves a reward of section 21 that never reaches B, then sends one of
    // section 22 that names it.
    const Transaction reward = alice_reward();
    std::optional<Transaction> parent;
    at(a_, [&](Dag& dag) {
        parent = dag.prepare_transaction(reward, alice_, false).value();
        ASSERT_TRUE(dag.save_transaction(*parent));
    });
    testing_support::LogCapture log;
    at(a_, [&](Dag& dag) { ASSERT_TRUE(dag.send_transaction(reward, alice_).has_value()); });
    pump();
    EXPECT_TRUE(log.contains("[Dag] Transactions of section 22 name transactions of section 21 not held here"));
    at(b_, [&](Dag& dag) {
        ASSERT_TRUE(dag.read_section(21).has_value());
        EXPECT_TRUE(dag.read_section(21)->transactions.contains(*parent));
        EXPECT_EQ(dag.read_section(22)->transactions.size(), 1u);
    });
    std::vector<std::pair<BigNumber, BigNumber>> asked;
    for (const auto& r : section_requests(b_.node.take_sent())) asked.emplace_back(r.first, r.last);
    EXPECT_EQ(asked, (std::vector<std::pair<BigNumber, BigNumber>>{{21, 21}}));
}

// Two ledgers out of step wait for each other no more: A fetches a gap (it
// is not Ready) while B starts from nothing; A has been Ready in this run, so
// it answers B's poll and B ends Ready. A sync whose request goes unanswered
// asks again at the next timer expiry, and one left with nothing asked (no
// timer running) polls again from the node's periodic check.
TEST_F(Link, ASyncEndsReadyWhenAnswersAreLostOrThePeerIsOutOfStep) {
    open(a_);
    open(b_);
    found(a_, 30);
    at(a_, [](Dag& dag) { dag.start_sync(); });  // A out of step: a poll of its own
    ASSERT_EQ(a_.dag->status(), DagStatus::Sync);
    {
        std::lock_guard lock(mutex_);
        wire_.clear();
    }

    // B's first sections answer is lost on the way.
    at(b_, [](Dag& dag) { dag.start_check(); });
    bool dropped = false;
    for (int i = 0; i < 100 && !dropped; ++i) {
        std::optional<std::pair<Side*, FakeLedgerNode::SentMessage>> next;
        {
            std::lock_guard lock(mutex_);
            if (wire_.empty()) break;
            next = wire_.front();
            wire_.pop_front();
        }
        if (next->first == &a_ && next->second.type == MessageType::DagSections) {
            dropped = true;
            continue;
        }
        Side& to = other(*next->first);
        at(to, [&](Dag& dag) { deliver(dag, next->first->name, next->second); });
    }
    ASSERT_TRUE(dropped);
    pump();
    EXPECT_EQ(b_.dag->status(), DagStatus::Sync);
    // The timer expires: B asks again and finishes.
    at(b_, [](Dag& dag) { dag.timer_tick(); });
    pump();
    EXPECT_EQ(b_.dag->status(), DagStatus::Ready);
    expect_same_ledger(29);

    // B out of step with its poll lost and no timer running: the periodic
    // check polls again.
    restart(b_);
    {
        std::lock_guard lock(mutex_);
        wire_.clear();
    }
    EXPECT_EQ(b_.dag->status(), DagStatus::Sync);
    at(b_, [](Dag& dag) { dag.sync_watchdog(); });  // the test's timer never runs
    pump();
    EXPECT_EQ(b_.dag->status(), DagStatus::Ready);
    const size_t polls = count_of(b_.node.sent_messages(), MessageType::DagSyncLastInfo);
    at(b_, [](Dag& dag) { dag.sync_watchdog(); });  // Ready: nothing
    EXPECT_EQ(count_of(b_.node.sent_messages(), MessageType::DagSyncLastInfo), polls);
}

// A walks while A keeps gaining transactions, as a node under load does: A
// gains one before it handles each message of B's walk. What A gains at its
// head reaches B anyway and starts no new walk; a hole behind B's head makes
// the walk look again once; a peer whose every answer fills a new hole
// behind the head gets kMaxWalkRestarts walks again, then a pause, after
// which the walk looks once more (when a walk slot is free) and the ledgers
// agree.
TEST_F(Link, AWalkWithAPeerUnderLoadEnds) {
    enum class Gain { Head, Behind };
    struct Case {
        const char* name;
        bool hole;  // B lacks a transaction of section 30 when the walk starts
        Gain gain;
        size_t walks;
        size_t fetches;  // B's sections requests during the walks
    };
    const std::vector<Case> cases = {
        {"new transactions at the peer's head", false, Gain::Head, 1, 1},
        {"a hole behind the head, and new transactions at the peer's head", true, Gain::Head, 2, 2},
        {"a new hole behind the head at every answer", false, Gain::Behind, 1 + Dag::kMaxWalkRestarts,
         1 + Dag::kMaxWalkRestarts},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case from new ledgers.
        settle();
        for (Side* side : {&a_, &b_}) {
            if (!side->dag) continue;
            testing_support::ScopedCwd cwd(side->folder.path());
            side->dag.reset();
            std::filesystem::remove_all("dag");
        }
        joined(130);
        ASSERT_EQ(b_.dag->status(), DagStatus::Ready);
        if (c.hole) {
            at(a_, [&](Dag& dag) { ASSERT_TRUE(dag.save_transactions({late_reward(bob_, token_, 30)}).has_value()); });
        }
        a_.node.take_sent();
        b_.node.take_sent();

        // Enough for every walk the ledger may make (about five messages of
        // B each), and an end for a walk that never stops.
        const int budget = c.gain == Gain::Head ? 12 : 40;
        int gained = 0;
        bool gaining = true;
        const Before load = [&](Side& from, const FakeLedgerNode::SentMessage& m) {
            // Announcements of the controls are another way to start a walk;
            // this test counts the walk's own restarts.
            if (m.type == MessageType::DagIntervalHash) return false;
            if (&from != &b_ || !gaining || gained >= budget) return true;
            at(a_, [&](Dag& dag) {
                if (c.gain == Gain::Head) {
                    const Transaction reward = alice_reward();
                    ASSERT_TRUE(dag.save_transaction(dag.prepare_transaction(reward, alice_, false).value()));
                } else {
                    // Behind B's cache (100), above the control of 20.
                    const Transaction late = signed_tx(bob_, bob_.id(), token_, 1, 21 + gained % 60, 8000 + gained,
                                                       TransactionType::Reward);
                    ASSERT_TRUE(dag.save_transactions({late}).has_value());
                }
            });
            ++gained;
            return true;
        };
        testing_support::LogCapture log;
        at(b_, [](Dag& dag) { EXPECT_EQ(dag.start_walk("A", BigNumber(-1)), Dag::WalkStart::Started); });
        pump(10000, load);

        const std::string text = log.text();
        size_t walks = 0;
        for (size_t at = text.find("Control walk with A from"); at != std::string::npos;
             at = text.find("Control walk with A from", at + 1)) {
            ++walks;
        }
        EXPECT_EQ(walks, c.walks) << text;
        EXPECT_EQ(section_requests(b_.node.take_sent()).size(), c.fetches);
        EXPECT_TRUE(b_.dag->walking().empty());
        EXPECT_EQ(b_.dag->status(), DagStatus::Ready);
        if (c.gain == Gain::Behind) {
            // The walk waits for its pause: the periodic check starts none
            // before it ends, and one after it.
            EXPECT_EQ(b_.dag->walks_paused(), std::vector<std::string>{"A"});
            gaining = false;
            at(b_, [](Dag& dag) {
                dag.sync_watchdog();
                EXPECT_EQ(dag.start_walk("A", BigNumber(-1)), Dag::WalkStart::Paused);
            });
            EXPECT_TRUE(b_.dag->walking().empty());
            // Every walk slot is taken when the pause ends: A stays paused
            // until a slot is free. (The other walks' messages are lost.)
            const auto resumed = std::chrono::steady_clock::now() + Dag::kWalkPause;
            std::vector<std::string> others;
            for (size_t i = 0; i < Dag::kMaxWalks; ++i) others.push_back(fmt::format("F{}", i));
            at(b_, [&](Dag& dag) {
                for (const auto& peer : others) EXPECT_EQ(dag.start_walk(peer, BigNumber(-1)), Dag::WalkStart::Started);
                EXPECT_EQ(dag.start_walk(others[0], BigNumber(-1)), Dag::WalkStart::Walking);
                EXPECT_EQ(dag.start_walk("G", BigNumber(-1)), Dag::WalkStart::NoSlot);
                dag.resume_walks(resumed);
            });
            EXPECT_EQ(b_.dag->walks_paused(), std::vector<std::string>{"A"});
            at(b_, [&](Dag& dag) { dag.resume_walks(resumed); });
            EXPECT_EQ(b_.dag->walks_paused(), std::vector<std::string>{"A"});
            // The other walks end (their peers differ down to section 0).
            at(b_, [&](Dag& dag) {
                for (const auto& peer : others) {
                    dag.network_request_control_section(DagControl{BigNumber(0), std::string(64, 'f')},
                                                        from_peer(peer));
                }
            });
            {
                std::lock_guard lock(mutex_);
                wire_.clear();
            }
            ASSERT_TRUE(b_.dag->walking().empty());
            at(b_, [&](Dag& dag) { dag.resume_walks(resumed); });
            EXPECT_EQ(b_.dag->walking(), std::vector<std::string>{"A"});
            pump(10000, load);
            EXPECT_TRUE(b_.dag->walking().empty());
            EXPECT_TRUE(b_.dag->walks_paused().empty());
        } else {
            EXPECT_TRUE(b_.dag->walks_paused().empty());
        }
        expect_same_ledger(a_.dag->current_section().to_int().value());
    }
}
