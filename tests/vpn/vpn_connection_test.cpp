// The CONNECTION exchange and the disconnect on a node with an injected clock
// and a VPN manager that records the tunnels it is asked for: what each hop
// answers and forwards, the keys it announces, the records it makes, and who
// may take a tunnel down.
#include <climits>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "common/log_capture.h"
#include "SRC/vpn_worker_thread.h"
#include "vpn_fakes.h"
#include "vpn_support.h"

using vpntest::ConnectorTest;

namespace {

// Puts the node in the middle of a chain: "n1" leads to the requester (stranger) and "n2" to the
// next hop (other). Tests plant a handshake entry, deliver a signed-in-shape message built by one
// side, and then look at what went out on each connection, what the manager recorded and which
// records storage holds.
class ConnectionTest : public ConnectorTest {
protected:
    void SetUp() override {
        ConnectorTest::SetUp();
        connector.vpnManager = manager;
        node.peer.actors.learn(other.id, KeyPublic(other.key.public_key()));
        requester = add("n1", "10.0.0.1");
        next = add("n2", "10.0.0.2");
    }

    // The handshake entry a proxy keeps for chain 7 after the handshake.
    void proxy_entry(int nextType = 1) {
        VPNConfigStorage::VPNHandhakeCache entry;
        entry.responded = true;
        entry.handshakeID = "hs-1";
        entry.requesterActorID = stranger.id.to_string();
        entry.nextPublicIP = "10.0.0.2";
        entry.nextNetworkIdentifier = "n2";
        entry.nextActorID = other.id.to_string();
        entry.vpnType = nextType;
        entry.chainIndex = 7;
        entry.createdAt = clock;
        node.storage.vpnHandhakeCacheInProccess->append(entry);
    }
    void exit_entry() {
        // An exit point is the end of the chain, so the entry names a requester but no next hop.
        VPNConfigStorage::VPNHandhakeCache entry;
        entry.handshakeID = "hs-1";
        entry.requesterActorID = stranger.id.to_string();
        entry.chainIndex = 7;
        entry.createdAt = clock;
        node.storage.vpnHandhakeCacheInProccess->append(entry);
    }
    VPNMessage request_from(const nettest::FakeIdentity& from, NetworkVPNType type, int hops,
                            std::vector<std::string> addresses) {
        // Chain 7 matches both kinds of entry. The key sent here, key(1), must turn up later as
        // the record's requesterPublicKey.
        VPNMessage m = built_by(from, false);
        m.command = NetworkVPNCommand::CONNECTION;
        m.vpnType = type;
        m.chainIndex = 7;
        m.hopsLeft = hops;
        m.requesterAddresses = std::move(addresses);
        m.wireguardPublicKey = vpntest::key(1);
        return m;
    }
    VPNMessage response_from(const nettest::FakeIdentity& from, NetworkVPNType type) {
        // The address equals the entry's nextPublicIP, and key(3) must turn up as the record's
        // nextPublicKey. It differs from the requester's key(1), so a mix-up of the two sides
        // shows.
        VPNMessage m = built_by(from, false);
        m.command = NetworkVPNCommand::CONNECTION;
        m.vpnType = type;
        m.chainIndex = 7;
        m.senderPublicIP = "10.0.0.2";
        m.wireguardPublicKey = vpntest::key(3);
        m.lookingForNodeID = self();
        return m;
    }
    // Runs the event loop (the delayed steps) for ms.
    static void pump(int ms) {
        // Delayed steps run on real time, not on the injected clock, and only while events are
        // processed. Calls therefore wait longer than the step they expect, such as 400 ms for one
        // of 200 ms.
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    std::map<std::string, VPNConfigStorage::VPNWorkers> records() {
        // Returns a copy, so the checks work on a snapshot and hold nothing of the storage. Call
        // it again after pump to see what the delayed steps changed.
        auto locked = *node.storage.vpnWorkers;
        return *locked;
    }
    void add_record(const std::string& id, int chain, const std::string& requester, const std::string& nextActor = {},
                    const std::string& nextIdentifier = {}) {
        // Without the last two arguments this is an exit point's record, which has a requester but
        // no next hop. A client's is the reverse, with an empty requester. No handshake times are
        // set here.
        VPNConfigStorage::VPNWorkers r;
        r.handshakeID = id;
        r.chainIndex = chain;
        r.requesterActorID = requester;
        r.nextActorID = nextActor;
        r.nextIdentifier = nextIdentifier;
        (*node.storage.vpnWorkers)->emplace(id, r);
    }
    morvath::vpn::VPNManager::Config tunnel(int chain) {
        morvath::vpn::VPNManager::Config c;
        c.chainIndex = chain;
        return c;
    }

    // Makes the tunnel in the manager only. Storage learns nothing of it, so tests that disconnect
    // by handshake id also call add_record with the same chain.
    void serve(int chain) {
        auto c = tunnel(chain);
        manager->connectAsServer(c);
    }
    void relay(int chain) {
        auto c = tunnel(chain);
        manager->connectAsProxy(c);
    }

    // The connector holds its own pointer to this manager. A test that replaces it must assign
    // connector.vpnManager again, or the connector goes on using the old one.
    std::shared_ptr<vpntest::RecordingManager> manager = std::make_shared<vpntest::RecordingManager>();
    nettest::FakeConnection* requester = nullptr;
    nettest::FakeConnection* next = nullptr;
};

}  // namespace

TEST_F(ConnectionTest, ExitPointBuildsRecordsAndAnswersWithKeyZero) {
    // A tunnel already exists when the Request comes, so a key picked by tunnel count would be
    // number 1. The answer must still carry number 0, as all tunnels of an exit point share one
    // interface.
    serve(3);
    exit_entry();
    testing_support::LogCapture log;
    // Someone else naming the chain is not its requester.
    deliver(other, request_from(other, NetworkVPNType::SERVER, 2, {"100.107.0.1"}), MessageStatus::Request);
    EXPECT_TRUE(sent(requester).empty());
    // Still only the tunnel made by serve(3): the refused Request built nothing.
    EXPECT_EQ(manager->recorded.size(), 1u);

    // The delivered message is kept because the answer must carry the same message_id, which is
    // how the requester matches it to its Request.
    const auto storage = deliver(stranger, request_from(stranger, NetworkVPNType::SERVER, 2,
                                                        {"100.107.0.1", "101.107.0.1"}),
                                 MessageStatus::Request);
    ASSERT_EQ(manager->recorded.size(), 2u);
    EXPECT_EQ(manager->recorded.back().interfaceName, "MORVATH_SERVER");
    const auto out = sent(requester);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].body.status, MessageStatus::Response);
    EXPECT_EQ(out[0].body.message_id, storage.body.message_id);
    const VPNMessage answer = out[0].message();
    EXPECT_EQ(answer.command, NetworkVPNCommand::CONNECTION);
    EXPECT_EQ(answer.vpnType, NetworkVPNType::SERVER);
    EXPECT_EQ(answer.hopsLeft, 0);
    EXPECT_EQ(answer.lookingForNodeID, stranger.id.to_string());
    EXPECT_EQ(answer.wireguardPublicKey, manager->getPublicKeys()[0]);  // whatever its tunnel count
    // The exit point states its own address as the lookup gave it, which the requester needs to
    // reach the tunnel.
    EXPECT_EQ(answer.senderPublicIP, node.lookup.first.toStdString());
    const auto made = records();
    ASSERT_EQ(made.count("hs-1"), 1u);
    EXPECT_EQ(made.at("hs-1").requesterActorID, stranger.id.to_string());
    EXPECT_EQ(made.at("hs-1").requesterPublicKey, vpntest::key(1));
    // The silence limit of the watchdog counts from this stamp, so a new tunnel gets its full time
    // before the first handshake.
    EXPECT_EQ(made.at("hs-1").requesterHandshakeChangedAt, clock.toMSecsSinceEpoch());
    EXPECT_EQ(node.storage.role(), (VPNConfigStorage::RoleState{NetworkVPNType::SERVER, true}));
    EXPECT_EQ(node.factors, std::vector<std::string>{"1.75"});
    // The handshake entry is used up once the record exists, so the same handshake cannot build a
    // second tunnel.
    EXPECT_TRUE(cache().isEmpty());
}

