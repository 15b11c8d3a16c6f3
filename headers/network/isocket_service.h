#pragma once
// SocketService: one peer connection, whatever carries it. It knows who the
// peer is (network identifier, address, port), holds an Ed25519 key pair made
// for this connection alone and the key the peer announced, encrypts and
// opens every frame with those two keys, counts the bytes, keeps the three
// priority send queues, and judges the peer's handshake. The transport (the
// WebSocket) is a subclass.
//
// Frame format, both directions, text and binary frames alike:
//   nonce (24) | Poly1305 tag (16) | XSalsa20 ciphertext (n)
// the public-key box between the X25519 forms of the own connection secret
// key and the peer's connection public key. The shared key is computed once,
// when the peer's key arrives, so each frame costs one stream cipher pass.
//
// Threads: the object lives on the main thread, which writes every member.
// Other threads (senders on worker pools, the VPN thread) read only the
// atomic flags, the identifier and address through their locked copies, and
// append to the send queues under the queue lock.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <set>
#include <string>

#include <QByteArray>
#include <QByteArrayView>
#include <QMetaType>
#include <QMutex>
#include <QObject>
#include <QString>
#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>

#include "chain/key_private.h"
#include "chain/key_public.h"
#include "utils/enum_name.h"

class HalvoryNode;
class NetworkManager;

namespace Network {

// The transport of a connection.
enum class Protocol : int32_t {
    Undefined = 0,
    Udp = 1,
    WebSocket = 2,
};
BOOST_DESCRIBE_ENUM(Protocol, Undefined, Udp, WebSocket)

// Why a connection ends. The value travels to the peer in an error notice
// ("Error " and the decimal value).
enum class SocketServiceError : int32_t {
    Unknown = 0,                // never raised
    VersionTooOld = 1,          // the peer speaks an older protocol version
    VersionTooNew = 2,          // the peer speaks a newer protocol version
    IncompatibleNetwork = 3,    // the peer belongs to another network
    IncompatibleIdentifier = 4, // the peer is this node itself
    DuplicateIdentifier = 5,    // an unsolicited second claim of a connected identifier
    IncorrectPublicKey = 6,     // bad key frame, or a text frame that does not open
    IncorrectFirstMessage = 7,  // a text frame that is no readable handshake
    MaxConnections = 8,         // this node is full
    PeerUnavailable = 9,        // the peer is full
    EmptyMessage = 10,          // a binary frame that does not open
    IncorrectMessage = 11,      // an empty envelope handed to send_message
    CantSend = 12,              // the transport refused a frame
    PhysicalKill = 13,          // closed by the network manager
    IncorrectHandshake = 14,    // the key frame or the handshake could not be sent
    PongLost = 15,              // the liveness check failed
    Secs10Inactive = 16,        // closed by the network manager for staying inactive
};
BOOST_DESCRIBE_ENUM(SocketServiceError, Unknown, VersionTooOld, VersionTooNew, IncompatibleNetwork,
                    IncompatibleIdentifier, DuplicateIdentifier, IncorrectPublicKey, IncorrectFirstMessage,
                    MaxConnections, PeerUnavailable, EmptyMessage, IncorrectMessage, CantSend, PhysicalKill,
                    IncorrectHandshake, PongLost, Secs10Inactive)

}  // namespace Network

// 0: an ordinary connection; 1: a dedicated connection, which receives only
// envelopes addressed to that peer alone. In the handshake text a number (a
// decimal text is read too).
enum class SocketMode : int32_t {
    Ordinary = 0,
    Dedicated = 1,
};
BOOST_DESCRIBE_ENUM(SocketMode, Ordinary, Dedicated)

class SocketService : public QObject {
    Q_OBJECT

public:
    // Queued envelopes leave high first, then normal, then low.
    enum Priority : int32_t {
        Low = 0,
        Normal = 1,
        High = 2,
    };

    // One peer of a node as its handshake lists it. Sets of pairs order by
    // ip, then identifier, byte by byte.
    struct SocketPair {
        std::string ip;
        std::string identifier;

        auto operator<=>(const SocketPair&) const = default;
        bool operator==(const SocketPair&) const = default;
    };

    // The handshake each end sends once it knows the other's key. The first
    // eight members form the JSON text, in this order; the last two never
    // travel, so a received record has them false and 0.
    struct HandshakeMessage {
        std::string network_id;
        std::string version;
        std::string identifier;
        int32_t socket_type = 0;
        std::string your_ip;
        std::set<SocketPair> connections;
        bool is_available = false;
        SocketMode socket_mode = SocketMode::Ordinary;
        bool sender_constant = false;
        int32_t sender_dfs_mode = 0;
    };

    // The protocol version this node speaks.
    static constexpr const char* kVersion = "0.22.3";
    // Active connections a node takes at most.
    static constexpr int kMaxConnections = 1000;

    SocketService(HalvoryNode* node, QObject* parent);
    ~SocketService() override;

    virtual QString protocol_string() const = 0;
    virtual Network::Protocol protocol() const = 0;
    virtual bool is_active() const = 0;
    virtual quint16 port() const = 0;
    virtual quint16 server_port() const = 0;
    // Writes what is queued for the peer now, without the event loop.
    virtual void flush() = 0;
    // Queues a plain envelope for this peer; callable from any thread, also
    // while the caller holds the connection-set lock.
    virtual void send_message(const QByteArray& frame, SocketService::Priority priority) = 0;

    // The peer's network identifier from its handshake (empty before) and
    // its address (IPv4-mapped prefix removed). Copies, safe on any thread.
    QString identifier() const;
    QString ip() const;
    // The same as UTF-8 text, the form they are kept in, so the paths that
    // run for every message do not convert them.
    std::string identifier_text() const;
    std::string ip_text() const;
    quint16 peer_port() const { return peer_port_; }

