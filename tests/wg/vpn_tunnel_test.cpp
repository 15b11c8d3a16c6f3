// A client and an exit point built by two VPN managers carry TCP from the
// client's host C to a target T that only the exit point's host S routes
// to; taking the tunnels down leaves both hosts as they were.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "common/net_namespace.h"
#include "common/oracle.h"
#include "managers/logs_manager.h"
#include "wg/vpn_test_support.h"
#include "wg/wg_test_support.h"
#include "wireguard/morvathcore.h"

namespace {

using morvath::vpn::VPNManager;
using wgtest::ProbeManager;

// The scope ends once fn has returned or thrown, so the test thread leaves the namespace even when
// a manager call inside fails.
template <typename Fn>
auto inside(const testnet::NetNamespace& ns, Fn fn) {
    testnet::NetNamespaceScope scope(ns);
    return fn();
}

// The command sits between single quotes, so it must not contain one itself; snapshot() puts its
// grep pattern in double quotes.
std::string in_ns(const testnet::NetNamespace& ns, const std::string& command) {
    return wgtest::shell("ip netns exec " + ns.name() + " sh -c '" + command + "'");
}

// What a test must leave as it found: rules, routes of every table and the
// appended firewall rules.
std::string snapshot(const testnet::NetNamespace& ns) {
    // Only the -A lines of iptables-save are kept, because its comment lines carry the time of the
    // dump and its chain lines carry counters, which can differ between equal rule sets. The
    // result is compared as text, so order counts too.
    return in_ns(ns, "ip rule; echo; ip -6 rule; echo; ip route show table all; echo; ip -6 route show table all; "
                     "echo; iptables-save | grep -- \"^-A\"");
}

size_t occurrences(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

// Waits until every veth of the namespace has its link-local route and its
// link-local address (present once duplicate detection is done).
bool settled(const testnet::NetNamespace& ns, size_t veths) {
    // Gives up after 300 tries with 100 ms between them, at least 30 seconds. Without this wait a
    // snapshot could miss routes the kernel adds a moment later, and the comparison at the end of
    // a test would fail.
    for (int i = 0; i < 300; ++i) {
        const std::string routes = in_ns(ns, "ip -6 route show table all");
        if (occurrences(routes, "fe80::/64 dev") >= veths && occurrences(routes, "local fe80::") >= veths) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// A TCP connection from C to the target: "<client local address> <address the target saw>".
std::string reach_target(const testnet::NetNamespace& c, const testnet::NetNamespace& t) {
    const std::string server = "ip netns exec " + t.name() +
                               " /usr/bin/python3 -c 'import socket\n"
                               "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                               "s.bind((\"192.0.2.1\", 5001)); s.listen(1); s.settimeout(40)\n"
                               "c, peer = s.accept(); c.sendall(peer[0].encode()); c.close()' &";
    // Retries because the server starts in the background and the tunnel may not carry traffic
    // yet. If no attempt succeeds, c is never assigned and print raises, so no addresses come
    // back; the server's 40-second accept timeout lets the final wait end.
    const std::string client = "ip netns exec " + c.name() +
                               " /usr/bin/python3 -c 'import socket, time\n"
                               "for attempt in range(150):\n"
                               "    try:\n"
                               "        c = socket.create_connection((\"192.0.2.1\", 5001), timeout=3); break\n"
                               "    except OSError: time.sleep(0.2)\n"
                               "print(c.getsockname()[0], c.recv(100).decode())'";
    return wgtest::shell(server + "\n" + client + "\nwait");
}

class VpnChain : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here leaves the pointers null, and TearDown still runs, which is why it tests
        // them.
        if (!wgtest::private_run() || !wgtest::have_program("wireguard-go") || !wgtest::have_program("iptables-save"))
            GTEST_SKIP() << "needs root, wireguard-go and iptables";
        LogsManager::etHandler();
        c_ = std::make_unique<testnet::NetNamespace>("vpnc");
        s_ = std::make_unique<testnet::NetNamespace>("vpns");
        t_ = std::make_unique<testnet::NetNamespace>("vpnt");
        ASSERT_TRUE(c_->ok() && s_->ok() && t_->ok());
        // S reaches the target through eth0, its main interface; C reaches S through eth1.
        ASSERT_TRUE(testnet::linkVeth(*s_, "eth0", *t_, "eth0"));
        ASSERT_TRUE(testnet::linkVeth(*s_, "eth1", *c_, "eth0"));
        ASSERT_TRUE(s_->ip("addr add 192.0.2.254/24 dev eth0") && t_->ip("addr add 192.0.2.1/24 dev eth0"));
        ASSERT_TRUE(s_->ip("addr add 198.18.1.1/24 dev eth1") && c_->ip("addr add 198.18.1.2/24 dev eth0"));
        ASSERT_TRUE(settled(*c_, 1) && settled(*s_, 2));
        cBefore_ = snapshot(*c_);
        sBefore_ = snapshot(*s_);
        client_ = std::make_unique<ProbeManager>();
        server_ = std::make_unique<ProbeManager>();
        server_->setVPNServerPermission(VPNManager::VPNPermission::SERVER);
    }
    void TearDown() override {
        // Each manager is destroyed inside its own host, so any command its destructor issues acts
        // there. A manager exists only if SetUp got past creating the namespaces, so c_ and s_ can
        // be dereferenced.
        if (client_) inside(*c_, [&] { client_.reset(); return 0; });
        if (server_) inside(*s_, [&] { server_.reset(); return 0; });
        for (auto* ns : {c_.get(), s_.get()})
            if (ns) {
                ns->ip("link delete dev MORVATH_VPN_7");
                ns->ip("link delete dev MORVATH_SERVER");
            }
    }

    VPNManager::Config serverConfig(int chainIndex, const std::string& clientKey, const std::string& clientAddress,
                                    const std::string& mapped) {
        VPNManager::Config config;
        config.chainIndex = chainIndex;
        config.interfaceName = "MORVATH_SERVER";
        config.address = morvath::serverIP;
        config.listenPort = "51900";
        config.preUp = {"sysctl -w net.ipv4.ip_forward=1"};
        config.postUp = {"iptables -A FORWARD -i MORVATH_SERVER -o MORVATH_SERVER -m conntrack --ctstate "
                         "RELATED,ESTABLISHED -j ACCEPT; iptables -t nat -A POSTROUTING -o eth0 -j MASQUERADE"};
        // iptables -D removes a rule only when its specification matches, so these must mirror
        // postUp or the rules stay and the sBefore_ comparison fails.
        config.postDown = {"iptables -D FORWARD -i MORVATH_SERVER -o MORVATH_SERVER -m conntrack --ctstate "
                           "RELATED,ESTABLISHED -j ACCEPT; iptables -t nat -D POSTROUTING -o eth0 -j MASQUERADE"};
        config.peers = {wgtest::peer(clientKey, {clientAddress + "/32", mapped + "/128"})};
        return config;
    }
    VPNManager::Config clientConfig(const std::string& serverKey) {
        VPNManager::Config config;
        config.chainIndex = 7;
        config.interfaceName = "MORVATH_VPN_7";
        config.address = morvath::IPLocalInterface("100.107.0.1");
        // The two /0 blocks claim all IPv4 and IPv6 traffic for the tunnel, hence the policy rules
        // the first test checks. The endpoint is S's eth1 address, which C reaches directly.
        config.peers = {wgtest::peer(serverKey, {"0.0.0.0/0", "::/0"}, "198.18.1.1:51900", 21)};
        return config;
    }
    void connectClient() {
        auto config = clientConfig(server_->getPublicKeys()[0]);
        inside(*c_, [&] {
            client_->connectAsClient(config);
            return 0;
        });
    }
    bool links_gone(const testnet::NetNamespace& ns) {
        return in_ns(ns, "ip -o link show").find("MORVATH") == std::string::npos;
    }

    std::unique_ptr<testnet::NetNamespace> c_, s_, t_;
    std::string cBefore_, sBefore_;
    std::unique_ptr<ProbeManager> client_, server_;
};

TEST_F(VpnChain, ClientThroughExitPoint) {
    auto exit = serverConfig(7, client_->getPublicKeys()[0], "100.107.0.1", "0:0:0:0:0:ffff:646b:0001");
    inside(*s_, [&] {
        server_->connectAsServer(exit);
        return 0;
    });
    ASSERT_EQ(server_->getState(), morvath::vpn::SERVER);
    connectClient();
    ASSERT_EQ(client_->getState(), morvath::vpn::CLIENT);

    EXPECT_EQ(in_ns(*c_, "wg show MORVATH_VPN_7 fwmark"), "0xca6c\n");
    const std::string rules = in_ns(*c_, "ip rule"), rules6 = in_ns(*c_, "ip -6 rule");
    for (const std::string& listing : {rules, rules6}) {
        EXPECT_NE(listing.find("not from all fwmark 0xca6c lookup 51820"), std::string::npos) << listing;
        EXPECT_NE(listing.find("from all lookup main suppress_prefixlength 0"), std::string::npos) << listing;
    }
    EXPECT_NE(in_ns(*c_, "ip route show table 51820").find("default dev MORVATH_VPN_7"), std::string::npos);
    // The first address is the tunnel address C used as its source, the second is S's eth0
    // address, put there by the MASQUERADE rule.
    EXPECT_EQ(reach_target(*c_, *t_), "100.107.0.1 192.0.2.254\n");
    EXPECT_NE(in_ns(*s_, "iptables-save").find("-A POSTROUTING -o eth0 -j MASQUERADE"), std::string::npos);

    inside(*c_, [&] {
        client_->disconnect();
        return 0;
    });
    inside(*s_, [&] {
        server_->disconnect();
        return 0;
    });
    EXPECT_EQ(client_->getState(), morvath::vpn::NONE);
    EXPECT_EQ(server_->getState(), morvath::vpn::NONE);
    EXPECT_TRUE(links_gone(*c_) && links_gone(*s_));
    std::string sockets;
    // wireguard-go may end a little after its link goes, so its socket gets about 10 seconds to
    // vanish. A missing directory also counts as empty, since the error output is dropped.
    for (int i = 0; i < 100; ++i) {
        sockets = wgtest::shell("ls /var/run/wireguard 2>/dev/null");
        if (sockets.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(sockets, "") << "a wireguard-go is left";
    EXPECT_EQ(snapshot(*c_), cBefore_);
    EXPECT_EQ(snapshot(*s_), sBefore_);
}

TEST_F(VpnChain, DeadInterfacesAreForgotten) {
    auto exit = serverConfig(7, client_->getPublicKeys()[0], "100.107.0.1", "0:0:0:0:0:ffff:646b:0001");
    inside(*s_, [&] {
        server_->connectAsServer(exit);
        return 0;
    });
    connectClient();
    ASSERT_EQ(client_->getState(), morvath::vpn::CLIENT);

    // The client's interface goes from outside; its clean-up still forgets it.
    ASSERT_TRUE(c_->ip("link delete dev MORVATH_VPN_7"));
    testing_support::LogCapture log;
    inside(*c_, [&] {
        client_->disconnect(7);
        return 0;
    });
    EXPECT_NE(log.text().find("VPNManagerLinux::cleanup, cannot delete \"MORVATH_VPN_7\" interface."), std::string::npos);
    EXPECT_TRUE(client_->getBlockChainIndexes().empty());
    EXPECT_EQ(client_->getState(), morvath::vpn::NONE);

    // A new client on the same index works, and its clean-up also takes the
    // rules the dead one left on the table.
    connectClient();
    ASSERT_EQ(client_->getState(), morvath::vpn::CLIENT);
    EXPECT_EQ(reach_target(*c_, *t_), "100.107.0.1 192.0.2.254\n");
    inside(*c_, [&] {
        client_->disconnect();
        return 0;
    });
    // Routes vanish with a deleted link, but the policy rules name no interface and outlive it, so
    // this matches only if both clients' rules are gone.
    EXPECT_EQ(snapshot(*c_), cBefore_);

    // The exit point loses its shared interface under two clients.
    const wgtest::KeyPair second = wgtest::make_key_pair();
    auto other = serverConfig(8, second.public_key, "100.108.0.1", "0:0:0:0:0:ffff:646c:0001");
    inside(*s_, [&] {
        server_->connectAsServer(other);
        return 0;
    });
    ASSERT_EQ(server_->getBlockChainIndexes(), (std::set<int>{7, 8}));
    ASSERT_TRUE(s_->ip("link delete dev MORVATH_SERVER"));
    std::string first;
    inside(*s_, [&] {
        try {
            // Chain 8 still uses the interface, so removing 7 means updating it for the remaining
            // peer, which fails on a deleted link. Index 7 must be forgotten despite the throw,
            // because the set is expected to be empty after disconnect(8), which itself must not
            // throw.
            server_->disconnect(7);
        } catch (const std::exception& e) {
            first = e.what();
        }
        server_->disconnect(8);
        return 0;
    });
    EXPECT_EQ(first, "VPNManagerLinux::connect, cannot update configuration for interface.");
    EXPECT_TRUE(server_->getBlockChainIndexes().empty());
    EXPECT_EQ(server_->getState(), morvath::vpn::NONE);

    // The next exit-point tunnel builds the interface again.
    inside(*s_, [&] {
        server_->connectAsServer(exit);
        return 0;
    });
    EXPECT_EQ(server_->getState(), morvath::vpn::SERVER);
    EXPECT_NE(in_ns(*s_, "wg show MORVATH_SERVER listen-port"), "");
    inside(*s_, [&] {
        server_->disconnect();
        return 0;
    });
    // Firewall rules refer to MORVATH_SERVER by name and survive the link's deletion, so equality
    // also requires that the rules of the lost interface were removed.
    EXPECT_EQ(snapshot(*s_), sBefore_);
}

}  // namespace
