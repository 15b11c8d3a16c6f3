// Local address discovery inside network namespaces made by the test: a
// "node" namespace with one veth end named like a host adapter, and a "probe"
// namespace on the other end that plays the resolver. No traffic leaves them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "common/temp_dir.h"
#include "utils/halvory_settings.h"
#include "utils/hlv_utils.h"
#include "utils/qt_network_format.h"

namespace {

constexpr const char* kNodeIp = "10.77.0.2";
constexpr const char* kProbeIp = "10.77.0.1";    // listens on the probe port
constexpr const char* kRefusingIp = "10.77.0.3";  // present, but nothing listens

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Runs fn on a thread that has joined the named network namespace; sockets it
// opens belong to that namespace for their whole life.
void in_namespace(const std::string& name, const std::function<void()>& fn) {
    std::thread worker([&] {
        const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << name;
        ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0) << name;
        ::close(fd);
        fn();
    });
    worker.join();
}

class NamespacePair {
public:
    // interface: the name of the node's end; up: whether the node's end is up.
    explicit NamespacePair(const std::string& interface, bool up = true)
        : node_(fmt::format("hlvn{}", ::getpid())), probe_(fmt::format("hlvp{}", ::getpid())), interface_(interface) {
        run("ip netns del " + node_);
        run("ip netns del " + probe_);
        ok_ = run("ip netns add " + node_) && run("ip netns add " + probe_) &&
              run(fmt::format("ip -n {} link add {} type veth peer name p0 netns {}", node_, interface, probe_)) &&
              run(fmt::format("ip -n {} link set {} addrgenmode none", node_, interface)) &&
              run(fmt::format("ip -n {} link set p0 addrgenmode none", probe_)) &&
              run(fmt::format("ip -n {} addr add {}/24 broadcast + dev {}", node_, kNodeIp, interface)) &&
              run(fmt::format("ip -n {} addr add {}/24 dev p0", probe_, kProbeIp)) &&
              run(fmt::format("ip -n {} addr add {}/24 dev p0", probe_, kRefusingIp)) &&
              run(fmt::format("ip -n {} link set p0 up", probe_)) && run(fmt::format("ip -n {} link set lo up", node_)) &&
              set_up(up);
    }

    // Gives the node's end another name (its address stays) and state.
    bool rename(const std::string& interface, bool up) {
        ok_ = run(fmt::format("ip -n {} link set {} down", node_, interface_)) &&
              run(fmt::format("ip -n {} link set {} name {}", node_, interface_, interface));
        interface_ = interface;
        return ok_ && set_up(up);
    }
    ~NamespacePair() {
        if (listener_ >= 0) ::close(listener_);
        run("ip netns del " + node_);
        run("ip netns del " + probe_);
    }
    bool ok() const { return ok_; }

    bool set_up(bool up) {
        if (!up) return true;
        if (!run(fmt::format("ip -n {} link set {} up", node_, interface_))) return false;
        // The kernel reports the carrier (and so the running flag) a moment
        // after both ends are up.
        for (int i = 0; i < 100; ++i) {
            if (run(fmt::format("ip -n {} -o link show dev {} | grep -q 'state UP'", node_, interface_))) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    const std::string& node() const { return node_; }

    // A TCP listener on the probe address and port, inside the probe namespace.
    bool listen() {
        in_namespace(probe_, [&] {
            listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(Utils::kLocalIpProbePort);
            ::inet_pton(AF_INET, kProbeIp, &address.sin_addr);
            const int yes = 1;
            ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                ::listen(listener_, 16) != 0) {
                ::close(listener_);
                listener_ = -1;
            }
        });
        return listener_ >= 0;
    }

    // Discovery with the probes given here, by default the refusing address,
    // then the listening one.
    QNetworkAddressEntry find(std::vector<QHostAddress> probes = {QHostAddress(QString::fromLatin1(kRefusingIp)),
                                                                  QHostAddress(QString::fromLatin1(kProbeIp))}) {
        QNetworkAddressEntry found;
        in_namespace(node_, [&] { found = Utils::findLocalIp(Utils::PrintDebug::Off, probes); });
        return found;
    }

    // Discovery as the node runs it: the probes come from its settings.
    QNetworkAddressEntry find_with_settings(Utils::PrintDebug debug) {
        QNetworkAddressEntry found;
        in_namespace(node_, [&] { found = Utils::findLocalIp(debug); });
        return found;
    }

private:
    std::string node_;
    std::string probe_;
    std::string interface_;
    int listener_ = -1;
    bool ok_ = false;
};

}  // namespace