TEST_F(ConnectionTest, ExitPointWithoutItsAddressTakesTheTunnelDown) {
    exit_entry();
    // An empty lookup leaves the exit point without an address to put in its answer.
    node.lookup = {};
    testing_support::LogCapture log;
    deliver(stranger, request_from(stranger, NetworkVPNType::SERVER, 1, {"100.107.0.1"}), MessageStatus::Request);
    EXPECT_TRUE(log.contains("[VPN] Achieved VPNConnection(Request) SERVER command but cannot get Public IP"));
    // The tunnel was built before the address was found missing, so it has to be removed again.
    // The two factors below show the same order: 1.75 when it came up, 1 when it went.
    EXPECT_EQ(manager->disconnected, std::vector<int>{7});
    EXPECT_FALSE(manager->isConnected());
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(node.factors, (std::vector<std::string>{"1.75", "1"}));
}

TEST_F(ConnectionTest, ProxyForwardsAnswersAndBuildsItsTunnel) {
    proxy_entry();
    // Three proxy tunnels, the middle one removed: two records remain, yet
    // the key announced is the freed one the next tunnel takes, not that of
    // position 2, which a live tunnel holds.
    for (int chain : {1, 2, 3}) {
        auto config = tunnel(chain);
        manager->connectAsProxy(config);
        add_record("t" + std::to_string(chain), chain, "someone");
    }
    // Chains 1, 2 and 3 took key positions 0, 1 and 2, so removing chain 2 frees position 1. The
    // record is erased by hand because the manager knows nothing of storage.
    manager->disconnect(2);
    (*node.storage.vpnWorkers)->erase("t2");
    const std::string freed = manager->getPublicKeys()[1];

    // A hop count past any chain's is ignored.
    deliver(stranger, request_from(stranger, NetworkVPNType::PROXY, INT_MAX, {"100.107.0.1"}), MessageStatus::Request);
    EXPECT_TRUE(sent(next).empty());

    deliver(stranger, request_from(stranger, NetworkVPNType::PROXY, 1, {"100.107.0.1"}), MessageStatus::Request);
    auto forwarded = sent(next);
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0].body.status, MessageStatus::Request);
    const VPNMessage f = forwarded[0].message();
    // hopsLeft counts up along the chain: it arrived as 1 and leaves as 2.
    EXPECT_EQ(f.hopsLeft, 2);
    // The proxy keeps the addresses it was given and appends its own, which differs in the first
    // number, 101 after 100. Its entry keeps that address too, as proxyAddress.
    EXPECT_EQ(f.requesterAddresses, (std::vector<std::string>{"100.107.0.1", "101.107.0.1"}));
    EXPECT_EQ(f.vpnType, NetworkVPNType::SERVER);
    EXPECT_EQ(f.lookingForNodeID, other.id.to_string());
    EXPECT_EQ(f.wireguardPublicKey, freed);
    // The requester hears nothing until the next hop has answered, since the chain beyond this
    // node is not known to work yet.
    EXPECT_TRUE(sent(requester).empty());
    // The entry notes where the Request came from, because the later answer arrives on "n2" and
    // must go back on "n1".
    EXPECT_EQ(cache()[0].connectionIdentifier, "n1");
    EXPECT_EQ(cache()[0].proxyAddress, "101.107.0.1");

    // An answer through another connection than the next hop's does not count.
    add("n3", "10.0.0.3");
    // Sender and content are the same as in the accepted answer below. Only the connection
    // differs, so that alone must be the reason to ignore it.
    deliver(other, response_from(other, NetworkVPNType::SERVER), MessageStatus::Response, "n3");
    EXPECT_TRUE(sent(requester).empty());

    deliver(other, response_from(other, NetworkVPNType::SERVER), MessageStatus::Response, "n2");
    const auto answers = sent(requester);
    ASSERT_EQ(answers.size(), 1u);
    const VPNMessage a = answers[0].message();
    EXPECT_EQ(answers[0].body.status, MessageStatus::Response);
    EXPECT_EQ(a.vpnType, NetworkVPNType::PROXY);
    EXPECT_EQ(a.hopsLeft, 0);
    EXPECT_EQ(a.lookingForNodeID, stranger.id.to_string());
    EXPECT_EQ(a.senderPublicIP, "10.9.0.1");
    // Both neighbours are told the same key, as both are peers of the one tunnel. If another
    // tunnel took this key in the meantime, neither side could connect.
    EXPECT_EQ(a.wireguardPublicKey, freed);
    EXPECT_EQ(records().count("hs-1"), 0u);  // the tunnel comes 200 ms later

    pump(400);
    ASSERT_EQ(manager->recorded.back().interfaceName, "MORVATH_PROXY_7");
    // The next hop is the last peer added, and its endpoint is the next hop's address with the
    // port appended.
    EXPECT_EQ(manager->recorded.back().peers.back().endpoint, "10.0.0.2:51900");
    const auto made = records();
    ASSERT_EQ(made.count("hs-1"), 1u);
    EXPECT_EQ(made.at("hs-1").requesterActorID, stranger.id.to_string());
    EXPECT_EQ(made.at("hs-1").nextActorID, other.id.to_string());
    EXPECT_EQ(made.at("hs-1").nextIdentifier, "n2");
    EXPECT_EQ(made.at("hs-1").nextPublicKey, vpntest::key(3));
    EXPECT_EQ(node.storage.role(), (VPNConfigStorage::RoleState{NetworkVPNType::PROXY, true}));
    EXPECT_TRUE(cache().isEmpty());
}

