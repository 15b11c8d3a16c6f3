// The connector's frame: the sweep of connection marks, the waiting
// actions, the shutdown slot, the watchdog's purges and the connector's
// destruction while the watchdog pauses.
#include <chrono>

#include <QElapsedTimer>

#include "SRC/vpn_worker_thread.h"
#include "common/log_capture.h"
#include "vpn_support.h"

using vpntest::ConnectorTest;

namespace {

// The two flags of one connection. The defaulted comparison lets a test compare whole lists of
// them in a single check.
struct Marks {
    bool constant;
    bool vpn;
    bool operator==(const Marks&) const = default;
};

}  // namespace

TEST_F(ConnectorTest, ClearSocketsTable) {
    struct Case {
        const char* name;
        std::vector<Marks> before;  // in the connection set's order
        std::vector<Marks> after;
        bool connected = false;
    };
    // With no tunnel up, the sweep clears the VPN marks. Constant marks are thinned out as well:
    // three become one and four become two, while a single one stays. In these rows only
    // connections that carried a VPN mark lose their constant mark. With a tunnel up nothing
    // changes.
    const Case cases[] = {
        {"no connection", {}, {}},
        {"no VPN mark", {{true, false}, {true, false}}, {{true, false}, {true, false}}},
        {"one constant", {{true, true}, {false, true}, {false, true}}, {{true, false}, {false, false}, {false, false}}},
        {"three constant", {{true, true}, {true, true}, {true, true}}, {{true, false}, {false, false}, {false, false}}},
        {"constant first not marked", {{true, false}, {true, true}, {true, true}},
         {{true, false}, {false, false}, {false, false}}},
        {"four, two stay", {{true, true}, {true, false}, {true, true}, {true, true}},
         {{true, false}, {true, false}, {false, false}, {false, false}}},
        {"tunnel up", {{true, true}, {true, true}}, {{true, true}, {true, true}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        node.peer.manager->connections()->clear();
        std::vector<SocketService*> made;
        for (size_t i = 0; i < c.before.size(); ++i) made.push_back(add("c" + std::to_string(i), "10.0.1.1"));
        // Assign the marks in the set's own order.
        std::vector<SocketService*> ordered((*node.peer.manager->connections())->begin(),
                                            (*node.peer.manager->connections())->end());
        for (size_t i = 0; i < ordered.size(); ++i) {
            ordered[i]->set_constant(c.before[i].constant);
            ordered[i]->set_vpn(c.before[i].vpn);
        }
        vpn->set_connected(c.connected);
        connector.clearSockets();
        std::vector<Marks> after;
        // Read through the saved pointers, so the results line up with the order in which the
        // marks were given.
        for (SocketService* s : ordered) after.push_back({s->is_constant(), s->is_vpn()});
        EXPECT_EQ(after, c.after);
        for (SocketService* s : made) delete s;
        node.peer.manager->connections()->clear();
    }
}

TEST_F(ConnectorTest, WaitingActionsAreReplacedAndExpire) {
    std::vector<std::string> calls;
    auto wait = [&](const std::string& tag) {
        // The address is the key, so a second wait for it replaces both the action and its start
        // time. The clock is read at each call, which gives the new entry the later time.
        connector.waitSocketStorage->insert_or_assign(
            "10.0.0.5", VPNConnectorManager::WaitSocketAction{[&calls, tag](const std::string& id) {
                                                                   calls.push_back(tag + id);
                                                               },
                                                               clock});
    };
    wait("old:");
    clock = clock.addSecs(30);
    wait("new:");
    connector.waitSocketStorage->at("10.0.0.5").action("x");
    // Replacing the old action did not run it; only the new one was called.
    EXPECT_EQ(calls, std::vector<std::string>{"new:x"});
    // The new entry is now 59 seconds old and stays; one more second makes it 60 and it goes. Had
    // the old start time been kept, its age would be 89 and the first sweep would have removed it.
    clock = clock.addSecs(59);
    connector.clearSockets();
    EXPECT_EQ((*connector.waitSocketStorage)->size(), 1u);
    clock = clock.addSecs(1);
    connector.clearSockets();
    EXPECT_TRUE((*connector.waitSocketStorage)->empty());
}

TEST_F(ConnectorTest, ShutdownAllTakesEveryTunnelDown) {
    vpn->set_connected(true);
    // An empty callback is allowed and must not be called.
    connector.shutdownAllSlot({});
    // Starts empty, so the final check tells a callback that reported false from one that did not
    // run.
    std::optional<bool> reported;
    vpn->set_connected(true);
    connector.shutdownAllSlot([&](bool up) { reported = up; });
    // No chain index means every tunnel. There is one such call for each shutdown.
    EXPECT_EQ(vpn->disconnects, (std::vector<std::optional<int>>{std::nullopt, std::nullopt}));
    EXPECT_EQ(reported, false);
}

TEST_F(ConnectorTest, WatchdogPurgesAtTenSeconds) {
    // The watchdog is not started as a thread here: pass() runs one round directly, so the test
    // needs no waiting.
    VPNWorkerThread watchdog(&connector, &node);
    add_entry("a", "nine", clock.addSecs(-9));
    add_entry("b", "ten", clock.addSecs(-10));
    connector.blockedChainIndexes->emplace(1, clock.addSecs(-9));
    connector.blockedChainIndexes->emplace(2, clock.addSecs(-10));
    testing_support::LogCapture log;
    watchdog.pass();
    // The limit is inclusive: an age of 9 seconds stays and exactly 10 is purged, for cache
    // entries and blocked chain indexes alike.
    ASSERT_EQ(cache().size(), 1);
    EXPECT_EQ(cache()[0].handshakeID, "nine");
    EXPECT_TRUE(log.contains("[VPN] DELETED vpnHandhakeCacheInProccess ten"));
    EXPECT_EQ((*connector.blockedChainIndexes)->size(), 1u);
    EXPECT_TRUE(connector.blockedChainIndexes->contains(1));
}

TEST(VpnConnectorFrame, DestroyedDuringTheWatchdogPauseWithinTwoSeconds) {
    nettest::Workspace workspace;
    vpntest::FakeVpnNode node;
    testing_support::LogCapture log;
    auto* connector = new VPNConnectorManager(&node);
    // Set before Init, so that the manager checked below comes from the factory and is a fake.
    connector->set_vpn_manager_factory([] { return std::make_shared<vpntest::FakeVpnManager>(); });
    connector->Init();
    EXPECT_TRUE(connector->initialised());
    ASSERT_TRUE(connector->vpnManager);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the first pass is over
    QElapsedTimer timer;
    timer.start();
    delete connector;
    // Two seconds plus 100 milliseconds of leeway for scheduling.
    EXPECT_LT(timer.elapsed(), 2100);
    EXPECT_TRUE(log.contains("[VPN] VPNConnectorManager::Init"));
    // Logged by the time delete has returned, so the watchdog ended before the connector was gone.
    EXPECT_TRUE(log.contains("[VPN] VPNWorkerThread thread stopped."));
    EXPECT_TRUE(log.contains("[VPN] VPNConnectorManager::~VPNConnectorManager destruction finished."));
}

TEST(VpnConnectorFrame, WrapperRunsInitOnItsThreadAndStops) {
    nettest::Workspace workspace;
    vpntest::FakeVpnNode node;
    testing_support::LogCapture log;
    {
        VPNConnectorManagerWrapper wrapper(&node, nullptr,
                                           [] { return std::make_shared<vpntest::FakeVpnManager>(); });
        // Init runs on the wrapper's thread, so the checks below have to wait for it.
        wrapper.waitInitialised();
        EXPECT_TRUE(wrapper.manager->initialised());
        EXPECT_EQ(wrapper.manager->thread(), wrapper.thread);
        wrapper.stop();
        // Checked right after stop(), which therefore returns only once the thread has finished.
        // Leaving the block then runs the destructor on an already stopped wrapper.
        EXPECT_FALSE(wrapper.thread->isRunning());
        EXPECT_TRUE(log.contains("[VPN] VPNWorkerThread thread stopped."));
    }
    EXPECT_TRUE(log.contains("[VPN] VPNConnectorManagerWrapper::~VPNConnectorManagerWrapper"));
    EXPECT_TRUE(log.contains("[VPN] VPNConnectorManager::~VPNConnectorManager destruction finished."));
}
