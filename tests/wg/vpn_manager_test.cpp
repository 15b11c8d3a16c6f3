// The VPN manager on Linux: keys, status reads, the shell runner and hooks,
// tunnel set-up, routes and clean-up, each host a network namespace.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <gtest/gtest.h>

#include "common/oracle.h"
#include "wg/vpn_test_support.h"
#include "wg/wg_test_support.h"
#include "wireguard/morvathcore.h"

namespace {

using morvath::vpn::VPNManager;
using wgtest::ProbeManager;

// The message of the exception fn throws ("" when none).
template <typename Fn>
std::string thrown(Fn fn) {
    // Only exceptions derived from std::exception are turned into text; others pass through and
    // fail the test. A result of "" is read by the callers as "did not throw".
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

// Counts the lines that contain the needle; several hits within one line count once.
size_t count_of(const std::vector<std::string>& lines, const std::string& needle) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(needle) != std::string::npos;
    }));
}

// Gives each test a fresh host and a manager allowed to take the proxy and server roles. Tests
// build a Config with config, let the manager connect it, and compare the manager's own view
// (indexes, state) with what the host reports through ip, wg, the log and the commands run.
class VpnManager : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, but TearDown still runs, with both
        // pointers empty.
        if (!wgtest::private_run() || !wgtest::have_program("wireguard-go")) GTEST_SKIP() << "needs root and wireguard-go";
        host_ = std::make_unique<wgtest::VpnHost>("vpnm");
        ASSERT_TRUE(host_->ok());
        // Built after the host, because the manager's commands act on that host's network.
        manager_ = std::make_unique<ProbeManager>();
        // The widest permission: it allows proxy tunnels as well as the exit point.
        manager_->setVPNServerPermission(VPNManager::VPNPermission::SERVER);
    }
    void TearDown() override {
        // The manager goes first: its destructor takes the remaining tunnels down, which needs the
        // host still in place.
        manager_.reset();
        host_.reset();
    }

    // A tunnel Config of this host's kind.
    VPNManager::Config config(int chainIndex, const std::string& name, const std::string& address,
                              std::list<VPNManager::PeerConfig> peers, const std::string& table = "off") {
        // The table decides the routes: "off" adds none, a number puts them in that table, and an
        // empty text leaves the choice to the manager. Port and hooks stay unset for the test to
        // fill in.
        VPNManager::Config c;
        c.chainIndex = chainIndex;
        c.interfaceName = name;
        c.address = morvath::IPLocalInterface(address);
        c.table = table;
        c.peers = std::move(peers);
        return c;
    }
    std::string hooks(const std::string& file) const { return host_->folder() + "/" + file; }
    // A missing file reads as "", so a hook that never ran looks the same as one that wrote
    // nothing.
    std::string read(const std::string& file) const {
        std::ifstream in(hooks(file));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::unique_ptr<wgtest::VpnHost> host_;
    std::unique_ptr<ProbeManager> manager_;
};

TEST_F(VpnManager, KeysAreEightPairsAndNeverLogged) {
    ASSERT_EQ(manager_->getPublicKeys().size(), 8u);
    ASSERT_EQ(manager_->privateKeys.size(), 8u);
    EXPECT_FALSE(manager_->isConnected());
    EXPECT_TRUE(manager_->getBlockChainIndexes().empty());
    std::string privates;
    for (const std::string& key : manager_->privateKeys) privates += key + "\n";
    // "wg pubkey" turns one private key into its public key, so the loop calls it once per line.
    // The output keeps the input order, and the comparison below thus pairs the keys by position.
    const Oracle::Result pub =
        Oracle::run("/bin/sh", {"-c", "while read k; do echo \"$k\" | wg pubkey || exit 1; done"}, privates);
    ASSERT_EQ(pub.exit_code, 0) << pub.err;
    std::string expected;
    for (const std::string& key : manager_->getPublicKeys()) expected += key + "\n";
    EXPECT_EQ(pub.out, expected);

    const wgtest::KeyPair other = wgtest::make_key_pair();
    // A tunnel is built and taken down first, so that the log searched below also covers the steps
    // in which a private key is really used.
    auto c = config(3, "wgkey0", "100.103.0.1", {wgtest::peer(other.public_key, {"198.18.3.0/24"})});
    manager_->connectAsProxy(c);
    ASSERT_TRUE(manager_->isConnected());
    manager_->disconnect();
    EXPECT_EQ(manager_->getState(), morvath::vpn::NONE);
    const std::string log = host_->log();
    // Index 7 is the last of the eight keys, so the log must reach the end of the list.
    EXPECT_NE(log.find("Created PublicKey: " + manager_->getPublicKeys()[7]), std::string::npos);
    EXPECT_NE(log.find("VPN Public and Private keys created."), std::string::npos);
    for (const std::string& key : manager_->privateKeys) EXPECT_EQ(log.find(key), std::string::npos);
}

