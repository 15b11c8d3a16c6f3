/*
 * Handles the encryption and the handshake of one peer connection. set_peer_key turns the peer's
 * key and own_key_ into shared_key_, and until that has worked prepareSendMessage and open_frame
 * give back empty results. generate_first_message describes this node to the peer;
 * check_first_message tests the peer's own description rule by rule and sets active_ once all of
 * them pass. The address and the identifier are read and written under info_mutex_, while the
 * active flag, the timestamp and the byte counters are atomics.
 */
#include "network/isocket_service.h"

#include <chrono>

#include <QHostAddress>
#include <QMutexLocker>
#include <sodium.h>

#include "managers/halvory_node.h"
#include "network/network_handlers.h"
#include "network/network_manager.h"
#include "network/responder.h"
#include "utils/hlv_utils.h"
#include "utils/json_convert.h"
#include "utils/logger.h"

namespace {

const std::string kZeroNetworkId(40, '0');

uint64_t now_ms() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// The network id a handshake names: up to 40 lowercase hex characters,
// left-padded; the empty text is the zero id.
std::optional<ActorId> read_network_id(const std::string& text) {
    if (text.empty()) return ActorId();
    auto id = ActorId::create(text);
    if (!id) return std::nullopt;
    return *id;
}

}  // namespace

// The key pair is made anew for each SocketService, so the shared secret belongs to this one
// connection.
SocketService::SocketService(HalvoryNode* node, QObject* parent)
    : QObject(parent), node_(node), own_key_(KeyPrivate::generate_random()) {}

SocketService::~SocketService() { sodium_memzero(shared_key_.data(), shared_key_.size()); }

QString SocketService::identifier() const { return QString::fromStdString(identifier_text()); }

QString SocketService::ip() const { return QString::fromStdString(ip_text()); }

std::string SocketService::identifier_text() const {
    QMutexLocker lock(&info_mutex_);
    return identifier_text_;
}

std::string SocketService::ip_text() const {
    QMutexLocker lock(&info_mutex_);
    return ip_text_;
}

void SocketService::set_identifier(const QString& identifier) {
    std::string text = identifier.toStdString();
    QMutexLocker lock(&info_mutex_);
    identifier_text_ = std::move(text);
}

void SocketService::set_ip(const QString& ip) {
    std::string text = ip.toStdString();
    QMutexLocker lock(&info_mutex_);
    ip_text_ = std::move(text);
}

void SocketService::stamp_now() { timestamp_.store(now_ms(), std::memory_order_release); }

NetworkManager* SocketService::manager() const { return node_ != nullptr ? node_->network() : nullptr; }

void SocketService::closeSocket() { active_.store(false, std::memory_order_release); }

std::string SocketService::error_text(Network::SocketServiceError code) { return magic::enum_text(code); }

void SocketService::raise(Network::SocketServiceError code, const QString& data) {
    Q_EMIT error(code, data, ip_text(), identifier_text());
}

// Both ends reach the same secret, because each combines its own secret key with the other's
// public key. An empty key counts as received but leaves no shared secret, so no frame can be sent
// or opened.
void SocketService::set_peer_key(const KeyPublic& key) {
    peer_key_ = key;
    peer_key_received_ = true;
    // Cleared before the derivation, so a new key that fails cannot leave the previous secret in
    // use.
    shared_key_set_ = false;
    if (key.empty()) return;
    std::array<uint8_t, crypto_scalarmult_curve25519_BYTES> curve_secret{};
    std::array<uint8_t, crypto_scalarmult_curve25519_BYTES> curve_public{};
    // Both keys are Ed25519 signing keys, while crypto_box works on Curve25519, so each is
    // converted first.
    const bool converted =
        crypto_sign_ed25519_sk_to_curve25519(curve_secret.data(), own_key_.secret_key().data()) == 0 &&
        crypto_sign_ed25519_pk_to_curve25519(curve_public.data(), key.public_key().data()) == 0;
    // A key of small order gives no shared secret; frames then fail.
    if (converted && crypto_box_beforenm(shared_key_.data(), curve_public.data(), curve_secret.data()) == 0) {
        shared_key_set_ = true;
    }
    // The converted secret is as sensitive as own_key_ and has no use once shared_key_ is derived,
    // so it is wiped on success and failure alike.
    sodium_memzero(curve_secret.data(), curve_secret.size());
}

