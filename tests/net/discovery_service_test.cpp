// The LAN discovery service: its walk ends at the top of the IPv4 range, its
// listener drains what arrives, and destroying it ends a running process().

#include "network/discovery_service.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "common/net_namespace.h"
#include "upnp_lan.h"

using namespace testnet;

namespace {

// Bytes waiting in the receive queue of the UDP socket bound to port, in the
// calling thread's network namespace; -1 when no socket has that port.
long receiveQueue(quint16 port) {
    for (const char* table : {"/proc/thread-self/net/udp", "/proc/thread-self/net/udp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            fields >> slot >> local >> remote >> state >> queues;
            if (std::stoul(local.substr(local.find(':') + 1), nullptr, 16) != port) continue;
            return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
        }
    }
    return -1;
}

}  // namespace

TEST(DiscoveryService, WalkEndsAtTheTopOfTheAddressRange) {
    const auto always = [] { return true; };
    EXPECT_EQ(DiscoveryService::walkAddresses(0xFFFFFFF0u, always), 16u);
    EXPECT_EQ(DiscoveryService::walkAddresses(0xFFFFFFFFu, always), 1u);

    int pauses = 0;
    EXPECT_EQ(DiscoveryService::walkAddresses(7, [&] { return ++pauses < 3; }), 3u);
    EXPECT_EQ(pauses, 3);
}

TEST(DiscoveryService, ListenerDrainsWhatArrives) {
    NetNamespace lan("disc");
    ASSERT_TRUE(lan.ok());
    NetNamespaceScope scope(lan);
    ASSERT_TRUE(scope.ok());
    testing_support::LogCapture log;

    constexpr quint16 port = 45999;
    DiscoveryService service(port, 46000, nullptr);
    EXPECT_TRUE(log.contains("[DiscoveryService] constructor"));
    ASSERT_EQ(receiveQueue(port), 0);

    for (int i = 0; i < 3; ++i) sendUdp(lan, "127.0.0.1", "127.0.0.1", port, std::string(1000 + i, 'x'));
    ASSERT_GT(receiveQueue(port), 0);
    EXPECT_TRUE(waitUntil([&] { return receiveQueue(port) == 0; }, 3000));
    EXPECT_TRUE(log.contains("[DiscoveryService] recieveMsg"));
}

TEST(DiscoveryService, DestroyingTheServiceEndsProcess) {
    NetNamespace lan("disc");
    ASSERT_TRUE(lan.ok());
    NetNamespaceScope scope(lan);
    ASSERT_TRUE(scope.ok());
    testing_support::LogCapture log;

    auto service = std::make_unique<DiscoveryService>(45998, 0, nullptr);
    int finished = 0;
    QObject::connect(service.get(), &DiscoveryService::finished, [&] { ++finished; });

    std::atomic<bool> returned{false};
    std::thread worker([&] {
        service->process();
        returned = true;
    });
    ASSERT_TRUE(waitUntil([&] { return log.contains("[DiscoveryService] process start"); }, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned.load());  // the walk blocks its thread

    // The destructor wakes the walk and waits for it, so process() returns
    // well before the next step would have been due.
    const auto before = std::chrono::steady_clock::now();
    service.reset();
    worker.join();
    EXPECT_TRUE(returned.load());
    EXPECT_LT(std::chrono::steady_clock::now() - before, DiscoveryService::StepInterval);
    EXPECT_EQ(finished, 1);
}
