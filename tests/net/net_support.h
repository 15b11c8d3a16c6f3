#pragma once
// Support for the network tests: a node with only a network manager, fake
// identity and actor directory, fake connections that record what they are
// given, a working folder whose settings keep every probe on this host, and
// an independent Python peer run as a separate process.

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QJsonObject>
#include <QProcess>

#include "chain/actor.h"
#include "common/temp_dir.h"
#include "managers/halvory_node.h"
#include "network/isocket_service.h"
#include "network/network_handlers.h"
#include "network/network_manager.h"

namespace nettest {

// A node whose only manager is the network manager the test attaches.
class TestNode : public HalvoryNode {
public:
    explicit TestNode(const std::string& identifier, bool vpn = false, bool reconnection = false)
        : HalvoryNode(reconnection, false, vpn) {
        set_network_identifier(identifier);
    }
    void attach(NetworkManager* manager) { network_ = manager; }
};

// The node's system actor with a fresh random key.
class FakeIdentity : public NetworkIdentity {
public:
    FakeIdentity();
    bool has_profile() const override { return loaded; }
    std::optional<Actor<KeyPrivate>> system_actor() const override;

    Actor<KeyPublic> public_actor() const;

    bool loaded = true;
    KeyPrivate key;
    ActorId id;
};

// An actor directory in memory that records what the network hands it.
class FakeActors : public ActorNetworkHandler {
public:
    ActorId network_id() const override { return network_id_; }
    void set_network_id(const ActorId& id) override {
        network_id_ = id;
        ++network_id_sets;
    }
    void send_system_actor(const Responder& responder) override;
    std::optional<KeyPublic> actor_key(const ActorId& id) override;
    bool network_store_new_actor(const Actor<KeyPublic>& actor) override;
    void network_store_actor(const Actor<KeyPublic>& actor) override;
    void network_actors_response(const std::vector<Actor<KeyPublic>>& actors) override;
    void network_actors_hash_request(uint64_t count, const std::vector<uint8_t>& bytes,
                                     const Responder& responder) override;

    void learn(const ActorId& id, const KeyPublic& key) { keys[id] = key; }

    ActorId network_id_;
    int network_id_sets = 0;
    std::map<ActorId, KeyPublic> keys;
    // Actors sent when a connection activates.
    std::vector<Actor<KeyPublic>> own_actors;
    bool save_new_actors = true;
    std::vector<Actor<KeyPublic>> new_actors;
    std::vector<Actor<KeyPublic>> stored_actors;
    std::vector<std::vector<Actor<KeyPublic>>> responses;
    std::vector<std::pair<uint64_t, size_t>> hash_requests;
};

// One node under test: node, manager and fakes (the fakes outlive the
// manager, which the node owns).
struct Peer {
    explicit Peer(const std::string& identifier, bool vpn = false, bool reconnection = false);
    ~Peer();

    FakeIdentity identity;
    FakeActors actors;
    std::unique_ptr<TestNode> node;
    NetworkManager* manager = nullptr;
};

// A connection that is active (or not) at will and records what is queued.
class FakeConnection : public SocketService {
public:
    FakeConnection(NetworkManager* manager, const std::string& identifier, const std::string& ip, bool active = true,
                   SocketMode mode = SocketMode::Ordinary);

    QString protocol_string() const override { return QStringLiteral("Fake"); }
    Network::Protocol protocol() const override { return Network::Protocol::Undefined; }
    bool is_active() const override { return active_.load(); }
    quint16 port() const override { return 0; }
    quint16 server_port() const override { return 17593; }
    void flush() override {}
    void send_message(const QByteArray& frame, SocketService::Priority priority) override;
    bool is_outgoing() const override { return outgoing; }

    void set_active(bool on) { active_.store(on); }
    void set_mode(SocketMode mode) { set_socket_mode(mode); }
    void set_timestamp(uint64_t ms) { timestamp_.store(ms); }
    void set_identity(const std::string& identifier, const std::string& ip) {
        set_identifier(QString::fromStdString(identifier));
        set_ip(QString::fromStdString(ip));
    }
    void mark_closed() { closed_.store(true); }
    std::vector<std::pair<QByteArray, SocketService::Priority>> sent();
    size_t sent_count();

    bool outgoing = false;

private:
    std::mutex mutex_;
    std::vector<std::pair<QByteArray, SocketService::Priority>> sent_;
};

// A temporary data folder made the current directory, with settings that
// keep the local-address probe and the first node on this host.
class Workspace {
public:
    Workspace();
    const std::filesystem::path& path() const { return dir_.path(); }

private:
    testing_support::TempDir dir_;
    testing_support::ScopedCwd cwd_{dir_.path()};
};

// A TCP port nothing listens on right now.
quint16 free_port();

// The Python peer (tests/net/python_peer.py) as a process; its events are
// JSON lines on standard output.
class PythonPeer {
public:
    PythonPeer() = default;
    ~PythonPeer();
    void start(const std::string& scenario, quint16 port, const KeyPrivate& actor_key,
               const KeyPublic& node_actor_key, const QJsonObject& options = {});
    // The first event of that name not yet taken, waiting at most timeout_ms.
    std::optional<QJsonObject> wait_event(const QString& name, int timeout_ms = 20000);
    std::vector<QJsonObject> events(const QString& name);
    std::string log() const;

private:
    void read_lines();

    QProcess process_;
    std::deque<QJsonObject> events_;
    std::string log_;
};

}  // namespace nettest