// Lays out nonce, MAC and ciphertext in one buffer: with libsodium's 24-byte nonce and 16-byte
// MAC, 10 plain bytes become a frame of 50. An empty result means that nothing was encrypted, for
// want of a shared secret, on empty input or on a failed call.
QByteArray SocketService::prepareSendMessage(const QByteArray& plain) {
    if (peer_key_.empty() || !shared_key_set_ || plain.isEmpty()) return {};
    QByteArray frame(static_cast<qsizetype>(crypto_box_NONCEBYTES + crypto_box_MACBYTES) + plain.size(),
                     Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(frame.data());
    // The shared key serves many frames, so each needs its own nonce. It travels unencrypted at
    // the front because the receiver needs it to open the frame.
    randombytes_buf(out, crypto_box_NONCEBYTES);
    if (crypto_box_easy_afternm(out + crypto_box_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.constData()),
                                static_cast<unsigned long long>(plain.size()), out, shared_key_.data()) != 0) {
        return {};
    }
    outgoing_bytes_.fetch_add(static_cast<uint32_t>(frame.size()), std::memory_order_relaxed);
    return frame;
}

QByteArray SocketService::prepareReceiveMessage(const QByteArray& frame) {
    return QByteArray::fromStdString(open_frame(frame));
}

std::string SocketService::open_frame(QByteArrayView frame) {
    constexpr qsizetype overhead = crypto_box_NONCEBYTES + crypto_box_MACBYTES;
    // The size test also keeps the subtractions below from going negative.
    if (peer_key_.empty() || !shared_key_set_ || frame.size() < overhead) return {};
    // A frame of exactly the overhead opens to nothing, which is no message.
    if (frame.size() == overhead) return {};
    const auto* in = reinterpret_cast<const unsigned char*>(frame.data());
    std::string plain(static_cast<size_t>(frame.size() - overhead), '\0');
    // Opening checks the MAC as well, so an altered frame or one made with another key fails and
    // gives the same empty result as a frame that is too short.
    const bool opened =
        crypto_box_open_easy_afternm(reinterpret_cast<unsigned char*>(plain.data()), in + crypto_box_NONCEBYTES,
                                     static_cast<unsigned long long>(frame.size() - crypto_box_NONCEBYTES), in,
                                     shared_key_.data()) == 0;
    if (!opened) return {};
    // Counted only after opening, so rejected frames add nothing; the count includes the nonce and
    // the MAC.
    incoming_bytes_.fetch_add(static_cast<uint32_t>(frame.size()), std::memory_order_relaxed);
    return plain;
}

QByteArray SocketService::generate_first_message() {
    HandshakeMessage message;
    NetworkManager* network = manager();
    ActorNetworkHandler* actors = network != nullptr ? network->actor_handler() : nullptr;
    message.network_id = actors != nullptr ? actors->network_id().to_string() : kZeroNetworkId;
    message.version = kVersion;
    message.identifier = node_ != nullptr ? node_->network_identifier() : std::string();
    message.socket_type = 0;
    // This is the address stored for this connection. It goes out as your_ip, from which
    // check_first_message on the other side sets that node's public address.
    const QString own_ip = ip();
    message.your_ip = own_ip.toStdString();
    if (network != nullptr) {
        auto locked = *network->connections();
        for (SocketService* connection : *locked) {
            const QString other_ip = connection->ip();
            // Connections at the peer's own address are left out, so that it is not pointed back
            // to itself, as are those without an address or not active.
            if (other_ip.isEmpty() || other_ip == own_ip || !connection->is_active()) continue;
            message.connections.insert({other_ip.toStdString(), connection->identifier_text()});
        }
    }
    // Exactly kMaxConnections already means unavailable, matching the >= test in
    // check_first_message. Without a manager the node reports itself as available.
    message.is_available = network == nullptr || network->active_connections_count() < kMaxConnections;
    message.sender_constant = is_constant();
    message.socket_mode = socket_mode();
    // The DFS mode of the sender is part of the record but never of its text.
    message.sender_dfs_mode = 0;
    return QByteArray::fromStdString(Json::serialize(message));
}

