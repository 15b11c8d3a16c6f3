// Full synchronisation: the poll and its quorum, the evaluation, the catch-up
// in ranges of at most 101 sections from the best peer, the checks an answer
// must pass, and the serving side.
#include "common/log_capture.h"
#include "ledger_net_support.h"

using namespace ledger_test;

namespace {

// Drives a ledger's full synchronisation with simulated peers over one prepared chain. A test
// usually writes the first sections with hold(), opens a poll() whose answers lead to a first
// sections request, and then lets serve() play the peers or hands over answers of its own making.
// Answers are worked on by jobs, so wait_jobs() has to come between an answer and a check of its
// effect. The fake node records the messages and timer starts that the tests compare. The last
// tests turn round and question the ledger as a peer would.
class Sync : public LedgerFolder {
protected:
    // The node knows both actors and the network's id before the ledger is made on a pointer to
    // it. node_ belongs to the base class, so it outlives dag_.
    Sync() : network_(actor(9)), alice_(actor(1)), chain_(network_, alice_, 260, id_of('7')) {
        ensure_ledger_pool();
        for (const auto* a : {&network_, &alice_}) node_.add_actor(public_of(*a));
        node_.network_id_ = network_.id();
        dag_ = make_dag();
    }

    // The ledger holds sections 0..last of the chain.
    void hold(int last) { put(*dag_, chain_.transactions(0, last)); }

    // Opens a poll and answers it with the peers' heads, in order.
    void poll(const std::vector<std::pair<std::string, BigNumber>>& heads) {
        // start_check() opens the poll that the heads answer. Once they reach the quorum the
        // evaluation has run, so a test can read the first sections request without waiting.
        dag_->start_check();
        for (const auto& [peer, section] : heads) dag_->network_status_sync_response(chain_.head(section), from_peer(peer));
    }

    // Gives the bytes the ledger takes as a sections answer: packed, then compressed, without the
    // outer packed string that a sent answer carries.
    static std::string compressed(const SectionSync& sync) {
        return LedgerWire::compress(MessagePack::serialize(sync));
    }

    // Answers every sections request the ledger sends with what the peer
    // holds (a chain cut at its head), until it sends none; gives the
    // requests in order.
    std::vector<SentRequest> serve(const std::map<std::string, int>& heads) {
        std::vector<SentRequest> served;
        // The bound of 50 rounds keeps a ledger that asks without end from hanging the test. A
        // round answers what was asked so far, and that may bring the request of the next round.
        for (int round = 0; round < 50; ++round) {
            EXPECT_TRUE(wait_jobs(*dag_));
            const auto requests = section_requests(node_.take_sent());
            if (requests.empty()) break;
            for (const auto& r : requests) {
                served.push_back(r);
                // A peer cannot serve past its head: asked for 210 to 250, a peer at 230 would
                // bring 210 to 230. at() throws if the ledger asks a peer the test did not name.
                const BigNumber last = std::min(r.last, BigNumber(heads.at(r.identifier)));
                SectionSync sync = chain_.serve(r.first, last);
                // The answer still names the requested end, not the cut one, because the ledger
                // refuses an answer whose end differs from its request.
                sync.section = r.last;
                dag_->network_request_sections_response(compressed(sync), from_peer(r.identifier, r.message_id));
            }
        }
        EXPECT_TRUE(wait_jobs(*dag_));
        return served;
    }

    bool holds_chain_up_to(int last) {
        for (int s = 0; s <= last; ++s) {
            const auto section = dag_->read_section(s);
            if (!section || section->transactions != chain_.sections.at(BigNumber(s)).transactions) return false;
        }
        return !dag_->read_section(last + 1).has_value();
    }

    Actor<KeyPrivate> network_, alice_;
    Chain chain_;
    std::unique_ptr<Dag> dag_;
};

std::vector<std::pair<int, int>> ranges(const std::vector<SentRequest>& requests) {
    std::vector<std::pair<int, int>> result;
    for (const auto& r : requests) result.emplace_back(*r.first.to_int(), *r.last.to_int());
    return result;
}

}  // namespace