TEST_F(VpnManager, StatusReadsOfAHostWithoutTunnels) {
    // With no interface to list, showMain must leave the output as it was; the preset text would
    // reveal a write.
    std::string out = "kept";
    manager_->showMain(VPNManager::ShowMainInputType::INTERFACES, out, "", "");
    EXPECT_EQ(out, "kept");
    // ALL treats a host without tunnels as an error, where INTERFACES above does not.
    EXPECT_EQ(thrown([&] { manager_->showMain(VPNManager::ShowMainInputType::ALL, out, "", ""); }),
              "VPNManager::showMain, unknown error.");
    // A veth exists but is no WireGuard device. Reading it through showMain throws, while the two
    // getLatest calls turn the same condition into an empty or zero result.
    ASSERT_TRUE(host_->ns().ip("link add eth0 type veth peer name eth0p"));
    EXPECT_EQ(thrown([&] { manager_->showMain(VPNManager::ShowMainInputType::INTERFACE, out, "eth0", "fwmark"); }),
              "VPNManager::showMain, Unable to access interface");
    EXPECT_EQ(manager_->getLatestHandshake("eth0"), "");
    EXPECT_EQ(manager_->getLatestTransfer("eth0"), std::make_pair(0u, 0u));
    // Only up and running interfaces count as the main one.
    EXPECT_EQ(manager_->getMainNetworkInterface().toStdString(), "");
}

TEST_F(VpnManager, SetMainAndDeviceReads) {
    // This device is set up by the test and not by the manager, so the reads must work from the
    // system and not from configs.
    wgtest::UserspaceDevice device("wgm0", &host_->ns());
    ASSERT_TRUE(device.ok());
    const char* argv[] = {"wgm0", "fwmark", "51820"};
    EXPECT_TRUE(manager_->setMain(3, argv));
    // 51820 is 0xca6c in hexadecimal, the form in which wg prints the mark.
    EXPECT_EQ(device.wg("show wgm0 fwmark"), "0xca6c\n");
    host_->mark();
    // With a count of 2 the field name has no value, so the call must fail and log its usage text.
    EXPECT_FALSE(manager_->setMain(2, argv));
    EXPECT_NE(host_->log().find("Usage: <device name> [listen-port <port>]"), std::string::npos);

    std::string errors;
    std::pair<uint32_t, uint32_t> transfer;
    wgtest::capture_stderr(
        [&] {
            // The device has no peers, so there is no transfer line to parse: the result stays 0/0
            // and the complaint goes to stderr, quoting the empty input.
            transfer = manager_->getLatestTransfer("wgm0");
            return 0;
        },
        errors);
    EXPECT_EQ(transfer, std::make_pair(0u, 0u));
    EXPECT_EQ(errors, "VPNManager::getLatestTransfer, Failed to parse input string: \n");

    std::string names;
    manager_->showMain(VPNManager::ShowMainInputType::INTERFACES, names, "", "");
    EXPECT_EQ(names, "wgm0\n");
    std::string marks;
    manager_->showMain(VPNManager::ShowMainInputType::ALL, marks, "", "fwmark");
    EXPECT_EQ(marks, "0xca6c\n");
}

TEST_F(VpnManager, ShellRunner) {
    QString out = "untouched", err = "untouched";
    EXPECT_TRUE(manager_->execBashCommand("echo out; echo complaint >&2", out, err));
    EXPECT_EQ(out.toStdString(), "out\n");
    // A command that succeeds does not touch err, even though it wrote to its own error stream.
    EXPECT_EQ(err.toStdString(), "untouched");
    out = "untouched";
    EXPECT_FALSE(manager_->execBashCommand("exit 1", out, err));
    // On failure the roles change: err is overwritten, here with nothing as the command printed no
    // error, and out keeps its old text.
    EXPECT_EQ(err.toStdString(), "");
    EXPECT_EQ(out.toStdString(), "untouched");

    // In milliseconds, and far below the 60 seconds the next command would take, so only the
    // timeout can end it.
    manager_->setCommandTimeout(1500);
    const std::string pidFile = hooks("sleeper.pid");
    // The sleep runs in the background and its process ID is saved, while "wait" holds the shell
    // open. Killing the shell alone would leave the sleep running, which the end of this test
    // looks for.
    const QString command = QString::fromStdString("sleep 60 & echo $! > " + pidFile + "; wait");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(manager_->execBashCommand(command, out, err));
    // Leaves a slow machine plenty of room above 1.5 seconds but stays well under 60, so waiting
    // for the sleep to end would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    // The text between this start and the tail is Qt's own error description, so only the two ends
    // are compared.
    EXPECT_EQ(err.toStdString().rfind("Bash command not finished, Error: ", 0), 0u) << err.toStdString();
    const std::string tail = ". Command: " + command.toStdString();
    EXPECT_EQ(err.toStdString().substr(err.size() - tail.size()), tail);
    const pid_t sleeper = static_cast<pid_t>(std::stol(read("sleeper.pid")));
    bool gone = false;
    // A killed process disappears some time after the signal, so the check is repeated for up to
    // 100 x 50 ms = 5 seconds.
    for (int i = 0; i < 100 && !gone; ++i) {
        // Signal 0 is not delivered; it only tests whether the process exists. One that has ended
        // but is not yet reaped still counts as existing, another reason for the retries.
        gone = kill(sleeper, 0) != 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone) << "the command's child still runs";
}