// True only after activation. A refusal returns false without closing this socket here, and the
// identifier, the DFS mode and a Dedicated socket mode taken from the message stay set.
bool SocketService::check_first_message(const SocketService::HandshakeMessage& message) {
    NetworkManager* network = manager();
    ActorNetworkHandler* actors = network != nullptr ? network->actor_handler() : nullptr;
    const ActorId own_network_id = actors != nullptr ? actors->network_id() : ActorId();

    LOG_UNTAGGED("[Socket] Current network id: {}", own_network_id.to_string());
    LOG_UNTAGGED("[Socket] IP: {}", ip());

    const QString peer_identifier = QString::fromStdString(message.identifier);
    // Stored before the checks, so the error signals sent by raise carry the peer's identifier.
    set_identifier(peer_identifier);
    peer_dfs_mode_ = message.sender_dfs_mode;
    if (message.socket_mode == SocketMode::Dedicated) set_socket_mode(SocketMode::Dedicated);

    // Version: both ends must speak the same protocol.
    const auto versions = Utils::compare_versions(kVersion, message.version);
    // The own version is the first operand, so Less means that the peer is ahead and is reported
    // as VersionTooNew.
    if (versions != Utils::VersionComparison::Equal) {
        LOG_UNTAGGED("[Socket] Closing: version {} incompatible with {}", message.version, kVersion);
        raise(versions == Utils::VersionComparison::Less ? Network::SocketServiceError::VersionTooNew
                                                          : Network::SocketServiceError::VersionTooOld,
              QString::fromStdString(message.version));
        return false;
    }

    // Network: equal ids, or either side without one. The peer's id is
    // adopted only once every rule has passed.
    const auto peer_network_id = read_network_id(message.network_id);
    // An unreadable id is refused outright. Different ids clash only when neither is zero: own
    // zero against "ab" passes, own "ab" against "cd" does not.
    if (!peer_network_id ||
        (*peer_network_id != own_network_id && !peer_network_id->is_zero() && !own_network_id.is_zero())) {
        LOG_UNTAGGED("[Socket] Closing: network id mismatch (local: {}, remote: {})", own_network_id.to_string(),
                     message.network_id);
        raise(Network::SocketServiceError::IncompatibleNetwork, QString::fromStdString(message.network_id));
        return false;
    }

    // The node reached itself.
    if (node_ != nullptr && message.identifier == node_->network_identifier()) {
        raise(Network::SocketServiceError::IncompatibleIdentifier);
        return false;
    }

    // Duplicate: a second connection with a known identifier replaces the
    // older one when this node dialled it itself or when it comes from the
    // older one's address; an unsolicited claim from elsewhere is refused,
    // so no peer can take over another peer's traffic by naming it.
    if (network != nullptr) {
        SocketService* older = nullptr;
        {
            auto locked = *network->connections();
            for (SocketService* connection : *locked) {
                // This connection already carries the peer's identifier from set_identifier above,
                // so without this test it would find itself as the duplicate.
                if (connection == this || connection->is_closed()) continue;
                if (connection->identifier() == peer_identifier) {
                    older = connection;
                    break;
                }
            }
            if (older != nullptr && (is_outgoing() || older->ip() == ip())) {
                // Closing clears the older connection's active flag before the connection limit is
                // tested further down; the null then marks the conflict as settled.
                older->closeSocket();
                older = nullptr;
            }
        }
        if (older != nullptr) {
            LOG_UNTAGGED("[Socket] Closing: identifier {} already connected from {}", message.identifier,
                         older->ip());
            raise(Network::SocketServiceError::DuplicateIdentifier);
            return false;
        }
    }

    if (disconnect_announced_) return false;

    if (!is_constant() && message.sender_constant) set_constant(true);

    if (network != nullptr && network->active_connections_count() >= kMaxConnections) {
        raise(Network::SocketServiceError::MaxConnections);
        LOG_UNTAGGED("[Socket] Closing: maximum connections reached");
        return false;
    }

    if (!message.is_available) {
        LOG_UNTAGGED("[Socket] Closing: peer unavailable");
        raise(Network::SocketServiceError::PeerUnavailable);
        // A peer that takes no more connections still names the ones it has, so its list is passed
        // on despite the refusal.
        Q_EMIT shareConnections(message.connections);
        return false;
    }

    // Activation. The peer's network id is taken now; the directory's id
    // may have been set meanwhile, so only a still missing one is filled.
    if (actors != nullptr && !peer_network_id->is_zero() && actors->network_id().is_zero()) {
        actors->set_network_id(*peer_network_id);
    }
    LOG_UNTAGGED("[Socket] Activated: {} with IP: {}", static_cast<const void*>(this), ip());
    // Set before the system actor is sent and the signals go out, so code they reach directly
    // finds the connection active.
    active_.store(true, std::memory_order_release);
    if (actors != nullptr && network != nullptr) {
        Responder responder;
        responder.manager = network;
        if (!peer_identifier.isEmpty()) responder.identifiers.insert(peer_identifier.toStdString());
        actors->send_system_actor(responder);
    }
    Q_EMIT activated();
    Q_EMIT shareConnections(message.connections);
    // The address at which the peer sees this node, taken only from a peer that passed every rule.
    if (network != nullptr) network->set_public_ip(message.your_ip);
    return true;
}
