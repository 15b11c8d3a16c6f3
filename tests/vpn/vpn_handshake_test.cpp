// The handshake on a node with an injected clock: exit-point and proxy
// Requests (slots, refusals, chain-index choice, relayed members), the
// proxy's Responses (reservations, completion), the client's Response, and
// the slot check's 10-second expiry.
#include <QSignalSpy>

#include "common/log_capture.h"
#include "vpn_support.h"

using vpntest::ConnectorTest;

namespace {

// The stranger is the node that asks, seen through connection n1, and `other` is the node that
// answers, seen through n2. Tests move `clock` by hand, so each expiry is exact to the second and
// nothing waits.
class HandshakeTest : public ConnectorTest {
protected:
    // Both connections are open before a test starts. What the node sends back to the stranger is
    // read from `requester`, and what it sends towards the answering side from `next`.
    void SetUp() override {
        ConnectorTest::SetUp();
        requester = add("n1", "10.0.0.1");
        next = add("n2", "10.0.0.2");
    }

    // `used` holds the chain indexes the requester reports as taken. The country "RANDOM" is
    // accepted even by a node without a country of its own, so tests that are about something else
    // are not refused for the country.
    VPNMessage server_request(const std::set<int>& used = {}) {
        VPNMessage request = built_by(stranger);
        request.vpnType = NetworkVPNType::SERVER;
        request.usedChainIndexes = used;
        request.country = "RANDOM";
        return request;
    }

    // A proxy Request from the stranger, then the Response of an exit
    // point (`other`) to the relayed Request.
    std::string relay_request(int hops = 1) {
        // With the default of one hop, the node's own onward Request asks for an exit point. The
        // returned id is that of the stranger's Request, under which the final Response has to go
        // back.
        VPNMessage request = built_by(stranger);
        request.vpnType = NetworkVPNType::PROXY;
        request.hopsLeft = hops;
        return deliver(stranger, request, MessageStatus::Request).body.message_id;
    }
    // Only the chain index and the address vary, since these are the two values the receiver
    // checks. `lookingForNodeID` names this node as the one being answered.
    VPNMessage exit_response(int chain, const std::string& ip = "10.0.0.2") {
        VPNMessage response = built_by(other, false);
        response.vpnType = NetworkVPNType::SERVER;
        response.routeActorIDs = {other.id.to_string()};
        response.senderNetworkIdentifier = "n2";
        response.chainIndex = chain;
        response.senderPublicIP = ip;
        response.lookingForNodeID = self();
        return response;
    }

    nettest::FakeConnection* requester = nullptr;
    nettest::FakeConnection* next = nullptr;
};

}  // namespace

TEST_F(HandshakeTest, ExitPointChoosesTheLowestFreeIndex) {
    // The live tunnel takes index 5 and the Request reports 0 to 4 as used. Both sources count, so
    // the lowest index free on both sides is 6.
    vpn->add_live(5);
    testing_support::LogCapture log;
    const auto storage = deliver(stranger, server_request({0, 1, 2, 3, 4}), MessageStatus::Request);
    EXPECT_TRUE(log.contains("[VPN] Request server 3 1 5 true 6"));
    const auto out = sent(requester);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].body.status, MessageStatus::Response);
    // The Response reuses the id of the Request, which is how the requester matches the two.
    EXPECT_EQ(out[0].body.message_id, storage.body.message_id);
    VPNMessage expected;
    expected.senderActorID = self();
    expected.routeActorIDs = {self()};
    expected.senderNetworkIdentifier = "node-self";
    expected.vpnType = NetworkVPNType::SERVER;
    expected.chainIndex = 6;
    expected.lookingForNodeID = stranger.id.to_string();
    expected.senderPublicIP = "10.9.0.1";
    expected.handshakeID = "hs-1";
    // The whole message is compared, so members not set in `expected` must be at their defaults.
    // The Request's used indexes and its country, for example, are not echoed.
    EXPECT_EQ(out[0].message(), expected);
    const auto entries = cache();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].chainIndex, 6);
    EXPECT_EQ(entries[0].requestMessageID, storage.body.message_id);
    EXPECT_EQ(entries[0].requesterActorID, stranger.id.to_string());
    // An exit point asks no further node, so the type is 0 here, whereas a proxy's entry holds the
    // type it asked for.
    EXPECT_EQ(entries[0].vpnType, 0);
    EXPECT_EQ(entries[0].createdAt, clock);

    // The same Request again (its id past the network's repeat check).
    testing_support::LogCapture again;
    // This Request has no used indexes, unlike the first, yet it counts as a repeat: what the two
    // share is the stored message, not the content. Calling the handler directly gets it past the
    // earlier check.
    connector.processHandshake(CustomMessage{}, server_request(), storage);
    EXPECT_TRUE(again.contains("[VPN] VPN Package ignored: dublicate."));
    EXPECT_EQ(requester->sent_count(), 1u);
}

