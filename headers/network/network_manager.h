#pragma once
// NetworkManager: the node's single owner of peer connections and the road
// of every peer message.
//
// Connections: a WebSocket server (port 17593) accepts peers; outgoing
// connections go to the first node, to addresses peers share and to
// remembered peers, each after a TCP probe of the peer's port. At most 1,000
// connections are active; a privileged (constant) connection evicts an
// ordinary one when the node is full.
//
// Sending (any thread): a payload is packed, wrapped in an envelope whose
// origin is the current profile's system actor, signed, and handed to the
// connections its send mode chooses with a priority by message type. Replies
// go through a Responder. Received broadcasts of the spreading kinds are
// passed on; responses to requests this node passed on travel back along
// the recorded path.
//
// Receiving (main thread): every decrypted frame passes a repeat counter,
// is split and decoded, its signature checked against the origin actor's
// key, requests are de-duplicated, and the message is dispatched by kind to
// the handler of the subsystem that owns it.
//
// Threads: the manager, its slots, timers and the receive path run on the
// main thread. The connection set, the reconnect targets, the received
// requests and the passed-on messages are SafePtr tables shared with the
// senders on other threads; the connection-set lock is held for the whole
// routing of one message, and the passed-on table's lock is taken before the
// connection set's.

#include <atomic>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <QDateTime>
#include <QMap>
#include <boost/unordered/unordered_flat_map.hpp>
#include <QNetworkAddressEntry>
#include <QNetworkProxy>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include "network/calculate_traffic.h"
#include "network/isocket_service.h"
#include "network/message_body.h"
#include "network/network_status.h"
#include "network/responder.h"
#include "utils/bignumber.h"
#include "utils/msgpack_describe.h"
#include "utils/safeptr.h"

class HalvoryNode;
class WebSocketService;
class QWebSocketServer;
class QTcpSocket;
class UPNPConnection;
class UPnPConnector;
class NetworkIdentity;
class ActorNetworkHandler;
class LedgerNetworkHandler;
class DfsNetworkHandler;
class RewardNetworkHandler;

// An address the node dialled or accepted, for reconnection.
struct NetworkReconnect {
    QString ip;
    quint16 port = 0;
    Network::Protocol protocol = Network::Protocol::Undefined;

    bool operator<(const NetworkReconnect& other) const {
        if (ip != other.ip) return ip < other.ip;
        if (port != other.port) return port < other.port;
        return protocol < other.protocol;
    }
};

class NetworkManager : public QObject {
    Q_OBJECT

public:
    using ConnectionSet = SafePtr<std::set<SocketService*>>;
    // message id -> (identifier of the connection it came from, when recorded).
    // Every received message looks its id up in a table of up to two
    // minutes of traffic: an open-addressing table keeps the entries in one
    // array, so a look-up touches a cache line or two instead of a chain.
    using IdTable = boost::unordered_flat_map<std::string, std::pair<std::string, QDateTime>>;
    using RequestTable = SafePtr<IdTable>;
    using WaitingTable = SafePtr<IdTable>;
    using ReconnectTable = SafePtr<std::map<NetworkReconnect, QString>>;
    using Clock = std::function<QDateTime()>;

    static constexpr quint16 kDefaultServerPort = 17593;
    static constexpr int kCacheSweepMs = 20000;
    static constexpr int kReconnectMs = 5000;
    // Entries of the id tables and the repeat counter live this long.
    static constexpr qint64 kCacheLifetimeSecs = 120;
    // A first-node connection not active this long after it was opened is
    // closed and dialled again.
    static constexpr uint64_t kFirstNodeActivationMs = 30000;
    // The first node when neither the settings nor ".first_node" name one.
    // An address of the documentation range, which reaches nobody: every
    // deployment names its first node in the settings.
    static constexpr const char* kDefaultFirstNode = "203.0.113.17";
    // While no peer is connected, the first node is dialled again after a
    // pause that starts at this length and doubles up to the cap. The node's
    // reconnection timer does this job when the node has it switched on.
    static constexpr int kFirstNodeRetryFirstMs = 1000;
    static constexpr int kFirstNodeRetryCapMs = 30000;