TEST_F(ConnectionTest, FailedProxySetUpTellsTheNextHopOnly) {
    proxy_entry();
    // The failure strikes only when the tunnel is built, which is in the delayed step, after the
    // requester has already had its answer.
    manager->failure = "VPNManagerLinux::connect, interface \"MORVATH_PROXY_7\" already exists";
    testing_support::LogCapture log;
    deliver(stranger, request_from(stranger, NetworkVPNType::PROXY, 1, {"100.107.0.1"}), MessageStatus::Request);
    deliver(other, response_from(other, NetworkVPNType::SERVER), MessageStatus::Response, "n2");
    // Counted after the answer went out and before the delayed step runs, so any difference comes
    // from the failed set-up alone.
    const size_t toRequester = sent(requester).size();
    const size_t toNext = sent(next).size();
    pump(400);
    EXPECT_TRUE(log.contains("Init proxy failed, delete all next..."));
    EXPECT_EQ(sent(requester).size(), toRequester);
    // One message more than before, and the last one, so it must be the DISCONNECT. It is
    // addressed to the next hop, which has a tunnel for this chain and would otherwise keep it
    // until the watchdog acts.
    const auto out = sent(next);
    ASSERT_EQ(out.size(), toNext + 1);
    const VPNMessage d = out.back().message();
    EXPECT_EQ(d.command, NetworkVPNCommand::DISCONNECT);
    EXPECT_EQ(d.handshakeID, "hs-1");
    EXPECT_EQ(d.lookingForNodeID, other.id.to_string());
    EXPECT_TRUE(records().empty());
}

