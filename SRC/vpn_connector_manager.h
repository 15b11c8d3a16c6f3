#pragma once
// VPNConnectorManager: the VPN service's control plane. One connector per
// process receives every VPN custom message from the peer network, applies
// the addressing filters, runs the handshake, keeps the exit-point
// directory, owns the VPN manager of the WireGuard layer and the tunnel
// watchdog, and sweeps the VPN marks off peer connections while no tunnel
// is up. It lives on a Qt thread of its own, made and owned by
// VPNConnectorManagerWrapper.
//
// Threads:
//   main thread       wrapper construction and destruction, the connector's
//                     construction, the action on newly active connections
//                     (waitSocketStorage), the start-up's and shutdown's
//                     status announcements
//   connector thread  Init, networkCallbackSlot and every handler it calls,
//                     clearSockets, shutdownAllSlot, delayed steps
//   watchdog thread   VPNWorkerThread::run (purges, tunnel walk)
// The SafePtr members are reached only through their own recursive locks;
// vpnsByCountry is touched on the connector thread alone.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>

#include "SRC/vpn_config_storage.h"
#include "SRC/vpn_messages.h"
#include "chain/actor_id.h"
#include "network/message_body.h"
#include "network/responder.h"
#include "utils/safeptr.h"
#include "wireguard/ipnetwork.h"
#include "wireguard/vpnmanager.h"

class QThread;
class QTimer;
class VPNWorkerThread;
class VpnNode;
class NetworkManager;

class VPNConnectorManager : public QObject {
    Q_OBJECT

public:
    using Clock = std::function<QDateTime()>;
    using VpnManagerFactory = std::function<std::shared_ptr<morvath::vpn::VPNManager>()>;

    // An action waiting for a connection to an address: called with the
    // identifier of the connection once one to that address is active. A
    // newer action for the same address replaces the older one; the sweep
    // drops actions older than kWaitSocketLifetimeSecs.
    struct WaitSocketAction {
        std::function<void(const std::string&)> action;
        QDateTime registeredAt;
    };

    static constexpr int kClearSocketsMs = 5000;
    static constexpr qint64 kWaitSocketLifetimeSecs = 60;
    static constexpr int kProxySlots = 8;
    static constexpr int kServerSlots = 100;
    static constexpr int kConnectionLimit = 1000;

    explicit VPNConnectorManager(VpnNode* node);
    // Stops the watchdog and waits for it, then releases the members.
    ~VPNConnectorManager() override;

    VPNConnectorManager(const VPNConnectorManager&) = delete;
    VPNConnectorManager& operator=(const VPNConnectorManager&) = delete;

    // --- Frame ---

    // Connector thread, once: makes the VPN manager and the watchdog, wires
    // the network manager's signals and starts the sweep; sets `initialised`
    // last.
    void Init();
    bool initialised() const { return initialised_.load(); }
    // Connector thread (blocking call at quit): stops the sweep and the
    // watchdog and waits for the watchdog to end.
    void stopThreadWork();
    // Every 5000 ms: drops stale waiting actions; while no tunnel is up,
    // takes the VPN marks (and surplus constant marks) off the connections.
    void clearSockets();
    void setVPNServerPermission(morvath::vpn::VPNManager::VPNPermission permission);
    // The text of a file the DFS holds for the owner; empty when it cannot
    // be opened.
    QString readFile(VpnNode* node, const ActorId& owner, const std::string& name);

    // --- Handshake ---

    void processHandshake(const CustomMessage& customPackage, const VPNMessage& message,
                          const NetworkPackageStorage& packageData);
    // Tunnel negotiation of a chain: the exit point builds its tunnel and
    // answers, a proxy forwards the Request, answers its requester and builds
    // its tunnel 200 ms later, the client builds its tunnel 2000 ms after the
    // answer. Identities are the envelopes' verified origins.
    void processConnection(const VPNMessage& message, const NetworkPackageStorage& packageData);
    // A DISCONNECT from a neighbour of the tunnel: relayed to the next hop,
    // then the local tunnel is removed 200 ms later.
    void processDisconnect(const VPNMessage& message, const NetworkPackageStorage& packageData);
    // Sends a DISCONNECT to the connection `identifier`; the reward factor
    // returns to 1 when this node carries no tunnel.
    void sendDisconnect(const std::string& handshakeID, const std::string& lookingForNodeID,
                        const std::string& identifier);
    // Removes the tunnel of that record (connector or watchdog thread). A
    // removal that throws keeps the record for a later try.
    void disconnectVPN(const std::string& handshakeID);
    // The client's CONNECTION Request went out for this handshake through
    // this connection: only the answer from there counts.
    void noteClientRequest(const std::string& handshakeID, const std::string& identifier);