    explicit NetworkManager(HalvoryNode* node);
    ~NetworkManager() override;

    // --- Wiring ---
    // A node that already has its actor directory and account controller
    // is linked to them at construction; the node sets the other handlers
    // when it wires its managers.
    void set_identity(NetworkIdentity* identity) { identity_ = identity; }
    void set_actor_handler(ActorNetworkHandler* handler) { actor_handler_ = handler; }
    void set_ledger_handler(LedgerNetworkHandler* handler) { ledger_handler_ = handler; }
    void set_dfs_handler(DfsNetworkHandler* handler) { dfs_handler_ = handler; }
    void set_reward_handler(RewardNetworkHandler* handler) { reward_handler_ = handler; }
    NetworkIdentity* identity() const { return identity_; }
    ActorNetworkHandler* actor_handler() const { return actor_handler_; }
    HalvoryNode* node() const { return node_; }

    // --- Sending (any thread) ---
    // Packs the value and sends it; the sent message id, or empty when a
    // check refused, signing failed or no connection took the message.
    template <typename T>
    std::string send_message(const T& value, MessageType type, SendMode mode, MessageStatus status,
                             const Responder& responder = Responder()) {
        if (!send_message_checker(type, mode, status, responder)) return {};
        return send_message_send(MessagePack::serialize(value), type, mode, status, responder);
    }
    template <typename T>
    std::string send_broadcast(const T& value, MessageType type, MessageStatus status) {
        return send_message(value, type, SendMode::Broadcast, status, Responder());
    }
    // The preconditions of every send, with their log lines.
    bool send_message_checker(MessageType type, SendMode mode, MessageStatus status, const Responder& responder);
    // Builds, signs, addresses and routes an envelope of packed payload
    // bytes (a Response always goes Focused).
    std::string send_message_send(const std::string& payload, MessageType type, SendMode mode, MessageStatus status,
                                  const Responder& responder);
    // Hands a frame to the connections the mode chooses; the number of
    // connections it was handed to.
    size_t send_message_connections(const std::string& frame, const MessageBody& body, SendMode mode,
                                    const std::string& target, MessageType type);
    void addAllServicesIdentifiersToMessage(MessageBody& body);
    // Passes a received broadcast on to the connections it has not reached.
    void sendBrodcastMessageFurther(const NetworkPackageStorage& storage);
    bool isActiveConnectionExists();
    bool is_connection_exists(const std::string& identifier);
    void saveToCache(const std::string& message, SendMode mode, const std::string& identifier);
    void sendFromCache();
    // The priority of a message type on the connections' queues.
    static SocketService::Priority priority_of(MessageType type);

    // --- Receiving (main thread) ---
    void messageReceived(const std::string& message, const std::string& ip, const std::string& identifier);
    bool checkMsgCount(const std::string& message);
    void clearNetworkCaches();
    // Messages from origins the directory does not know yet, held per
    // connection (for inspection).
    size_t held_message_count() const;
    // Frames the repeat counter remembers.
    size_t counted_frame_count() const { return static_cast<size_t>(messageCounts_.size()); }