TEST_F(ConnectionTest, ClientThroughAProxyReportsBothHops) {
    node.storage.clientRequested.store(true);
    // An answer counts for the client only if both match: the handshake id "hs-1" and the
    // connection "n2".
    connector.noteClientRequest("hs-1", "n2");
    testing_support::LogCapture log;
    // Not the answer to this client's request: another handshake, another connection.
    VPNMessage foreign = response_from(other, NetworkVPNType::PROXY);
    foreign.handshakeID = "hs-2";
    deliver(other, foreign, MessageStatus::Response, "n2");
    deliver(other, response_from(other, NetworkVPNType::PROXY), MessageStatus::Response, "n1");
    deliver(other, response_from(other, NetworkVPNType::PROXY), MessageStatus::Response, "n2");
    // The two waits add up to 4000 ms, so 500 ms remain as a margin on a slow machine.
    pump(4500);  // the 2000 ms step, then the set-up's own 2 s
    ASSERT_EQ(manager->recorded.size(), 1u);
    EXPECT_EQ(manager->recorded[0].interfaceName, "MORVATH_VPN_7");
    // The first hop's address and country, then the client's own as seen
    // through the tunnel.
    ASSERT_EQ(node.connected.size(), 2u);
    // The first report comes from the answer's senderPublicIP, the second from a lookup made once
    // the tunnel is up. The flag tells them apart: true for the hop, false for the client's own
    // address.
    EXPECT_EQ(node.connected[0].first.first, QStringLiteral("10.0.0.2"));
    EXPECT_TRUE(node.connected[0].second);
    EXPECT_EQ(node.connected[1].first, node.lookup);
    EXPECT_FALSE(node.connected[1].second);
    EXPECT_TRUE(log.contains("[VPN] Client is connected."));
    const auto made = records();
    ASSERT_EQ(made.count("hs-1"), 1u);
    EXPECT_EQ(made.at("hs-1").nextActorID, other.id.to_string());
    EXPECT_EQ(made.at("hs-1").nextIdentifier, "n2");
    // A client has nobody before it in the chain, so there is no requester whose silence could be
    // measured.
    EXPECT_EQ(made.at("hs-1").requesterHandshakeChangedAt, 0);
    EXPECT_EQ(node.storage.role(), (VPNConfigStorage::RoleState{NetworkVPNType::CLIENT, true}));
    // Must be off again at the end, since a handshake Response that is taken turns it on.
    EXPECT_FALSE(connector.clientInProcess.load());
}