TEST_F(VpnManager, HookRunnerStopsAtTheFirstFailure) {
    int failures = 0;
    const std::string marker = hooks("X");
    // The hooks run in order. The second fails, so the callback must run once, the exception must
    // name that command, and the third must not create its marker file.
    const std::string message = thrown([&] {
        manager_->scriptResolver("wgt0", {"true", "false", "touch " + marker}, "PreUp", [&] { ++failures; });
    });
    EXPECT_EQ(message,
              "VPNManager::scriptResolver, PreUp scripts execution failed. \"wgt0\" interface cannot resolve script: "
              "false. Error: ");
    EXPECT_EQ(failures, 1);
    EXPECT_FALSE(std::filesystem::exists(marker));
    // The failure callback may be null: the exception must still come. An empty list of hooks does
    // nothing at all.
    EXPECT_NE(thrown([&] { manager_->scriptResolver("wgt0", {"false"}, "PostDown", nullptr); }), "");
    EXPECT_EQ(thrown([&] { manager_->scriptResolver("wgt0", {}, "PostDown", nullptr); }), "");
}

TEST_F(VpnManager, KeyFiles) {
    // There are eight keys, so 8 is the first index out of range.
    EXPECT_EQ(thrown([&] { manager_->setPublicKeyToFile("test", 8); }), "VPNManager::setPublicKeyFilePath, invalid index.");
    const QString path = manager_->setPublicKeyToFile("wgtest_", 0);
    EXPECT_EQ(path.toStdString(), QCoreApplication::applicationDirPath().toStdString() + "/tmpVPN/wgtest_publicKey_0");
    std::ifstream in(path.toStdString());
    // The file holds the bare key without a line end.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), manager_->getPublicKeys()[0]);
    // Only the first of the pair, the country, is written; the second must not appear in the file.
    const QString country = manager_->setLocalizationFile({"Utopia", "x"});
    std::ifstream where(country.toStdString());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(where), {}), "Country: Utopia\n");
    manager_->removePublicKeyToFile(path);
    manager_->removePublicKeyToFile(country);
    // The file is already gone by now, so a repeated removal must pass without an exception.
    manager_->removePublicKeyToFile(path);
    EXPECT_FALSE(std::filesystem::exists(path.toStdString()));
    // The folder lies beside the test program and not in the host's folder, so it must be removed
    // here. This call removes only an empty folder and throws otherwise, so a leftover file would
    // fail the test.
    std::filesystem::remove(std::filesystem::path(path.toStdString()).parent_path());
}

TEST_F(VpnManager, GatesByPermissionStateAndCount) {
    using P = VPNManager::VPNPermission;
    using morvath::vpn::VPNState;
    // A proxy tunnel needs PROXY or SERVER permission, state NONE or PROXY and fewer than 8
    // tunnels, the number of keys. The exit point needs SERVER permission, state NONE or SERVER
    // and fewer than 100. The cases sit on both sides of each limit: 7 and 8, 99 and 100.
    const struct {
        P permission;
        VPNState state;
        int tunnels;
        bool proxy;
        bool server;
    } cases[] = {
        {P::SERVER, morvath::vpn::NONE, 0, true, true},    {P::SERVER, morvath::vpn::PROXY, 7, true, false},
        {P::SERVER, morvath::vpn::PROXY, 8, false, false}, {P::SERVER, morvath::vpn::SERVER, 99, false, true},
        {P::SERVER, morvath::vpn::SERVER, 100, false, false}, {P::SERVER, morvath::vpn::CLIENT, 1, false, false},
        {P::PROXY, morvath::vpn::NONE, 0, true, false},    {P::PROXY, morvath::vpn::SERVER, 1, false, false},
        {P::NONE, morvath::vpn::NONE, 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.permission)) + "/" + std::to_string(c.state) + "/" +
                     std::to_string(c.tunnels));
        manager_->setVPNServerPermission(c.permission);
        // State and entries are written straight into the manager, so a hundred tunnels can be
        // counted without building one.
        manager_->state = c.state;
        manager_->configs.clear();
        // Entries without an interface name: no clean-up ever touches them.
        for (int i = 0; i < c.tunnels; ++i) manager_->configs[i] = VPNManager::Config{};
        EXPECT_EQ(manager_->canBeProxy(), c.proxy);
        EXPECT_EQ(manager_->canBeServer(), c.server);
    }
    // Puts the made-up state back before TearDown destroys the manager.
    manager_->configs.clear();
    manager_->state = morvath::vpn::NONE;
}

