/*
 * Supplies the surroundings a network test needs: a node around a real NetworkManager, an identity
 * and actor directory in memory, connections that store what is queued on them, a loopback-only
 * settings folder and a Python process. A Peer hands the addresses of its fakes to the manager, so
 * they must outlive the node. Frames enter a FakeConnection through send_message and are read back
 * as copies under its mutex. Python output passes through read_lines into events_, from which
 * wait_event removes entries while events leaves them in place.
 */
#include "net_support.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>

#include "common/net_namespace.h"
#include "common/oracle.h"
#include "network/responder.h"
#include "utils/halvory_settings.h"

namespace nettest {

// The class declares key before id, so the key exists by the time the id is derived from it; the
// declaration order must stay that way.
FakeIdentity::FakeIdentity() : key(KeyPrivate::generate_random()), id(Actor<KeyPrivate>::id_for_key(key.public_key())) {}

std::optional<Actor<KeyPrivate>> FakeIdentity::system_actor() const {
    if (!loaded) return std::nullopt;
    return Actor<KeyPrivate>(id, ActorType::User, key);
}

Actor<KeyPublic> FakeIdentity::public_actor() const {
    return Actor<KeyPublic>(id, ActorType::User, KeyPublic(key.public_key()));
}

void FakeActors::send_system_actor(const Responder& responder) {
    for (const auto& actor : own_actors) {
        responder.send_response(actor, MessageType::Actor, SendMode::Focused, MessageStatus::Response);
    }
}

std::optional<KeyPublic> FakeActors::actor_key(const ActorId& id) {
    const auto found = keys.find(id);
    if (found == keys.end()) return std::nullopt;
    return found->second;
}

bool FakeActors::network_store_new_actor(const Actor<KeyPublic>& actor) {
    new_actors.push_back(actor);
    // The key is learned only when the save is to succeed, but the actor is recorded either way,
    // so tests can count refused actors too.
    if (save_new_actors) keys[actor.id()] = actor.key();
    return save_new_actors;
}

void FakeActors::network_store_actor(const Actor<KeyPublic>& actor) {
    stored_actors.push_back(actor);
    keys[actor.id()] = actor.key();
}

void FakeActors::network_actors_response(const std::vector<Actor<KeyPublic>>& actors) {
    responses.push_back(actors);
    for (const auto& actor : actors) keys[actor.id()] = actor.key();
}

void FakeActors::network_actors_hash_request(uint64_t count, const std::vector<uint8_t>& bytes, const Responder&) {
    hash_requests.emplace_back(count, bytes.size());
}

Peer::Peer(const std::string& identifier, bool vpn, bool reconnection)
    : node(std::make_unique<TestNode>(identifier, vpn, reconnection)) {
    manager = new NetworkManager(node.get());
    node->attach(manager);
    manager->set_identity(&identity);
    manager->set_actor_handler(&actors);
    // The directory also knows the peer's own key, which is needed when a frame signed by this
    // identity comes back.
    actors.learn(identity.id, KeyPublic(identity.key.public_key()));
}

// The manager holds pointers to identity and actors, so the node goes first, whatever the order of
// the fields.
Peer::~Peer() { node.reset(); }

FakeConnection::FakeConnection(NetworkManager* manager, const std::string& identifier, const std::string& ip,
                               bool active, SocketMode mode)
    : SocketService(manager->node(), manager) {
    set_identity(identifier, ip);
    active_.store(active);
    set_socket_mode(mode);
}

void FakeConnection::send_message(const QByteArray& frame, SocketService::Priority priority) {
    std::lock_guard lock(mutex_);
    sent_.emplace_back(frame, priority);
}

std::vector<std::pair<QByteArray, SocketService::Priority>> FakeConnection::sent() {
    std::lock_guard lock(mutex_);
    return sent_;
}

size_t FakeConnection::sent_count() {
    std::lock_guard lock(mutex_);
    return sent_.size();
}

Workspace::Workspace() {
    HalvorySettings settings;
    settings.first_node = "127.0.0.1";
    settings.local_ip_probes = std::vector<std::string>{"127.0.0.1"};
    // dir_ and cwd_ are initialised before this body, so the current directory is already the
    // temporary one.
    Utils::write_settings(settings);
}

quint16 free_port() {
    QTcpServer server;
    // Port 0 lets the system choose. The listener closes on return, which frees the number without
    // reserving it.
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

PythonPeer::~PythonPeer() {
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

void PythonPeer::start(const std::string& scenario, quint16 port, const KeyPrivate& actor_key,
                       const KeyPublic& node_actor_key, const QJsonObject& options) {
    const QString script = QStringLiteral(HALVORY_TEST_SOURCE_DIR "/net/python_peer.py");
    QStringList arguments{script,
                          QString::fromStdString(scenario),
                          QStringLiteral("ws://127.0.0.1:%1").arg(port),
                          QString::fromStdString(Oracle::hex(actor_key.secret_key())),
                          QString::fromStdString(Oracle::hex(node_actor_key.public_key())),
                          QString::fromUtf8(QJsonDocument(options).toJson(QJsonDocument::Compact))};
    // Connected before the start, so no early output is missed.
    QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { read_lines(); });
    process_.start(QStringLiteral("/usr/bin/python3"), arguments);
    process_.waitForStarted(10000);
}

void PythonPeer::read_lines() {
    // An incomplete line stays in the process buffer until its newline arrives, so JSON is not
    // parsed in halves.
    while (process_.canReadLine()) {
        const QByteArray line = process_.readLine().trimmed();
        log_ += line.toStdString() + "\n";
        const QJsonDocument document = QJsonDocument::fromJson(line);
        if (document.isObject()) events_.push_back(document.object());
    }
}

std::optional<QJsonObject> PythonPeer::wait_event(const QString& name, int timeout_ms) {
    std::optional<QJsonObject> found;
    testnet::waitUntil(
        [&] {
            read_lines();
            for (auto it = events_.begin(); it != events_.end(); ++it) {
                if ((*it)[QStringLiteral("event")].toString() == name) {
                    // Copied before the erase, which invalidates the iterator. Two events of one
                    // name are thus handed out by two calls, oldest first.
                    found = *it;
                    events_.erase(it);
                    return true;
                }
            }
            return false;
        },
        timeout_ms);
    return found;
}

std::vector<QJsonObject> PythonPeer::events(const QString& name) {
    read_lines();
    std::vector<QJsonObject> matching;
    for (const auto& event : events_) {
        if (event[QStringLiteral("event")].toString() == name) matching.push_back(event);
    }
    return matching;
}

std::string PythonPeer::log() const {
    // Reading standard error drains it, so a later call adds only error text that came since.
    return log_ + QString::fromUtf8(const_cast<QProcess&>(process_).readAllStandardError()).toStdString();
}

}  // namespace nettest