TEST_F(ConnectionTest, LastTunnelAtCapacityAnnouncesTheExitPointAgain) {
    // With a capacity of 1 and one tunnel the exit point is full. Removing the tunnel frees it, so
    // the role goes inactive and the node announces itself again. With 100 and two tunnels it was
    // never full and one tunnel remains, so the role stays active and nothing is sent.
    const struct {
        int capacity;
        int tunnels;
        bool announced;
        bool active;
    } cases[] = {{1, 1, true, false}, {100, 2, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tunnels);
        // A new manager for each case, so tunnels and capacity of the last one do not count
        // towards this one.
        manager = std::make_shared<vpntest::RecordingManager>();
        manager->serverCapacity = c.capacity;
        connector.vpnManager = manager;
        (*node.storage.vpnWorkers)->clear();
        for (int n = 0; n < c.tunnels; ++n) {
            // Both halves are needed: disconnectVPN finds the chain through the record, and the
            // manager removes the tunnel of that chain.
            serve(n);
            add_record("hs-" + std::to_string(n), n, stranger.id.to_string());
        }
        node.storage.setRole(NetworkVPNType::SERVER, true);
        // The connection is shared by all cases and keeps what was sent before, so only growth
        // tells whether this case announced anything.
        const size_t before = sent(requester).size();
        connector.disconnectVPN("hs-0");
        EXPECT_EQ(node.storage.role().active, c.active);
        EXPECT_EQ(sent(requester).size() > before, c.announced);
        if (c.announced) {
            // The announcement is not a VPNMessage, so its data is unpacked as its own type. A
            // true status offers the exit point.
            auto announcement = MessagePack::deserialize<VpnCountryMessage>(sent(requester).back().data);
            ASSERT_TRUE(announcement.has_value());
            EXPECT_TRUE(announcement->status);
        }
    }
}

TEST_F(ConnectionTest, DisconnectComesOnlyFromANeighbour) {
    // The record names the two neighbours, stranger before this node and other after it. Only
    // these two may end the tunnel.
    add_record("hs-1", 7, stranger.id.to_string(), other.id.to_string(), "n2");
    relay(7);
    node.storage.setRole(NetworkVPNType::PROXY, true);
    VPNMessage d = built_by(stranger, false);
    d.command = NetworkVPNCommand::DISCONNECT;
    d.lookingForNodeID = self();
    testing_support::LogCapture log;
    nettest::FakeIdentity outsider;
    // The outsider's key is made known to the node, so its message is turned down because it has
    // no part in the tunnel and not because the sender is unknown.
    node.peer.actors.learn(outsider.id, KeyPublic(outsider.key.public_key()));
    VPNMessage forged = built_by(outsider, false);
    forged.command = NetworkVPNCommand::DISCONNECT;
    forged.lookingForNodeID = self();
    deliver(outsider, forged, MessageStatus::Request, "n3");
    // Removal is a delayed step, so checking at once would prove nothing. The wait gives a wrongly
    // accepted message time to show.
    pump(400);
    EXPECT_EQ(records().size(), 1u);
    EXPECT_TRUE(log.contains("[VPN] VPNDisconnect ignored: "));

    deliver(stranger, d, MessageStatus::Request, "n1");
    // The DISCONNECT is passed on to the other neighbour first, addressed to it anew, and the own
    // tunnel goes only afterwards. The next hop thus hears of it while the record still says who
    // it is.
    const auto relayed = sent(next);
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_EQ(relayed[0].message().command, NetworkVPNCommand::DISCONNECT);
    EXPECT_EQ(relayed[0].message().lookingForNodeID, other.id.to_string());
    EXPECT_EQ(records().size(), 1u);  // 200 ms later
    pump(400);
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(manager->disconnected, std::vector<int>{7});
    // Without tunnels the node falls back to an inactive CLIENT, and the factor returns to 1.
    EXPECT_EQ(node.storage.role(), (VPNConfigStorage::RoleState{NetworkVPNType::CLIENT, false}));
    EXPECT_EQ(node.factors, std::vector<std::string>{"1"});
    EXPECT_TRUE(log.contains("VPN disconnected: standard rewards only"));
}