    // --- Roles (true when the chain's tunnel is up in the role) ---

    // requester: the verified actor that handed the Request over.
    bool setServer(const VPNMessage& message, const ActorId& requester);
    // Reads the chain's handshake entry; nextHop: the Response's origin.
    bool setProxy(const VPNMessage& message, const ActorId& nextHop);
    // peer: the Response's origin. Blocks 2 s after the set-up.
    bool setClient(const VPNMessage& message, const ActorId& peer);
    static std::string convertIPv4ToIPv6(const QString& address);
    static QList<QString> getAllowIPs(QList<QString> excluded);
    static QList<QString> calcIPRange(const QList<IPNetwork>& allowed, const QList<IPNetwork>& excluded);
    // The handshake-slot check: true when the requester already has an
    // entry (whose age restarts) or, after expired entries of others were
    // dropped, fewer than `limit` entries remain.
    bool CheckVPNHandshakeAccess(const std::string& requesterActorID, int limit);
    bool checkHandshakeAccess(const std::string& requesterActorID, int limit);
    bool checkVPNAvailability(const NetworkVPNType& type);
    // Sets the marks of the first connection with that identifier.
    void setConstantSocketByIdentifier(const std::string& identifier, bool constant, bool vpn);
    // Resets the client's negotiation state (not the handshake cache).
    void ClearSavedCacheBeforeNextHandshake();

    // --- Directory and announcements ---

    // Announces this node's exit-point status: Focused to the connection
    // `identifier`, or to every peer when it is empty.
    void send_vpn_status(bool status, const std::string& identifier);
    // Main thread, at start-up: when this node may serve as an exit point,
    // announces it to every peer once a connection is active (at once when
    // one already is).
    void announceServiceOnFirstConnection();

    // --- Test seams ---
    void set_clock(Clock clock) { clock_ = std::move(clock); }
    void set_vpn_manager_factory(VpnManagerFactory factory) { vpnManagerFactory_ = std::move(factory); }
    QDateTime now() const { return clock_ ? clock_() : QDateTime::currentDateTimeUtc(); }

    // Members in the order they are made; released in reverse.
    std::shared_ptr<morvath::vpn::VPNManager> vpnManager;
    SafePtr<std::set<std::string>> clientRouteActorIDs;
    std::unique_ptr<VPNWorkerThread> workerThread;
    VpnNode* node;
    SafePtr<std::unordered_map<std::string, WaitSocketAction>> waitSocketStorage;
    QTimer* clearSocketsTimer = nullptr;
    std::atomic<bool> clientInProcess{false};
    SafePtr<std::map<int, QDateTime>> blockedChainIndexes;
    VpnDirectory vpnsByCountry;
    std::atomic<bool> vpnStatus{false};

public Q_SLOTS:
    void send_vpns_request();
    void networkCallbackSlot(NetworkPackageStorage packageData, CustomMessage customPackage);
    void shutdownAllSlot(std::function<void(bool)> onResultFunc);

Q_SIGNALS:
    void shutdownAll(std::function<void(bool isConnected)> onResultFunc);
    void country_update(std::string country, ActorId vpn_actor, bool status);
    void disconnectVpn();

private:
    // The checked steps of one received message (inside the slot's guard).
    void dispatch(const NetworkPackageStorage& packageData, const CustomMessage& customPackage);
    void dispatchMessage(const VPNMessage& message, const NetworkPackageStorage& packageData,
                         const CustomMessage& customPackage);
    void onCountryMessage(const VpnCountryMessage& message, const NetworkPackageStorage& packageData);
    void onDirectory(const VpnDirectory& directory, const NetworkPackageStorage& packageData);
    void onStatusRequest();
    // Writes the exit point's entry under the country (dropping any entry
    // it had under another) and emits country_update.
    void setDirectoryEntry(const std::string& country, const ActorId& actor, bool status);

