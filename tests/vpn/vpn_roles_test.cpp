// The tunnel roles: the descriptions handed to a recording VPN manager, the
// checks of peer values, and the allowed-address arithmetic.
#include <list>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SRC/vpn_roles.h"
#include "common/log_capture.h"
#include "vpn/vpn_fakes.h"

namespace {

using morvath::vpn::VPNManager;
using vpn_roles::Connection;
using vpn_roles::ProxyEntry;
using vpntest::RecordingManager;
using vpntest::RoleHostFake;

// An exit point runs exactly these commands before its interface comes up, while a proxy runs them
// and then adds a routing rule. The lists are compared in order.
const std::list<std::string> kForwarding = {
    "sysctl -w net.ipv4.ip_forward=1",
    "sysctl -w net.ipv6.conf.all.forwarding=1",
    "sysctl -w net.ipv6.conf.all.disable_ipv6=0",
    "sysctl -w net.ipv6.conf.default.disable_ipv6=0",
    "sysctl -w net.ipv6.conf.lo.disable_ipv6=0",
};
// The grep lets the rule be added only when it is absent, so repeated set-ups do not pile up
// copies. Replies from port 22 keep using the main table, which leaves SSH sessions outside the
// tunnel's routes.
const std::string kPortRule = "ip rule show | grep \"sport 22 lookup main\" || sudo ip rule add sport 22 table main";

Connection serverRequest(int chainIndex, std::vector<std::string> addresses) {
    Connection c;
    c.vpnType = vpn_roles::kServer;
    c.chainIndex = chainIndex;
    c.handshakeID = "h1";
    c.wireguardPublicKey = vpntest::key(1);
    c.requesterAddresses = std::move(addresses);
    return c;
}

// Both the proxy and the client tests use this as the answer of their next hop. The id "h2" is the
// one the proxy role is later expected to erase.
Connection proxyResponse(int chainIndex) {
    Connection c;
    c.vpnType = vpn_roles::kServer;
    c.chainIndex = chainIndex;
    c.handshakeID = "h2";
    c.wireguardPublicKey = vpntest::key(3);
    c.senderPublicIP = "203.0.113.5";
    return c;
}

ProxyEntry proxyEntry(int chainIndex, int nextType) {
    ProxyEntry e;
    e.vpnType = nextType;
    const std::string nn = vpn_roles::chainText(chainIndex);
    e.proxyAddress = "101.1" + nn + ".0.1";
    e.requesterAddresses = {"100.1" + nn + ".0.1"};
    e.requesterPublicKey = vpntest::key(2);
    e.nextPublicKey = vpntest::key(3);
    e.nextPublicIP = "203.0.113.5";
    return e;
}

TEST(VpnRoles, ExitPointDescription) {
    RecordingManager manager;
    RoleHostFake host(manager);
    testing_support::LogCapture log;
    ASSERT_TRUE(vpn_roles::setServer(host, serverRequest(7, {"100.107.0.1", "101.107.0.1"}), "a1"));
    ASSERT_EQ(manager.recorded.size(), 1u);
    const VPNManager::Config& c = manager.recorded[0];
    // The name of the main interface depends on the machine running the test, so it is read and
    // not written out.
    const std::string m = manager.getMainNetworkInterface().toStdString();
    EXPECT_EQ(c.chainIndex, 7);
    EXPECT_EQ(c.interfaceName, "MORVATH_SERVER");
    // The address, port and interface name of an exit point do not depend on the chain, since all
    // its requesters share one interface.
    EXPECT_EQ(c.address.ToStdString(), "102.100.0.1");
    EXPECT_EQ(c.address.prefix, 24);
    EXPECT_EQ(c.listenPort, "51900");
    EXPECT_EQ(c.table, "");
    EXPECT_TRUE(c.publicKey.empty() && c.privateKey.empty());
    EXPECT_EQ(c.preUp, kForwarding);
    // The commands after shutdown undo these in reverse order: the `ufw` route is added first and
    // deleted last, and each `iptables -A` has a matching `-D`.
    EXPECT_EQ(c.postUp, (std::list<std::string>{
                            "ufw route allow in on MORVATH_SERVER out on " + m,
                            "iptables -A FORWARD -i MORVATH_SERVER -o MORVATH_SERVER -m conntrack --ctstate "
                            "RELATED,ESTABLISHED -j ACCEPT; iptables -t nat -A POSTROUTING -o " + m + " -j MASQUERADE",
                            kPortRule}));
    EXPECT_TRUE(c.preDown.empty());
    EXPECT_EQ(c.postDown, (std::list<std::string>{
                              "iptables -D FORWARD -i MORVATH_SERVER -o MORVATH_SERVER -m conntrack --ctstate "
                              "RELATED,ESTABLISHED -j ACCEPT; iptables -t nat -D POSTROUTING -o " + m + " -j MASQUERADE",
                              "ufw route delete allow in on MORVATH_SERVER out on " + m}));
    ASSERT_EQ(c.peers.size(), 1u);
    const VPNManager::PeerConfig& p = c.peers.front();
    EXPECT_EQ(p.publicKey, vpntest::key(1));
    EXPECT_EQ(p.allowedIPs, (std::list<std::string>{"100.107.0.1/32", "0:0:0:0:0:ffff:646b:0001/128",
                                                    "101.107.0.1/32", "0:0:0:0:0:ffff:656b:0001/128"}));
    // The exit point does not know where its requester is. WireGuard learns the endpoint from the
    // first incoming packet, so neither an endpoint nor a keepalive is set.
    EXPECT_EQ(p.endpoint, "");
    EXPECT_EQ(p.persistentKeepalive, 0);
    EXPECT_EQ(host.factors, std::vector<std::string>{"1.75"});
    EXPECT_TRUE(log.contains("[VPN] SET_SERVER:  1  a1"));
    EXPECT_TRUE(log.contains("[Info] ") && log.contains("Exit Point connected: earning higher rewards"));

    // A second requester is one more peer on the same interface.
    ASSERT_TRUE(vpn_roles::setServer(host, serverRequest(8, {"100.108.0.1"}), "a2"));
    EXPECT_EQ(manager.recorded.back().peers.front().allowedIPs,
              (std::list<std::string>{"100.108.0.1/32", "0:0:0:0:0:ffff:646c:0001/128"}));
    // A chain that already carries a tunnel is not asked for again.
    EXPECT_FALSE(vpn_roles::setServer(host, serverRequest(8, {"100.108.0.1"}), "a3"));
    EXPECT_EQ(manager.recorded.size(), 2u);
}

// The endpoint port follows the role of the next node: another proxy listens on 518 plus the
// two-digit index, 51807 for chain 7, and an exit point on 51900. The underscore before a single
// digit is dropped for two digits, so both names have 15 characters, the longest Linux allows for
// an interface.
TEST(VpnRoles, ProxyDescription) {
    const struct {
        int chain;
        int nextType;
        const char* name;
        const char* table;
        const char* endpoint;
    } cases[] = {
        {7, vpn_roles::kProxy, "MORVATH_PROXY_7", "51807", "203.0.113.5:51807"},
        {7, vpn_roles::kServer, "MORVATH_PROXY_7", "51807", "203.0.113.5:51900"},
        {42, vpn_roles::kServer, "MORVATH_PROXY42", "51842", "203.0.113.5:51900"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.chain);
        // Chain 7 occurs twice in the table, and a shared manager would refuse the second as
        // already carrying a tunnel.
        RecordingManager manager;
        RoleHostFake host(manager);
        ASSERT_TRUE(vpn_roles::setProxy(host, proxyResponse(k.chain), proxyEntry(k.chain, k.nextType), "next"));
        ASSERT_EQ(manager.recorded.size(), 1u);
        const VPNManager::Config& c = manager.recorded[0];
        // Packets that come in through this interface are routed by the tunnel's own table. The
        // same text serves for adding and deleting, because the deletion has to name the rule
        // exactly as it was added.
        const std::string rule = std::string(" iif ") + k.name + " table " + k.table + " priority 456";
        EXPECT_EQ(c.interfaceName, k.name);
        EXPECT_EQ(c.chainIndex, k.chain);
        EXPECT_EQ(c.address.ToStdString(), "101.1" + vpn_roles::chainText(k.chain) + ".0.1");
        EXPECT_EQ(c.listenPort, k.table);
        EXPECT_EQ(c.table, k.table);
        std::list<std::string> preUp = kForwarding;
        preUp.push_back("ip rule add" + rule);
        EXPECT_EQ(c.preUp, preUp);
        EXPECT_EQ(c.postUp, std::list<std::string>{kPortRule});
        EXPECT_EQ(c.postDown, std::list<std::string>{"ip rule del" + rule});
        ASSERT_EQ(c.peers.size(), 2u);
        // The first peer is the requester, which connects to this node and so has no endpoint. The
        // second is the next hop, which takes all traffic and is kept alive every 21 seconds from
        // this side.
        EXPECT_EQ(c.peers.front().publicKey, vpntest::key(2));
        EXPECT_EQ(c.peers.front().endpoint, "");
        EXPECT_EQ(c.peers.front().persistentKeepalive, 0);
        EXPECT_EQ(c.peers.back().publicKey, vpntest::key(3));
        EXPECT_EQ(c.peers.back().allowedIPs, (std::list<std::string>{"0.0.0.0/0", "::/0"}));
        EXPECT_EQ(c.peers.back().endpoint, k.endpoint);
        EXPECT_EQ(c.peers.back().persistentKeepalive, 21);
        EXPECT_EQ(host.factors, std::vector<std::string>{"1.25"});
        // Once the tunnel is up its handshake entry is no longer needed and is erased by the id in
        // the Response.
        EXPECT_EQ(host.erased, std::vector<std::string>{"h2"});
    }
}

TEST(VpnRoles, ProxyWithdrawsFromTheDirectoryOnlyWhenItCouldServe) {
    for (bool couldServe : {true, false}) {
        RecordingManager manager;
        manager.canServe = couldServe;
        RoleHostFake host(manager);
        // The file is put in place first, so that its removal, or its survival, can be seen.
        host.dfsFile = true;
        testing_support::LogCapture log;
        ASSERT_TRUE(vpn_roles::setProxy(host, proxyResponse(7), proxyEntry(7, vpn_roles::kServer), "next"));
        // A node that could serve as an exit point announces once that it no longer does. One that
        // could not had nothing to withdraw, so it announces nothing and the file stays.
        EXPECT_EQ(host.announced, couldServe ? std::vector<bool>{false} : std::vector<bool>{});
        EXPECT_EQ(host.dfsFile, !couldServe);
        EXPECT_EQ(log.contains("[VPN] DFS localization VPN file deleted"), couldServe);
    }
}

TEST(VpnRoles, ClientDescription) {
    RecordingManager manager;
    RoleHostFake host(manager);
    testing_support::LogCapture log;
    ASSERT_TRUE(vpn_roles::setClient(host, proxyResponse(7), "first"));
    ASSERT_EQ(manager.recorded.size(), 1u);
    const VPNManager::Config& c = manager.recorded[0];
    EXPECT_EQ(c.interfaceName, "MORVATH_VPN_7");
    EXPECT_EQ(c.chainIndex, 7);  // the record's index reaches this tunnel
    EXPECT_EQ(c.address.ToStdString() + "/" + std::to_string(c.address.prefix), "100.107.0.1/24");
    EXPECT_EQ(c.listenPort, "");
    EXPECT_EQ(c.table, "");
    EXPECT_TRUE(c.preUp.empty() && c.postUp.empty() && c.preDown.empty() && c.postDown.empty());
    ASSERT_EQ(c.peers.size(), 1u);
    // The first hop is always addressed on the proxy port of the chain, 51807 here, even though
    // the Response carries the exit point's type.
    EXPECT_EQ(c.peers.front().endpoint, "203.0.113.5:51807");
    EXPECT_EQ(c.peers.front().allowedIPs, (std::list<std::string>{"0.0.0.0/0", "::/0"}));
    EXPECT_EQ(c.peers.front().persistentKeepalive, 21);
    // The role pauses through its host, so the test can check the length without waiting for it.
    EXPECT_EQ(host.pauses, std::vector<int>{2000});
    EXPECT_TRUE(log.contains("[VPN] Client is connected."));

    // An IPv6 first hop is written in brackets, as endpoints need.
    RecordingManager six;
    // A second manager is needed because chain 7 already carries a tunnel in the first.
    RoleHostFake sixHost(six);
    Connection response = proxyResponse(7);
    response.senderPublicIP = "2001:db8::5";
    ASSERT_TRUE(vpn_roles::setClient(sixHost, response, "first"));
    // Without the brackets the colon before the port could not be told from those of the address.
    EXPECT_EQ(six.recorded[0].peers.front().endpoint, "[2001:db8::5]:51807");
}

// Values of the wrong form reach no manager.
TEST(VpnRoles, PeerValuesOfTheWrongFormReachNoManager) {
    // A WireGuard key is 32 bytes in base64, that is 43 characters and one "=". The samples are
    // empty, too short, without the padding, with one "=" too many, and of the right length with a
    // letter where the padding belongs.
    const std::string badKeys[] = {"", "abc", vpntest::key(1).substr(0, 43), vpntest::key(1) + "=",
                                   std::string(43, 'A') + "B"};
    const std::vector<std::string> badAddresses[] = {
        {"100.107.0.1/32"}, {"10.0.0.1"},    {"example.org"}, {"100.108.0.1"}, {"102.107.0.1"},
        {"100.107.0.1 "},   {"::1"},         {"100.107.0.1; reboot"}, {"100.107.0.1", ""},
        {},  // a peer without allowed blocks cannot be configured
    };
    RecordingManager manager;
    RoleHostFake host(manager);
    testing_support::LogCapture log;
    auto refusedServer = [&](const Connection& c) {
        EXPECT_FALSE(vpn_roles::setServer(host, c, "a1"));
    };
    // Each request is valid apart from the one value under test, so the refusal can only come from
    // that value.
    for (const std::string& bad : badKeys) {
        Connection c = serverRequest(7, {"100.107.0.1"});
        c.wireguardPublicKey = bad;
        refusedServer(c);
    }
    for (const auto& addresses : badAddresses) refusedServer(serverRequest(7, addresses));
    // The indexes just outside 0 to 99 are refused even though the address has a valid form.
    for (int chain : {-1, 100}) refusedServer(serverRequest(chain, {"100.107.0.1"}));
    Connection wrongType = serverRequest(7, {"100.107.0.1"});
    wrongType.vpnType = vpn_roles::kProxy;
    refusedServer(wrongType);
    EXPECT_TRUE(log.contains("[VPN] VPN SERVER not connected"));

    // A host name, an address with a port, a shortened address, one with a zone and an empty text
    // are all refused, since this value becomes part of an endpoint.
    for (const char* next : {"exit.example.org", "203.0.113.5:51900", "203.0.113", "fe80::1%eth0", ""}) {
        ProxyEntry e = proxyEntry(7, vpn_roles::kServer);
        e.nextPublicIP = next;
        EXPECT_FALSE(vpn_roles::setProxy(host, proxyResponse(7), e, "next")) << next;
    }
    ProxyEntry wrongAddress = proxyEntry(7, vpn_roles::kServer);
    wrongAddress.requesterAddresses = {"192.0.2.1"};
    EXPECT_FALSE(vpn_roles::setProxy(host, proxyResponse(7), wrongAddress, "next"));
    ProxyEntry badKey = proxyEntry(7, vpn_roles::kServer);
    badKey.nextPublicKey = "not a key";
    EXPECT_FALSE(vpn_roles::setProxy(host, proxyResponse(7), badKey, "next"));
    EXPECT_TRUE(log.contains("[VPN] VPN PROXY not connected"));
    // A missing entry is told apart from a malformed one by its own log line.
    EXPECT_FALSE(vpn_roles::setProxy(host, proxyResponse(7), std::nullopt, "next"));
    EXPECT_TRUE(log.contains("[VPN] VPN PROXY setup error, some crucial value is EMPTY!"));

    for (const char* first : {"proxy.example.org", "2001:db8::5 ", "203.0.113.5\t"}) {
        Connection response = proxyResponse(7);
        response.senderPublicIP = first;
        EXPECT_FALSE(vpn_roles::setClient(host, response, "first")) << first;
    }

    // One manager serves all the calls above, so these two checks cover every one of them. They
    // also show that no earlier tunnel was there to cause a later refusal.
    EXPECT_TRUE(manager.recorded.empty());
    EXPECT_TRUE(host.factors.empty());
}

// Success is read from the manager: a tunnel of another role, or a set-up
// that throws, answers false and sets no factor.
TEST(VpnRoles, SuccessIsTheChainsTunnelInTheRole) {
    RecordingManager manager;
    RoleHostFake host(manager);
    testing_support::LogCapture log;
    ASSERT_TRUE(vpn_roles::setProxy(host, proxyResponse(7), proxyEntry(7, vpn_roles::kServer), "next"));
    // The successful proxy set a factor of its own, which has to go before the check that the two
    // failures set none.
    host.factors.clear();
    EXPECT_FALSE(vpn_roles::setServer(host, serverRequest(8, {"100.108.0.1"}), "a1"));
    EXPECT_FALSE(vpn_roles::setClient(host, proxyResponse(9), "first"));
    EXPECT_TRUE(host.factors.empty());
    EXPECT_TRUE(log.contains("[VPN] VPN SERVER not connected"));

    RecordingManager failing;
    // This text is what the manager throws on each set-up. The three roles must catch it, answer
    // false and log it under their own function name.
    failing.failure = "VPNManagerLinux::connect, interface \"MORVATH_SERVER\" already exists";
    RoleHostFake failingHost(failing);
    EXPECT_FALSE(vpn_roles::setServer(failingHost, serverRequest(7, {"100.107.0.1"}), "a1"));
    EXPECT_FALSE(vpn_roles::setProxy(failingHost, proxyResponse(7), proxyEntry(7, vpn_roles::kServer), "next"));
    EXPECT_FALSE(vpn_roles::setClient(failingHost, proxyResponse(7), "first"));
    EXPECT_TRUE(log.contains("[Critical] ") &&
                log.contains("[VPN] VPNConnectorManager::setServer exception: " + failing.failure));
    EXPECT_TRUE(log.contains("[VPN] VPNConnectorManager::setProxy exception: " + failing.failure));
    EXPECT_TRUE(log.contains("[VPN] VPNConnectorManager::setClient exception: " + failing.failure));
    EXPECT_TRUE(failingHost.factors.empty());
}

// Public addresses from peers end in endpoints and in the dial path: only an
// exact address text is one.
TEST(VpnRoles, HostAddressesAreExactTexts) {
    // The text with a zero byte is given its length of 16, so the byte and the "junk" after it are
    // kept. A reader that stops at the zero would see only the 11 valid characters. In
    // 2001:db8::5:51900 the last group has five digits, one more than IPv6 allows, so a port
    // cannot pass as part of the address.
    const struct {
        std::string text;
        bool address;
    } cases[] = {
        {"203.0.113.5", true},
        {"0.0.0.0", true},
        {"2001:db8::5", true},
        {"2001:DB8::5", true},
        {"::ffff:203.0.113.5", true},
        {"::", true},
        {"2001:db8::\t", false},
        {" 2001:db8::5", false},
        {"2001:db8::5\n", false},
        {"203.0.113.5 ", false},
        {std::string("203.0.113.5\0junk", 16), false},
        {"2001:db8::5%eth0", false},
        {"fe80::1%1", false},
        {"[2001:db8::5]", false},
        {"2001:db8::5:51900", false},
        {"203.0.113.5:51900", false},
        {"010.0.0.1", false},  // octal to some readers, decimal to others
        {"203.0.113", false},
        {"0x7f.0.0.1", false},
        {"256.0.0.1", false},
        {"example.org", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(vpn_roles::isHostAddress(c.text), c.address) << c.text;
}

// Standard strings are compared so that a failing check prints readable text.
std::vector<std::string> texts(const QList<QString>& list) {
    std::vector<std::string> out;
    for (const QString& text : list) out.push_back(text.toStdString());
    return out;
}

TEST(VpnRoles, AllowedAddresses) {
    // With nothing excluded, both address families are returned whole.
    EXPECT_EQ(texts(vpn_roles::getAllowIPs({})), (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
    EXPECT_EQ(texts(vpn_roles::getAllowIPs({QStringLiteral("10.0.0.0/8")})),
              (std::vector<std::string>{"0.0.0.0/5", "8.0.0.0/7", "11.0.0.0/8", "12.0.0.0/6", "16.0.0.0/4",
                                        "32.0.0.0/3", "64.0.0.0/2", "128.0.0.0/1", "::/0"}));
    // Text that is not a block is ignored.
    EXPECT_EQ(texts(vpn_roles::getAllowIPs({QStringLiteral("10.0.0.0"), QStringLiteral("nonsense/8")})),
              (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
    // An excluded IPv6 block leaves IPv4 whole.
    const auto six = texts(vpn_roles::getAllowIPs({QStringLiteral("8000::/1")}));
    // Only the lower half of IPv6 is left, written with all its groups in full.
    EXPECT_EQ(six, (std::vector<std::string>{"0.0.0.0/0", "0000:0000:0000:0000:0000:0000:0000:0000/1"}));
    // Two excluded blocks inside one: each subtracted alone, pieces that
    // still hold the other dropped.
    const auto two = texts(vpn_roles::calcIPRange({IPNetwork::fromString(QStringLiteral("10.0.0.0/8"))},
                                                  {IPNetwork::fromString(QStringLiteral("10.0.0.0/9")),
                                                   IPNetwork::fromString(QStringLiteral("10.255.0.0/16"))}));
    EXPECT_EQ(two, (std::vector<std::string>{"10.128.0.0/10", "10.192.0.0/11", "10.224.0.0/12", "10.240.0.0/13",
                                             "10.248.0.0/14", "10.252.0.0/15", "10.254.0.0/16"}));

    testing_support::LogCapture log;
    // The octets are written as two-digit hex and joined in pairs: 203, 0, 113 and 5 become cb,
    // 00, 71 and 05, so cb00:7105.
    EXPECT_EQ(vpn_roles::convertIPv4ToIPv6(QStringLiteral("203.0.113.5")), "0:0:0:0:0:ffff:cb00:7105");
    EXPECT_EQ(vpn_roles::convertIPv4ToIPv6(QStringLiteral("100.107.0.1")), "0:0:0:0:0:ffff:646b:0001");
    EXPECT_EQ(vpn_roles::convertIPv4ToIPv6(QStringLiteral("0.0.0.0")), "0:0:0:0:0:ffff:0000:0000");
    // An IPv6 address and a host name both give an empty text and a warning, so a caller has to
    // check for the empty result.
    EXPECT_EQ(vpn_roles::convertIPv4ToIPv6(QStringLiteral("2001:db8::1")), "");
    EXPECT_EQ(vpn_roles::convertIPv4ToIPv6(QStringLiteral("host")), "");
    EXPECT_TRUE(log.contains("[Warning] ") && log.contains("[VPN] Invalid IPv4 address"));
}

}  // namespace