    // --- Connections ---
    // Dials the first node, and from then on, while no peer is connected,
    // dials it again after growing pauses (unless the reconnection timer is
    // on, which does the same job).
    void connect_network();
    // The pause before the next dial of the first node (for inspection).
    int first_node_retry_ms() const { return firstNodeDelayMs_; }
    bool first_node_retry_pending() const;
    int active_connections_count();
    ConnectionSet connections() const { return connectionSet_; }
    ReconnectTable reconnections() const { return reconnectTargets_; }
    RequestTable received_requests() const { return receivedRequests_; }
    WaitingTable waiting_responses() const { return waitingResponses_; }
    CalculateTraffic* getCalculateTraffic() const { return traffic_; }
    bool removeOneConnection();
    // Whether an address a peer handed over may be dialled: an IP address or
    // a domain, not this node's own, not loopback, multicast, broadcast or
    // the any-address, and within the rate of such dials.
    bool dialable(const std::string& address);
    bool serverStatus(Network::Protocol protocol) const;
    QString localIp() const;
    // Whether start-up found an address of this host for peer traffic (not
    // the any-address that stands for none).
    bool has_local_address() const;
    std::string first_node() const { return firstNode_; }
    bool save_first_node(std::string_view address);
    // The first node from the settings, else from the first line of the file
    // ".first_node" (kept in the settings, the file then removed), blanks
    // around it trimmed. A value that is no IPv4 address or domain name is
    // named on the console with the address used instead; the settings keep
    // it, and a refused ".first_node" is kept as ".first_node.refused", a
    // later one as ".first_node.refused.<n>" (the three newest stay).
    void initialize_first_node();
    QString foundCurrentIdentifier(QString ip, quint16 port);
    void connectToWebSocket(const QString& ip, quint16 port, bool, bool isConstant, bool is_light);
    void connectWsService(WebSocketService* service, bool);
    std::string getNetworkVPNHash() const;
    void setNetworkVPNHash();
    quint16 server_port() const { return serverPort_; }
    // The port the server listens on and every peer is dialled on; set it
    // before startNetwork.
    void set_server_port(quint16 port) { serverPort_ = port; }
    NetworkStatus& network_status() { return networkStatus_; }
    // The UPnP gateway connector, made only on a 192.168.0.0/16 address;
    // nothing in the node starts it (for inspection).
    UPnPConnector* upnp_connector() const { return upnpConnector_.get(); }
    // Replaces the wall clock of the caches and the repeat counter.
    void set_clock(Clock clock) { clock_ = std::move(clock); }

    // The largest stored size a peer's ResponseDfsSize reported in this
    // process (0 before any).
    static uint64_t largest_dfs_size() { return largest_dfs_size_.load(); }
    static void note_dfs_size(uint64_t size);

    // --- Public address and country ---
    std::pair<QString, QString> getPublicIPAndCountry(const QString& ip, bool service = false);
    void set_public_ip(const std::string& ip);
    std::string public_ip() const;

public Q_SLOTS:
    void removeConnection(const QString& identifier);
    void checkPort(QString ip, Network::Protocol protocol, bool request, bool isConstant);
    void startNetwork();
    void connectToNodeSlot(const QString& ip, Network::Protocol protocol, bool request = false,
                           bool isConstant = false, bool is_light = false);
    void process();
    void reconnection();
    void setupProxy(QNetworkProxy::ProxyType type, const QString& hostName, quint16 port, const QString& user,
                    const QString& password);

protected Q_SLOTS:
    virtual void checkConnectionsStatus();
    void startDiscovery();

private Q_SLOTS:
    void onNewWsConnection();
    void removeWsConnection();
    void socketError(Network::SocketServiceError error, QString errorData, std::string ip, std::string identifier);

Q_SIGNALS:
    void finished();
    void connectToNode(QString ip, Network::Protocol protocol, bool request = false, bool isConstant = false,
                       bool is_light = false);
    void newSocketActivated();
    void newSocketActivatedWithParams(std::string ip, std::string identifier);
    void connectionStatusChanged(bool status);
    void connectionsCountChanged(int socketsCount);
    void connectionError(Network::SocketServiceError error, QString ip, QString identifier, QString errorData);
    void messageCountReceived(BigNumber count);
    void customMessageReceived(NetworkPackageStorage packageData, CustomMessage customPackage);
    void messageReceivedSignal(std::string message, std::string ip, std::string identifier);
    // A dial of the first node failed while no peer is connected; it is
    // dialled again in retryMs.
    void firstNodeUnreachable(QString address, int retryMs);

private:
    struct HeldMessage {
        MessageBody body;
        std::string signature;
        std::string frame_size_ip;  // the address the frame's bytes are counted under
        size_t frame_size = 0;
        QDateTime received;
    };
    // What a decoded frame becomes in the receive path.
    enum class Admission { Accept, Hold, Drop };

    static std::atomic<uint64_t> largest_dfs_size_;

    void localInizialization();
    void onActivated(SocketService* service);
    void onShareConnections(const std::set<SocketService::SocketPair>& pairs);
    // The first node's retry while no peer is connected.
    void schedule_first_node_retry();
    void retry_first_node();
    void first_node_dial_failed();
    QDateTime now() const { return clock_ ? clock_() : QDateTime::currentDateTimeUtc(); }