    // CONNECTION branches and their delayed steps.
    void connectionServerRequest(const VPNMessage& message, const NetworkPackageStorage& packageData);
    void connectionProxyRequest(const VPNMessage& message, const NetworkPackageStorage& packageData);
    void forwardConnectionRequest(const VPNMessage& message, const NetworkPackageStorage& packageData,
                                  VPNConfigStorage::VPNHandhakeCache& entry);
    void connectionProxyResponse(const VPNMessage& message, const NetworkPackageStorage& packageData);
    void answerRequester(const VPNMessage& message, const NetworkPackageStorage& packageData,
                         VPNConfigStorage::VPNHandhakeCache& entry);
    void proxySetUp(const VPNMessage& response, const ActorId& nextHop, const std::string& arriving,
                    const VPNConfigStorage::VPNHandhakeCache& entry);
    void connectionClientResponse(const VPNMessage& message, const NetworkPackageStorage& packageData);
    void clientSetUp(const VPNMessage& response, const ActorId& peer, const std::string& arriving);
    // An exit-point tunnel no record will carry is taken down at once.
    void removeUnrecordedTunnel(int chainIndex);
    // Inserts the record (an existing one of that handshake stays) and sets
    // the role pair.
    void addTunnelRecord(const VPNConfigStorage::VPNWorkers& record, NetworkVPNType role);
    // Sets the factor back to 1, with its line, when no record is left.
    void resetRewardFactorWhenIdle();
    // The VPN manager's public key at that position; empty when none.
    std::string publicKeyAt(int position) const;
    // The identifier of the first connection to that address with that
    // identifier; empty when there is none.
    std::string findConnection(const std::string& address, const std::string& identifier);

    void serverRequest(const VPNMessage& message, const NetworkPackageStorage& packageData);
    void proxyRequest(const VPNMessage& message, const NetworkPackageStorage& packageData);
    void proxyResponse(const VPNMessage& message, const NetworkPackageStorage& packageData);
    void clientResponse(const VPNMessage& message, const NetworkPackageStorage& packageData);
    // Registers the action that sends the CONNECTION Request once the
    // connection to the address is active: it marks the connection, runs
    // beforeSend with its identifier, sends, and logs the line followed by
    // the address and the sent message id.
    void waitForSocket(const std::string& address, const CustomMessage& connectionRequest, const std::string& logLine,
                       std::function<void(const std::string& identifier)> beforeSend = {});
    // The action on a newly active connection (main thread).
    void onSocketActivated(const std::string& address, const std::string& identifier);

    // A reply to a received Request: sent back through the connection that
    // Request came from, under its message id.
    static Responder replyTo(const std::string& requestMessageId);
    // A message for one connection.
    static Responder focusedOn(const std::string& identifier);
    NetworkManager* network() const;
    // This node's system actor id as text; empty without a profile.
    std::string systemActorId() const;
    // The country this node announces: the start-up lookup's, or "Other".
    std::string announcedCountry() const;
    std::string sendVpn(const VPNMessage& message, SendMode mode, MessageStatus status, const Responder& responder);

    std::atomic<bool> initialised_{false};
    // The client's outstanding CONNECTION Request: its handshake id and the
    // connection it went to (connector thread; the wait action may run on
    // the main thread).
    std::mutex clientRequestMutex_;
    std::string clientRequestHandshakeID_;
    std::string clientRequestIdentifier_;
    Clock clock_;
    VpnManagerFactory vpnManagerFactory_;
};

// Owns the connector and its thread; made by the console start-up on the
// main thread after the node.
class VPNConnectorManagerWrapper : public QObject {
    Q_OBJECT

public:
    // Makes the connector and its thread and starts the thread, which runs
    // Init. The factory (tests) replaces VPNManager::create.
    VPNConnectorManagerWrapper(VpnNode* node, QObject* parent,
                               VPNConnectorManager::VpnManagerFactory factory = {});
    // Ends the connector thread, then deletes the connector and the thread.
    ~VPNConnectorManagerWrapper() override;

    // Main thread, blocking: stops the watchdog and the sweep on the
    // connector thread and ends that thread's event loop; nothing of the
    // connector runs afterwards. Runs at the application's quit; idempotent.
    void stop();
    // Main thread: waits until Init has finished on the connector thread.
    void waitInitialised();

    VPNConnectorManager* manager;
    QThread* thread;
};