TEST_F(HandshakeTest, ExitPointRefusals) {
    std::set<int> all;
    // Chain indexes run from 0 to 99 inclusive, so this set leaves none free.
    for (int i = 0; i <= 99; ++i) all.insert(i);
    // `shape` changes a fresh, otherwise acceptable Request, so each row differs from a good one
    // in a single respect. `answered` stands for two effects that go together: a Response to the
    // requester and a new cache entry.
    struct Case {
        const char* name;
        std::function<void(VPNMessage&)> shape;
        QString own_country;
        const char* line;  // nullptr: refused silently
        bool answered;
    };
    // The country is compared exactly, including letter case, while an empty country or "RANDOM"
    // sets no condition. "Other" does not match a node whose own country is empty.
    const Case cases[] = {
        {"every index used", [&](VPNMessage& m) { m.usedChainIndexes = all; }, "United States",
         "[VPN] Request server 3 1 5 false 0", false},
        {"blocked", [&](VPNMessage& m) { m.blockedActorIDs = {self()}; }, "United States",
         "[VPN] VPN Package ignored. Actor blocked by user.", false},
        {"other country", [](VPNMessage& m) { m.country = "Germany"; }, "United States", nullptr, false},
        {"letter case", [](VPNMessage& m) { m.country = "united states"; }, "United States", nullptr, false},
        {"Other without a country", [](VPNMessage& m) { m.country = "Other"; }, "", nullptr, false},
        {"own country", [](VPNMessage& m) { m.country = "United States"; }, "United States", nullptr, true},
        {"no condition", [](VPNMessage& m) { m.country.clear(); }, "", nullptr, true},
        {"RANDOM", [](VPNMessage& m) { m.country = "RANDOM"; }, "", nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        node.country = c.own_country;
        // An entry left by an answered row would otherwise be counted in the next one, where the
        // cache must hold exactly one entry or none.
        node.storage.vpnHandhakeCacheInProccess->clear();
        VPNMessage request = server_request();
        c.shape(request);
        // Sent messages pile up over the rows, so each row is measured against the count just
        // before it.
        const size_t before = requester->sent_count();
        testing_support::LogCapture log;
        deliver(stranger, request, MessageStatus::Request);
        if (c.line != nullptr) {
            EXPECT_TRUE(log.contains(c.line)) << log.text();
        }
        EXPECT_EQ(requester->sent_count(), before + (c.answered ? 1 : 0));
        EXPECT_EQ(cache().size(), c.answered ? 1 : 0);
    }
    // The role is switched off last because it stays off for the rest of the test. The Request
    // itself is one that would be answered otherwise.
    vpn->server = false;
    testing_support::LogCapture log;
    deliver(stranger, server_request(), MessageStatus::Request);
    EXPECT_TRUE(log.contains("[VPN] VPN Package ignored: Server is impossible to create. " + self()));
}

TEST_F(HandshakeTest, ProxySlotsExpireAfterTenSeconds) {
    const QDateTime start = clock;
    // Eight entries fill the slots of a proxy, all with the same start time, so they expire
    // together.
    for (int i = 0; i < 8; ++i) add_entry("requester-" + std::to_string(i), "old-" + std::to_string(i), start);
    testing_support::LogCapture log;
    relay_request();
    EXPECT_TRUE(log.contains("[VPN] VPN Package ignored: no empty handshake slots for Proxy " + self()));
    // At an age of 9 seconds the entries still hold their slots, so this Request is refused too
    // and the cache keeps its eight. The limit is reached at exactly 10 seconds, as the next step
    // shows.
    clock = start.addSecs(9);
    relay_request();
    EXPECT_EQ(cache().size(), 8);
    EXPECT_EQ(next->sent_count(), 2u);  // only the passed-on Requests

    // A requester that has an entry is let in even when the cache is full,
    // and its entry's age restarts.
    add_entry(other.id.to_string(), "mine", start);
    clock = start.addSecs(10);
    EXPECT_TRUE(connector.CheckVPNHandshakeAccess(other.id.to_string(), 8));
    EXPECT_EQ(cache().front().createdAt, clock);  // the walk stopped at it
    EXPECT_EQ(cache().size(), 1);               // the eight before it were purged

    // The entry "mine" was renewed at second 10 and is now 20 seconds old, so it is purged. That
    // frees the slot for the stranger, whose new entry is the one left in the cache.
    clock = start.addSecs(30);
    testing_support::LogCapture later;
    relay_request();
    EXPECT_TRUE(later.contains("[VPN] DELETED vpnHandhakeCacheInProccess mine"));
    EXPECT_TRUE(later.contains("[VPN] Request proxy SEND Request 1 " + self()));
    EXPECT_EQ(cache().size(), 1);
}

TEST_F(HandshakeTest, RelayedRequestMembers) {
    // Three sources feed the used indexes of the relayed Request: live tunnels (3), reservations
    // younger than 10 seconds (4) and the indexes the requester reported (1). Index 6 was reserved
    // exactly 10 seconds ago and drops out, which gives {1, 3, 4}.
    vpn->add_live(3);
    connector.blockedChainIndexes->emplace(4, clock.addSecs(-9));   // live reservation
    connector.blockedChainIndexes->emplace(6, clock.addSecs(-10));  // expired
    // `asked` is the role the relayed Request looks for, and `left` is the hop count it carries.
    struct Case {
        int hops;
        NetworkVPNType asked;
        int left;
    };
    // The hop count goes down by one and stops at 0. From 3 it becomes 2, so another proxy is
    // sought; from 1, 0 or -4 it becomes 0, so the next node must be an exit point.
    for (const Case c : {Case{1, NetworkVPNType::SERVER, 0}, Case{0, NetworkVPNType::SERVER, 0},
                         Case{-4, NetworkVPNType::SERVER, 0}, Case{3, NetworkVPNType::PROXY, 2}}) {
        SCOPED_TRACE(c.hops);
        node.storage.vpnHandhakeCacheInProccess->clear();
        VPNMessage request = built_by(stranger);
        request.vpnType = NetworkVPNType::PROXY;
        request.hopsLeft = c.hops;
        request.country = "Germany";
        request.usedChainIndexes = {1};
        request.networkIdentifiersToIgnore = {"x"};
        request.routeActorIDs = {"r"};
        request.blockedActorIDs = {"b"};
        request.senderNetworkIdentifier = "net";
        const auto storage = deliver(stranger, request, MessageStatus::Request);
        const auto out = sent(next);
        // Each delivery reaches this connection twice: first the stranger's Request passed on
        // unchanged, then the proxy's own. The last message is therefore the relayed one, even
        // after several passes.
        ASSERT_GE(out.size(), 2u);
        const vpntest::Sent& relayed = out.back();
        EXPECT_EQ(relayed.body.mode, SendMode::Broadcast);
        EXPECT_EQ(relayed.body.status, MessageStatus::Request);
        // The proxy's Request has an id of its own, which keeps it apart from the stranger's
        // Request travelling over the same connection.
        EXPECT_NE(relayed.body.message_id, storage.body.message_id);
        // The country is carried over, and this node adds itself to the identifiers to ignore. The
        // route, the blocked actors and the sender's network identifier that the stranger set are
        // not copied, so they stay at their defaults here.
        VPNMessage expected;
        expected.senderActorID = self();
        expected.vpnType = c.asked;
        expected.usedChainIndexes = {1, 3, 4};
        expected.country = "Germany";
        expected.hopsLeft = c.left;
        expected.networkIdentifiersToIgnore = {"x", self()};
        expected.senderPublicIP = "10.9.0.1";
        expected.handshakeID = "hs-1";
        expected.systemActorID = self();
        EXPECT_EQ(relayed.message(), expected);
        const auto entries = cache();
        ASSERT_EQ(entries.size(), 1);
        EXPECT_EQ(entries[0].vpnType, static_cast<int>(c.asked));
        // Until a Response arrives the entry has no chain index and is not marked as responded.
        EXPECT_EQ(entries[0].chainIndex, 0);
        EXPECT_FALSE(entries[0].responded);
    }
    // Switched off only after the loop, since the rows above need the proxy role.
    vpn->proxy = false;
    testing_support::LogCapture log;
    relay_request();
    EXPECT_TRUE(log.contains("[VPN] VPN Package ignored: Proxy is impossible to create. " + self()));
}

TEST_F(HandshakeTest, ProxyResponsesReserveAndComplete) {
    const std::string request_id = relay_request();
    // The relayed Request went to every connection, the requester's too.
    const size_t relayed = requester->sent_count();
    // The reservation of index 7 is 5 seconds old when the Response comes in, so it still holds
    // and the Response is turned down.
    connector.blockedChainIndexes->emplace(7, clock.addSecs(-3));
    clock = clock.addSecs(2);
    testing_support::LogCapture log;
    deliver(other, exit_response(7), MessageStatus::Response, "n2");
    EXPECT_TRUE(log.contains("[VPN] Proxy handshake result from server ignored. Because chain Index already "
                             "blocked: 7"));
    EXPECT_EQ(requester->sent_count(), relayed);
    EXPECT_FALSE(cache()[0].responded);

    // Out-of-range index or no address: the entry stays untouched.
    deliver(other, exit_response(100), MessageStatus::Response, "n2");
    deliver(other, exit_response(8, "not-an-ip"), MessageStatus::Response, "n2");
    // The index was 0 after the relay and is 7 because the refused Response had already written it
    // to the entry. Seeing 7 rather than 100 or 8 shows that the last two Responses changed
    // nothing.
    EXPECT_EQ(cache()[0].chainIndex, 7);
    EXPECT_EQ(requester->sent_count(), relayed);

    // The extra second sets the time of the successful Response apart from all earlier ones, so
    // the time checks below cannot pass on an old value.
    clock = clock.addSecs(1);
    deliver(other, exit_response(8), MessageStatus::Response, "n2");
    auto out = sent(requester);
    ASSERT_EQ(out.size(), relayed + 1);
    // Messages from the relay step are removed, so that index 0 is the Response.
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(relayed));
    // The answer goes back under the id of the stranger's Request, not the one the proxy used for
    // its relayed Request.
    EXPECT_EQ(out[0].body.message_id, request_id);
    EXPECT_EQ(out[0].body.status, MessageStatus::Response);
    VPNMessage expected;
    expected.senderActorID = self();
    // The proxy adds itself to the route it received. It also puts its own address and network
    // identifier in place of the exit point's, so the stranger sees the proxy as its next hop.
    expected.routeActorIDs = {other.id.to_string(), self()};
    expected.senderNetworkIdentifier = "node-self";
    expected.vpnType = NetworkVPNType::SERVER;
    expected.chainIndex = 8;
    expected.lookingForNodeID = stranger.id.to_string();
    expected.senderPublicIP = "10.9.0.1";
    expected.handshakeID = "hs-1";
    expected.systemActorID = self();
    EXPECT_EQ(out[0].message(), expected);
    const auto entry = cache()[0];
    EXPECT_TRUE(entry.responded);
    EXPECT_EQ(entry.chainIndex, 8);
    EXPECT_EQ(entry.nextPublicIP, "10.0.0.2");
    EXPECT_EQ(entry.nextNetworkIdentifier, "n2");
    EXPECT_EQ(entry.nextActorID, "");  // an exit point's Response names no requester
    EXPECT_EQ(entry.createdAt, clock);
    // From this moment index 8 counts as taken, although no tunnel exists yet.
    EXPECT_EQ(connector.blockedChainIndexes->at(8), clock);

    // A later Response for the answered handshake ends silently.
    deliver(other, exit_response(9), MessageStatus::Response, "n2");
    EXPECT_EQ(requester->sent_count(), relayed + 1);
    // Index 9 stays available to other handshakes, because the late Response ends before the
    // reservation step.
    EXPECT_FALSE(connector.blockedChainIndexes->contains(9));
}

