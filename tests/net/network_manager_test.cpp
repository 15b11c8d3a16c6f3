// The network manager against fake connections: routing by send mode and
// priority, the sending checks, the receive path (repeat counter, request and
// response rules, messages of unknown origins), the dispatch table and the
// connection bookkeeping.

#include <QSignalSpy>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "common/log_capture.h"
#include "common/msgpack_support.h"
#include "common/net_namespace.h"
#include "common/peak_memory.h"
#include "net_support.h"
#include "chain/ledger_records.h"
#include "chain/transaction.h"
#include "network/message_frame.h"
#include "network/message_payload.h"
#include "network/websocket_service.h"
#include "utils/halvory_settings.h"

using namespace nettest;

namespace {

// A signed frame made by an identity.
std::string frame_by(const FakeIdentity& from, MessageType type, MessageStatus status, SendMode mode,
                     const std::string& payload, const std::string& id = {}) {
    // The signature is made with the key of the same identity that is named as origin. Without an
    // id the caller gets whatever make_init_message assigns; tests that need two frames with one
    // id, or an id they can look up later, pass 15 hex characters themselves.
    MessageBody body = make_init_message(payload, mode, type, status, from.id, id);
    return *MessageFrame::sign(body, from.key);
}

// A frame that cannot be read is reported as a failure, but the caller still gets an empty body,
// so the test runs on and its later comparisons fail with readable values.
MessageBody body_of(const QByteArray& frame) {
    auto read = MessageFrame::read(std::string_view(frame.constData(), static_cast<size_t>(frame.size())));
    EXPECT_TRUE(read.has_value());
    return read ? read->body : MessageBody{};
}

class ManagerTest : public ::testing::Test {
protected:
    // Declared before peer, so the temporary folder and its loopback settings exist when the
    // NetworkManager is constructed. Destruction runs the other way round, and the folder outlives
    // the manager.
    Workspace workspace;
    Peer peer{"node-a"};
    FakeIdentity stranger;  // a peer the directory knows

    // Frames signed by stranger must pass the signature check. Without this entry the manager
    // would treat them as coming from an unknown origin and hold them back, as
    // MessagesOfUnknownOriginsWaitForTheirActor shows.
    void SetUp() override { peer.actors.learn(stranger.id, KeyPublic(stranger.key.public_key())); }

