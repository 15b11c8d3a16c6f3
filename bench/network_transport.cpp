// Signed, encrypted envelopes per second between two connections on
// loopback: sign, encrypt, send, receive, decrypt, verify and dispatch to a
// no-op handler, through two network managers of one process. Beside it, the
// same run's cost of libsodium's sign + verify + box + open alone on the
// same sizes, and the ratio of the two.
//
// Usage: bench_network_transport [messages] [payload bytes]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTimer>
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

// Gives each of the two nodes in this process an identifier of its own. The manager needs its node
// at construction and the node needs its manager afterwards; attach closes that circle.
class BenchNode : public HalvoryNode {
public:
    BenchNode(const std::string& identifier, bool vpn) : HalvoryNode(false, false, vpn) {
        set_network_identifier(identifier);
    }
    void attach(NetworkManager* manager) { network_ = manager; }
};

// A fresh random key per run, with the actor id derived from its public half, so id and key always
// belong together at construction.
class Identity : public NetworkIdentity {
public:
    Identity() : key(KeyPrivate::generate_random()), id(Actor<KeyPrivate>::id_for_key(key.public_key())) {}
    bool has_profile() const override { return true; }
    std::optional<Actor<KeyPrivate>> system_actor() const override {
        return Actor<KeyPrivate>(id, ActorType::User, key);
    }
    // Must stay declared before id: members are initialised in declaration order, and id is
    // computed from key.
    KeyPrivate key;
    ActorId id;
};

// Answers key lookups from a map and ignores or refuses the other requests. An unknown id yields
// nullopt, so a peer's key must be entered before its messages can be checked against it.
class Directory : public ActorNetworkHandler {
public:
    ActorId network_id() const override { return {}; }
    void set_network_id(const ActorId&) override {}
    void send_system_actor(const Responder&) override {}
    std::optional<KeyPublic> actor_key(const ActorId& id) override {
        const auto found = keys.find(id);
        if (found == keys.end()) return std::nullopt;
        return found->second;
    }
    bool network_store_new_actor(const Actor<KeyPublic>&) override { return false; }
    void network_store_actor(const Actor<KeyPublic>&) override {}
    void network_actors_response(const std::vector<Actor<KeyPublic>>&) override {}
    void network_actors_hash_request(uint64_t, const std::vector<uint8_t>&, const Responder&) override {}
    std::map<ActorId, KeyPublic> keys;
};