TEST_F(HandshakeTest, ClientResponseOnAnOpenConnection) {
    // This flag makes the node treat a Response as the answer to its own request for a tunnel, not
    // as one to hand on to a requester.
    node.storage.clientRequested = true;
    VPNMessage response = exit_response(3);
    response.systemActorID = other.id.to_string();
    testing_support::LogCapture log;
    deliver(other, response, MessageStatus::Response, "n2");
    const auto out = sent(next);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].body.status, MessageStatus::Request);
    EXPECT_EQ(out[0].body.mode, SendMode::Focused);
    VPNMessage expected;
    expected.senderActorID = self();
    expected.command = NetworkVPNCommand::CONNECTION;
    expected.vpnType = NetworkVPNType::PROXY;
    expected.chainIndex = 3;
    expected.hopsLeft = 1;
    expected.lookingForNodeID = other.id.to_string();
    expected.wireguardPublicKey = vpn->getPublicKeys().front();
    expected.handshakeID = "hs-1";
    // The client derives its tunnel address from the chain index: index 3 gives 100.103.0.1.
    expected.requesterAddresses = {"100.103.0.1"};
    EXPECT_EQ(out[0].message(), expected);
    EXPECT_TRUE(connector.clientInProcess.load());
    EXPECT_EQ(*(*connector.clientRouteActorIDs), std::set<std::string>{other.id.to_string()});
    // Only the connection to the first hop is marked; the other open one is left as it was.
    EXPECT_TRUE(next->is_constant());
    EXPECT_TRUE(next->is_vpn());
    EXPECT_FALSE(requester->is_vpn());

    // Taking the first Response set the in-process flag, and this repeat stops at it.
    deliver(other, response, MessageStatus::Response, "n2");
    EXPECT_TRUE(log.contains("[VPN] VPN handshake response invalid. Client already in process."));
    EXPECT_EQ(next->sent_count(), 1u);

    // The flag has to be down for the next checks. Otherwise the bad indexes would be refused for
    // the running handshake and not for their range.
    connector.ClearSavedCacheBeforeNextHandshake();
    EXPECT_FALSE(connector.clientInProcess.load());
    EXPECT_TRUE((*connector.clientRouteActorIDs)->empty());
    // These are the nearest values on either side of the valid range 0 to 99.
    for (int bad : {100, -1}) {
        deliver(other, exit_response(bad), MessageStatus::Response, "n2");
        EXPECT_FALSE(connector.clientInProcess.load());
    }
    // No handshake is in process now, so the established tunnel alone must keep this otherwise
    // good Response from being acted on.
    vpn->set_connected(true);
    deliver(other, response, MessageStatus::Response, "n2");
    EXPECT_EQ(next->sent_count(), 1u);
}