TEST_F(ConnectionTest, AFailedRemovalKeepsTheRecord) {
    add_record("hs-1", 7, stranger.id.to_string());
    serve(7);
    // The tunnel exists in the manager, but its removal is made to fail.
    manager->disconnectFailure = "VPNManagerLinux::disconnect, cannot update configuration";
    testing_support::LogCapture log;
    connector.disconnectVPN("hs-1");
    // The record stays because the tunnel may still be up. Without it nothing would lead from the
    // handshake id to the chain, and the removal could not be tried again.
    EXPECT_EQ(records().size(), 1u);
    EXPECT_TRUE(log.contains("[Critical] ") && log.contains("VPNManagerLinux::disconnect, cannot update configuration"));
}

TEST_F(ConnectionTest, WatchdogTakesASilentTunnelDown) {
    // An exit point's tunnel whose requester was last seen 150 s ago; the
    // interface cannot be read, so nothing counts as a new handshake.
    serve(7);
    add_record("hs-1", 7, stranger.id.to_string());
    (*node.storage.vpnWorkers)->at("hs-1").requesterHandshakeChangedAt = clock.toMSecsSinceEpoch() - 150000;
    node.storage.setRole(NetworkVPNType::SERVER, true);
    // The thread is never started. checkTunnels is called directly, so a single pass runs here on
    // the test's own thread and its effects are complete when it returns.
    VPNWorkerThread watchdog(&connector, &node);
    testing_support::LogCapture log;
    watchdog.checkTunnels();
    // "false" names the requester's side as the silent one, "true" would be the next hop's.
    EXPECT_TRUE(log.contains("[Vpn] Checker: vpn shutdown. Server status: false.  "));
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(manager->disconnected, std::vector<int>{7});
    EXPECT_EQ(node.storage.role(), (VPNConfigStorage::RoleState{NetworkVPNType::CLIENT, false}));
    EXPECT_EQ(node.factors, std::vector<std::string>{"1"});

    // A client's record is never watched.
    add_record("hs-2", 8, std::string(), other.id.to_string(), "n2");
    (*node.storage.vpnWorkers)->at("hs-2").nextHandshakeChangedAt = 0;
    // A next hop time of 0 is far past the limit. The record can only survive because the walk
    // skips it in the CLIENT role.
    node.storage.setRole(NetworkVPNType::CLIENT, true);
    watchdog.checkTunnels();
    EXPECT_EQ(records().size(), 1u);
}