TEST_F(VpnManager, SetUpRefusals) {
    const wgtest::KeyPair other = wgtest::make_key_pair();
    auto first = config(5, "wgr0", "100.105.0.1", {wgtest::peer(other.public_key, {"198.18.5.0/24"})});
    manager_->connectAsProxy(first);
    ASSERT_EQ(manager_->getState(), morvath::vpn::PROXY);

    // The interface name is new, so only the chain index can be the reason for the refusal.
    auto again = config(5, "wgr1", "100.105.0.1", {wgtest::peer(other.public_key, {"198.18.6.0/24"})});
    EXPECT_EQ(thrown([&] { manager_->connectAsProxy(again); }), "VPNManagerLinux::connect, chain index already exists!");
    EXPECT_EQ(manager_->getBlockChainIndexes(), std::set<int>{5});

    // This interface belongs to the host and not to the manager. The refusal must come before the
    // undo step could delete it, which the status check below confirms.
    ASSERT_TRUE(host_->ns().ip("link add wgr2 type veth peer name wgr2p"));
    auto taken = config(6, "wgr2", "100.106.0.1", {wgtest::peer(other.public_key, {"198.18.6.0/24"})});
    EXPECT_EQ(thrown([&] { manager_->connectAsProxy(taken); }), "VPNManagerLinux::connect, interface \"wgr2\" already exists");
    EXPECT_EQ(manager_->getBlockChainIndexes(), std::set<int>{5});
    int status = 0;
    host_->run("ip link show dev wgr2", &status);
    EXPECT_EQ(status, 0) << "the existing interface was touched";

    // A client has one tunnel; other roles wait for their state.
    auto client = config(7, "wgr3", "100.107.0.1", {wgtest::peer(other.public_key, {"198.18.7.0/24"})});
    // The state is PROXY, so both calls return without building anything and without an exception.
    manager_->connectAsClient(client);
    manager_->connectAsServer(client);
    EXPECT_EQ(manager_->getBlockChainIndexes(), std::set<int>{5});
    // The state is forced to reach the one-tunnel limit of a client: with an entry present,
    // connect returns false. It is set back below because the remaining checks and the clean-up
    // expect PROXY.
    manager_->state = morvath::vpn::CLIENT;
    EXPECT_FALSE(manager_->connect(client));
    manager_->state = morvath::vpn::PROXY;

    // A failing PreUp hook leaves nothing behind and the state as it was.
    auto failing = config(8, "wgr4", "100.108.0.1", {wgtest::peer(other.public_key, {"198.18.8.0/24"})});
    failing.preUp = {"false"};
    // rfind with position 0 matches only at the very start, so this tests the beginning of the
    // message.
    EXPECT_EQ(thrown([&] { manager_->connectAsProxy(failing); }).rfind("VPNManager::scriptResolver, PreUp scripts", 0), 0u);
    EXPECT_EQ(manager_->getBlockChainIndexes(), std::set<int>{5});
    EXPECT_EQ(manager_->getState(), morvath::vpn::PROXY);
    host_->run("ip link show dev wgr4", &status);
    EXPECT_NE(status, 0);
    // wireguard-go's control socket must go together with the interface; the interface check alone
    // would miss a socket left behind.
    EXPECT_FALSE(std::filesystem::exists("/var/run/wireguard/wgr4.sock"));
}