    FakeConnection* add(const std::string& identifier, const std::string& ip, bool active = true,
                        SocketMode mode = SocketMode::Ordinary) {
        // The connection goes straight into the manager's table, with no socket and no handshake.
        // The returned pointer lets a test read what was queued on it and change its state while
        // the manager uses it.
        auto* c = new FakeConnection(peer.manager, identifier, ip, active, mode);
        peer.manager->connections()->insert(c);
        return c;
    }
    void receive(const std::string& frame, const std::string& identifier, const std::string& ip = "10.0.0.1") {
        // The argument order differs: this helper takes the identifier first, messageReceived
        // takes the address first. The default address is the one most tests give to "n1"; a test
        // that checks traffic per address passes its own.
        peer.manager->messageReceived(frame, ip, identifier);
    }
};

// --- Routing ---

TEST_F(ManagerTest, RoutingByMode) {
    // The connections differ from a plain one in a single property: n3 is inactive, n4 is
    // dedicated, one has no identifier and the last shares the identifier n2. Their order here is
    // the order of the numbers in the expected vectors.
    auto* n1 = add("n1", "10.0.0.1");
    auto* n2 = add("n2", "10.0.0.2");
    auto* idle = add("n3", "10.0.0.3", false);
    auto* dedicated = add("n4", "10.0.0.4", true, SocketMode::Dedicated);
    auto* nameless = add("", "10.0.0.5");
    auto* twin = add("n2", "10.0.0.6");
    const std::vector<FakeConnection*> all = {n1, n2, idle, dedicated, nameless, twin};

    auto counts = [&] {
        std::vector<size_t> sent;
        for (auto* c : all) sent.push_back(c->sent_count());
        return sent;
    };
    // Sent frames pile up over the cases, so each case is judged by the growth since its own
    // snapshot. The subtraction is unsigned, which is fine because the counts do not shrink.
    auto delta = [&](const std::vector<size_t>& before) {
        std::vector<size_t> after = counts();
        for (size_t i = 0; i < after.size(); ++i) after[i] -= before[i];
        return after;
    };
    auto responder_for = [&](const std::string& target) {
        Responder responder;
        responder.manager = peer.manager;
        // An empty target leaves the set of identifiers empty instead of inserting an empty name,
        // so a case can tell "nobody named" from "this one named".
        if (!target.empty()) responder.identifiers.insert(target);
        return responder;
    };

    struct Case {
        const char* name;
        SendMode mode;
        std::string target;
        std::vector<size_t> expected;  // n1, n2, idle, dedicated, nameless, twin
    };
    // The inactive connection gets nothing in any row, and the dedicated one is reached only when
    // Focused names it. Except without a target leaves out the nameless connection, as if the
    // empty identifier were the excluded one: {1, 1, 0, 0, 0, 1}. When n1 is excluded instead, the
    // nameless one is served again. Focused on n2 stops after one match, so the twin added later
    // stays at 0.
    const std::vector<Case> cases = {
        {"neighbours", SendMode::Neighbours, "", {1, 1, 0, 0, 1, 1}},
        {"broadcast", SendMode::Broadcast, "", {1, 1, 0, 0, 1, 1}},
        {"except n1", SendMode::Except, "n1", {0, 1, 0, 0, 1, 1}},
        {"except nobody", SendMode::Except, "", {1, 1, 0, 0, 0, 1}},
        {"focused reaches one of two twins", SendMode::Focused, "n2", {0, 1, 0, 0, 0, 0}},
        {"focused reaches a dedicated connection", SendMode::Focused, "n4", {0, 0, 0, 1, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = counts();
        const std::string id = peer.manager->send_message(std::string("payload"), MessageType::DfsCollectionRequest,
                                                          c.mode, MessageStatus::NoStatus, responder_for(c.target));
        // The id has the length that the receiving side asks for; a frame whose id is not 15 hex
        // characters is dropped there as undecodable.
        EXPECT_EQ(id.size(), 15u);
        EXPECT_EQ(delta(before), c.expected);
    }

    // A message no connection takes reports no id.
    const auto before = counts();
    EXPECT_EQ(peer.manager->send_message(std::string("x"), MessageType::DfsCollectionRequest, SendMode::Focused,
                                         MessageStatus::NoStatus, responder_for("nobody")),
              "");
    EXPECT_EQ(delta(before), (std::vector<size_t>(6, 0)));
}

TEST_F(ManagerTest, RandomModes) {
    std::vector<FakeConnection*> active;
    // Four active connections are enough for a random choice of three; the end of this test shows
    // that three are not.
    for (int i = 0; i < 4; ++i) active.push_back(add("r" + std::to_string(i), "10.0.1." + std::to_string(i)));
    active.back()->set_mode(SocketMode::Dedicated);  // random modes ignore socket modes
    auto total = [&] {
        size_t sum = 0;
        for (auto* c : active) sum += c->sent_count();
        return sum;
    };
    for (int round = 0; round < 10; ++round) {
        EXPECT_FALSE(peer.manager->send_message(std::string("x"), MessageType::DfsCollectionRequest,
                                                SendMode::NeighboursRandom, MessageStatus::NoStatus)
                         .empty());
    }
    // Ten rounds with three receivers each make 30 frames in total, whichever connections were
    // drawn.
    EXPECT_EQ(total(), 30u);
    // No connection may be drawn twice for one message, so ten messages give it at most ten
    // frames. A draw with repeats could go above that while the total stayed at 30.
    for (auto* c : active) EXPECT_LE(c->sent_count(), 10u) << "three distinct connections per message";

    EXPECT_FALSE(peer.manager->send_message(std::string("x"), MessageType::DfsCollectionRequest,
                                            SendMode::OneNeighbourRandom, MessageStatus::NoStatus)
                     .empty());
    // OneNeighbourRandom adds exactly one frame to the 30.
    EXPECT_EQ(total(), 31u);

    // Three active connections leave no choice of three: nothing is sent.
    active[0]->set_active(false);
    EXPECT_EQ(peer.manager->send_message(std::string("x"), MessageType::DfsCollectionRequest,
                                         SendMode::NeighboursRandom, MessageStatus::NoStatus),
              "");
    EXPECT_EQ(total(), 31u);
}

TEST_F(ManagerTest, PrioritiesByMessageType) {
    using M = MessageType;
    // Low goes to the bulk kinds. Note that Actors is Low while the single Actor further down is
    // Normal, so the two must not be merged when the table is edited.
    for (M type : {M::Actors, M::DfsSyncDirRows, M::DfsFileExistNotification, M::DfsFileFragment}) {
        EXPECT_EQ(NetworkManager::priority_of(type), SocketService::Low) << magic::enum_text(type);
    }
    for (M type : {M::Custom, M::NewActor, M::DagLightData, M::DagSyncLastInfo}) {
        EXPECT_EQ(NetworkManager::priority_of(type), SocketService::High) << magic::enum_text(type);
    }
    // Kinds without an entry of their own end up as Normal, and so does the raw number 200. A new
    // message type therefore gets Normal until it is given another priority.
    for (M type : {M::Actor, M::DagTransaction, M::DagSections, M::ShareConnections, M::Unknown,
                   static_cast<M>(200)}) {
        EXPECT_EQ(NetworkManager::priority_of(type), SocketService::Normal) << magic::enum_text(type);
    }
    auto* c = add("n1", "10.0.0.1");
    peer.manager->send_message(std::string("x"), M::DfsFileFragment, SendMode::Neighbours, MessageStatus::NoStatus);
    ASSERT_EQ(c->sent_count(), 1u);
    // The priority is the second half of each recorded pair, so this checks that send_message
    // really passes on what priority_of returns.
    EXPECT_EQ(c->sent()[0].second, SocketService::Low);
}

TEST_F(ManagerTest, SentFrameIsSignedEnvelopeWithCountedTraffic) {
    auto* c = add("n1", "10.0.0.1");
    // The counter is kept per address and may already hold something, so the check at the end uses
    // the difference.
    const auto before = peer.manager->getCalculateTraffic()->totalBytesSentFromConnection("10.0.0.1");
    const std::string id =
        peer.manager->send_message(std::string("payload"), MessageType::DfsCollectionRequest, SendMode::Broadcast,
                                   MessageStatus::Request);
    ASSERT_EQ(c->sent_count(), 1u);
    const QByteArray frame = c->sent()[0].first;
    auto read = MessageFrame::read(std::string_view(frame.constData(), static_cast<size_t>(frame.size())));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->body.message_id, id);
    // This node made the message itself, so it is both origin and relay. On a message it passes on
    // for somebody else the two differ, as the rebroadcast test shows.
    EXPECT_EQ(read->body.origin_actor, peer.identity.id);
    EXPECT_EQ(read->body.relay_actor, peer.identity.id);
    // The hop set names the sending node and the receiver, so it is built for the connection that
    // the frame is queued on.
    EXPECT_EQ(read->body.hop_identifiers, (std::unordered_set<std::string>{"node-a", "n1"}));
    EXPECT_TRUE(*MessageFrame::verify(read->body, read->signature, KeyPublic(peer.identity.key.public_key())));
    // The traffic counter grows by the whole frame, envelope and signature together, and not just
    // by the payload.
    EXPECT_EQ(peer.manager->getCalculateTraffic()->totalBytesSentFromConnection("10.0.0.1") - before, frame.size());
}

TEST_F(ManagerTest, SendingChecks) {
    auto* c = add("n1", "10.0.0.1");
    add("n2", "10.0.0.2");
    testing_support::LogCapture log;

    // A response needs an id or a receiver.
    Responder bare;
    // This responder has a manager but neither a message id nor a receiver, which leaves a
    // response without any place to go. It is refused with an empty id and a log line.
    bare.manager = peer.manager;
    EXPECT_EQ(bare.send_response(std::string("x"), MessageType::DfsTempSyncAll, SendMode::Focused,
                                 MessageStatus::Response),
              "");
    EXPECT_TRUE(log.contains("empty message id or receiver identifiers for response message"));

    // A response sent to the neighbours goes only to the asking connection.
    Responder asking = bare;
    // With a receiver set the response is accepted, but its mode is replaced: Neighbours becomes
    // Focused and the change is logged.
    asking.identifiers.insert("n1");
    EXPECT_FALSE(asking.send_response(std::string("x"), MessageType::DfsTempSyncAll, SendMode::Neighbours,
                                      MessageStatus::Response)
                     .empty());
    EXPECT_TRUE(log.contains("incorrect type send for response message, set to focused, type: "
                             "MessageType::DfsTempSyncAll"));
    EXPECT_EQ(c->sent_count(), 1u);
    // The corrected mode is also written in the frame that was sent, so the receiver reads Focused
    // and not the mode the caller asked for.
    EXPECT_EQ(body_of(c->sent()[0].first).mode, SendMode::Focused);

    // A reply on an empty responder sends nothing.
    EXPECT_EQ(Responder().send_response(std::string("x"), MessageType::DfsTempSyncAll, SendMode::Focused,
                                        MessageStatus::Response),
              "");

    // Clearing loaded makes system_actor() return nothing, so there is no key to sign with. This
    // is a different failure from having no identity object at all, which follows, and the two log
    // different lines.
    peer.identity.loaded = false;
    EXPECT_EQ(peer.manager->send_broadcast(std::string("x"), MessageType::NewActor, MessageStatus::NoStatus), "");
    EXPECT_TRUE(log.contains("[Network] Send message error: accountController is empty!"));
    peer.manager->set_identity(nullptr);
    EXPECT_EQ(peer.manager->send_broadcast(std::string("x"), MessageType::NewActor, MessageStatus::NoStatus), "");
    EXPECT_TRUE(log.contains("[Network] Send message error: accountController is bye 2!"));
    // Still the one corrected response from above: none of the refused sends put a frame on the
    // connection.
    EXPECT_EQ(c->sent_count(), 1u);
}

TEST_F(ManagerTest, BigFramesAreLogged) {
    add("n1", "10.0.0.1");
    // Sends one response of the given payload size over a connection made for the purpose and
    // returns the size of the frame. The connection is erased again, so the next call finds a
    // single "probe" and Focused cannot pick an older one.
    auto frame_size = [&](size_t payload, MessageType type) {
        auto* c = add("probe", "10.0.0.9");
        Responder to;
        to.manager = peer.manager;
        to.identifiers.insert("probe");
        to.send_response(std::string(payload, 'p'), type, SendMode::Focused, MessageStatus::Response);
        // Measured before the erase; the connection is not touched after it has left the table.
        const auto size = static_cast<size_t>(c->sent()[0].first.size());
        peer.manager->connections()->erase(c);
        return size;
    };
    // Find the payload whose frame is exactly 10,000 bytes.
    const size_t first = frame_size(9000, MessageType::DfsTempSyncAll);
    // In this range one more payload byte makes the frame one byte longer, so the missing bytes
    // can simply be added. Should 9,000 bytes give a frame of 9,300, then 9,000 + 700 = 9,700
    // gives 10,000. The assertion below confirms the result, because the overhead depends on the
    // encoding.
    const size_t exact = 9000 + (10000 - first);
    ASSERT_EQ(frame_size(exact, MessageType::DfsTempSyncAll), 10000u);
    {
        testing_support::LogCapture log;
        frame_size(exact, MessageType::DfsTempSyncAll);
        // The limit itself is still quiet: a frame of 10,000 bytes logs nothing, one of 10,001 is
        // reported with its size and type.
        EXPECT_FALSE(log.contains("Message: BIG"));
    }
    {
        testing_support::LogCapture log;
        frame_size(exact + 1, MessageType::DfsTempSyncAll);
        EXPECT_TRUE(log.contains("Message: BIG 10001 MessageType::DfsTempSyncAll"));
    }
    {
        // Only the size line is looked for: a send slowed by a loaded machine
        // logs a line of its own that names the type.
        testing_support::LogCapture log;
        // The same payload sent as a file fragment is not reported, since that kind is exempt from
        // the size line.
        frame_size(exact + 1, MessageType::DfsFileFragment);
        EXPECT_FALSE(log.contains("Message: BIG"));
    }
}

TEST_F(ManagerTest, RebroadcastSkipsReachedAndRunsOncePerId) {
    auto* n1 = add("n1", "10.0.0.1");
    auto* n2 = add("n2", "10.0.0.2");
    auto* n3 = add("n3", "10.0.0.3");
    MessageBody body = make_init_message("data", SendMode::Broadcast, MessageType::DfsVectorAdd,
                                         MessageStatus::NoStatus, stranger.id, "");
    // n1 is marked as already reached and n2 is named below as the source, so n3 is the one
    // connection left to serve. The set is filled before signing, so the signature is made from
    // the finished body.
    body.reached_identifiers = {"n1"};
    // sign() returns the serialised body with the signature behind it. Cutting off as many bytes
    // as the body takes leaves the signature alone, which is what the storage object wants.
    const std::string signature = MessageFrame::sign(body, stranger.key)->substr(MessagePack::serialize(body).size());
    const NetworkPackageStorage storage(body, "n2", signature);

    testing_support::LogCapture log;
    peer.manager->sendBrodcastMessageFurther(storage);
    // The second call carries the same message id and must send nothing; it leaves a log line
    // instead, and n3 stays at one frame.
    peer.manager->sendBrodcastMessageFurther(storage);
    EXPECT_EQ(n1->sent_count(), 0u);
    EXPECT_EQ(n2->sent_count(), 0u) << "the connection it came from";
    ASSERT_EQ(n3->sent_count(), 1u);
    EXPECT_TRUE(log.contains("message with the same message ID has already been sent: " + body.message_id));

    const QByteArray frame = n3->sent()[0].first;
    auto read = MessageFrame::read(std::string_view(frame.constData(), static_cast<size_t>(frame.size())));
    EXPECT_EQ(read->body.relay_actor, peer.identity.id);
    // The origin's signature is passed on unchanged and still verifies with the origin's key,
    // although relay_actor now names this node. The relay field must therefore stay outside the
    // signed part.
    EXPECT_EQ(read->signature, signature);
    EXPECT_TRUE(*MessageFrame::verify(read->body, read->signature, KeyPublic(stranger.key.public_key())));
    EXPECT_EQ(n3->sent()[0].second, SocketService::Normal);
    // Passing a message on also records its id, so that an answer can be led back to the
    // connection the message came from.
    EXPECT_EQ(peer.manager->waiting_responses()->count(body.message_id), 1u);

    NetworkPackageStorage focused = storage;
    // The copy has the id that was already sent, yet the log names the wrong mode. The check of
    // the mode therefore comes before the check for repeats.
    focused.body.mode = SendMode::Focused;
    peer.manager->sendBrodcastMessageFurther(focused);
    EXPECT_TRUE(log.contains("Send Broadcast Message error - wrong network send type: SendMode::Focused"));
}

// --- Receiving ---

TEST_F(ManagerTest, RepeatCounterAllowsOneCopyPerConnectionAndIsSwept) {
    // Two active connections mean that the same frame may rightly arrive twice, once from each.
    // The expected pattern below rests on this number.
    add("n1", "10.0.0.1");
    add("n2", "10.0.0.2");
    QDateTime clock = QDateTime::currentDateTime();
    peer.manager->set_clock([&] { return clock; });
    // One frame is kept and used throughout, because the counter looks at the bytes of the frame
    // and not at its message id.
    const std::string frame = frame_by(stranger, MessageType::ActorsHash, MessageStatus::Request, SendMode::Focused,
                                       MessagePack::serialize(std::make_pair(uint64_t{1}, std::vector<uint8_t>(8))));
    testing_support::LogCapture log;
    std::vector<bool> passed;
    for (int i = 0; i < 4; ++i) passed.push_back(peer.manager->checkMsgCount(frame));
    // Copies one and two pass, the third is refused. The refusal also ends the entry, so the
    // fourth copy is counted as a first one again.
    EXPECT_EQ(passed, (std::vector<bool>{true, true, false, true}));

    // An entry that waits for further copies is swept like the id tables.
    clock = clock.addSecs(119);
    peer.manager->clearNetworkCaches();
    // The fourth copy above left a count of one, and the sweep at 119 s kept it. This copy is
    // therefore the second and passes, the next is refused, and the one after that opens a new
    // entry with the present clock.
    EXPECT_TRUE(peer.manager->checkMsgCount(frame));
    EXPECT_FALSE(peer.manager->checkMsgCount(frame));  // 119 s old: still counted
    EXPECT_TRUE(peer.manager->checkMsgCount(frame));
    // The new entry is now 120 s old, which is enough for the sweep. Had it stayed, the first copy
    // below would pass as the second and the other would be refused.
    clock = clock.addSecs(120);
    peer.manager->clearNetworkCaches();
    EXPECT_TRUE(peer.manager->checkMsgCount(frame));
    EXPECT_TRUE(peer.manager->checkMsgCount(frame)) << "the entry was swept, so the count started again";

    // Refused copies are logged in the receive path.
    receive(frame, "n1");
    receive(frame, "n1");
    EXPECT_TRUE(log.contains(
        "[Network Manager] checkMsgCount have returned false: such message has been already added"));
}

TEST_F(ManagerTest, RequestsAreHandledOncePerIdUntilSwept) {
    add("n1", "10.0.0.1");
    QDateTime clock = QDateTime::currentDateTime();
    // The manager reads the time through this function, so the test can move two minutes ahead
    // without waiting. The lambda refers to the local variable, and changing clock is all it
    // takes.
    peer.manager->set_clock([&] { return clock; });
    const std::string payload = MessagePack::serialize(std::make_pair(uint64_t{1}, std::vector<uint8_t>(8)));
    const std::string id = "0123456789abcde";
    auto send = [&](const std::string& relay_note) {
        // Same id, different bytes (the hop set is not signed).
        MessageBody body = make_init_message(payload, SendMode::Focused, MessageType::ActorsHash,
                                             MessageStatus::Request, stranger.id, id);
        // Different bytes are needed to get past the repeat counter, which with a single
        // connection lets one copy through. What stops the second message is then the table of
        // request ids and nothing else.
        body.hop_identifiers.insert(relay_note);
        receive(*MessageFrame::sign(body, stranger.key), "n1");
    };
    send("a");
    send("b");
    EXPECT_EQ(peer.actors.hash_requests.size(), 1u);
    clock = clock.addSecs(119);
    peer.manager->clearNetworkCaches();
    // At 119 s the id is still known and the request is dropped. The repeat does not renew the
    // entry: one second later the entry is swept, counted from the first request and not from this
    // one.
    send("c");
    EXPECT_EQ(peer.actors.hash_requests.size(), 1u);
    clock = clock.addSecs(1);
    peer.manager->clearNetworkCaches();
    // The id is now 120 s old and forgotten, so the request is handled a second time.
    send("d");
    EXPECT_EQ(peer.actors.hash_requests.size(), 2u);
}

TEST_F(ManagerTest, OwnMessagesComingBack) {
    add("n1", "10.0.0.1");
    // A new actor of this node is handled once when it comes back.
    const std::string actor = MessagePack::serialize(stranger.public_actor());
    // The origin is this node itself, whose key the Peer constructor put into the directory, so
    // the frame verifies. The actor inside may be any; it only has to decode.
    receive(frame_by(peer.identity, MessageType::NewActor, MessageStatus::NoStatus, SendMode::Broadcast, actor), "n1");
    EXPECT_EQ(peer.actors.new_actors.size(), 1u);
    // Any other own message is dropped.
    receive(frame_by(peer.identity, MessageType::ActorsHash, MessageStatus::Request, SendMode::Focused,
                     MessagePack::serialize(std::make_pair(uint64_t{1}, std::vector<uint8_t>(8)))),
            "n1");
    // The frame is valid and signed by a known key, and the same kind from a stranger would be
    // handled. Its origin is the one reason for dropping it.
    EXPECT_TRUE(peer.actors.hash_requests.empty());
}

TEST_F(ManagerTest, ResponsesToPassedOnRequestsTravelBack) {
    auto* origin = add("n1", "10.0.0.1");
    add("n2", "10.0.0.2");
    const std::string id = "00000000000abcd";
    // Sets up the state left by a request from n1 that this node passed on: the message id, the
    // connection to answer and the time. A response with that id is then taken back to n1.
    peer.manager->waiting_responses()->emplace(id, std::make_pair(std::string("n1"), QDateTime::currentDateTime()));
    const std::vector<Actor<KeyPublic>> actors{stranger.public_actor()};
    const std::string frame = frame_by(stranger, MessageType::Actors, MessageStatus::Response, SendMode::Focused,
                                       MessagePack::serialize(actors), id);
    receive(frame, "n2");
    EXPECT_TRUE(peer.actors.responses.empty()) << "relayed, not handled";
    // The answer came in on n2 and leaves on n1, the connection named in the entry.
    ASSERT_EQ(origin->sent_count(), 1u);
    auto relayed = MessageFrame::read(
        std::string_view(origin->sent()[0].first.constData(), static_cast<size_t>(origin->sent()[0].first.size())));
    EXPECT_EQ(relayed->body.relay_actor, peer.identity.id);
    // The relaying node adds itself to the reached set, so that later nodes can skip it.
    EXPECT_TRUE(relayed->body.reached_identifiers.contains("node-a"));
    // The last 64 bytes of a frame are its signature, and the relay leaves them as they were.
    EXPECT_EQ(relayed->signature, frame.substr(frame.size() - 64));
    EXPECT_EQ(origin->sent()[0].second, SocketService::Normal);

    // Every answer to it is relayed while the entry lives; an answer nobody
    // waits for is handled here, each time it comes.
    MessageBody second = body_of(QByteArray::fromStdString(frame));
    // A changed hop set makes a new frame from the same message without a new signature, since
    // hops are not signed. The copy is then not taken for a repeat of the same bytes.
    second.hop_identifiers.insert("other");
    receive(MessageFrame::assemble(second, frame.substr(frame.size() - 64)), "n2");
    EXPECT_EQ(origin->sent_count(), 2u);
    // Nobody waits for this id, so the answer is meant for this node. Responses are not limited to
    // one per id as requests are, which is why both copies are handled and the count ends at 2.
    const std::string own = frame_by(stranger, MessageType::Actors, MessageStatus::Response, SendMode::Focused,
                                     MessagePack::serialize(actors), "11111111111abcd");
    receive(own, "n2");
    MessageBody again = body_of(QByteArray::fromStdString(own));
    again.hop_identifiers.insert("x");
    receive(MessageFrame::assemble(again, own.substr(own.size() - 64)), "n2");
    EXPECT_EQ(peer.actors.responses.size(), 2u);
}

TEST_F(ManagerTest, ReceivedBytesAreCountedForHandledMessagesOnly) {
    add("n1", "10.0.0.7");
    CalculateTraffic* traffic = peer.manager->getCalculateTraffic();
    // The address is passed explicitly below, because the received bytes are booked under the
    // address given to messageReceived.
    const auto before = traffic->totalBytesReceivedFromConnection("10.0.0.7");
    const std::string frame = frame_by(stranger, MessageType::DfsDictionaryAdd, MessageStatus::NoStatus,
                                       SendMode::Neighbours, "x");
    testing_support::LogCapture log;
    receive(frame, "n1", "10.0.0.7");
    // A kind that has no handler still counts as received traffic: the frame was read and verified
    // before it was found to be unsupported.
    EXPECT_TRUE(log.contains("[NetworkManager/messageReceived] Not supported message type: "
                             "MessageType::DfsDictionaryAdd (78)"));
    EXPECT_EQ(traffic->totalBytesReceivedFromConnection("10.0.0.7") - before, static_cast<int64_t>(frame.size()));
    receive(frame, "n1", "10.0.0.7");  // a duplicate id: dropped, not counted
    EXPECT_EQ(traffic->totalBytesReceivedFromConnection("10.0.0.7") - before, static_cast<int64_t>(frame.size()));
}

// An envelope of 20 MB whose relay element is an array of nils: the bytes
// of 20 million objects of 24 bytes each. It is refused as undecodable
// before any sender check, and refusing it takes little more than the frame.
TEST_F(ManagerTest, NilFramesAreRefusedWithinTheirSize) {
    add("n1", "10.0.0.1");
    constexpr uint32_t kNils = 20'000'000;
    // The explicit length 5 is needed because the literal contains zero bytes, at which an
    // ordinary C string would end. Its last byte announces a string of 15 characters in
    // MessagePack, and those follow as the message id.
    std::string frame =
        std::string("\x99\x00\x00\x00\xaf", 5) + std::string(15, '0') + testing_support::header32(kNils);
    frame.append(kNils, '\xc0');
    // Closes the remaining fields and adds 64 bytes in the place of the signature, so that only
    // the decoding of the envelope can fail.
    frame += "\xa0\x90\x90\xa0" + std::string(64, 's');
    testing_support::LogCapture log;
    // Reset after the frame was built, so the 20 MB of the frame itself are part of the starting
    // value and not of the growth.
    ASSERT_TRUE(testing_support::reset_peak_memory());
    const std::size_t before = testing_support::peak_memory();
    receive(frame, "n1");
    const std::size_t grown = testing_support::peak_memory() - before;
    EXPECT_TRUE(log.contains("[NetworkManager] message_received: can't deserialize message body"));
    // The reader copies the envelope once; the objects would take 480 MB.
    EXPECT_LT(grown, 2 * frame.size() + (16u << 20));
}

TEST_F(ManagerTest, MalformedFramesAreDropped) {
    add("n1", "10.0.0.1");
    testing_support::LogCapture log;
    // These lengths lie around the 64-byte signature: nothing at all, one byte too few, a
    // signature with an empty body, and a body that does not decode. None of them may reach a
    // handler.
    receive("", "n1");
    receive(std::string(63, 'x'), "n1");
    receive(std::string(64, 'x'), "n1");
    receive(std::string(200, '\x99'), "n1");
    // A message id that is not 15 lowercase hex characters can never be answered.
    MessageBody body = make_init_message("x", SendMode::Neighbours, MessageType::ActorsHash, MessageStatus::Request,
                                         stranger.id, "");
    // Changed after the body was made, because make_init_message would supply a proper id. The
    // frame is assembled with a filler signature, as it is refused while decoding, before
    // signatures matter.
    body.message_id = "short";
    receive(MessageFrame::assemble(body, std::string(64, 's')), "n1");
    EXPECT_TRUE(log.contains("[NetworkManager] message_received: can't deserialize message body"));
    // A known origin with a wrong signature.
    std::string forged = frame_by(stranger, MessageType::ActorsHash, MessageStatus::Request, SendMode::Focused,
                                  MessagePack::serialize(std::make_pair(uint64_t{1}, std::vector<uint8_t>(8))));
    // Flipping one bit in the last byte touches only the signature. The body still decodes and the
    // origin is known, so this frame gets as far as the verification and fails there.
    forged[forged.size() - 1] ^= 1;
    receive(forged, "n1");
    EXPECT_TRUE(peer.actors.hash_requests.empty());
    EXPECT_TRUE(log.contains("does not verify"));
}

TEST_F(ManagerTest, MessagesOfUnknownOriginsWaitForTheirActor) {
    add("n1", "10.0.0.1");
    QDateTime clock = QDateTime::currentDateTime();
    peer.manager->set_clock([&] { return clock; });
    FakeIdentity newcomer;   // introduces itself on n1
    FakeIdentity never;      // never introduced
    const std::string payload = MessagePack::serialize(std::make_pair(uint64_t{1}, std::vector<uint8_t>(8)));
    // newcomer is not in the directory, and still this answer is handled at once: a list of actors
    // needs no known sender. Messages of other kinds from unknown origins are held, as the next
    // two show.
    receive(frame_by(newcomer, MessageType::ActorsHash, MessageStatus::Response, SendMode::Focused,
                     MessagePack::serialize(std::vector<Actor<KeyPublic>>{})),
            "n1");  // self-certifying content is taken from anybody
    EXPECT_EQ(peer.actors.responses.size(), 1u);

    receive(frame_by(newcomer, MessageType::DfsCollectionRequest, MessageStatus::Request, SendMode::Focused,
                     MessagePack::serialize(std::make_pair(newcomer.id, std::string("c")))),
            "n1");
    receive(frame_by(never, MessageType::DfsCollectionRequest, MessageStatus::Request, SendMode::Focused,
                     MessagePack::serialize(std::make_pair(never.id, std::string("c")))),
            "n1");
    // Both requests are kept, and neither id has been entered as received. Entering it this early
    // would make the held message look like a repeat when it is taken up again.
    EXPECT_EQ(peer.manager->held_message_count(), 2u);
    EXPECT_TRUE(peer.manager->received_requests()->empty());

    // The newcomer's actor arrives on the same connection: its held message
    // goes through, the other keeps waiting until its time is up.
    receive(frame_by(newcomer, MessageType::Actor, MessageStatus::Response, SendMode::Focused,
                     MessagePack::serialize(newcomer.public_actor())),
            "n1");
    // Storing the actor also puts its key into the directory of the fake. That key is what lets
    // the held message of the same origin be verified now.
    EXPECT_EQ(peer.actors.stored_actors.size(), 1u);
    EXPECT_EQ(peer.manager->held_message_count(), 1u);
    // One held message has left the queue and its request id is registered, which shows that it
    // went through the normal receive path.
    EXPECT_EQ(peer.manager->received_requests()->size(), 1u);
    // After 31 s the message of the origin that was not introduced is past its holding time. The
    // sweep drops it; it is not handled late.
    clock = clock.addSecs(31);
    peer.manager->clearNetworkCaches();
    EXPECT_EQ(peer.manager->held_message_count(), 0u);
}

// --- Dispatch ---

class RecordingLedger : public LedgerNetworkHandler {
public:
    void network_transaction(const any_status_payload_t<MessageType::DagTransaction>&, const Responder&) override {
        calls.push_back("transaction");
    }
    void network_transaction_result(const any_status_payload_t<MessageType::DagTransactionResult>&) override {
        calls.push_back("result");
    }
    void network_request_sections(const BigNumber& first, const BigNumber& last, const Responder&) override {
        // Printed in hex, the form in which the request carries its bounds, so a request from "a"
        // to "1f" is noted as "sections a-1f".
        calls.push_back("sections " + first.to_string(NumeralBase::Hex) + "-" + last.to_string(NumeralBase::Hex));
    }
    void network_request_sections_response(const std::string& packed, const Responder&) override {
        calls.push_back("sections response " + packed);
    }
    void network_request_light(const Responder&) override { calls.push_back("light request"); }
    void network_response_light(const payload_t<MessageType::DagLightData, MessageStatus::Response>&,
                                const Responder&) override {
        calls.push_back("light response");
    }
    void network_hash_interval(const any_status_payload_t<MessageType::DagIntervalHash>&, const Responder&) override {
        calls.push_back("interval");
    }
    void network_request_control_section(const any_status_payload_t<MessageType::DagControl>&, const Responder&,
                                         MessageStatus) override {
        calls.push_back("control");
    }
    void network_status_sync_request(const Responder&) override { calls.push_back("last info request"); }
    void network_status_sync_response(const payload_t<MessageType::DagSyncLastInfo, MessageStatus::Response>&,
                                      const Responder&) override {
        calls.push_back("last info response");
    }
    std::vector<std::string> calls;
};

TEST_F(ManagerTest, DispatchTable) {
    add("n1", "10.0.0.1");
    // Messages come in on n1, so a frame on n2 shows that the manager passed the message on.
    auto* onward = add("n2", "10.0.0.2");
    RecordingLedger ledger;
    peer.manager->set_ledger_handler(&ledger);
    std::vector<std::string> custom;
    // This node was made without VPN handling. The list must therefore stay empty, and the custom
    // message is passed on to the other connection instead.
    QObject::connect(peer.manager, &NetworkManager::customMessageReceived,
                     [&](NetworkPackageStorage, CustomMessage message) { custom.push_back(message.data); });

    struct Case {
        const char* name;
        MessageType type;
        MessageStatus status;
        std::string payload;
        bool passed_on;
        std::function<bool()> handled;
        const char* log = nullptr;
    };
    const std::string actor = MessagePack::serialize(stranger.public_actor());
    // The rows share one manager and one ledger, so their counts add up and the order matters. The
    // first section answer makes one ledger call, the transaction the second and the section
    // request the third; the rows between them must leave the number as it is. The same holds for
    // new_actors, which reaches 2 and stays there when the third payload does not decode. A new
    // row belongs at the end, or the counts after it must be raised.
    const std::vector<Case> cases = {
        {"new actor saved", MessageType::NewActor, MessageStatus::NoStatus, actor, true,
         [&] { return peer.actors.new_actors.size() == 1; }},
        {"new actor not saved", MessageType::NewActor, MessageStatus::NoStatus, actor, false,
         [&] { return peer.actors.new_actors.size() == 2; }},
        {"new actor that does not decode", MessageType::NewActor, MessageStatus::NoStatus, "\x93\x01", false,
         [&] { return peer.actors.new_actors.size() == 2; },
         "[NetworkManager] MessageType::NewActor deserialization failed for new actor"},
        {"custom with VPN handling off", MessageType::Custom, MessageStatus::NoStatus,
         MessagePack::serialize(CustomMessage{stranger.id, "c"}), true, [&] { return custom.empty(); }},
        {"actors request is only decoded", MessageType::Actors, MessageStatus::Request,
         MessagePack::serialize(std::set<ActorId>{stranger.id}), false, [&] { return peer.actors.responses.empty(); }},
        {"actors response", MessageType::Actors, MessageStatus::Response,
         MessagePack::serialize(std::vector<Actor<KeyPublic>>{stranger.public_actor()}), false,
         [&] { return peer.actors.responses.size() == 1; }},
        {"actors hash request", MessageType::ActorsHash, MessageStatus::Request,
         MessagePack::serialize(std::make_pair(uint64_t{5}, std::vector<uint8_t>(2048))), false,
         [&] { return peer.actors.hash_requests.size() == 1 && peer.actors.hash_requests[0].first == 5; }},
        {"actors hash request that does not decode", MessageType::ActorsHash, MessageStatus::Request, "\xc0", false,
         [&] { return peer.actors.hash_requests.size() == 1; },
         "[NetworkManager] MessageType::ActorsHash deserialization failed in MessageStatus::Request state"},
        {"section answer", MessageType::DagSections, MessageStatus::Response, MessagePack::serialize(std::string("z")),
         false, [&] { return !ledger.calls.empty() && ledger.calls.back() == "sections response z"; }},
        {"sections without status", MessageType::DagSections, MessageStatus::NoStatus,
         MessagePack::serialize(std::string("z")), false, [&] { return ledger.calls.size() == 1; }},
        {"transaction, passed on whatever the verdict", MessageType::DagTransaction, MessageStatus::NoStatus,
         MessagePack::serialize(Transaction()), true, [&] { return ledger.calls.back() == "transaction"; }},
        {"transaction that does not decode", MessageType::DagTransaction, MessageStatus::NoStatus, "\x91\x01", false,
         [&] { return ledger.calls.size() == 2; },
         "[NetworkManager] MessageType::DagTransaction deserialization failed for transaction"},
        {"section request", MessageType::DagSections, MessageStatus::Request,
         MessagePack::serialize(SectionRange{"a", "1f", ""}), false,
         [&] { return ledger.calls.back() == "sections a-1f"; }},
        {"section request with a section that is not hex", MessageType::DagSections, MessageStatus::Request,
         MessagePack::serialize(SectionRange{"f-f", "1f", ""}), false, [&] { return ledger.calls.size() == 3; }},
        {"light request", MessageType::DagLightData, MessageStatus::Request, MessagePack::serialize(true), false,
         [&] { return ledger.calls.back() == "light request"; }, "DagLight MessageStatus::Request"},
        {"last info request", MessageType::DagSyncLastInfo, MessageStatus::Request, MessagePack::serialize(false),
         false, [&] { return ledger.calls.back() == "last info request"; }},
        {"dictionary kinds are not supported", MessageType::DfsDictionaryAdd, MessageStatus::NoStatus, "", false,
         [] { return true; }, "Not supported message type: MessageType::DfsDictionaryAdd (78)"},
        {"the relay type is not supported", MessageType::Unknown, MessageStatus::NoStatus, "", false, [] { return true; },
         "Not supported message type: MessageType::Unknown (250)"},
        {"actor messages are dropped", MessageType::ActorAll, MessageStatus::Request,
         MessagePack::serialize(stranger.id), false, [] { return true; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // From this row on the directory refuses to save. The actor is still recorded, which makes
        // two, but network_store_new_actor returns false and the message is not spread any
        // further.
        if (std::string(c.name) == "new actor not saved") peer.actors.save_new_actors = false;
        testing_support::LogCapture log;
        const size_t before = onward->sent_count();
        // The frames are sent as Broadcast throughout, so the mode allows passing on in every row.
        // Whether it happens then depends on the kind, the payload and the answer of the handler.
        receive(frame_by(stranger, c.type, c.status, SendMode::Broadcast, c.payload), "n1");
        EXPECT_TRUE(c.handled()) << ::testing::PrintToString(ledger.calls);
        EXPECT_EQ(onward->sent_count() - before, c.passed_on ? 1u : 0u);
        if (c.log != nullptr) {
            EXPECT_TRUE(log.contains(c.log)) << log.text();
        }
    }
}

// A DFS handler that records which of its operations ran, with what.
class RecordingDfs : public DfsNetworkHandler {
public:
    bool network_store_file(const any_status_payload_t<MessageType::DfsStoreFile>& file) override {
        // The state is noted with the file id, because the manager changes it before the handler
        // sees it; see the first row of the table.
        calls.push_back(fmt::format("store {} {}", file.dir_row.file_id, file.dir_row.state));
        return verdict;
    }
    bool network_remove_stored_file(const any_status_payload_t<MessageType::DfsFileRemove>& remove) override {
        calls.push_back("remove " + remove.file_id);
        return verdict;
    }
    void network_request_file_state(const payload_t<MessageType::DfsFileState, MessageStatus::Request>& link,
                                    const Responder&) override {
        calls.push_back("state request " + link.file_id);
    }
    void network_response_file_state(const payload_t<MessageType::DfsFileState, MessageStatus::Response>& state,
                                     const Responder&) override {
        calls.push_back(fmt::format("state {} {}", state.file_id, state.state));
    }
    void network_request_file_existance(const any_status_payload_t<MessageType::DfsFileRequestContinueUpload>& link,
                                        const Responder&) override {
        calls.push_back("existence " + link.file_id);
    }
    void network_request_collection(const ActorId&, const std::string& collection, const Responder&) override {
        calls.push_back("collection request " + collection);
    }
    void network_response_content_collection(const ActorId&, const std::string& collection,
                                             const std::vector<DbRow>& rows) override {
        calls.push_back(fmt::format("collection content {} {}", collection, rows.size()));
    }
    void network_response_historical_collection(
        const any_status_payload_t<MessageType::DfsCollectionHistory>& history) override {
        calls.push_back(fmt::format("history {}", std::get<2>(history).size()));
    }
    void network_change_collection(const any_status_payload_t<MessageType::DfsCollectionRowChange>& change,
                                   const Responder&) override {
        calls.push_back(fmt::format("change {}", std::get<2>(change).id));
    }
    // Gives the package its verdict at once (the controller does it later,
    // from its pool).
    void network_response_content_vector(const any_status_payload_t<MessageType::DfsVectorContent>& package,
                                         std::function<void(bool)> relay) override {
        // The suffix tells the two uses of this handler apart: a vector creation comes with a
        // relay function, a content answer without one.
        calls.push_back("vector " + package.file_id + (relay ? " onward" : ""));
        // Called before returning, so a passed-on frame is already queued when the test looks at
        // the other connection.
        if (relay) relay(verdict);
    }
    bool network_vector_add(const any_status_payload_t<MessageType::DfsVectorAdd>& row,
                            const ActorId& origin) override {
        calls.push_back("vector add " + row.file_id);
        vector_origin = origin;
        return verdict;
    }
    void sendSizeReponseMsg(const any_status_payload_t<MessageType::RequestDfsSize>&, const Responder&) override {
        calls.push_back("size request");
    }
    void network_request_sync(const Responder&) override { calls.push_back("sync request"); }
    void network_response_sync(uint64_t last_modified, const Responder&) override {
        calls.push_back(fmt::format("sync {}", last_modified));
    }
    void network_request_all(const Responder&) override { calls.push_back("all"); }
    void network_response_dir_rows(payload_t<MessageType::DfsSyncDirRows, MessageStatus::Response> rows,
                                   const Responder&) override {
        calls.push_back(fmt::format("dir rows {}", rows.size()));
    }
    void network_request_dir_rows(const payload_t<MessageType::DfsSyncDirRows, MessageStatus::Request>& row,
                                  const Responder&) override {
        calls.push_back(fmt::format("dir rows request {}", row.last_modified));
    }
    void network_response_from_last_modified(const any_status_payload_t<MessageType::DfsSyncDirsRows>& rows,
                                             const Responder&) override {
        calls.push_back(fmt::format("dirs rows {}", rows.size()));
    }
    void add_network_identifier(const any_status_payload_t<MessageType::DfsFileRequestContinueUpload>& link,
                                std::string identifier) override {
        calls.push_back("holder " + link.file_id + " " + identifier);
    }
    void share_stored_file(const any_status_payload_t<MessageType::DfsFileRequest>& request,
                           const Responder&) override {
        calls.push_back(fmt::format("share {}", request.fragments.size()));
    }
    void file_fragment_achieved(const any_status_payload_t<MessageType::DfsFileFragment>& fragment,
                                const std::string& identifier) override {
        calls.push_back(fmt::format("fragment {} {}", fragment.fragment, identifier));
    }
    std::vector<std::string> calls;
    // What the announcement and removal handlers answer: false for a
    // proven forgery.
    bool verdict = true;
    // The node a vector row's message came from, as the handler was told.
    ActorId vector_origin;
};

TEST_F(ManagerTest, DfsDispatchTable) {
    add("n1", "10.0.0.1");
    auto* onward = add("n2", "10.0.0.2");
    RecordingDfs dfs;
    peer.manager->set_dfs_handler(&dfs);

    using M = MessageType;
    using S = MessageStatus;
    const ActorId owner = stranger.id;
    Dfs::FileData announced{owner, {}};
    announced.dir_row.file_id = "0a";
    // Announced as Ready on purpose. The handler is expected to see Known, so the state claimed by
    // the sender must not be taken over.
    announced.dir_row.state = Dfs::FileState::Ready;
    const Dfs::FileLink link{owner, "0b"};
    const Dfs::Packets::FileState state{owner, "0c", Dfs::FileState::Ready, "h", true};
    Dfs::Packets::DfsVectorContentPackage package;
    package.file_id = "0d";
    HistoricalCollectionRow history;
    history.id = 4;
    // A file record of 12 elements inside the announcement.
    std::string short_row = MessagePack::serialize(announced);
    // The sum leads to the header of the file record: one byte for the outer array, two for the
    // header of the owner id and 40 for its characters. The new header byte announces 12 elements.
    short_row[0 + 1 + 2 + 40] = '\x9c';
    // Removes the last element, a two-byte header and 64 characters, so the bytes match the
    // smaller count. The payload stays well-formed MessagePack, and it is the number of fields
    // that makes it fail.
    short_row.resize(short_row.size() - 2 - 64);

    struct Case {
        const char* name;
        MessageType type;
        MessageStatus status;
        std::string payload;
        const char* call;  // nullptr: no handler runs
        bool passed_on;
        const char* log = nullptr;
        bool forged = false;  // the handler refuses it
    };
    // Four kinds spread: announcements, removals, vector creations and vector rows. Each has a
    // second row with the same payload and a refusing handler; the handler runs again, but nothing
    // is sent on. Kinds that need a status reach no handler without one. A holder notice ends in
    // the same handler as a state answer, and both the fragment and the existence answer are noted
    // with "n1", the connection they came by.
    const std::vector<Case> cases = {
        {"announcement arrives known", M::DfsStoreFile, S::NoStatus, MessagePack::serialize(announced),
         "store 0a FileState::Known", true},
        {"forged announcement", M::DfsStoreFile, S::NoStatus, MessagePack::serialize(announced),
         "store 0a FileState::Known", false, nullptr, true},
        {"announcement with a short row", M::DfsStoreFile, S::NoStatus, short_row, nullptr, false,
         "[NetworkManager] MessageType::DfsStoreFile deserialization failed for DirRow"},
        {"sync request", M::DfsSyncDirs, S::Request, "", "sync request", false},
        {"sync answer", M::DfsSyncDirs, S::Response, MessagePack::serialize(uint64_t{7}), "sync 7", false},
        {"sync without status", M::DfsSyncDirs, S::NoStatus, MessagePack::serialize(uint64_t{7}), nullptr, false},
        {"dirs rows", M::DfsSyncDirsRows, S::NoStatus,
         MessagePack::serialize(std::vector<Dfs::DirsFile::DirsRow>{{owner, 1}}), "dirs rows 1", false},
        {"dir rows request", M::DfsSyncDirRows, S::Request, MessagePack::serialize(Dfs::DirsFile::DirsRow{owner, 3}),
         "dir rows request 3", false},
        {"dir rows answer", M::DfsSyncDirRows, S::Response,
         MessagePack::serialize(payload_t<M::DfsSyncDirRows, S::Response>{{owner, {Dfs::DirRow()}}}), "dir rows 1",
         false},
        {"dir rows without status", M::DfsSyncDirRows, S::NoStatus,
         MessagePack::serialize(Dfs::DirsFile::DirsRow{owner, 3}), nullptr, false},
        {"state request", M::DfsFileState, S::Request, MessagePack::serialize(link), "state request 0b", false},
        {"state answer", M::DfsFileState, S::Response, MessagePack::serialize(state), "state 0c FileState::Ready",
         false},
        {"state without status", M::DfsFileState, S::NoStatus, MessagePack::serialize(link), nullptr, false},
        {"holder notice", M::DfsFileExistNotification, S::NoStatus, MessagePack::serialize(state),
         "state 0c FileState::Ready", false},
        {"fragment request", M::DfsFileRequest, S::NoStatus,
         MessagePack::serialize(Dfs::FileLinkFragment{link, {1, 2}}), "share 2", false},
        {"fragment", M::DfsFileFragment, S::NoStatus,
         MessagePack::serialize(Dfs::Packets::FragmentData{owner, "0b", "x", 0, 1, 3, 4}), "fragment 3 n1", false},
        {"removal", M::DfsFileRemove, S::NoStatus, MessagePack::serialize(Dfs::Packets::RemoveFile{owner, "0e"}),
         "remove 0e", true},
        {"forged removal", M::DfsFileRemove, S::NoStatus, MessagePack::serialize(Dfs::Packets::RemoveFile{owner, "0e"}),
         "remove 0e", false, nullptr, true},
        {"existence request", M::DfsFileRequestContinueUpload, S::Request, MessagePack::serialize(link),
         "existence 0b", false},
        {"existence answer", M::DfsFileRequestContinueUpload, S::Response, MessagePack::serialize(link),
         "holder 0b n1", false},
        {"existence without status", M::DfsFileRequestContinueUpload, S::NoStatus, MessagePack::serialize(link),
         nullptr, false},
        {"collection request", M::DfsCollectionRequest, S::Request,
         MessagePack::serialize(std::make_pair(owner, std::string("0f"))), "collection request 0f", false},
        {"collection content", M::DfsCollectionContent, S::Response,
         MessagePack::serialize(std::make_tuple(owner, std::string("0f"), std::vector<DbRow>{{{"a", "b"}}})),
         "collection content 0f 1", false},
        {"collection history", M::DfsCollectionHistory, S::Response,
         MessagePack::serialize(std::make_tuple(owner, std::string("0f"), std::vector{history, history})),
         "history 2", false},
        {"collection change", M::DfsCollectionRowChange, S::NoStatus,
         MessagePack::serialize(std::make_tuple(owner, std::string("0f"), history)), "change 4", false},
        {"vector creation", M::DfsVectorCreation, S::NoStatus, MessagePack::serialize(package), "vector 0d onward",
         true},
        {"forged vector creation", M::DfsVectorCreation, S::NoStatus, MessagePack::serialize(package),
         "vector 0d onward", false, nullptr, true},
        {"vector content", M::DfsVectorContent, S::Response, MessagePack::serialize(package), "vector 0d", false},
        {"vector row", M::DfsVectorAdd, S::NoStatus,
         MessagePack::serialize(Dfs::Packets::VectorRowAdd{owner, "0d", {{"actor", owner.to_string()}}}),
         "vector add 0d", true},
        {"forged vector row", M::DfsVectorAdd, S::NoStatus,
         MessagePack::serialize(Dfs::Packets::VectorRowAdd{owner, "0d", {{"actor", owner.to_string()}}}),
         "vector add 0d", false, nullptr, true},
        {"full sync", M::DfsTempSyncAll, S::Response, MessagePack::serialize(true), "all", false},
        {"full sync that does not decode", M::DfsTempSyncAll, S::Response, "\x93", nullptr, false},
        {"size request", M::RequestDfsSize, S::Request, MessagePack::serialize(Dfs::Packets::RequestDfsSize{owner}),
         "size request", false},
        {"size answer", M::ResponseDfsSize, S::Response,
         MessagePack::serialize(Dfs::Packets::ResponseDfsSize{owner, 5}), nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::LogCapture log;
        const size_t calls = dfs.calls.size();
        const size_t before = onward->sent_count();
        // Set for each row, so a refused row does not influence the one after it.
        dfs.verdict = !c.forged;
        receive(frame_by(stranger, c.type, c.status, SendMode::Broadcast, c.payload), "n1");
        if (c.call != nullptr) {
            // An ASSERT, because back() on the next line needs an entry. The exact number also
            // catches a message that runs two handlers.
            ASSERT_EQ(dfs.calls.size(), calls + 1);
            EXPECT_EQ(dfs.calls.back(), c.call);
        } else {
            EXPECT_EQ(dfs.calls.size(), calls) << ::testing::PrintToString(dfs.calls);
        }
        EXPECT_EQ(onward->sent_count() - before, c.passed_on ? 1u : 0u);
        if (c.log != nullptr) {
            EXPECT_TRUE(log.contains(c.log)) << log.text();
        }
        if (c.type == M::DfsTempSyncAll) {
            // The last row of this kind has a payload that does not decode. It is dropped without
            // the line that other kinds write.
            EXPECT_FALSE(log.contains("deserialization failed")) << log.text();
        }
        // Holds for the rows without a call as well: a kind that is known but not acted on must
        // not be reported as unsupported.
        EXPECT_FALSE(log.contains("Not supported message type")) << log.text();
    }
    // A vector row is charged to the node that made its message.
    EXPECT_EQ(dfs.vector_origin, stranger.id);
}

// A reward handler that records what it was asked and gives its verdict.
class RecordingRewards : public RewardNetworkHandler {
public:
    bool network_request_coin_reward(const any_status_payload_t<MessageType::CoinReward>& request,
                                     const Responder& responder) override {
        ++calls;
        last_amount = request.transaction.amount();
        // Copied, so it can be checked after the responder of this call is gone.
        last_identifiers = responder.identifiers;
        return verdict;
    }
    int calls = 0;
    bool verdict = true;
    BigNumberFloat last_amount;
    std::unordered_set<std::string> last_identifiers;
};

TEST_F(ManagerTest, RewardRequestsReachTheRewardManagerAndSpreadWhenItTakesThem) {
    add("n1", "10.0.0.1");
    auto* onward = add("n2", "10.0.0.2");
    RecordingRewards rewards;
    peer.manager->set_reward_handler(&rewards);
    Dfs::Reward::RequestReward request;
    // Built from decimal text, so that the amount compared after the trip through the message is
    // the same value and not a rounded one.
    request.transaction.set_amount(BigNumberFloat(std::string("0.014"), NumeralBase::Dec));
    const std::string payload = MessagePack::serialize(request);
    // The same request as an array of 7.
    std::string longer = payload;
    // The first byte is the MessagePack array header. It now announces seven elements, and the nil
    // appended below is the seventh. The bytes are still well-formed, so the refusal comes from
    // the number of fields.
    longer[0] = static_cast<char>(0x97);
    longer += static_cast<char>(0xc0);

    struct Case {
        const char* name;
        MessageStatus status;
        std::string payload;
        bool verdict;
        int calls;
        size_t passed_on;
    };
    // The handler is asked only for a Request that decodes, and the message spreads only if the
    // handler then agrees. The second row shows a call without spreading; the last three show
    // neither.
    const std::vector<Case> cases = {
        {"a request the manager takes", MessageStatus::Request, payload, true, 1, 1},
        {"a request the manager refuses", MessageStatus::Request, payload, false, 1, 0},
        {"a response", MessageStatus::Response, payload, true, 0, 0},
        {"without status", MessageStatus::NoStatus, payload, true, 0, 0},
        {"an array of 7", MessageStatus::Request, longer, true, 0, 0},
    };
    int sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset for each row, so the expected number of calls is that of the row alone, unlike in
        // the dispatch tables above.
        rewards.calls = 0;
        rewards.verdict = c.verdict;
        const size_t before = onward->sent_count();
        testing_support::LogCapture log;
        char id[16];
        // Writes 15 hex digits and the closing zero, which fills the 16 bytes exactly: the first
        // id is 000000000000001. Distinct ids keep a row from being dropped as a repeat of the one
        // before.
        std::snprintf(id, sizeof id, "%015x", ++sent);
        receive(frame_by(stranger, MessageType::CoinReward, c.status, SendMode::Broadcast, c.payload, id), "n1");
        EXPECT_EQ(rewards.calls, c.calls);
        EXPECT_EQ(onward->sent_count() - before, c.passed_on);
        EXPECT_FALSE(log.contains("Not supported message type")) << log.text();
        if (c.calls == 1) {
            EXPECT_EQ(rewards.last_amount, request.transaction.amount());
            // The reward handler learns which connection asked, here n1, so a reply can go back
            // there and nowhere else.
            EXPECT_EQ(rewards.last_identifiers, std::unordered_set<std::string>{"n1"});
        }
        // Picks the last row by its payload, the one that carries the extra element.
        if (c.payload == longer) {
            EXPECT_TRUE(log.contains("[NetworkManager] MessageType::CoinReward deserialization failed for coin reward"))
                << log.text();
        }
    }
}

TEST_F(ManagerTest, UnsupportedKindsAreDroppedWithOneLineAMinute) {
    add("n1", "10.0.0.1");
    auto* onward = add("n2", "10.0.0.2");
    QDateTime clock = QDateTime::currentDateTimeUtc();
    // The clock stands still until the test moves it, so a slow run cannot let the minute pass and
    // cause a second line.
    peer.manager->set_clock([&] { return clock; });
    auto lines = [](const testing_support::LogCapture& log, const std::string& needle) {
        size_t count = 0;
        const std::string text = log.text();
        // Searching again from one position further counts every occurrence, where contains()
        // could only tell that there is at least one.
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
        return count;
    };
    // Kept outside the lambda, so the ids go on counting from one case to the next and are not
    // used twice in the whole test.
    int sent = 0;
    auto receive_many = [&](MessageType type, MessageStatus status, const std::string& payload, int copies) {
        for (int i = 0; i < copies; ++i, ++sent) {
            // Distinct ids, so no copy is refused as a repeat.
            char id[16];
            std::snprintf(id, sizeof id, "%015x", sent);
            receive(frame_by(stranger, type, status, SendMode::Broadcast, payload, id), "n1");
        }
    };

    struct Case {
        const char* name;
        MessageType type;
        MessageStatus status;
        const char* line;
    };
    // For a number without a name the type is printed with nothing after the colons. The searched
    // text stops at the bracket, so it matches such a line whatever number stands in it.
    const std::vector<Case> cases = {
        // The DFS is not part of this node: its kinds have no handler here.
        {"a DFS request", MessageType::DfsSyncDirs, MessageStatus::Request,
         "Not supported message type: MessageType::DfsSyncDirs (53)"},
        {"a spreading DFS kind", MessageType::DfsStoreFile, MessageStatus::NoStatus,
         "Not supported message type: MessageType::DfsStoreFile (50)"},
        {"unassigned numbers count as one kind", static_cast<MessageType>(12345), MessageStatus::NoStatus,
         "Not supported message type: MessageType:: ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::LogCapture log;
        receive_many(c.type, c.status, MessagePack::serialize(true), 500);
        if (static_cast<int32_t>(c.type) == 12345) {
            // A second unassigned number with another 500 messages must not get a line of its own.
            // Otherwise a sender could fill the log by going through the numbers.
            receive_many(static_cast<MessageType>(777), c.status, MessagePack::serialize(true), 500);
        }
        EXPECT_EQ(lines(log, c.line), 1u) << log.text();
        EXPECT_EQ(onward->sent_count(), 0u) << "nothing unsupported is passed on";
    }

    // A minute later the kind is reported again, once.
    clock = clock.addSecs(60);
    // A new capture, so the lines of the first minute are not counted again.
    testing_support::LogCapture later;
    receive_many(MessageType::DfsSyncDirs, MessageStatus::Request, "", 10);
    // This kind was not seen before in this test and gets its own first line. The limit is kept
    // per kind, so one noisy kind does not hide another.
    receive_many(MessageType::DfsDictionaryAdd, MessageStatus::NoStatus, "", 10);
    EXPECT_EQ(lines(later, "Not supported message type: MessageType::DfsSyncDirs (53)"), 1u);
    EXPECT_EQ(lines(later, "Not supported message type: MessageType::DfsDictionaryAdd (78)"), 1u);
}

TEST_F(ManagerTest, CustomMessagesGoToTheVpnSideWhenItHandlesThem) {
    // The second argument switches VPN handling on. The peer of the fixture has it off, so this
    // test builds its own node and fills in the directory and the connections by hand.
    Peer vpn("node-v", true);
    vpn.actors.learn(stranger.id, KeyPublic(stranger.key.public_key()));
    auto* in = new FakeConnection(vpn.manager, "n1", "10.0.0.1");
    auto* onward = new FakeConnection(vpn.manager, "n2", "10.0.0.2");
    vpn.manager->connections()->insert(in);
    vpn.manager->connections()->insert(onward);
    std::vector<std::pair<std::string, std::string>> got;
    QObject::connect(vpn.manager, &NetworkManager::customMessageReceived,
                     [&](NetworkPackageStorage storage, CustomMessage message) {
                         // Notes the connection together with the text, since the VPN side has to
                         // know from whom a message came.
                         got.emplace_back(storage.identifier, message.data);
                     });
    vpn.manager->messageReceived(frame_by(stranger, MessageType::Custom, MessageStatus::Request, SendMode::Broadcast,
                                          MessagePack::serialize(CustomMessage{stranger.id, "tunnel"})),
                                 "10.0.0.1", "n1");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::make_pair(std::string("n1"), std::string("tunnel")));
    // With VPN handling on the message ends here. With it off, the dispatch table expects the same
    // kind to be passed on.
    EXPECT_EQ(onward->sent_count(), 0u);
}

TEST_F(ManagerTest, ShareConnections) {
    auto* asking = add("n1", "10.0.0.1");
    add("n2", "10.0.0.2");
    // A connection without an address has nothing to offer and must be missing from the answer.
    add("n3", "");
    QSignalSpy dials(peer.manager, &NetworkManager::connectToNode);

    receive(frame_by(stranger, MessageType::ShareConnections, MessageStatus::Request, SendMode::Focused, ""), "n1");
    ASSERT_EQ(asking->sent_count(), 1u);
    const MessageBody answer = body_of(asking->sent()[0].first);
    EXPECT_EQ(answer.status, MessageStatus::Response);
    // The answer is packed twice: the payload is a list of strings, and each of these is itself a
    // serialised string. Both layers have to be undone before the addresses can be compared.
    const auto packed = MessagePack::deserialize<std::vector<std::string>>(answer.data);
    ASSERT_TRUE(packed);
    // Only n2 is listed: n1 is the one who asks, and n3 has no address.
    EXPECT_EQ(*MessagePack::deserialize_container<std::string>(*packed), std::vector<std::string>{"10.0.0.2"});

    // A list dials only the addresses that are new, public and well formed.
    const std::vector<std::string> offered = {"10.0.0.2", "8.8.8.8", "127.0.0.1", "224.0.0.1", "not an address!",
                                              "peer.example.org"};
    receive(frame_by(stranger, MessageType::ShareConnections, MessageStatus::Response, SendMode::Focused,
                     MessagePack::serialize(MessagePack::serialize_container(offered))),
            "n1");
    std::vector<QString> dialled;
    for (const auto& call : dials) dialled.push_back(call[0].toString());
    EXPECT_EQ(dialled, (std::vector<QString>{"8.8.8.8", "peer.example.org"}));
}

// --- Connections ---

TEST_F(ManagerTest, ErrorsThatExcludeAnAddress) {
    QSignalSpy errors(peer.manager, &NetworkManager::connectionError);
    // No socket is passed in. The signals are connected by connectWsService, and the test then
    // raises the error itself, so no network is needed.
    auto* c = new WebSocketService(nullptr, peer.node.get(), peer.manager, false, false);
    peer.manager->connectWsService(c, false);
    Q_EMIT c->error(Network::SocketServiceError::PhysicalKill, "", "1.2.3.4", "x");
    // PhysicalKill stands for a connection closed by this side, so it says nothing against the
    // address and is not reported.
    EXPECT_EQ(errors.count(), 0);
    auto* d = new WebSocketService(nullptr, peer.node.get(), peer.manager, false, false);
    peer.manager->connectWsService(d, false);
    Q_EMIT d->error(Network::SocketServiceError::IncompatibleNetwork, "net", "1.2.3.5", "y");
    ASSERT_EQ(errors.count(), 1);
    // The second argument of the signal is the address. It is what the manager needs in order to
    // leave that peer out of later dialling.
    EXPECT_EQ(errors[0][1].toString(), QStringLiteral("1.2.3.5"));
}

TEST_F(ManagerTest, EvictionPicksTheFirstOrdinaryConnection) {
    auto* constant = add("c", "10.0.0.1");
    // Inserted first and still passed over: a constant connection is exempt from eviction.
    constant->set_constant(true);
    auto* ordinary = add("o", "10.0.0.2");
    QSignalSpy closes(ordinary, &SocketService::close);
    EXPECT_TRUE(peer.manager->removeOneConnection());
    ASSERT_EQ(closes.count(), 1);
    // Eviction asks the connection to close through its signal and gives PhysicalKill as the
    // reason, which does not exclude the address.
    EXPECT_EQ(closes[0][0].value<Network::SocketServiceError>(), Network::SocketServiceError::PhysicalKill);
    // The fake does not react to the close signal and stays in the table, so it is taken out by
    // hand. Only the constant connection is left then, and the manager reports that it found
    // nothing to remove.
    peer.manager->connections()->erase(ordinary);
    EXPECT_FALSE(peer.manager->removeOneConnection());
}

TEST_F(ManagerTest, RemovingTheLastActiveConnectionReportsZero) {
    auto* c = new WebSocketService(nullptr, peer.node.get(), peer.manager, false, false);
    peer.manager->connectWsService(c, false);
    // The spies are attached after connectWsService, so they see the changes caused by closing and
    // not those of the setup.
    QSignalSpy status(peer.manager, &NetworkManager::connectionStatusChanged);
    QSignalSpy count(peer.manager, &NetworkManager::connectionsCountChanged);
    c->closeSocket();
    // The signal may come more than once while closing, so only its last value is fixed: not
    // connected, with a count of 0.
    ASSERT_GE(status.count(), 1);
    EXPECT_FALSE(status.last()[0].toBool());
    EXPECT_EQ(count.last()[0].toInt(), 0);
    EXPECT_TRUE(peer.manager->connections()->empty());
}

TEST(FirstNode, SettingsAndTheBootstrapFile) {
    const std::string fallback = NetworkManager::kDefaultFirstNode;
    struct Case {
        const char* name;
        std::optional<std::string> setting;
        std::optional<std::string> file;
        std::string expected;
        std::optional<std::string> stored;
        std::optional<std::string> refused;  // the value named as refused on the console
    };
    const std::vector<Case> cases = {
        {"file with an address", std::nullopt, "5.6.7.8\nignored", "5.6.7.8", "5.6.7.8", std::nullopt},
        {"file with a domain", std::nullopt, "seed.example.net", "seed.example.net", "seed.example.net", std::nullopt},
        {"file with blanks around", std::nullopt, " 10.77.0.1 \r\n", "10.77.0.1", "10.77.0.1", std::nullopt},
        {"file with a port", std::nullopt, "10.77.0.1:17593\n", fallback, std::nullopt, "10.77.0.1:17593"},
        {"file with no address", std::nullopt, "999.1.1.1", fallback, std::nullopt, "999.1.1.1"},
        {"file with garbage", std::nullopt, "5.6.7.8; rm -rf /", fallback, std::nullopt, "5.6.7.8; rm -rf /"},
        {"empty file", std::nullopt, "", fallback, std::nullopt, ""},
        {"valid setting wins", "1.2.3.4", "5.6.7.8", "1.2.3.4", "1.2.3.4", std::nullopt},
        {"setting with blanks around", "\t1.2.3.4 ", std::nullopt, "1.2.3.4", "\t1.2.3.4 ", std::nullopt},
        // A refused setting stays, to be corrected where the user wrote it.
        {"invalid setting is named", "not valid!", std::nullopt, fallback, "not valid!", "not valid!"},
        {"setting with a port", "10.77.0.1:17593", std::nullopt, fallback, "10.77.0.1:17593", "10.77.0.1:17593"},
        {"neither", std::nullopt, std::nullopt, fallback, fallback, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, because a start writes settings and moves files which the
        // next case would otherwise find.
        testing_support::TempDir dir;
        testing_support::ScopedCwd cwd(dir.path());
        HalvorySettings settings;
        settings.first_node = c.setting;
        settings.local_ip_probes = std::vector<std::string>{"127.0.0.1"};
        Utils::write_settings(settings);
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the manager looks for the file.
        if (c.file) std::ofstream(".first_node") << *c.file;
        testing_support::LogCapture log;
        {
            // The manager decides about its first node while it is constructed. The inner block
            // ends it again before the settings and the folder are examined.
            Peer peer("node-a");
            EXPECT_EQ(peer.manager->first_node(), c.expected);
        }
        EXPECT_EQ(Utils::read_settings().first_node, c.stored);
        // Checks both directions: a refused value must be named, and an accepted one must not
        // cause the warning.
        EXPECT_EQ(log.contains("is not an IPv4 address or a domain name"), c.refused.has_value()) << log.text();
        if (c.refused) {
            EXPECT_TRUE(log.contains("Warning: the first node '" + *c.refused +
                                     "' is not an IPv4 address or a domain name; using " + fallback))
                << log.text();
        }
        // A file read is consumed; a refused one is kept aside as it was.
        const bool refused_file = c.file && !c.setting && c.refused;
        // The file remains in place only if a setting made it unnecessary to read. In the other
        // cases it was either used up or renamed.
        EXPECT_EQ(std::filesystem::exists(".first_node"), c.file && c.setting);
        EXPECT_EQ(std::filesystem::exists(".first_node.refused"), refused_file);
        if (refused_file) {
            std::ifstream kept(".first_node.refused", std::ios::binary);
            // Opened in binary and compared as a whole, so line ends count too. What is kept is
            // the complete file and not merely the first line that was judged.
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), *c.file);
            EXPECT_TRUE(log.contains("Warning: the file .first_node is kept as .first_node.refused"));
        }
    }
}

// A ".first_node" refused at each start is kept under a name of its own:
// the copy of an earlier start is not overwritten.
TEST(FirstNode, EachRefusedFileIsKept) {
    testing_support::TempDir dir;
    testing_support::ScopedCwd cwd(dir.path());
    HalvorySettings settings;
    settings.local_ip_probes = std::vector<std::string>{"127.0.0.1"};
    Utils::write_settings(settings);
    // The first refused file gets the plain name, later ones a number: the second start finds
    // ".first_node.refused" taken and uses ".1", the third uses ".2".
    const std::vector<std::pair<std::string, std::string>> starts = {
        {"999.1.1.1", ".first_node.refused"},
        {"10.77.0.1:17593", ".first_node.refused.1"},
        {"not an address", ".first_node.refused.2"},
    };
    for (size_t i = 0; i < starts.size(); ++i) {
        SCOPED_TRACE(starts[i].first);
        // Each start reads the file again, because a refused value is not stored as the setting,
        // and a setting would go before the file.
        std::ofstream(".first_node") << starts[i].first;
        testing_support::LogCapture log;
        { Peer peer("node-a"); }
        EXPECT_TRUE(log.contains("Warning: the file .first_node is kept as " + starts[i].second)) << log.text();
        EXPECT_FALSE(std::filesystem::exists(".first_node"));
        // Goes through the earlier copies again after every start, so an overwritten one is
        // noticed at once and not just a wrong newest one.
        for (size_t j = 0; j <= i; ++j) {
            std::ifstream kept(starts[j].second, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), starts[j].first) << starts[j].second;
        }
    }
}

// A file line of control characters is named without them.
TEST(FirstNode, ARefusedValueIsShownWithoutControlCharacters) {
    testing_support::TempDir dir;
    testing_support::ScopedCwd cwd(dir.path());
    HalvorySettings settings;
    settings.local_ip_probes = std::vector<std::string>{"127.0.0.1"};
    Utils::write_settings(settings);
    std::ofstream(".first_node") << "\x1b[2Jnode\x07" << std::string(300, 'x');
    testing_support::LogCapture log;
    { Peer peer("node-a"); }
    // Each control character is shown as a question mark, and the text is cut after 100
    // characters: the visible "?[2Jnode?" takes 9, which leaves 91 of the 300 x, and three dots
    // mark the cut.
    EXPECT_TRUE(log.contains("the first node '?[2Jnode?" + std::string(91, 'x') + "...' is not an IPv4"))
        << log.text();
}

}  // namespace

namespace {

TEST_F(ManagerTest, OfflineClosesEveryConnection) {
    auto* a = add("n1", "10.0.0.1");
    // Added as inactive to show that going offline closes connections of either state.
    auto* b = add("n2", "10.0.0.2", false);
    QSignalSpy closed_a(a, &SocketService::close);
    QSignalSpy closed_b(b, &SocketService::close);
    testing_support::LogCapture log;
    peer.manager->network_status().setNetworkStatus(NetworkStatus::Status::Offline);
    EXPECT_EQ(closed_a.count(), 1);
    EXPECT_EQ(closed_b.count(), 1);
    EXPECT_EQ(closed_a[0][0].value<Network::SocketServiceError>(), Network::SocketServiceError::PhysicalKill);
    EXPECT_TRUE(log.contains("Warning: World network is offline"));
    peer.manager->network_status().setNetworkStatus(NetworkStatus::Status::Local);
    EXPECT_TRUE(log.contains("Warning: Local network only"));
    // Going to Local writes its own warning but does not close the connections a second time, so
    // the count is still 1.
    EXPECT_EQ(closed_a.count(), 1);
}

TEST_F(ManagerTest, FloodsOfDistinctMessagesStayBounded) {
    add("n1", "10.0.0.1");
    std::string junk(70, 'j');
    for (int i = 0; i < 200001; ++i) {
        // Overwrites the first four bytes with the loop number, so that each frame is different
        // and opens an entry of its own. The remaining bytes need no meaning, as the counter does
        // not decode them.
        std::memcpy(junk.data(), &i, sizeof i);
        peer.manager->checkMsgCount(junk);
    }
    // Calling the counter directly does not trim its table, so it holds one entry for each of the
    // 200,001 frames.
    EXPECT_EQ(peer.manager->counted_frame_count(), 200001u);
    receive(std::string(70, 'x'), "n1");
    // A single received frame sets off the trimming. It has to remove about a quarter of the
    // entries at once, so that the work is not repeated for every further frame of a flood.
    EXPECT_LE(peer.manager->counted_frame_count(), 150001u);

    {
        // The access object is confined to this block and released at its end, before receive()
        // needs the same table.
        auto requests = *peer.manager->received_requests();
        // At 90 s the entries are younger than the 120 s after which the ordinary sweep removes
        // them. If they go, it is because the table is too large.
        const QDateTime old = QDateTime::currentDateTime().addSecs(-90);
        for (int i = 0; i < 200001; ++i) requests->emplace(std::to_string(i), std::make_pair(std::string("n1"), old));
        requests->emplace("fresh", std::make_pair(std::string("n1"), QDateTime::currentDateTime()));
    }
    receive(std::string(70, 'y'), "n1");
    // The received junk does not decode and adds no request, so the one entry left of 200,002 is
    // the fresh one.
    EXPECT_EQ(peer.manager->received_requests()->size(), 1u) << "the old entries went first";
}

TEST_F(ManagerTest, VpnHashIsFreshEachTime) {
    peer.manager->setNetworkVPNHash();
    const std::string first = peer.manager->getNetworkVPNHash();
    peer.manager->setNetworkVPNHash();
    const std::string second = peer.manager->getNetworkVPNHash();
    // The value is 64 characters of lowercase hex. Setting it again must give another one, so
    // nothing may rely on the value surviving a second call.
    EXPECT_EQ(first.size(), 64u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(first, second);
}

TEST_F(ManagerTest, ReconnectionDialsTheFirstNodeUntilItIsConnected) {
    QSignalSpy dials(peer.manager, &NetworkManager::connectToNode);
    peer.manager->reconnection();
    // The table is empty, so the first node is missing and is dialled at the address that
    // Workspace put into the settings.
    ASSERT_EQ(dials.count(), 1);
    EXPECT_EQ(dials[0][0].toString(), QStringLiteral("127.0.0.1"));

    // A first-node connection that stayed inactive 30 s is closed, and the
    // same tick dials the first node again.
    auto* stale = add("first", "127.0.0.1", false);
    // The timestamp is in milliseconds and lies exactly 30,000 back, so the limit itself already
    // counts as too long.
    stale->set_timestamp(static_cast<uint64_t>(QDateTime::currentMSecsSinceEpoch()) - 30000);
    QSignalSpy closes(stale, &SocketService::close);
    peer.manager->reconnection();
    ASSERT_EQ(closes.count(), 1);
    EXPECT_EQ(closes[0][0].value<Network::SocketServiceError>(), Network::SocketServiceError::Secs10Inactive);
    // The closed fake is still in the table, yet the dial is made. Waiting for its removal would
    // cost another tick.
    EXPECT_EQ(dials.count(), 2);

    // Without a profile nothing is dialled.
    peer.identity.loaded = false;
    peer.manager->reconnection();
    // The count stays at 2 although the first node is still not connected; has_profile() now
    // returns false, and that comes first.
    EXPECT_EQ(dials.count(), 2);
}

// Two managers on 127.0.0.1; the first node is another address.
class RedialTest : public ::testing::Test {
protected:
    Workspace workspace;
    // Chosen before the peers are made and given to both, so the client dials the port on which
    // the server will listen.
    quint16 port = free_port();
    std::unique_ptr<Peer> server, client;

    void SetUp() override {
        HalvorySettings settings = Utils::read_settings();
        settings.first_node = "127.0.0.2";
        Utils::write_settings(settings);
        server = std::make_unique<Peer>("node-a");
        client = std::make_unique<Peer>("node-b");
        server->manager->set_server_port(port);
        client->manager->set_server_port(port);
        server->manager->startNetwork();
    }
};

TEST_F(RedialTest, RememberedPeersAreRedialledUnlessExcluded) {
    client->manager->connectToWebSocket(QStringLiteral("127.0.0.1"), port, false, false, false);
    ASSERT_TRUE(testnet::waitUntil([&] { return client->manager->active_connections_count() == 1; }, 10000));
    // A connection that succeeded is remembered by address, port and protocol, exactly once.
    EXPECT_EQ(client->manager->reconnections()->count(
                  NetworkReconnect{QStringLiteral("127.0.0.1"), port, Network::Protocol::WebSocket}),
              1u);
    {
        // The block ends the access to the table before the wait below, which has to look at the
        // same table while the closing goes on.
        auto locked = *client->manager->connections();
        (*locked->begin())->closeSocket();
    }
    ASSERT_TRUE(testnet::waitUntil([&] { return client->manager->connections()->empty(); }, 5000));

    // With the first node connected, every remembered peer not connected is dialled.
    auto* first = new FakeConnection(client->manager, "first", "127.0.0.2");
    first->set_timestamp(static_cast<uint64_t>(QDateTime::currentMSecsSinceEpoch()));
    client->manager->connections()->insert(first);
    QSignalSpy dials(client->manager, &NetworkManager::connectToNode);
    client->manager->reconnection();
    ASSERT_EQ(dials.count(), 1);
    EXPECT_EQ(dials[0][0].toString(), QStringLiteral("127.0.0.1"));

    // A peer of another network is never dialled again.
    auto* failing = new WebSocketService(nullptr, client->node.get(), client->manager, false, false);
    client->manager->connectWsService(failing, false);
    // Reports the address of the remembered peer as belonging to another network. The next
    // reconnection() must leave it out, so the number of dials stays at 1.
    Q_EMIT failing->error(Network::SocketServiceError::IncompatibleNetwork, "x", "127.0.0.1", "node-a");
    client->manager->reconnection();
    EXPECT_EQ(dials.count(), 1);
}

TEST_F(RedialTest, FullNodeWiresTheConnectionButReportsNoRoom) {
    for (int i = 0; i < 1000; ++i) {
        auto* c = new FakeConnection(server->manager, "p" + std::to_string(i), "10.3.0." + std::to_string(i % 250));
        // Constant connections cannot be evicted, so the server has no way to make room for the
        // client. With ordinary ones it could give up one of them and accept.
        c->set_constant(true);
        server->manager->connections()->insert(c);
    }
    testing_support::LogCapture log;
    client->manager->connectToWebSocket(QStringLiteral("127.0.0.1"), port, false, false, false);
    // Whichever end judges the other's handshake first refuses: the server
    // for lack of room, the client because the server says it has none.
    ASSERT_TRUE(testnet::waitUntil(
        [&] {
            // Both ends run in this process and write to the same log, so either refusal can be
            // found here. The client's table must be empty as well, or the checks below would run
            // while it is still closing.
            return (log.contains("[Socket] Closing: maximum connections reached") ||
                    log.contains("[Socket] Closing: peer unavailable")) &&
                   client->manager->connections()->empty();
        },
        10000))
        << log.text();
    EXPECT_TRUE(log.contains(
        "[NetworkManager] Can't connect from WS server because the maximum number of constant connections reached!"));
    // A peer that was turned away is not remembered, so the server does not dial it later on.
    EXPECT_EQ(server->manager->reconnections()->size(), 0u);
    EXPECT_EQ(client->manager->active_connections_count(), 0);
}

}  // namespace

namespace {

// A node whose first node (127.0.0.1) is down when it starts.
class FirstNodeRetryTest : public ::testing::Test {
protected:
    Workspace workspace;
    quint16 port = free_port();
    std::unique_ptr<Peer> first, node;