// Wires one endpoint together. The manager receives the addresses of node, identity and directory,
// so a Node must stay where it was built and not be copied or moved.
struct Node {
    Node(const std::string& name, bool vpn) : node(name, vpn) {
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

// Keeps the Qt event loop turning while it waits, since network events would otherwise not be
// delivered on this thread. The condition is tested before the clock, so one that already holds
// succeeds at once; the timeout can be overrun by about one turn of the loop.
bool wait_until(const std::function<bool()>& done, int timeout_ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout_ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// libsodium alone, per message: sign the hash text, verify it, box the
// envelope and open it. A single box computes the shared key each time; the
// connections compute it once, which `precomputed` measures.
double bare_crypto_us(size_t messages, size_t envelope_size, bool precomputed) {
    // Tested before the three buffers of about this size are allocated. The limit is 1,073,741,824
    // bytes, and exactly that size still passes.
    if (envelope_size > (size_t{1} << 30)) std::exit(1);  // the payload argument is far too large
    std::vector<unsigned char> sign_pk(crypto_sign_PUBLICKEYBYTES), sign_sk(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(sign_pk.data(), sign_sk.data());
    std::vector<unsigned char> a_pk(crypto_box_PUBLICKEYBYTES), a_sk(crypto_box_SECRETKEYBYTES);
    std::vector<unsigned char> b_pk(crypto_box_PUBLICKEYBYTES), b_sk(crypto_box_SECRETKEYBYTES);
    crypto_box_keypair(a_pk.data(), a_sk.data());
    crypto_box_keypair(b_pk.data(), b_sk.data());
    // The signed text stays at 64 characters whatever the envelope size, so only the box part of
    // the cost grows with the payload.
    const std::string hash_text(64, 'a');
    // The box adds its authentication tag of 16 bytes: an envelope of 1,200 bytes needs 1,216 in
    // boxed and 1,200 again in opened.
    std::vector<unsigned char> plain(envelope_size, 'e'), boxed(envelope_size + crypto_box_MACBYTES),
        opened(envelope_size);
    unsigned char nonce[crypto_box_NONCEBYTES];
    unsigned char signature[crypto_sign_BYTES];
    unsigned char shared_ab[crypto_box_BEFORENMBYTES], shared_ba[crypto_box_BEFORENMBYTES];
    // Each side combines its own secret key with the other's public key, and both arrive at the
    // same shared key. This runs before the clock starts, so the precomputed variant does not
    // include it.
    if (crypto_box_beforenm(shared_ab, b_pk.data(), a_sk.data()) != 0 ||
        crypto_box_beforenm(shared_ba, a_pk.data(), b_sk.data()) != 0) {
        std::exit(1);
    }
    const auto started = std::chrono::steady_clock::now();
    for (size_t i = 0; i < messages; ++i) {
        crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(hash_text.data()),
                             hash_text.size(), sign_sk.data());
        // A new nonce for each message, as a nonce must not repeat under one key pair; its cost
        // counts in both variants.
        randombytes_buf(nonce, sizeof nonce);
        // Either branch opens the box only if sealing it succeeded. Without precomputing, sealing
        // uses b's public and a's secret key, and opening the reverse.
        const bool boxed_ok =
            precomputed
                ? crypto_box_easy_afternm(boxed.data(), plain.data(), plain.size(), nonce, shared_ab) == 0 &&
                      crypto_box_open_easy_afternm(opened.data(), boxed.data(), boxed.size(), nonce, shared_ba) == 0
                : crypto_box_easy(boxed.data(), plain.data(), plain.size(), nonce, b_pk.data(), a_sk.data()) == 0 &&
                      crypto_box_open_easy(opened.data(), boxed.data(), boxed.size(), nonce, a_pk.data(),
                                           b_sk.data()) == 0;
        // The signature check sits in this condition and is therefore part of the timed work. Any
        // failure ends the program, so no figure is printed from failed operations.
        if (!boxed_ok ||
            crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(hash_text.data()),
                                        hash_text.size(), sign_pk.data()) != 0) {
            std::fprintf(stderr, "bare crypto failed\n");
            std::exit(1);
        }
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // Needs at least one message; the caller's per_round guarantees that. For example, 50 ms spent
    // on 1,000 messages gives 50 us.
    return std::chrono::duration<double, std::micro>(elapsed).count() / static_cast<double>(messages);
}

// Sorts its own copy, so the caller's order of rounds is kept. With 21 values it picks index 10,
// the true middle; an even count gives the upper of the two middle values. The list must not be
// empty.
double median(std::vector<double> values) {
    std::ranges::sort(values);
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    Logger::instance();
    // Has to precede the nodes, whose identities generate keys.
    if (sodium_init() < 0) return 1;
    // Comes before the QCoreApplication because the application sets up its event dispatcher when
    // it is constructed.
    Utils::use_poll_event_dispatcher();
    QCoreApplication app(argc, argv);
    // An argument that is not a number makes stoul throw, which ends the program before any folder
    // is made.
    const size_t messages = argc > 1 ? std::stoul(argv[1]) : 20000;
    const size_t payload_size = argc > 2 ? std::stoul(argv[2]) : 1024;

    // A private data folder whose settings keep every probe on this host.
    const auto folder = std::filesystem::temp_directory_path() / ("halvory-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::filesystem::current_path(folder);
    HalvorySettings settings;
    settings.first_node = "127.0.0.1";
    settings.local_ip_probes = std::vector<std::string>{"127.0.0.1"};
    // Written after the change of directory and before either node exists, so the loopback
    // settings are in place when the nodes start.
    Utils::write_settings(settings);

    // Listening on port 0 lets the system pick a free port. The probe closes at the end of its
    // block, which frees the number for the server.
    quint16 port = 0;
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port = probe.serverPort();
    }
    int result = 0;
    {
        // The nodes live in this inner block, so both Node objects are destroyed before the data
        // folder is removed.
        Node server("bench-server", true);
        Node client("bench-client", false);
        // Each side learns only the other's public key, and does so before the network starts, so
        // lookups succeed from the first message.
        server.directory.keys[client.identity.id] = KeyPublic(client.identity.key.public_key());
        client.directory.keys[server.identity.id] = KeyPublic(server.identity.key.public_key());
        server.manager->set_server_port(port);
        server.manager->startNetwork();
        client.manager->connectToWebSocket(QStringLiteral("127.0.0.1"), port, false, false, false);
        // Both ends are checked because one may count the connection before the other does.
        if (!wait_until([&] { return server.manager->active_connections_count() == 1 &&
                                     client.manager->active_connections_count() == 1; },
                        10000)) {
            std::fprintf(stderr, "the connection did not come up\n");
            return 1;
        }

        // Runs on across warm-up and all rounds and is never reset; run() therefore works with
        // differences.
        size_t received = 0;
        QObject::connect(server.manager, &NetworkManager::customMessageReceived,
                         [&](const NetworkPackageStorage&, const CustomMessage&) { ++received; });
        const CustomMessage payload{client.identity.id, std::string(payload_size, 'p')};
        // Builds one envelope as the transport would, only to learn its size, and adds 64 bytes
        // for the signature. The bare measurement then boxes as many bytes as a signed envelope
        // has.
        const size_t envelope_size =
            MessagePack::serialize(make_init_message(MessagePack::serialize(payload), SendMode::Neighbours,
                                                     MessageType::Custom, MessageStatus::NoStatus,
                                                     client.identity.id, ""))
                .size() +
            64;

        // Sends count messages and returns only when that many more have been received, so no
        // message of one round spills into the next. With received at 1,000 and count 952, target
        // is 1,952.
        auto run = [&](size_t count) {
            const size_t target = received + count;
            size_t sent = 0;
            constexpr size_t kWindow = 256;  // messages in flight at most
            while (received < target) {
                // target - count is the value of received when the run began, so the difference is
                // what is still under way. With 300 sent and 100 arrived, 200 are in flight and 56
                // more may go out.
                while (sent < count && sent - (received - (target - count)) < kWindow) {
                    client.manager->send_message(payload, MessageType::Custom, SendMode::Neighbours,
                                                 MessageStatus::NoStatus);
                    ++sent;
                }
                QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            }
        };
        run(std::min<size_t>(1000, messages));  // warm-up

        // The machine's pace drifts (other work, frequency): the transport
        // and the bare cryptography are measured in short alternating rounds;
        // each time is the median of its rounds and each ratio the median of
        // the rounds' own ratios, so a slow spell weighs on one round only.
        constexpr size_t kRounds = 21;
        // The default of 20,000 messages gives 952 per round, 19,992 in total, which is why the
        // printed total is recomputed. Fewer than 21 messages still give one per round.
        const size_t per_round = std::max<size_t>(1, messages / kRounds);
        std::vector<double> transport_rounds, bare_rounds, precomputed_rounds, bare_ratios, precomputed_ratios;
        for (size_t round = 0; round < kRounds; ++round) {
            const auto started = std::chrono::steady_clock::now();
            run(per_round);
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            // Covers sending and receiving together: 952 messages in 0.0476 s make 50 us each.
            const double transport = seconds * 1e6 / static_cast<double>(per_round);
            const double bare = bare_crypto_us(per_round, envelope_size, false);
            const double precomputed = bare_crypto_us(per_round, envelope_size, true);
            transport_rounds.push_back(transport);
            bare_rounds.push_back(bare);
            precomputed_rounds.push_back(precomputed);
            // Divides figures taken moments apart, so a slowdown that spans the round largely
            // cancels out.
            bare_ratios.push_back(transport / bare);
            precomputed_ratios.push_back(transport / precomputed);
        }
        const double transport_us = median(transport_rounds);

        std::printf("payload %zu bytes, envelope with signature %zu bytes, %zu messages in %zu rounds\n",
                    payload_size, envelope_size, per_round * kRounds, kRounds);
        // The rate is the inverse of the median time: 50 us per envelope prints as 20,000
        // envelopes per second.
        std::printf("transport: %.0f envelopes/s, %.1f us per envelope\n", 1e6 / transport_us, transport_us);
        std::printf("libsodium sign + verify + box + open alone: %.1f us per envelope\n", median(bare_rounds));
        std::printf("ratio transport / bare cryptography: %.2f\n", median(bare_ratios));
        std::printf("the same with the box key computed once per connection: %.1f us, ratio %.2f\n",
                    median(precomputed_rounds), median(precomputed_ratios));
        result = 0;
    }
    std::error_code ignored;
    // Leaves the folder before it is deleted.
    std::filesystem::current_path(std::filesystem::temp_directory_path());
    std::filesystem::remove_all(folder, ignored);
    return result;
}