TEST_F(VpnManager, ConfigurationLinesAreLoggedWithoutTheKey) {
    const wgtest::KeyPair a = wgtest::make_key_pair(), b = wgtest::make_key_pair();
    auto c = config(4, "wgc0", "100.104.0.1",
                    {wgtest::peer(a.public_key, {"198.18.4.0/24", "fd00:4::/64"}, "198.18.0.9:51804", 21),
                     wgtest::peer(b.public_key, {})});
    c.listenPort = "51804";
    host_->mark();
    // The peer without blocks is written an empty AllowedIPs line, which the
    // configuration reader refuses: the set-up fails and is undone.
    EXPECT_EQ(thrown([&] { manager_->connectAsProxy(c); }), "VPNManagerLinux::connect, cannot set configuration for interface.");
    std::vector<std::string> logged;
    std::istringstream lines(host_->log());
    std::string line;
    while (std::getline(lines, line)) {
        const size_t at = line.find("Configuration DATA: ");
        // "Configuration DATA: " is 20 characters long, so this keeps only the configuration line
        // itself.
        if (at != std::string::npos) logged.push_back(line.substr(at + 20));
    }
    // The peers appear in the order given, and endpoint and keepalive only where they were set.
    // The list has no private key line, and the search after it covers the rest of the log.
    const std::vector<std::string> expected = {"[Interface]",
                                               "ListenPort=51804",
                                               "[Peer]",
                                               "PublicKey=" + a.public_key,
                                               "AllowedIPs=198.18.4.0/24,fd00:4::/64",
                                               "Endpoint=198.18.0.9:51804",
                                               "PersistentKeepalive=21",
                                               "[Peer]",
                                               "PublicKey=" + b.public_key,
                                               "AllowedIPs="};
    EXPECT_EQ(logged, expected);
    EXPECT_EQ(host_->log().find("PrivateKey="), std::string::npos);
    // The set-up failed after the interface was created, so index and state must both be back at
    // their start.
    EXPECT_TRUE(manager_->getBlockChainIndexes().empty());
    EXPECT_EQ(manager_->getState(), morvath::vpn::NONE);
}

TEST_F(VpnManager, RoutesByTable) {
    const wgtest::KeyPair a = wgtest::make_key_pair();
    host_->mark();
    // Includes a default route on purpose: with "off" even that must add nothing, so bringing the
    // interface up is the last command run.
    auto off = config(1, "wgt1", "100.101.0.1", {wgtest::peer(a.public_key, {"198.18.11.0/24", "0.0.0.0/0"})}, "off");
    manager_->connectAsProxy(off);
    std::vector<std::string> run = host_->commands();
    // Fatal, because back() on an empty list is undefined.
    ASSERT_FALSE(run.empty());
    EXPECT_EQ(run.back(), "ip link set mtu 1420 up dev wgt1");

    host_->mark();
    auto numbered = config(2, "wgt2", "100.102.0.1", {wgtest::peer(a.public_key, {"198.18.12.0/24", "fd00:12::/64"})}, "51807");
    manager_->connectAsProxy(numbered);
    run = host_->commands();
    // Exactly one route per block and no more; the next two lines check that each went to its own
    // family and to table 51807.
    EXPECT_EQ(count_of(run, "route add"), 2u);
    EXPECT_EQ(count_of(run, "ip -4 route add 198.18.12.0/24 dev wgt2 table 51807"), 1u);
    EXPECT_EQ(count_of(run, "ip -6 route add fd00:12::/64 dev wgt2 table 51807"), 1u);
    EXPECT_NE(host_->run("ip -6 route show table 51807"), "");
    manager_->disconnect();
}

TEST_F(VpnManager, NarrowRoutesBeforeTheDefaultRouteInAFreeTable) {
    const wgtest::KeyPair a = wgtest::make_key_pair(), b = wgtest::make_key_pair();
    // Both ends are brought up because the routes added next need a working device.
    ASSERT_TRUE(host_->ns().ip("link add busy0 type veth peer name busy0p") && host_->ns().ip("link set busy0 up") &&
                host_->ns().ip("link set busy0p up"));
    // One table is taken by an IPv4 route and the next by an IPv6 route only. The manager must
    // pass over both, so it has to look at the two families and settle on 51822.
    ASSERT_TRUE(host_->ns().ip("route add 198.51.100.0/24 dev busy0 table 51820"));
    ASSERT_TRUE(host_->ns().ip("-6 route add 2001:db8::/64 dev busy0 table 51821"));
    host_->mark();
    auto c = config(3, "wgd0", "100.103.0.1",
                    {wgtest::peer(a.public_key, {"0.0.0.0/0"}), wgtest::peer(b.public_key, {"198.18.13.7/32"})}, "");
    // The peer with the default route comes first in the Config, so the order of the routes
    // checked below cannot come from the order of the peers.
    manager_->connectAsProxy(c);
    ASSERT_EQ(manager_->getBlockChainIndexes(), std::set<int>{3});
    const std::vector<std::string> run = host_->commands();
    // The narrow route names no table and so lands in the main one; only the default route goes to
    // the free table.
    const auto narrow = std::find(run.begin(), run.end(), "ip -4 route add 198.18.13.7/32 dev wgd0");
    const auto wide = std::find(run.begin(), run.end(), "ip -4 route add 0.0.0.0/0 dev wgd0 table 51822");
    ASSERT_NE(narrow, run.end());
    ASSERT_NE(wide, run.end());
    EXPECT_LT(narrow, wide);
    // The mark equals the table number: 51822 is 0xca6e.
    EXPECT_EQ(host_->run("wg show wgd0 fwmark"), "0xca6e\n");
    // Packets without the mark are sent to the tunnel's table. The tunnel's own encrypted packets
    // carry the mark and pass by it; otherwise they would be routed back into the tunnel.
    EXPECT_NE(host_->run("ip -4 rule").find("not from all fwmark 0xca6e lookup 51822"), std::string::npos);

    manager_->disconnect(3);
    // Disconnecting must take away both rules: the one for the mark and the one that suppresses
    // default routes in the main table.
    EXPECT_EQ(host_->run("ip -4 rule").find("51822"), std::string::npos);
    EXPECT_EQ(host_->run("ip -4 rule").find("suppress_prefixlength"), std::string::npos);
    EXPECT_EQ(manager_->getState(), morvath::vpn::NONE);
}