// What peers hand a hop for its tunnel, taken in through the dispatcher's
// entry: the requester addresses of an exit point's CONNECTION Request, and
// the next hop's public address in the handshake Response a proxy relays or
// a client answers. Only exact address texts are taken, of either family,
// and an exit point builds nothing for a Request without addresses.
TEST_F(ConnectionTest, PeerValuesThroughTheDispatcher) {
    enum class At { ExitPoint, Proxy, Client };
    // The NUL case gives its length, 8 characters of address, the NUL and one more, 10 in all.
    // Without the length the text would end at the NUL and be a valid address.
    const struct {
        const char* name;
        At at;
        std::vector<std::string> addresses;  // exit point: the Request's requester addresses
        std::string ip;                      // proxy, client: the Response's senderPublicIP
        bool taken;
    } cases[] = {
        {"client and proxy addresses", At::ExitPoint, {"100.107.0.1", "101.107.0.1"}, {}, true},
        {"no address", At::ExitPoint, {}, {}, false},
        {"address with a blank", At::ExitPoint, {"100.107.0.1 "}, {}, false},
        {"IPv4 next hop", At::Proxy, {}, "10.0.0.2", true},
        {"IPv6 next hop", At::Proxy, {}, "2001:db8::5", true},
        {"IPv6 next hop with a tab", At::Proxy, {}, "2001:db8::\t", false},
        {"IPv6 next hop with a scope", At::Proxy, {}, "fe80::1%eth0", false},
        {"IPv4 next hop with a NUL", At::Proxy, {}, std::string("10.0.0.2\0x", 10), false},
        {"next hop by name", At::Proxy, {}, "exit.example.org", false},
        {"IPv6 first hop", At::Client, {}, "2001:db8::5", true},
        {"IPv6 first hop with a blank", At::Client, {}, "2001:db8::5 ", false},
    };
    // Gives each client case a connection of its own, whose count of sent messages starts at zero.
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++round;
        manager = std::make_shared<vpntest::RecordingManager>();
        connector.vpnManager = manager;
        // Everything a case leaves behind is cleared. A chain index still blocked from an accepted
        // proxy case, for example, would make a refused one look accepted.
        node.storage.vpnHandhakeCacheInProccess->clear();
        (*node.storage.vpnWorkers)->clear();
        connector.blockedChainIndexes->clear();
        connector.ClearSavedCacheBeforeNextHandshake();
        node.storage.clientRequested = c.at == At::Client;
        testing_support::LogCapture log;
        switch (c.at) {
            case At::ExitPoint: {
                exit_entry();
                const size_t answers = sent(requester).size();
                deliver(stranger, request_from(stranger, NetworkVPNType::SERVER, 1, c.addresses),
                        MessageStatus::Request);
                // A refused Request must leave no trace in the manager, on the wire or in the
                // records. Only the log tells of it.
                EXPECT_EQ(manager->recorded.size(), c.taken ? 1u : 0u);
                EXPECT_EQ(sent(requester).size(), answers + (c.taken ? 1 : 0));
                EXPECT_EQ(records().size(), c.taken ? 1u : 0u);
                EXPECT_EQ(log.contains("[VPN] VPN SERVER not connected"), !c.taken);
                break;
            }
            case At::Proxy: {
                // The handshake Request comes first, so the entry is made by the connector itself
                // and not planted as in the other tests. The Response then has an entry to fill.
                VPNMessage request = built_by(stranger);
                request.vpnType = NetworkVPNType::PROXY;
                request.hopsLeft = 1;
                deliver(stranger, request, MessageStatus::Request);
                VPNMessage response = built_by(other, false);
                response.vpnType = NetworkVPNType::SERVER;
                response.routeActorIDs = {other.id.to_string()};
                response.senderNetworkIdentifier = "n2";
                response.chainIndex = 8;
                response.senderPublicIP = c.ip;
                response.lookingForNodeID = self();
                deliver(other, response, MessageStatus::Response, "n2");
                const auto entries = cache();
                // The entry is there whether or not the address is taken. A refused Response
                // leaves it unanswered and without an address, so it never counts as a known next
                // hop.
                ASSERT_EQ(entries.size(), 1);
                EXPECT_EQ(entries[0].responded, c.taken);
                EXPECT_EQ(entries[0].nextPublicIP, c.taken ? c.ip : std::string());
                // The chain index 8 is reserved only together with an accepted address. A refused
                // Response must not use one up.
                EXPECT_EQ(connector.blockedChainIndexes->contains(8), c.taken);
                break;
            }
            case At::Client: {
                const std::string identifier = "c" + std::to_string(round);
                // The Response names this connection as the first hop although it arrives through
                // "n2". The client's next message must therefore go out here.
                nettest::FakeConnection* first = add(identifier, c.ip);
                VPNMessage response = built_by(other, false);
                response.vpnType = NetworkVPNType::SERVER;
                response.senderNetworkIdentifier = identifier;
                response.systemActorID = other.id.to_string();
                response.chainIndex = 3;
                response.senderPublicIP = c.ip;
                response.lookingForNodeID = self();
                deliver(other, response, MessageStatus::Response, "n2");
                // Taking the address starts the client's connection and sends exactly one message
                // to the first hop. A refused address does neither.
                EXPECT_EQ(connector.clientInProcess.load(), c.taken);
                EXPECT_EQ(first->sent_count(), c.taken ? 1u : 0u);
                break;
            }
        }
    }
}
