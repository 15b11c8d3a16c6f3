// getInterfaceStats against what /sys and "ip link" show of a veth pair in a
// namespace of the test's own. sysfs shows the namespace of whoever mounted
// it, so the reading runs in a fresh process that mounts its own.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "SRC/interface_stats.h"
#include "common/fresh_process.h"
#include "common/net_namespace.h"
#include "common/oracle.h"

namespace {

uint64_t sysCounter(const std::string& name, const std::string& counter) {
    std::ifstream in("/sys/class/net/" + name + "/statistics/" + counter);
    uint64_t value = 0;
    in >> value;
    return value;
}

// The namespace the test's own process made, for its fresh process.
constexpr const char* kNamespaceVariable = "HALVORY_INTERFACE_STATS_NETNS";

TEST(InterfaceStats, VethMatchesSysAndIpLink) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    // The fresh process re-runs this test from its start and leaves through
    // _Exit: it makes no namespace of its own and reads the one the test's
    // process made, which alone removes what it made.
    std::string name;
    std::optional<testnet::NetNamespace> a;
    std::optional<testnet::NetNamespace> b;
    if (in_fresh_process()) {
        const char* inherited = std::getenv(kNamespaceVariable);
        ASSERT_NE(inherited, nullptr);
        name = inherited;
    } else {
        a.emplace("ifsa");
        b.emplace("ifsb");
        ASSERT_TRUE(a->ok() && b->ok());
        ASSERT_TRUE(testnet::linkVeth(*a, "va", *b, "vb"));
        ASSERT_TRUE(a->ip("link set dev va mtu 1380"));
        ASSERT_TRUE(a->ip("address add 192.0.2.1/24 dev va"));
        ASSERT_TRUE(b->ip("address add 192.0.2.2/24 dev vb"));
        ASSERT_TRUE(a->ip("link add vx type veth peer name vy"));  // both down
        // Some traffic, so the counters are not all zero.
        Oracle::run("ip", {"netns", "exec", a->name(), "/usr/bin/python3", "-c",
                           "import socket,time\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                           "for _ in range(5):\n s.sendto(b'x'*100,('192.0.2.2',9)); time.sleep(0.05)"});
        name = a->name();
        ::setenv(kNamespaceVariable, name.c_str(), 1);
    }

    IN_FRESH_PROCESS({
        // Failures of the child reach its standard error only.
        auto step = [](bool ok, const char* what) {
            if (!ok) std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
            return ok;
        };
        ASSERT_TRUE(step(testnet::enterNamespace(name), "setns"));
        ASSERT_TRUE(step(unshare(CLONE_NEWNS) == 0, "unshare"));
        ASSERT_TRUE(step(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "private /"));
        umount2("/sys", MNT_DETACH);
        ASSERT_TRUE(step(mount("sysfs", "/sys", "sysfs", 0, nullptr) == 0, "mount sysfs"));

        const auto stats = getInterfaceStats("va");
        ASSERT_TRUE(stats.has_value());
        EXPECT_EQ(stats->name, "va");
        EXPECT_TRUE(stats->isUp);
        EXPECT_TRUE(stats->isRunning);
        EXPECT_TRUE(stats->hasArp);
        EXPECT_FALSE(stats->isPointToPoint);
        EXPECT_EQ(stats->mtu, 1380);
        EXPECT_GT(stats->txPackets, 0u);
        EXPECT_EQ(stats->rxBytes, sysCounter("va", "rx_bytes"));
        EXPECT_EQ(stats->txBytes, sysCounter("va", "tx_bytes"));
        EXPECT_EQ(stats->rxPackets, sysCounter("va", "rx_packets"));
        EXPECT_EQ(stats->txPackets, sysCounter("va", "tx_packets"));
        EXPECT_EQ(stats->rxErrors, sysCounter("va", "rx_errors"));
        EXPECT_EQ(stats->txDropped, sysCounter("va", "tx_dropped"));
        EXPECT_EQ(stats->multicast, sysCounter("va", "multicast"));
        EXPECT_EQ(stats->collisions, sysCounter("va", "collisions"));
        // "ip link" of the same namespace: flags and MTU.
        const std::string link = Oracle::run("ip", {"-o", "link", "show", "dev", "va"}).out;
        EXPECT_NE(link.find("mtu 1380"), std::string::npos) << link;
        EXPECT_NE(link.find("<BROADCAST,MULTICAST,UP,LOWER_UP>"), std::string::npos) << link;

        const auto loopback = getInterfaceStats("lo");
        ASSERT_TRUE(loopback.has_value());
        EXPECT_TRUE(loopback->isUp);
        EXPECT_EQ(loopback->mtu, 65536);

        const auto down = getInterfaceStats("vx");
        ASSERT_TRUE(down.has_value());
        EXPECT_FALSE(down->isUp);
        EXPECT_FALSE(down->isRunning);

        for (const char* missing : {"MORVATH_SERVER", "", "../va", "."}) {
            const auto none = getInterfaceStats(missing);
            ASSERT_FALSE(none.has_value()) << missing;
            EXPECT_EQ(none.error(), InterfaceStatsError::NotFound);
            EXPECT_EQ(static_cast<int>(none.error()), 4);
        }
    });
    ::unsetenv(kNamespaceVariable);
}

}  // namespace