TEST_F(VpnManager, ExitPointSharesOneInterface) {
    std::vector<wgtest::KeyPair> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(wgtest::make_key_pair());
    const std::string calls = hooks("hooks.calls");
    for (int i = 0; i < 3; ++i) {
        auto c = config(10 + i, "MORVATH_SERVER", "102.100.0.1",
                        {wgtest::peer(clients[i].public_key, {"100.1" + std::to_string(10 + i) + ".0.1/32"})}, "");
        c.listenPort = "51900";
        c.preUp = {"echo preup >> " + calls};
        c.postUp = {"echo postup >> " + calls};
        c.preDown = {"echo predown >> " + calls};
        c.postDown = {"echo postdown >> " + calls};
        manager_->connectAsServer(c);
    }
    EXPECT_EQ(manager_->getState(), morvath::vpn::SERVER);
    // The hooks belong to the interface and not to the client, so only the first client, which
    // creates it, runs them.
    EXPECT_EQ(read("hooks.calls"), "preup\npostup\n");
    EXPECT_EQ(Oracle::lines(host_->run("wg show MORVATH_SERVER peers")).size(), 3u);
    EXPECT_EQ(host_->run("wg show MORVATH_SERVER listen-port"), "51900\n");
    EXPECT_NE(host_->run("ip -4 route").find("100.112.0.1 dev MORVATH_SERVER"), std::string::npos);

    // Takes out the middle client while two others remain. Its peer must go, but interface, state
    // and hooks must stay as they are.
    manager_->disconnect(11);
    EXPECT_EQ(manager_->getState(), morvath::vpn::SERVER);
    EXPECT_EQ(read("hooks.calls"), "preup\npostup\n");
    std::vector<std::string> peers = Oracle::lines(host_->run("wg show MORVATH_SERVER peers"));
    // wg does not list the peers in the order they joined, so both lists are sorted before
    // comparing.
    std::sort(peers.begin(), peers.end());
    std::vector<std::string> expected = {clients[0].public_key, clients[2].public_key};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(peers, expected);

    // The last client to leave, and only that one, runs the down hooks and removes the interface.
    manager_->disconnect(10);
    manager_->disconnect(12);
    EXPECT_EQ(read("hooks.calls"), "preup\npostup\npredown\npostdown\n");
    EXPECT_EQ(manager_->getState(), morvath::vpn::NONE);
    int status = 0;
    host_->run("ip link show dev MORVATH_SERVER", &status);
    EXPECT_NE(status, 0);
}