    // Neither manager is started here, so nothing listens on the port and the first dial is bound
    // to fail.
    void SetUp() override {
        first = std::make_unique<Peer>("node-first");
        node = std::make_unique<Peer>("node-late");
        first->manager->set_server_port(port);
        node->manager->set_server_port(port);
    }
};

TEST_F(FirstNodeRetryTest, DownFirstNodeIsDialledAgainWithGrowingPausesUntilItAnswers) {
    QSignalSpy unreachable(node->manager, &NetworkManager::firstNodeUnreachable);
    testing_support::LogCapture log;
    node->manager->connect_network();
    // The retry is already planned when connect_network() returns, before the result of the first
    // dial is known.
    EXPECT_TRUE(node->manager->first_node_retry_pending());
    // The dial at start and two retries fail; each pause is longer.
    ASSERT_TRUE(testnet::waitUntil([&] { return unreachable.count() >= 3; }, 15000)) << log.text();
    EXPECT_EQ(unreachable[0][0].toString(), QStringLiteral("127.0.0.1"));
    // The second argument of the signal is the pause before the next try. Three failures give two
    // comparisons, and each pause must be longer than the one before.
    for (int i = 1; i < 3; ++i) EXPECT_GT(unreachable[i][1].toInt(), unreachable[i - 1][1].toInt()) << i;
    EXPECT_TRUE(log.contains("[Network] Reconnect to first node 127.0.0.1"));

    // The first node comes up: the next retry reaches it and the retries end.
    first->manager->startNetwork();
    // The pause under way when the first node comes up can be as long as the cap, so the wait
    // allows for the cap and 10 s for connecting.
    ASSERT_TRUE(testnet::waitUntil([&] { return node->manager->active_connections_count() == 1; },
                                   NetworkManager::kFirstNodeRetryCapMs + 10000));
    EXPECT_FALSE(node->manager->first_node_retry_pending());
    // Success sets the pause back to its first value. A later loss then starts with short pauses
    // and does not continue with the long ones.
    EXPECT_EQ(node->manager->first_node_retry_ms(), NetworkManager::kFirstNodeRetryFirstMs);

    // It goes away: with no peer left the retries start again.
    first.reset();
    ASSERT_TRUE(testnet::waitUntil([&] { return node->manager->active_connections_count() == 0; }, 10000));
    EXPECT_TRUE(testnet::waitUntil([&] { return node->manager->first_node_retry_pending(); }, 5000));
}

TEST_F(FirstNodeRetryTest, NoRetryOfItsOwnWhenTheReconnectionTimerRuns) {
    // The third argument turns on the reconnection timer of the node, which already dials the
    // first node at each tick. A retry besides it would dial twice, so none may be pending.
    Peer timed("node-timed", false, true);
    timed.manager->set_server_port(port);
    timed.manager->connect_network();
    EXPECT_FALSE(timed.manager->first_node_retry_pending());
}

}  // namespace