    // Receive path after the frame was split and decoded.
    Admission admit(const MessageBody& body, const std::string& signature);
    // Takes the envelope and signature over (they end in the package the
    // handlers get).
    void handle_verified(MessageBody body, std::string signature, const std::string& ip,
                         const std::string& identifier, size_t frame_size);
    void hold(const std::string& identifier, HeldMessage message);
    void release_held(const std::string& identifier);
    void dispatch(const NetworkPackageStorage& storage, const Responder& responder);
    // Whether the handler that owns a message kind is attached.
    bool owner_attached(MessageType type) const;
    // Drops a message of a kind this node does not handle, with the Critical
    // line at most once a minute per kind (unassigned numbers count as one
    // kind), so a peer cannot flood the log with them.
    void drop_unsupported(const MessageBody& body);
    // Keeps the frame and id tables within their sizes under a flood.
    void bound_tables();

    HalvoryNode* node_;
    std::unique_ptr<NetworkIdentity> own_identity_;
    std::unique_ptr<ActorNetworkHandler> own_actor_link_;
    NetworkIdentity* identity_ = nullptr;
    ActorNetworkHandler* actor_handler_ = nullptr;
    LedgerNetworkHandler* ledger_handler_ = nullptr;
    DfsNetworkHandler* dfs_handler_ = nullptr;
    RewardNetworkHandler* reward_handler_ = nullptr;

    // Main thread only.
    std::set<std::string> excludedAddresses_;
    std::array<std::unique_ptr<UPNPConnection>, 2> upnpConnections_;
    std::unique_ptr<UPnPConnector> upnpConnector_;
    // The repeat counter's key of a frame: a 128-bit SipHash of its bytes
    // under a key drawn at start, so no peer can make two frames meet.
    using FrameKey = std::array<uint8_t, 16>;
    struct FrameKeyHash {
        // The key is a keyed hash already: the table need not mix it again.
        using is_avalanching = void;
        size_t operator()(const FrameKey& key) const noexcept;
    };
    FrameKey frame_key(std::string_view frame) const;
    std::array<uint8_t, 16> frame_key_secret_{};
    // frame key -> (further copies accepted, first seen)
    boost::unordered_flat_map<FrameKey, std::pair<int, QDateTime>, FrameKeyHash> messageCounts_;
    std::shared_ptr<QNetworkAddressEntry> localEntry_;
    QWebSocketServer* wsServer_ = nullptr;
    std::map<std::string, int> knownNodes_;
    // connection identifier -> messages waiting for their origin actor
    std::map<std::string, std::deque<HeldMessage>> held_;
    size_t held_count_ = 0;
    // Times of the last dials of peer-handed addresses (rate bound).
    std::deque<QDateTime> share_dials_;
    // Kind (INT32_MIN for unassigned numbers) -> when its unsupported line
    // was last written.
    std::map<int32_t, QDateTime> unsupported_logged_;

    // Shared with other threads.
    ConnectionSet connectionSet_;
    ReconnectTable reconnectTargets_;
    RequestTable receivedRequests_;
    WaitingTable waitingResponses_;

    NetworkStatus networkStatus_;
    QTimer* reconnectTimer_ = nullptr;
    // The first node's retry (single shot), armed by connect_network.
    QTimer* firstNodeRetry_ = nullptr;
    bool firstNodeWanted_ = false;
    int firstNodeDelayMs_ = kFirstNodeRetryFirstMs;
    // The TCP probe of the first node in flight, if any.
    QPointer<QTcpSocket> firstNodeProbe_;
    QTimer* cacheTimer_ = nullptr;
    CalculateTraffic* traffic_ = nullptr;
    mutable std::mutex info_mutex_;  // guards vpnHash_ and publicIp_
    std::string vpnHash_;
    std::string publicIp_;
    std::string firstNode_ = kDefaultFirstNode;
    quint16 serverPort_ = kDefaultServerPort;
    Clock clock_;
};

Q_DECLARE_METATYPE(NetworkReconnect)