// A client whose peers cannot be written to the shared exit-point interface
// takes only itself out: the other clients keep their peers, routes and the
// interface's hooks. Only when the interface itself is gone do all of its
// clients go, and the next client builds it anew.
TEST_F(VpnManager, AFailedRewriteLeavesTheOtherExitPointClientsUp) {
    std::vector<wgtest::KeyPair> clients;
    for (int i = 0; i < 4; ++i) clients.push_back(wgtest::make_key_pair());
    const std::string calls = hooks("hooks.calls");
    auto client = [&](int index, std::list<std::string> blocks) {
        auto c = config(index, "MORVATH_SERVER", "102.100.0.1",
                        {wgtest::peer(clients[static_cast<size_t>(index - 10)].public_key, std::move(blocks))}, "");
        c.listenPort = "51900";
        c.preUp = {"echo preup >> " + calls};
        c.postUp = {"echo postup >> " + calls};
        c.postDown = {"echo postdown >> " + calls};
        return c;
    };
    for (int index : {10, 11}) {
        auto c = client(index, {"100.1" + std::to_string(index) + ".0.1/32"});
        manager_->connectAsServer(c);
    }
    ASSERT_EQ(manager_->getBlockChainIndexes(), (std::set<int>{10, 11}));
    // The peers served before the failure, kept to show later that it changed none of them.
    std::vector<std::string> served = Oracle::lines(host_->run("wg show MORVATH_SERVER peers"));
    std::sort(served.begin(), served.end());

    // An empty AllowedIPs line, which the configuration reader refuses.
    auto empty = client(12, {});
    // The message says "update" where a failed first set-up says "set": the interface already
    // exists, and only its peers are rewritten.
    EXPECT_EQ(thrown([&] { manager_->connectAsServer(empty); }),
              "VPNManagerLinux::connect, cannot update configuration for interface.");
    EXPECT_EQ(manager_->getBlockChainIndexes(), (std::set<int>{10, 11}));
    EXPECT_EQ(manager_->getState(), morvath::vpn::SERVER);
    std::vector<std::string> peers = Oracle::lines(host_->run("wg show MORVATH_SERVER peers"));
    std::sort(peers.begin(), peers.end());
    EXPECT_EQ(peers, served);
    EXPECT_NE(host_->run("ip -4 route").find("100.110.0.1 dev MORVATH_SERVER"), std::string::npos);
    // The failed client is not the last one, so its removal must not run the down hooks.
    EXPECT_EQ(read("hooks.calls"), "preup\npostup\n");

    // The interface is gone under the manager: the rewrite fails for every
    // client in turn, the last one runs the hooks, and the state is free for
    // the next client, who builds the interface again.
    ASSERT_TRUE(host_->ns().ip("link delete dev MORVATH_SERVER"));
    auto late = client(13, {"100.113.0.1/32"});
    EXPECT_EQ(thrown([&] { manager_->connectAsServer(late); }),
              "VPNManagerLinux::connect, cannot update configuration for interface.");
    EXPECT_TRUE(manager_->getBlockChainIndexes().empty());
    EXPECT_EQ(manager_->getState(), morvath::vpn::NONE);
    // All the clients are gone, yet "postdown" appears once: only the removal of the last one runs
    // it.
    EXPECT_EQ(read("hooks.calls"), "preup\npostup\npostdown\n");
    // The same Config is used again, now as the first client, so the interface is built anew.
    manager_->connectAsServer(late);
    EXPECT_EQ(manager_->getState(), morvath::vpn::SERVER);
    // Only the new client's peer may be there; those of the earlier clients must not return with
    // the interface.
    EXPECT_EQ(Oracle::lines(host_->run("wg show MORVATH_SERVER peers")),
              std::vector<std::string>{clients[3].public_key});
    manager_->disconnect();
}

TEST_F(VpnManager, ProxyTunnelsGoInIndexOrderAndKeysAreNeverShared) {
    const wgtest::KeyPair other = wgtest::make_key_pair();
    // Built out of index order on purpose, so that key order (by building) and clean-up order (by
    // index) can be told apart.
    for (int index : {3, 1, 2}) {
        auto c = config(index, morvath::proxyInterfaceName(index), "101.10" + std::to_string(index) + ".0.1",
                        {wgtest::peer(other.public_key, {"198.18.2" + std::to_string(index) + ".0/24"})});
        manager_->connectAsProxy(c);
    }
    ASSERT_EQ(manager_->getBlockChainIndexes(), (std::set<int>{1, 2, 3}));
    // Tunnels took the keys in build order: 3 → 0, 1 → 1, 2 → 2.
    EXPECT_EQ(manager_->configs.at(3).publicKey, manager_->getPublicKeys()[0]);
    EXPECT_EQ(manager_->configs.at(1).publicKey, manager_->getPublicKeys()[1]);
    EXPECT_EQ(manager_->configs.at(2).publicKey, manager_->getPublicKeys()[2]);
    manager_->disconnect(1);
    // Positions 0 and 2 are still in use and 1 is free again, so the lowest free position is given
    // out before the untouched ones from 3 on.
    EXPECT_EQ(manager_->nextKeyPosition(), 1);
    auto fourth = config(42, morvath::proxyInterfaceName(42), "101.142.0.1",
                         {wgtest::peer(other.public_key, {"198.18.42.0/24"})});
    manager_->connectAsProxy(fourth);
    EXPECT_EQ(manager_->configs.at(42).publicKey, manager_->getPublicKeys()[1]);
    // Asks the device itself, so the key noted in configs and the one really in use must agree.
    EXPECT_EQ(host_->run("wg show MORVATH_PROXY42 public-key"), manager_->getPublicKeys()[1] + "\n");
    EXPECT_EQ(manager_->getState(), morvath::vpn::PROXY);

    host_->mark();
    manager_->disconnect();
    std::vector<std::string> deleted;
    // Gathers the interface names in the order they were deleted: "ip link delete dev " is 19
    // characters, and what follows is the name.
    for (const std::string& command : host_->commands())
        if (command.rfind("ip link delete dev ", 0) == 0) deleted.push_back(command.substr(19));
    // Rising chain index, 2, 3 and 42, although 3 was built before 2.
    EXPECT_EQ(deleted, (std::vector<std::string>{"MORVATH_PROXY_2", "MORVATH_PROXY_3", "MORVATH_PROXY42"}));
    EXPECT_EQ(manager_->getState(), morvath::vpn::NONE);
}