TEST(FindLocalIp, FindsAdapterThatReachesProbe) {
    NamespacePair pair("eth0");
    ASSERT_TRUE(pair.ok());
    ASSERT_TRUE(pair.listen());
    // The probes are node settings; the first refuses, the second answers.
    testing_support::TempDir data;
    testing_support::ScopedCwd cwd(data.path());
    HalvorySettings settings;
    settings.local_ip_probes = std::vector<std::string>{kRefusingIp, kProbeIp};
    ASSERT_TRUE(Utils::write_settings(settings));

    testing_support::LogCapture log;
    const QNetworkAddressEntry entry = pair.find_with_settings(Utils::PrintDebug::On);
    EXPECT_EQ(entry.ip().toString().toStdString(), kNodeIp);
    EXPECT_EQ(entry.prefixLength(), 24);
    EXPECT_EQ(fmt::format("{}", entry), "10.77.0.2/24 (broadcast: 10.77.0.255)");
    EXPECT_TRUE(log.contains("[FindLocalIp] Find local ip candidate: eth0["));
    EXPECT_TRUE(log.contains("]: Up|Running|Broadcast -> 10.77.0.2/24 (broadcast: 10.77.0.255)"));
    EXPECT_FALSE(log.contains("Can't find local ip"));
}

TEST(FindLocalIp, WithoutARunningInterfaceTheAddressIsAny) {
    NamespacePair pair("eth0", false);  // only the loopback runs
    ASSERT_TRUE(pair.ok());
    testing_support::LogCapture log;
    const QNetworkAddressEntry entry = pair.find();
    EXPECT_EQ(entry.ip(), QHostAddress(QHostAddress::AnyIPv4));
    EXPECT_TRUE(log.contains("[Critical] [file:/hlv_utils.cpp:"));
    EXPECT_TRUE(log.contains("[Network] Can't find local ip, set 0.0.0.0"));
    EXPECT_FALSE(log.contains("Find local ip candidate"));  // debug lines off
}

// Which way the address was found: a probe answered the adapter, the route
// toward a probe, or any running interface.
enum class Way { Probe, Route, AnyInterface, None };

Way way_of(const testing_support::LogCapture& log) {
    if (log.contains("Can't find local ip")) return Way::None;
    if (log.contains("is the source of the route to")) return Way::Route;
    if (log.contains("No route to the probes; local ip")) return Way::AnyInterface;
    return Way::Probe;
}

TEST(FindLocalIp, InterfaceNameStateAndProbesDecideTheWay) {
    const QHostAddress refusing(QString::fromLatin1(kRefusingIp));
    const QHostAddress listening(QString::fromLatin1(kProbeIp));
    const QHostAddress unrouted(QStringLiteral("198.51.100.1"));  // no default route in the namespace
    const QHostAddress loopback(QStringLiteral("127.0.0.1"));
    struct Case {
        const char* name;
        bool up;
        std::vector<QHostAddress> probes;
        Way way;
    };
    const Case cases[] = {
        {"enp3s0", true, {refusing, listening}, Way::Probe},
        {"wlan0", true, {listening}, Way::Probe},
        {"wireless1", true, {listening}, Way::Probe},
        // Named outside the list: the route toward the probe gives the address.
        {"br0", true, {refusing, listening}, Way::Route},
        {"bond0", true, {listening}, Way::Route},
        {"vmnet8", true, {listening}, Way::Route},
        {"veth7", true, {listening}, Way::Route},
        {"Eth0", true, {listening}, Way::Route},
        // A known name whose probes do not answer: the route still leads there.
        {"eth0", true, {refusing}, Way::Route},
        // No route toward any probe (or only through the loopback): the one
        // running interface.
        {"br1", true, {unrouted}, Way::AnyInterface},
        {"eth2", true, {loopback, unrouted}, Way::AnyInterface},
        {"bond1", false, {listening}, Way::None},
    };
    NamespacePair pair("eth9", false);
    ASSERT_TRUE(pair.ok());
    ASSERT_TRUE(pair.listen());
    for (const Case& c : cases) {
        ASSERT_TRUE(pair.rename(c.name, c.up)) << c.name;
        testing_support::LogCapture log;
        const QNetworkAddressEntry entry = pair.find(c.probes);
        EXPECT_EQ(entry.ip().toString().toStdString(), c.way == Way::None ? "0.0.0.0" : kNodeIp) << c.name;
        EXPECT_EQ(way_of(log), c.way) << c.name << "\n" << log.text();
        if (c.way != Way::None) EXPECT_EQ(entry.prefixLength(), 24) << c.name;
    }
}