// Checks how many different peers must answer before the poll is evaluated: one for two
// connections, five for ten, and four for ten after one timer expiry.
TEST_F(Sync, PollQuorumFollowsConnectionsAndRetries) {
    hold(10);
    struct Case {
        int connections;
        bool tick_first;  // one timer expiry before the answers
        size_t quorum;
    };
    for (const Case c : {Case{2, false, 1}, Case{10, false, 5}, Case{10, true, 4}}) {
        SCOPED_TRACE(c.connections);
        node_.connections = c.connections;
        dag_->start_check();  // not Ready: a sync poll
        ASSERT_EQ(dag_->status(), DagStatus::Sync);
        if (c.tick_first) dag_->timer_tick();
        const auto polls = sent_of(node_.take_sent(), MessageType::DagSyncLastInfo, MessageStatus::Request);
        ASSERT_FALSE(polls.empty());
        EXPECT_EQ(polls.back().mode, SendMode::Neighbours);
        // The same head as this ledger's: nothing to fetch once the quorum is in.
        for (size_t i = 1; i < c.quorum; ++i) {
            // A peer answers twice but must count once: with a quorum of five, peers 1 to 4 send
            // eight answers and the poll is still collecting. With a quorum of one the loop does
            // not run.
            dag_->network_status_sync_response(chain_.head(10), from_peer("peer-" + std::to_string(i)));
            dag_->network_status_sync_response(chain_.head(10), from_peer("peer-" + std::to_string(i)));
        }
        EXPECT_EQ(dag_->sync_status(), DagSyncStatus::Collecting);
        dag_->network_status_sync_response(chain_.head(10), from_peer("last"));
        EXPECT_EQ(dag_->status(), DagStatus::Ready);
        EXPECT_EQ(dag_->sync_status(), DagSyncStatus::Idle);
        // Reaching Ready restores the retries; the case with a tick had used one of the five.
        EXPECT_EQ(dag_->retry_count(), 5);
        // Back to a fresh poll for the next case.
        dag_->set_status(DagStatus::Started);
    }
    EXPECT_EQ(node_.timer_starts.front(), 15001);
}

TEST_F(Sync, EveryEndOfTheSyncReplaysHeldTransactions) {
    hold(10);
    struct Case {
        const char* name;
        DagLastInfo head;
        const char* line;
    };
    DagLastInfo same_section_other_hashes = chain_.head(10);
    same_section_other_hashes.hashes = {std::string(64, 'e')};
    uint64_t timestamp = 5;
    // The equal head has to come first: its case leaves an extra reward in section 10, and from
    // then on the ledger's section differs from the chain's.
    for (const Case& c : {Case{"same head", chain_.head(10), "BC 4"},
                          Case{"same section, other hashes", same_section_other_hashes, "[Dag] Not need sync"}}) {
        SCOPED_TRACE(c.name);
        // A reward of 1 from alice to herself needs no balance. The timestamp becomes 6, then 7,
        // because the ledger lives on through both cases and would refuse the same transaction as
        // a duplicate.
        const Transaction held =
            signed_tx(alice_, alice_.id(), chain_.token, 1, 10, ++timestamp, TransactionType::Reward);
        testing_support::LogCapture log;
        dag_->set_status(DagStatus::Started);
        dag_->start_check();
        ASSERT_TRUE(dag_->network_transaction(held, from_peer("x")));
        EXPECT_EQ(dag_->cached_transactions_count(), 1u);
        dag_->network_status_sync_response(c.head, from_peer("peer"));
        EXPECT_TRUE(log.contains(c.line));
        EXPECT_EQ(dag_->status(), DagStatus::Ready);
        EXPECT_EQ(dag_->cached_transactions_count(), 0u);
        EXPECT_TRUE(dag_->read_section(10)->transactions.contains(held));
        EXPECT_TRUE(section_requests(node_.take_sent()).empty());
    }
}