    bool is_closed() const { return closed_.load(std::memory_order_acquire); }
    bool is_constant() const { return constant_.load(std::memory_order_acquire); }
    void set_constant(bool on) { constant_.store(on, std::memory_order_release); }
    bool is_vpn() const { return vpn_.load(std::memory_order_acquire); }
    void set_vpn(bool on) { vpn_.store(on, std::memory_order_release); }
    uint64_t timestamp() const { return timestamp_.load(std::memory_order_acquire); }
    SocketMode socket_mode() const { return socket_mode_.load(std::memory_order_acquire); }
    int32_t dfs_mode_socket() const { return peer_dfs_mode_; }
    // Whether the node dialled this connection itself.
    virtual bool is_outgoing() const = 0;

    // Whether the last dequeue found the transport unable to take more.
    bool dequeue_paused() const { return dequeue_paused_.load(std::memory_order_acquire); }

    uint32_t bytes_incoming() const { return incoming_bytes_.load(std::memory_order_relaxed); }
    uint32_t bytes_outgoing() const { return outgoing_bytes_.load(std::memory_order_relaxed); }
    uint32_t bytes_compressed() const { return 0; }

    // The peer's key, taken from its key frame; frames can be made and
    // opened from then on. A key that gives no shared secret leaves them
    // failing.
    void set_peer_key(const KeyPublic& key);
    const KeyPublic& peer_key() const { return peer_key_; }
    bool peer_key_received() const { return peer_key_received_; }
    const KeyPrivate& own_key() const { return own_key_; }

    // The frame of plain bytes for this peer, or empty (no peer key, empty
    // input, a failed box). Counts the frame as outgoing.
    QByteArray prepareSendMessage(const QByteArray& plain);
    // The plain bytes of a frame from this peer, or empty (no peer key, a
    // frame shorter than 41 bytes, a frame that does not open). Counts the
    // frame as incoming.
    QByteArray prepareReceiveMessage(const QByteArray& frame);
    // The same, opened straight into the string the envelope reader takes
    // (the frame's only copy besides the frame itself).
    std::string open_frame(QByteArrayView frame);

    // This node's handshake as UTF-8 JSON, not yet encrypted.
    QByteArray generate_first_message();
    // Judges the peer's handshake; true when the connection became active.
    // A rule that fails raises its error first (except when the connection
    // was closed meanwhile).
    bool check_first_message(const SocketService::HandshakeMessage& message);

    // Log text of a connection error: "SocketServiceError::Name".
    static std::string error_text(Network::SocketServiceError code);

public Q_SLOTS:
    virtual void closeSocket();

Q_SIGNALS:
    void send(QByteArray data);
    void disconnected();
    void error(Network::SocketServiceError code, const QString& errorData, std::string ip, std::string identifier);
    void close(Network::SocketServiceError code = Network::SocketServiceError::Unknown);
    void activated();
    void finished();
    void shareConnections(const std::set<SocketService::SocketPair>& connections);

protected:
    // Raises an error on this connection: the transport tells the peer when
    // it can and closes.
    void raise(Network::SocketServiceError code, const QString& data = {});
    void set_identifier(const QString& identifier);
    void set_ip(const QString& ip);
    void set_peer_port(quint16 port) { peer_port_ = port; }
    void stamp_now();
    void set_socket_mode(SocketMode mode) { socket_mode_.store(mode, std::memory_order_release); }
    NetworkManager* manager() const;

    HalvoryNode* node_;
    // Written on the main thread, read anywhere through identifier() and ip().
    mutable QMutex info_mutex_;
    std::string identifier_text_;
    std::string ip_text_;
    quint16 peer_port_ = 0;
    std::atomic<bool> active_{false};
    bool disconnect_announced_ = false;
    std::atomic<uint32_t> incoming_bytes_{0};
    std::atomic<uint32_t> outgoing_bytes_{0};
    std::atomic<bool> constant_{false};
    std::atomic<bool> vpn_{false};
    std::atomic<uint64_t> timestamp_{0};
    std::atomic<SocketMode> socket_mode_{SocketMode::Ordinary};
    int32_t peer_dfs_mode_ = 0;

    // Guards the three queues and the transport's early frames; any thread.
    QMutex queue_mutex_;
    std::deque<QByteArray> high_queue_;
    std::deque<QByteArray> normal_queue_;
    std::deque<QByteArray> low_queue_;
    qint64 queued_bytes_ = 0;     // of the three queues
    qint64 oversized_bytes_ = 0;  // of the one queued envelope above the queue bound, if any
    std::atomic<bool> dequeue_paused_{false};
    std::atomic<bool> dequeue_requested_{false};  // a dequeue is posted and has not started

    KeyPrivate own_key_;
    KeyPublic peer_key_;
    bool peer_key_received_ = false;
    std::atomic<bool> closed_{false};

private:
    // The precomputed box key of the two connection keys; valid when set.
    std::array<uint8_t, 32> shared_key_{};
    bool shared_key_set_ = false;
};

BOOST_DESCRIBE_STRUCT(SocketService::SocketPair, (), (ip, identifier))
BOOST_DESCRIBE_STRUCT(SocketService::HandshakeMessage, (),
                      (network_id, version, identifier, socket_type, your_ip, connections, is_available,
                       socket_mode))

Q_DECLARE_METATYPE(Network::SocketServiceError)
Q_DECLARE_METATYPE(Network::Protocol)
Q_DECLARE_METATYPE(SocketService::SocketPair)
