// Peak memory of receiving one large frame: a node process takes one
// encrypted frame of about 100 MB from a peer (a single MessagePack byte
// string and a signature: no envelope, so it is refused once decoded) and
// the rise of its peak resident memory over the frame's size is printed.
//
// The receiving node runs in a child process of its own, so that nothing of
// the sending side counts. Its peak is reset (/proc/self/clear_refs) once the
// connection is up and a small message has arrived; the frame has been
// handled once the connection counts its bytes and the event loop turns.
//
// Usage: bench_frame_memory [frame megabytes]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <sodium.h>

#include "chain/actor.h"
#include "managers/halvory_node.h"
#include "network/message_frame.h"
#include "network/network_handlers.h"
#include "network/network_manager.h"
#include "utils/halvory_settings.h"
#include "utils/hlv_utils.h"
#include "utils/logger.h"

namespace {

class BenchNode : public HalvoryNode {
public:
    BenchNode(const std::string& identifier, bool vpn) : HalvoryNode(false, false, vpn) {
        set_network_identifier(identifier);
    }
    void attach(NetworkManager* manager) { network_ = manager; }
};

class Identity : public NetworkIdentity {
public:
    explicit Identity(KeyPrivate k) : key(std::move(k)), id(Actor<KeyPrivate>::id_for_key(key.public_key())) {}
    bool has_profile() const override { return true; }
    std::optional<Actor<KeyPrivate>> system_actor() const override {
        return Actor<KeyPrivate>(id, ActorType::User, key);
    }
    KeyPrivate key;
    ActorId id;
};

class Directory : public ActorNetworkHandler {
public:
    ActorId network_id() const override { return {}; }
    void set_network_id(const ActorId&) override {}
    void send_system_actor(const Responder&) override {}
    std::optional<KeyPublic> actor_key(const ActorId& id) override {
        if (id == known) return key;
        return std::nullopt;
    }
    bool network_store_new_actor(const Actor<KeyPublic>&) override { return false; }
    void network_store_actor(const Actor<KeyPublic>&) override {}
    void network_actors_response(const std::vector<Actor<KeyPublic>>&) override {}
    void network_actors_hash_request(uint64_t, const std::vector<uint8_t>&, const Responder&) override {}
    ActorId known;
    KeyPublic key;
};

struct Node {
    Node(const std::string& name, bool vpn, KeyPrivate own, const KeyPrivate& peer)
        : identity(std::move(own)), node(name, vpn) {
        directory.known = Actor<KeyPrivate>::id_for_key(peer.public_key());
        directory.key = KeyPublic(peer.public_key());
        manager = new NetworkManager(&node);
        node.attach(manager);
        manager->set_identity(&identity);
        manager->set_actor_handler(&directory);
    }
    Identity identity;
    Directory directory;
    BenchNode node;
    NetworkManager* manager = nullptr;
};

bool wait_until(const std::function<bool()>& done, int timeout_ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout_ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// A kB figure of /proc/self/status ("VmRSS", "VmHWM").
long status_kb(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return -1;
}

// A private data folder whose settings keep every probe on this host.
std::filesystem::path enter_folder(const std::string& name) {
    const auto folder =
        std::filesystem::temp_directory_path() / ("halvory-bench-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::filesystem::current_path(folder);
    HalvorySettings settings;
    settings.first_node = "127.0.0.1";
    settings.local_ip_probes = std::vector<std::string>{"127.0.0.1"};
    Utils::write_settings(settings);
    return folder;
}

uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// The receiving node: writes "<peak rise in kB>\n" to the pipe once the
// large frame has been handled.
int receive(int argc, char** argv, uint16_t port, const KeyPrivate& own, const KeyPrivate& peer, uint64_t expected,
            int out) {
    const auto folder = enter_folder("receiver");
    Logger::instance();
    Utils::use_poll_event_dispatcher();
    QCoreApplication app(argc, argv);
    int result = 1;
    {
        Node server("frame-receiver", true, own, peer);
        server.manager->set_server_port(port);
        server.manager->startNetwork();
        int received = 0;
        long baseline_kb = 0;
        QObject::connect(server.manager, &NetworkManager::customMessageReceived,
                         [&](NetworkPackageStorage, CustomMessage) {
                             if (++received == 1) {
                                 // From here on the peak counts from what the node holds now.
                                 std::ofstream("/proc/self/clear_refs") << "5";
                                 baseline_kb = status_kb("VmRSS");
                             }
                         });
        // The frame is counted as it is opened, and handled before the event
        // loop turns again.
        auto incoming = [&] {
            uint64_t bytes = 0;
            auto connections = *server.manager->connections();
            for (SocketService* connection : *connections) bytes += connection->bytes_incoming();
            return bytes;
        };
        if (wait_until([&] { return received >= 1 && incoming() > expected; }, 300000)) {
            const long rise_kb = status_kb("VmHWM") - baseline_kb;
            const std::string line = std::to_string(rise_kb) + "\n";
            if (::write(out, line.data(), line.size()) == static_cast<ssize_t>(line.size())) result = 0;
        }
    }
    std::error_code ignored;
    std::filesystem::current_path(std::filesystem::temp_directory_path());
    std::filesystem::remove_all(folder, ignored);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    const size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 100;
    const size_t string_size = megabytes * 1000 * 1000;
    const KeyPrivate receiver_key = KeyPrivate::generate_random();
    const KeyPrivate sender_key = KeyPrivate::generate_random();
    const uint16_t port = free_port();

    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return 1;
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
        ::close(pipe_fds[0]);
        std::_Exit(receive(argc, argv, port, receiver_key, sender_key, string_size, pipe_fds[1]));
    }
    ::close(pipe_fds[1]);

    const auto folder = enter_folder("sender");
    Logger::instance();
    Utils::use_poll_event_dispatcher();
    QCoreApplication app(argc, argv);
    int result = 1;
    size_t frame_size = 0;
    bool reaped = false;
    {
        Node client("frame-sender", false, sender_key, receiver_key);
        const bool up = wait_until(
            [&] {
                if (client.manager->active_connections_count() == 1) return true;
                static QElapsedTimer since;
                if (!since.isValid() || since.elapsed() > 3000) {
                    since.start();
                    client.manager->connectToWebSocket(QStringLiteral("127.0.0.1"), port, false, false, false);
                }
                return false;
            },
            20000);
        if (!up) {
            std::fprintf(stderr, "the connection did not come up\n");
        } else {
            const CustomMessage small{client.identity.id, std::string(16, 's')};
            client.manager->send_message(small, MessageType::Custom, SendMode::Neighbours, MessageStatus::NoStatus);
            wait_until([] { return false; }, 500);

            // One MessagePack byte string (bin 32) and 64 signature bytes.
            QByteArray plain(static_cast<qsizetype>(5 + string_size + MessageFrame::kSignatureSize), 'b');
            plain[0] = static_cast<char>(0xc6);
            for (int i = 0; i < 4; ++i) plain[1 + i] = static_cast<char>((string_size >> (24 - 8 * i)) & 0xff);
            frame_size = static_cast<size_t>(plain.size()) + crypto_box_NONCEBYTES + crypto_box_MACBYTES;
            {
                auto connections = *client.manager->connections();
                for (SocketService* connection : *connections) connection->send_message(plain, SocketService::Normal);
            }
            plain = QByteArray();

            std::string answer;
            char buffer[64];
            bool done = false;
            QElapsedTimer timer;
            timer.start();
            // The event loop keeps turning so the frame leaves; the child
            // answers once it has handled it.
            while (!done && timer.elapsed() < 300000) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
                int status = 0;
                if (::waitpid(child, &status, WNOHANG) == child) done = reaped = true;
            }
            const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
            if (n > 0) answer.assign(buffer, static_cast<size_t>(n));
            if (!answer.empty()) {
                const double rise = std::stod(answer) * 1024.0;
                std::printf("frame %zu bytes (a byte string of %zu bytes and a signature, encrypted)\n", frame_size,
                            string_size);
                std::printf("receiver's peak memory rise: %.1f MB\n", rise / 1e6);
                std::printf("ratio peak rise / frame: %.2f\n", rise / static_cast<double>(frame_size));
                result = 0;
            } else {
                std::fprintf(stderr, "the receiver gave no figure\n");
            }
        }
    }
    if (!reaped) {
        ::kill(child, SIGTERM);
        ::waitpid(child, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::current_path(std::filesystem::temp_directory_path());
    std::filesystem::remove_all(folder, ignored);
    return result;
}