// In Ready, start_check() runs a check instead of a sync, and the status stays Ready while answers
// are awaited. One answer is enough here, and its head of 12 against the held 10 turns the check
// into a sync.
TEST_F(Sync, CheckPollOfAReadyLedgerOpensASyncWhenAPeerIsAhead) {
    hold(10);
    dag_->set_status(DagStatus::Ready);
    dag_->start_check();
    EXPECT_EQ(dag_->check_status(), 1);
    EXPECT_EQ(dag_->status(), DagStatus::Ready);
    dag_->network_status_sync_response(chain_.head(12), from_peer("peer"));
    // The check found a peer ahead: a sync poll runs now.
    EXPECT_EQ(dag_->status(), DagStatus::Sync);
    EXPECT_EQ(dag_->sync_status(), DagSyncStatus::Collecting);
    // The head that answered the check is not reused: no sections are asked for until the new poll
    // has its own quorum.
    EXPECT_TRUE(section_requests(node_.sent_messages()).empty());
}

TEST_F(Sync, CatchesUpFromTheBestPeerInRangesOfAtMost101) {
    hold(10);
    node_.connections = 10;  // five answers make the quorum
    // peer-e is behind the ledger and still counts as the fifth answer, while peer-a and peer-b
    // tie at the highest head.
    poll({{"peer-c", 40}, {"peer-a", 250}, {"peer-d", 100}, {"peer-b", 250}, {"peer-e", 9}});
    EXPECT_EQ(dag_->sync_target(), 250);
    const auto requests = serve({{"peer-a", 250}, {"peer-b", 250}, {"peer-c", 40}, {"peer-d", 100}, {"peer-e", 9}});
    // Every request goes to the best-ranked peer, from the head on.
    EXPECT_EQ(ranges(requests), (std::vector<std::pair<int, int>>{{10, 110}, {110, 210}, {210, 250}}));
    for (const auto& r : requests) EXPECT_EQ(r.identifier, "peer-a");
    EXPECT_TRUE(holds_chain_up_to(250));
    EXPECT_EQ(dag_->status(), DagStatus::Ready);
    EXPECT_EQ(node_.sync_starts, (std::vector<std::pair<BigNumber, BigNumber>>{{11, 250}}));
    // Progress is reported after the ranges that leave more to fetch; reaching 250 ends the sync
    // and adds no entry.
    EXPECT_EQ(node_.progress, (std::vector<BigNumber>{110, 210}));
    EXPECT_EQ(node_.timer_starts, (std::vector<int>{15001, 30000, 15002, 15002}));
}

// With 110 held and a peer at 211, a range of 101 sections ends at 210. The ledger then counts
// itself complete instead of asking for 210 to 211, so section 211 stays absent.
TEST_F(Sync, OneSectionShortOfTheTargetIsComplete) {
    hold(110);
    poll({{"peer", 211}});
    const auto requests = serve({{"peer", 211}});
    EXPECT_EQ(ranges(requests), (std::vector<std::pair<int, int>>{{110, 210}}));
    EXPECT_TRUE(holds_chain_up_to(210));
    EXPECT_EQ(dag_->status(), DagStatus::Ready);
}

// An empty ledger's position is -1, so the range begins at 0 instead of at the position, and all
// 31 sections are new.
TEST_F(Sync, AFreshLedgerStartsFromSectionZero) {
    poll({{"peer", 30}});
    const auto requests = serve({{"peer", 30}});
    EXPECT_EQ(ranges(requests), (std::vector<std::pair<int, int>>{{0, 30}}));
    EXPECT_TRUE(holds_chain_up_to(30));
    EXPECT_EQ(dag_->status(), DagStatus::Ready);
}