TEST_F(VpnManager, CleanUpGoesOnPastFailures) {
    const wgtest::KeyPair other = wgtest::make_key_pair();
    auto c = config(9, "wgf0", "100.109.0.1", {wgtest::peer(other.public_key, {"198.18.9.0/24"})});
    // A failing PreDown hook must not stop the clean-up. Unlike a failing PreUp, which throws to
    // the caller, it is only logged as critical, and the index still goes.
    c.preDown = {"false"};
    manager_->connectAsProxy(c);
    host_->mark();
    manager_->disconnect(9);
    const std::string log = host_->log();
    EXPECT_NE(log.find("[Critical]"), std::string::npos);
    EXPECT_NE(log.find("VPNManager::scriptResolver, PreDown scripts execution failed."), std::string::npos);
    EXPECT_TRUE(manager_->getBlockChainIndexes().empty());

    // An interface that is gone already: one critical line, the index still goes.
    auto d = config(9, "wgf1", "100.109.0.1", {wgtest::peer(other.public_key, {"198.18.9.0/24"})}, "");
    manager_->connectAsClient(d);
    ASSERT_EQ(manager_->getState(), morvath::vpn::CLIENT);
    // Removed behind the manager's back, so its own delete command is bound to fail.
    ASSERT_TRUE(host_->ns().ip("link delete dev wgf1"));
    host_->mark();
    manager_->disconnect(9);
    EXPECT_NE(host_->log().find("VPNManagerLinux::cleanup, cannot delete \"wgf1\" interface."), std::string::npos);
    EXPECT_TRUE(manager_->getBlockChainIndexes().empty());
    EXPECT_EQ(manager_->getState(), morvath::vpn::NONE);

    host_->mark();
    // No tunnel has this index, so the clean-up must return without running a single command.
    manager_->cleanup(77);
    EXPECT_TRUE(host_->commands().empty());
}

TEST_F(VpnManager, FailedStatusReadsInTheRouteStepUndoTheTunnel) {
    const wgtest::KeyPair other = wgtest::make_key_pair();
    for (const char* field : {"allowed-ips", "fwmark"}) {
        SCOPED_TRACE(field);
        // Makes the manager's status reads of this one field fail, which breaks the set-up in the
        // route step, when the interface already exists.
        manager_->failingField = field;
        auto c = config(4, "wgs4", "100.104.0.1", {wgtest::peer(other.public_key, {"0.0.0.0/0", "198.18.44.0/24"})}, "");
        // An empty table and a default route are used because they make the set-up read both
        // fields. The undo must free index, state and interface each time, or the second pass
        // could not reuse the same ones.
        EXPECT_EQ(thrown([&] { manager_->connectAsClient(c); }), "VPNManager::showMain, Unable to access interface");
        EXPECT_TRUE(manager_->getBlockChainIndexes().empty());
        EXPECT_EQ(manager_->getState(), morvath::vpn::NONE);
        int status = 0;
        host_->run("ip link show dev wgs4", &status);
        EXPECT_NE(status, 0);
        // 51820 is the first table tried for a default route, so no rule for it may be left
        // behind.
        EXPECT_EQ(host_->run("ip rule").find("51820"), std::string::npos);
    }
}

TEST_F(VpnManager, DestructionTakesEverythingDown) {
    const wgtest::KeyPair other = wgtest::make_key_pair();
    for (int index : {1, 2}) {
        auto c = config(index, "wgz" + std::to_string(index), "101.10" + std::to_string(index) + ".0.1",
                        {wgtest::peer(other.public_key, {"198.18.3" + std::to_string(index) + ".0/24"})});
        manager_->connectAsProxy(c);
    }
    ASSERT_EQ(manager_->getBlockChainIndexes().size(), 2u);
    // Destroyed here and not in TearDown, while the host can still be asked what is left. The
    // reset in TearDown then finds an empty pointer and does nothing.
    manager_.reset();
    // Both interface names begin with "wgz", so one search covers the two.
    EXPECT_EQ(host_->run("ip -o link show").find("wgz"), std::string::npos);
}

}  // namespace