TEST_F(HandshakeTest, ClientDialsTheFirstProxyAndSendsOnceConnected) {
    node.storage.clientRequested = true;
    // The spy records each dial without a real socket: argument 0 is the address and argument 3
    // the constant flag.
    QSignalSpy dials(node.peer.manager, &NetworkManager::connectToNode);
    // A loopback address from a peer is not dialled.
    testing_support::LogCapture log;
    deliver(other, exit_response(4, "127.0.0.1"), MessageStatus::Response, "n2");
    EXPECT_EQ(dials.count(), 0);
    // The refused address must not mark the client as busy, or the usable Response that follows
    // would be ignored.
    EXPECT_FALSE(connector.clientInProcess.load());

    // No open connection has this address, so the node has to dial. The client counts as in
    // process from the dial on, before the connection exists.
    deliver(other, exit_response(4, "10.0.0.77"), MessageStatus::Response, "n2");
    ASSERT_EQ(dials.count(), 1);
    EXPECT_EQ(dials[0][0].toString(), "10.0.0.77");
    EXPECT_TRUE(dials[0][3].toBool());  // constant
    EXPECT_TRUE(log.contains("[VPN] processHandshake, Creating NEW connection 10.0.0.77"));
    EXPECT_TRUE(connector.clientInProcess.load());

    auto* proxy = add("p1", "10.0.0.77");
    Q_EMIT node.peer.manager->newSocketActivatedWithParams("10.0.0.77", "p1");  // not wired without Init
    // The pending request waits under the dialled address. Its action is run by hand with the
    // identifier of the new connection, because the signal above reaches no slot in this test.
    connector.waitSocketStorage->at("10.0.0.77").action("p1");
    const auto out = sent(proxy);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].message().command, NetworkVPNCommand::CONNECTION);
    // Index 4 from the Response was kept through the dial and gives 100.104.0.1.
    EXPECT_EQ(out[0].message().requesterAddresses, std::vector<std::string>{"100.104.0.1"});
    EXPECT_TRUE(proxy->is_constant());
    EXPECT_TRUE(proxy->is_vpn());
    EXPECT_TRUE(log.contains("[VPN] SENDED VPN CONNECTION REQUEST FROM wait socket storage 10.0.0.77, " +
                             out[0].body.message_id));
}