// Answers that are not taken: nothing of them is saved, and the range is
// asked of the next peer in rank.
TEST_F(Sync, RefusedAnswersAreAskedOfTheNextPeer) {
    const Actor<KeyPrivate> stranger = actor(5);  // signs, but is not the network's genesis actor
    struct Case {
        const char* name;
        std::function<std::string(SectionSync&)> spoil;  // gives the bytes to send
        const char* line;
        int held = 10;  // the ledger's head before the sync (-1: empty)
    };
    // Apart from the bytes that do not decode, a case spoils one thing in a correct answer, so the
    // logged line tells which check refused it. With 10 held the request is 10 to 30: an end of 29
    // answers another range, and an answer with section 10 alone brings nothing the ledger lacks.
    const std::vector<Case> cases = {
        {"a section outside the request",
         [&](SectionSync& s) {
             s.transactions.insert(signed_tx(alice_, alice_.id(), chain_.token, 1, 200, 3, TransactionType::Reward));
             return compressed(s);
         },
         "section c8 lies outside the request"},
        {"a signature that does not verify",
         [&](SectionSync& s) {
             Transaction forged = *chain_.sections.at(BigNumber(12)).transactions.begin();
             forged.set_amount(3);  // signed over another amount
             // The hash is renewed to fit the new amount, which leaves the old signature as the
             // mismatch.
             forged.update_hash();
             s.transactions.insert(forged);
             return compressed(s);
         },
         "does not verify"},
        {"section 0 of another network",
         [&](SectionSync& s) {
             // This case needs the empty ledger: its request starts at 0, so a transaction of
             // section 0 lies inside the range and is judged by its network.
             s.transactions.insert(signed_tx(stranger, stranger.id(), chain_.token, 0, 0, 1, TransactionType::Genesis));
             // The stranger has to be in the directory, or the answer would wait for an unknown
             // sender instead of being refused.
             node_.add_actor(public_of(stranger));
             return compressed(s);
         },
         "[Dag] Section 0 belongs to another network", -1},
        {"bytes that do not decode", [&](SectionSync&) { return std::string("\0\0\0\x09garbage!!", 13); },
         "it does not decode"},
        {"another range", [&](SectionSync& s) { s.section = 29; return compressed(s); }, "it answers another range"},
        {"nothing new", [&](SectionSync& s) { s = chain_.serve(10, 10); s.section = 30; return compressed(s); },
         "it brings no new section"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dag_.reset();
        std::filesystem::remove_all(file("dag"));
        dag_ = make_dag();
        if (c.held >= 0) hold(c.held);
        // Drops what the earlier case sent, so that exactly one request can be expected below.
        node_.take_sent();
        node_.connections = 3;  // two answers make the quorum
        testing_support::LogCapture log;
        poll({{"peer-b", 30}, {"peer-a", 30}});
        const auto first = section_requests(node_.take_sent());
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(first[0].identifier, "peer-a");  // equal heads: a fixed order

        SectionSync answer = chain_.serve(first[0].first, first[0].last);
        dag_->network_request_sections_response(c.spoil(answer), from_peer("peer-a", first[0].message_id));
        ASSERT_TRUE(wait_jobs(*dag_));
        EXPECT_TRUE(log.contains(c.line)) << log.text();
        EXPECT_EQ(dag_->current_section(), c.held);
        EXPECT_FALSE(dag_->read_section(c.held + 1).has_value());
        EXPECT_FALSE(dag_->read_section(200).has_value());

        const auto next = section_requests(node_.take_sent());
        ASSERT_EQ(next.size(), 1u);
        EXPECT_EQ(next[0].identifier, "peer-b");
        // The whole range is asked again, as nothing of the refused answer was kept.
        EXPECT_EQ(ranges(next), ranges(first));
        // The next peer serves it.
        SectionSync good = chain_.serve(next[0].first, next[0].last);
        dag_->network_request_sections_response(compressed(good), from_peer("peer-b", next[0].message_id));
        ASSERT_TRUE(wait_jobs(*dag_));
        EXPECT_TRUE(holds_chain_up_to(30));
        EXPECT_EQ(dag_->status(), DagStatus::Ready);
    }
}

// An answer is matched by both the connection and the message id of the open request; one of them
// alone is not enough.
TEST_F(Sync, OnlyAnswersToOpenRequestsAreTaken) {
    hold(10);
    node_.connections = 3;
    poll({{"peer-a", 30}, {"peer-b", 30}});
    const auto request = section_requests(node_.take_sent()).at(0);
    const std::string answer = compressed(chain_.serve(request.first, request.last));
    testing_support::LogCapture log;
    // Another connection with the request's id, the right connection with
    // another id, and a light package nobody asked for.
    dag_->network_request_sections_response(answer, from_peer("peer-b", request.message_id));
    dag_->network_request_sections_response(answer, from_peer("peer-a"));
    // The package holds valid sections and comes under the right peer and id, so its kind alone
    // makes it unasked for.
    DagLightPackage package;
    package.cache_section = 0;
    package.transactions = chain_.transactions(0, 30);
    dag_->network_response_light(package, from_peer("peer-a", request.message_id));
    ASSERT_TRUE(wait_jobs(*dag_));
    EXPECT_EQ(dag_->current_section(), 10);
    EXPECT_TRUE(log.contains("[Dag] Sections answer without a request from peer-b"));
    EXPECT_TRUE(log.contains("[Dag] Light package without a request from peer-a"));
    // The real answer is still taken, once.
    dag_->network_request_sections_response(answer, from_peer("peer-a", request.message_id));
    ASSERT_TRUE(wait_jobs(*dag_));
    EXPECT_TRUE(holds_chain_up_to(30));
    node_.take_sent();
    // The request closed with the answer that was taken; the repeat finds none open and causes no
    // message.
    dag_->network_request_sections_response(answer, from_peer("peer-a", request.message_id));
    ASSERT_TRUE(wait_jobs(*dag_));
    EXPECT_TRUE(node_.sent_messages().empty());
}

TEST_F(Sync, AnswerWaitsForUnknownSendersThenApplies) {
    const Actor<KeyPrivate> bob = actor(2);  // not in the directory yet
    // Bob's transactions join the chain before the poll, so the announced head and the served
    // sections agree. They start above what hold(10) writes.
    for (int s = 11; s <= 30; ++s) chain_.add(bob, s, 5000 + s);
    hold(10);
    poll({{"peer", 30}});
    const auto request = section_requests(node_.take_sent()).at(0);
    dag_->network_request_sections_response(compressed(chain_.serve(request.first, request.last)),
                                            from_peer("peer", request.message_id));
    ASSERT_TRUE(wait_jobs(*dag_));
    // Unknown senders hold up the whole answer: not even section 11 is saved.
    EXPECT_EQ(dag_->current_section(), 10);
    EXPECT_EQ(node_.timer_starts.back(), 15002);  // should bob never come, a new poll runs
    dag_->actor_known(alice_.id());  // not the one it waits for
    ASSERT_TRUE(wait_jobs(*dag_));
    EXPECT_EQ(dag_->current_section(), 10);

    // Bob goes into the directory first, because actor_known() passes only an id and the ledger
    // must find his key when it tries again. No second answer is sent; the earlier one was kept
    // and is applied now.
    node_.add_actor(public_of(bob));
    dag_->actor_known(bob.id());
    ASSERT_TRUE(wait_jobs(*dag_));
    EXPECT_TRUE(holds_chain_up_to(30));
    EXPECT_EQ(dag_->status(), DagStatus::Ready);
}

TEST_F(Sync, FailuresRestartTheTimerInsteadOfStickingInSync) {
    hold(10);
    poll({{"peer", 30}});
    auto request = section_requests(node_.take_sent()).at(0);
    // Section 30 cannot be written: the head stays below it.
    std::filesystem::create_directories(file("dag/0/1e"));
    // Section 30 is 1e in hexadecimal, and the directory made under that name blocks its file.
    // Clearing the list leaves the restarts that follow the answer.
    node_.timer_starts.clear();
    dag_->network_request_sections_response(compressed(chain_.serve(request.first, request.last)),
                                            from_peer("peer", request.message_id));
    ASSERT_TRUE(wait_jobs(*dag_));
    EXPECT_EQ(node_.timer_starts, std::vector<int>{15002});
    EXPECT_EQ(dag_->status(), DagStatus::Sync);
    // Sections 11 to 29 are in place when 30 fails, and the position stops at the last one
    // written.
    EXPECT_EQ(dag_->current_section(), 29);

    // The timer's new poll finishes the job.
    std::filesystem::remove(file("dag/0/1e"));
    // The tick uses one retry, from 5 to 4, and opens a poll that needs a fresh head before the
    // ledger asks for the rest.
    dag_->timer_tick();
    EXPECT_EQ(dag_->retry_count(), 4);
    dag_->network_status_sync_response(chain_.head(30), from_peer("peer"));
    serve({{"peer", 30}});
    EXPECT_TRUE(holds_chain_up_to(30));
    EXPECT_EQ(dag_->status(), DagStatus::Ready);

    // Refused by every peer: nobody is left, the timer opens the next poll.
    dag_->set_status(DagStatus::Started);
    // The one peer that answers the poll is also the only one to ask, so its refusal leaves nobody
    // and no further request.
    poll({{"peer", 40}});
    request = section_requests(node_.take_sent()).at(0);
    node_.timer_starts.clear();
    dag_->network_request_sections_response("not compressed", from_peer("peer", request.message_id));
    ASSERT_TRUE(wait_jobs(*dag_));
    EXPECT_EQ(node_.timer_starts, std::vector<int>{15002});
    EXPECT_TRUE(section_requests(node_.take_sent()).empty());
}

TEST_F(Sync, ServingAnswersStoredSectionsOfABoundedSpan) {
    // Stored: sections 6 to 9, the control on 8.
    std::set<Transaction> stored;
    for (int s = 6; s <= 9; ++s) stored.insert(plain_tx(s, 100 + s));
    put(*dag_, stored);
    ASSERT_TRUE(dag_->write_control(8, std::string(64, 'c')));
    testing_support::LogCapture log;

    struct Case {
        int from, to;
        bool answered;
        const char* line;
    };
    // The first stored section is 6, so a request from 5 is passed over without a log line, as the
    // end of the test checks. Bounds are logged in hexadecimal: "9 < a" says that a start of 10 is
    // above the head 9. The span is the difference of the bounds: 157 - 6 = 151 is refused, 156 -
    // 6 = 150 is answered.
    for (const Case c : {Case{5, 9, false, nullptr}, Case{10, 12, false, "[Dag] Send sections error: 9 < a"},
                         Case{9, 7, false, "[Dag] Send sections error: 7 < 9"},
                         Case{6, 157, false, "spans more than 150 sections"}, Case{6, 156, true, nullptr},
                         Case{7, 20, true, nullptr}}) {
        SCOPED_TRACE(c.from);
        node_.take_sent();
        dag_->network_request_sections(c.from, c.to, from_peer("asker"));
        const auto answers = sent_of(node_.sent_messages(), MessageType::DagSections, MessageStatus::Response);
        EXPECT_EQ(answers.size(), c.answered ? 1u : 0u);
        if (c.line != nullptr) EXPECT_TRUE(log.contains(c.line));
        if (!c.answered || answers.empty()) continue;
        EXPECT_TRUE(answers[0].responder.identifiers.contains("asker"));
        // A sent answer is wrapped twice: a packed string around the compressed bytes.
        const auto inner = MessagePack::deserialize<std::string>(answers[0].payload);
        ASSERT_TRUE(inner.has_value());
        const auto sync = LedgerWire::unpack_section_sync(*inner);
        ASSERT_TRUE(sync.has_value());
        // The answer names the end that was asked for, 156 or 20, and not the head 9, since the
        // asking ledger compares it with its request.
        EXPECT_EQ(sync->section, c.to);
        std::set<Transaction> expected;
        for (int s = c.from; s <= 9; ++s) expected.insert(plain_tx(s, 100 + s));
        EXPECT_EQ(sync->transactions, expected);
        EXPECT_EQ(sync->controls, (SectionControls{{BigNumber(8), std::string(64, 'c')}}));
    }
    EXPECT_FALSE(log.contains("[Dag] Send sections error: 5"));
}

TEST_F(Sync, HeadIsAnsweredByAReadyFullLedgerOnly) {
    auto answer = [&]() -> std::optional<DagLastInfo> {
        node_.take_sent();
        dag_->network_status_sync_request(from_peer("asker"));
        const auto sent = sent_of(node_.sent_messages(), MessageType::DagSyncLastInfo, MessageStatus::Response);
        if (sent.empty()) return std::nullopt;
        return *MessagePack::deserialize<DagLastInfo>(sent[0].payload);
    };
    EXPECT_FALSE(answer().has_value());  // Started
    dag_->set_status(DagStatus::Ready);
    // An empty ledger answers too once it is Ready, with section -1 and no hashes.
    auto empty = answer();
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(MessagePack::serialize(*empty), MessagePack::serialize(DagLastInfo{BigNumber(-1), {}, 0}));

    hold(3);
    const auto head = answer();
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->section, 3);
    EXPECT_EQ(head->hashes, chain_.sections.at(BigNumber(3)).hashs());
    EXPECT_EQ(head->timestamp, 1000u);  // the genesis transaction's

    // The status is still Ready here, so the mode alone silences the ledger.
    dag_->set_mode(DagMode::Light);
    EXPECT_FALSE(answer().has_value());
}

