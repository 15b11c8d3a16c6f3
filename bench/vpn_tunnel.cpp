// TCP throughput from a client host C to a target T behind an exit point S,
// through the tunnel the VPN manager builds (connectAsClient on C,
// connectAsServer on S), and in the same run through the same wireguard-go
// pair configured by hand with `wg set` and plain routes; the bare veth path
// (S forwarding without a tunnel) is printed for scale. Each host is a
// network namespace; the program runs as root in a mount namespace of its
// own with a fresh /run, and removes what it made.
//
// The two are measured in alternating rounds and their medians printed, as
// bench_network_transport does.
//
// Usage: bench_vpn_tunnel [seconds per measurement] [rounds]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>

#include "utils/hlv_utils.h"
#include "wireguard/morvathcore.h"
#include "wireguard/vpnmanager.h"

namespace {

using morvath::vpn::VPNManager;

std::string tag;
double seconds_each = 5.0;

int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

std::string output(const std::string& command) {
    std::string text;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char chunk[256];
        while (std::fgets(chunk, sizeof(chunk), pipe)) text += chunk;
        pclose(pipe);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

std::string ns(const char* host) { return "vb" + tag + host; }

bool enter(const std::string& name) {
    const int fd = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

// Runs fn on this thread inside the namespace, then returns to the first one.
template <typename Fn>
void inside(const std::string& name, Fn fn) {
    const int previous = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (enter(name)) fn();
    setns(previous, CLONE_NEWNET);
    close(previous);
}

// Megabytes per second of one TCP stream from C to 192.0.2.1:5201 in T.
double measure(double seconds) {
    std::atomic<int> listener{-1};
    std::atomic<long long> received{0};
    std::thread server([&] {
        if (!enter(ns("t"))) return;
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(5201);
        inet_pton(AF_INET, "192.0.2.1", &addr.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 1) != 0) {
            close(fd);
            listener = -2;
            return;
        }
        listener = fd;
        const int client = accept(fd, nullptr, nullptr);
        std::vector<char> buffer(1 << 16);
        ssize_t got;
        while (client >= 0 && (got = read(client, buffer.data(), buffer.size())) > 0) received += got;
        if (client >= 0) close(client);
        close(fd);
    });
    while (listener == -1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    double rate = 0;
    if (listener >= 0) {
        std::thread sender([&] {
            if (!enter(ns("c"))) return;
            sockaddr_in addr = {};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(5201);
            inet_pton(AF_INET, "192.0.2.1", &addr.sin_addr);
            int fd = -1;
            for (int attempt = 0; attempt < 100; ++attempt) {
                fd = socket(AF_INET, SOCK_STREAM, 0);
                timeval timeout{2, 0};
                setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
                if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) break;
                close(fd);
                fd = -1;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (fd < 0) return;
            std::vector<char> buffer(1 << 16, 'x');
            const auto start = std::chrono::steady_clock::now();
            const auto end = start + std::chrono::duration<double>(seconds);
            const long long before = received;
            while (std::chrono::steady_clock::now() < end)
                if (write(fd, buffer.data(), buffer.size()) <= 0) break;
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            rate = static_cast<double>(received - before) / elapsed / 1e6;
            shutdown(fd, SHUT_RDWR);
            close(fd);
        });
        sender.join();
    }
    // A server that never got its connection is released by shutting its socket.
    if (rate == 0 && listener >= 0) shutdown(listener, SHUT_RDWR);
    server.join();
    return rate;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The tunnel the VPN managers build between C and S, its exit point
// listening on `port`, measured, then torn down.
double measure_managed(const std::string& c, const std::string& s, int port) {
    double rate = 0;
    std::shared_ptr<VPNManager> client, server;
    try {
        client = VPNManager::create();
        server = VPNManager::create();
        server->setVPNServerPermission(VPNManager::VPNPermission::SERVER);
        VPNManager::Config exit;
        exit.chainIndex = 7;
        exit.interfaceName = "MORVATH_SERVER";
        exit.address = morvath::serverIP;
        exit.listenPort = std::to_string(port);
        exit.peers = {{client->getPublicKeys()[0], {"100.107.0.1/32"}, "", 0}};
        inside(s, [&] { server->connectAsServer(exit); });
        VPNManager::Config user;
        user.chainIndex = 7;
        user.interfaceName = "MORVATH_VPN_7";
        user.address = morvath::IPLocalInterface("100.107.0.1");
        user.peers = {{server->getPublicKeys()[0], {"0.0.0.0/0", "::/0"}, "198.18.1.1:" + std::to_string(port), 21}};
        inside(c, [&] { client->connectAsClient(user); });
        if (client->isConnected() && server->isConnected()) rate = measure(seconds_each);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_vpn_tunnel: %s\n", e.what());
    }
    if (client) inside(c, [&] { client.reset(); });
    if (server) inside(s, [&] { server.reset(); });
    return rate;
}

// The same userspace pair, configured by hand with `wg set` and plain
// routes, S listening on `port`, measured, then torn down.
double measure_by_hand(const std::string& c, const std::string& s, int port) {
    const std::string keyC = output("wg genkey"), keyS = output("wg genkey");
    const std::string pubC = output("echo " + keyC + " | wg pubkey"), pubS = output("echo " + keyS + " | wg pubkey");
    const std::string env = "env -u LOG_LEVEL WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 ";
    sh("ip netns exec " + s + " " + env + "wireguard-go wgs");
    sh("ip netns exec " + c + " " + env + "wireguard-go wgc");
    for (const auto& [path, key] : {std::pair{"/run/keyS", keyS}, std::pair{"/run/keyC", keyC}})
        if (FILE* file = std::fopen(path, "w")) {
            std::fprintf(file, "%s\n", key.c_str());
            std::fclose(file);
        }
    const std::string listen = std::to_string(port);
    if (sh("wg set wgs private-key /run/keyS listen-port " + listen + " peer " + pubC + " allowed-ips 100.107.0.1/32") !=
            0 ||
        sh("wg set wgc private-key /run/keyC peer " + pubS + " allowed-ips 0.0.0.0/0 endpoint 198.18.1.1:" + listen +
           " persistent-keepalive 21") != 0)
        std::fprintf(stderr, "bench_vpn_tunnel: wg set failed\n");
    sh("ip -n " + s + " addr add 102.100.0.1/24 dev wgs && ip -n " + s + " link set mtu 1420 up dev wgs");
    sh("ip -n " + s + " route add 100.107.0.1/32 dev wgs");
    sh("ip -n " + c + " addr add 100.107.0.1/24 dev wgc && ip -n " + c + " link set mtu 1420 up dev wgc");
    sh("ip -n " + c + " route add 192.0.2.0/24 dev wgc");
    const double rate = measure(seconds_each);
    sh("ip -n " + c + " link delete dev wgc");
    sh("ip -n " + s + " link delete dev wgs");
    return rate;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    seconds_each = seconds;
    if (geteuid() != 0) {
        std::fprintf(stderr, "bench_vpn_tunnel: needs root (namespaces, tunnels)\n");
        return 1;
    }
    // Before any thread: the mount namespace of the whole process, with a
    // private /run for the control sockets and namespace names.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/run", "tmpfs", 0, "mode=755,size=16m") != 0) {
        std::perror("bench_vpn_tunnel: private /run");
        return 1;
    }
    Utils::use_poll_event_dispatcher();
    QCoreApplication app(argc, argv);
    // Only the managers' critical lines, on standard error.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
        if (type == QtCriticalMsg || type == QtFatalMsg) std::fprintf(stderr, "%s\n", qPrintable(message));
    });
    tag = std::to_string(getpid());
    const std::string c = ns("c"), s = ns("s"), t = ns("t");
    for (const std::string& name : {c, s, t}) sh("ip netns add " + name + " && ip -n " + name + " link set lo up");
    sh("ip link add eth0 netns " + s + " type veth peer name eth0 netns " + t);
    sh("ip link add eth1 netns " + s + " type veth peer name eth0 netns " + c);
    sh("ip -n " + s + " addr add 192.0.2.254/24 dev eth0 && ip -n " + t + " addr add 192.0.2.1/24 dev eth0");
    sh("ip -n " + s + " addr add 198.18.1.1/24 dev eth1 && ip -n " + c + " addr add 198.18.1.2/24 dev eth0");
    for (const std::string& name : {c, s, t}) sh("ip -n " + name + " link set eth0 up");
    sh("ip -n " + s + " link set eth1 up");
    sh("ip netns exec " + s + " sysctl -w net.ipv4.ip_forward=1");
    sh("ip netns exec " + s + " iptables -t nat -A POSTROUTING -o eth0 -j MASQUERADE");

    // Bare veth: C routes the target's network through S.
    sh("ip -n " + c + " route add 192.0.2.0/24 via 198.18.1.1");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double veth = measure(seconds);
    sh("ip -n " + c + " route del 192.0.2.0/24 via 198.18.1.1");

    // The machine's pace drifts (other work, frequency): the managed tunnel
    // and the hand-built pair are measured in alternating rounds, each built
    // afresh on ports of its own (a stopping wireguard-go may still hold the
    // previous ones); each rate is the median of its rounds and the ratio the
    // median of the rounds' own ratios, so a slow spell weighs on one round.
    std::vector<double> managed_rounds, plain_rounds, ratios;
    for (int round = 0; round < rounds; ++round) {
        const double managed = measure_managed(c, s, 51900 + round);
        const double plain = measure_by_hand(c, s, 51950 + round);
        std::printf("  round %d: tunnel %8.1f MB/s, by hand %8.1f MB/s\n", round + 1, managed, plain);
        std::fflush(stdout);
        managed_rounds.push_back(managed);
        plain_rounds.push_back(plain);
        if (plain > 0) ratios.push_back(managed / plain);
    }
    for (const std::string& name : {c, s, t}) sh("ip netns del " + name);

    const double managed = median(managed_rounds);
    const double plain = median(plain_rounds);
    std::printf("TCP C -> T, %.1f s each, %d alternating rounds (medians)\n", seconds, rounds);
    std::printf("  tunnel of connectAsClient / connectAsServer: %8.1f MB/s\n", managed);
    std::printf("  same wireguard-go pair, wg set + plain route: %8.1f MB/s\n", plain);
    std::printf("  ratio tunnel / baseline:                      %8.2f\n", ratios.empty() ? 0.0 : median(ratios));
    std::printf("  bare veth through S (scale):                  %8.1f MB/s\n", veth);
    return managed > 0 && plain > 0 ? 0 : 1;
}