TEST_F(Sync, PeerNumbersNoLedgerReachesAreIgnoredWithoutWork) {
    hold(45);
    ASSERT_TRUE(dag_->generate_hash(0));
    // A number of 200,000 hexadecimal digits: a loop up to such a bound would not end, so it has
    // to be dropped by comparison.
    const BigNumber huge = BigNumber::create(std::string(200'000, 'f'), NumeralBase::Hex).value();

    // A head no ledger reaches is not an answer to the poll.
    dag_->start_check();
    DagLastInfo liar = chain_.head(45);
    liar.section = huge;
    dag_->network_status_sync_response(liar, from_peer("liar"));
    // One answer is the quorum here, as the next head shows, so still collecting means that the
    // false head was not counted.
    EXPECT_EQ(dag_->sync_status(), DagSyncStatus::Collecting);
    dag_->network_status_sync_response(chain_.head(45), from_peer("peer"));
    EXPECT_EQ(dag_->status(), DagStatus::Ready);

    // Interval and control announcements with such bounds change nothing
    // and read nothing.
    node_.take_sent();
    testing_support::LogCapture log;
    for (const auto& interval : {HashInterval{huge, huge, std::string(64, '1')},
                                 HashInterval{huge, BigNumber(5), std::string(64, '1')},
                                 HashInterval{BigNumber(0), huge, std::string(64, '1')}}) {
        dag_->network_hash_interval(interval, from_peer("a"));
    }
    EXPECT_TRUE(log.contains("[Dag] Hash interval check: ignore"));
    EXPECT_FALSE(log.contains("[Dag] Hash interval from"));
    dag_->network_request_control_section(DagControl{huge, std::nullopt}, from_peer("a"));
    dag_->network_request_control_section(DagControl{-huge, std::string(64, '1')}, from_peer("a"));
    EXPECT_TRUE(node_.take_sent().empty());

    // A request for such sections is refused before anything is read.
    dag_->network_request_sections(BigNumber(0), huge, from_peer("a"));
    // From huge to huge the span is zero, so the limit on the span cannot refuse it; the
    // comparison with the head must.
    dag_->network_request_sections(huge, huge, from_peer("a"));
    EXPECT_TRUE(node_.take_sent().empty());
}
