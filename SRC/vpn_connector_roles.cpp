// The roles of a tunnel chain: the connection negotiation (exit point, proxy
// and client), the role set-ups, the disconnect along the chain and the
// watchdog's tunnel walk.
//
// Identity: CONNECTION and DISCONNECT messages travel one direct hop, so the
// actor a message is matched and recorded under is the envelope's verified
// origin, never a payload field. A proxy takes a CONNECTION Response only
// from the connection of its entry's next hop, a client only for its own
// handshake from the connection its Request went to; a DISCONNECT counts only
// from a neighbour the tunnel record names.
#include <QThread>
#include <QTimer>

#include "SRC/vpn_config_storage.h"
#include "SRC/vpn_connector_manager.h"
#include "SRC/vpn_node.h"
#include "SRC/vpn_roles.h"
#include "SRC/vpn_tunnel_walk.h"
#include "SRC/vpn_worker_thread.h"
#include "network/network_manager.h"
#include "utils/logger.h"

namespace {

// Hop counts a forwarded Request may carry: the count is written into the
// proxy's tunnel address, and one more than the largest int overflows.
constexpr int kMaxHops = 99;
// Counted from the moment the proxy's answer to its requester is sent. The proxy builds its own
// side only after that, so the answer does not wait for the set-up.
constexpr int kProxySetUpDelayMs = 200;
// Longer than the proxy's delay: a proxy that answers at 0 ms starts its set-up at 200 ms, while
// the client, which gets that answer at 0 ms or later, starts no earlier than 2000 ms. That leaves
// the chain at least 1800 ms. Lowering this value, or raising the proxy's, eats into that margin.
constexpr int kClientSetUpDelayMs = 2000;
// Gap between relaying a DISCONNECT and removing the local tunnel, so the relay is handed to the
// network while the tunnel still exists.
constexpr int kDisconnectDelayMs = 200;

// Goes through the connector's clock, which set_clock can replace. The watchdog's walk reads the
// same clock, so the times stored in tunnel records and the time they are compared with stay on
// one scale.
int64_t nowMs(const VPNConnectorManager& connector) { return connector.now().toMSecsSinceEpoch(); }

// Narrows a message to what the role set-ups read. The sender and lookingForNodeID fields are left
// behind on purpose of identity: the callers pass the verified origin as a separate argument. A
// field a set-up newly needs must be copied here too.
vpn_roles::Connection connectionOf(const VPNMessage& message) {
    vpn_roles::Connection c;
    c.vpnType = static_cast<int>(message.vpnType);
    c.chainIndex = message.chainIndex;
    c.handshakeID = message.handshakeID;
    c.extraInfo = message.extraInfo;
    c.wireguardPublicKey = message.wireguardPublicKey;
    c.requesterAddresses = message.requesterAddresses;
    c.senderPublicIP = message.senderPublicIP;
    return c;
}

// What the role set-ups need, through the connector and its node.
class ConnectorRoleHost : public vpn_roles::RoleHost {
public:
    // Keeps a plain reference, so a host must not outlive its connector. The set-ups below make
    // one on the stack for a single call.
    explicit ConnectorRoleHost(VPNConnectorManager& connector) : connector_(connector) {}

    // A borrowed pointer that stays owned by the connector; it is null as long as no VPN manager
    // has been made.
    morvath::vpn::VPNManager* roleManager() override { return connector_.vpnManager.get(); }
    void setRewardFactor(const std::string& decimal) override { connector_.node->set_vpn_reward_factor(decimal); }
    // The empty identifier makes this an announcement to every peer, not to one connection.
    void announceVpnStatus(bool status) override { connector_.send_vpn_status(status, std::string()); }
    // Forgets the stored text and reports whether there was any, so a second call in a row returns
    // false. The file itself is not touched here.
    bool clearDfsLocalizationFile() override {
        std::string& file = connector_.node->vpn_storage().dfsLocalizationFile;
        const bool held = !file.empty();
        file.clear();
        return held;
    }
    // Takes the cache lock itself. During setProxy the same thread already holds that lock, which
    // works only because it is recursive. Both the chain index and the handshake id must match, so
    // another handshake on the same chain index keeps its entry.
    void eraseHandshakeEntry(int chainIndex, const std::string& handshakeID) override {
        auto cache = *connector_.node->vpn_storage().vpnHandhakeCacheInProccess;
        cache->removeIf([&](const VPNConfigStorage::VPNHandhakeCache& entry) {
            return entry.chainIndex == chainIndex && entry.handshakeID == handshakeID;
        });
    }
    // Blocks the calling thread. On the connector thread no message, timer or sweep is handled
    // until the pause is over.
    void pauseMs(int milliseconds) override { QThread::msleep(static_cast<unsigned long>(milliseconds)); }

private:
    VPNConnectorManager& connector_;
};

}  // namespace

// --- Role set-ups ---

bool VPNConnectorManager::setServer(const VPNMessage& message, const ActorId& requester) {
    ConnectorRoleHost host(*this);
    return vpn_roles::setServer(host, connectionOf(message), requester.to_string());
}

// Looks up the handshake entry by chain index and handshake id and hands the role code a copy of
// the fields it needs. The entry must already hold the requester's key and addresses, stored when
// the Request was forwarded, and the next hop's key, stored when its Response arrived.
bool VPNConnectorManager::setProxy(const VPNMessage& message, const ActorId& nextHop) {
    ConnectorRoleHost host(*this);
    // Held for the whole set-up: the entry is erased under it on success.
    auto cache = *node->vpn_storage().vpnHandhakeCacheInProccess;
    // Stays empty when no entry matches, for example when it expired during the delay before the
    // set-up. The role code receives that as an empty optional and not as blank fields.
    std::optional<vpn_roles::ProxyEntry> entry;
    for (const VPNConfigStorage::VPNHandhakeCache& e : *cache) {
        if (e.chainIndex != message.chainIndex || e.handshakeID != message.handshakeID) continue;
        // Copied by value, because eraseHandshakeEntry may remove the cache element while the
        // set-up is still using these fields.
        entry = vpn_roles::ProxyEntry{e.vpnType,          e.proxyAddress,  e.requesterAddresses,
                                      e.requesterPublicKey, e.nextPublicKey, e.nextPublicIP};
        break;
    }
    return vpn_roles::setProxy(host, connectionOf(message), entry, nextHop.to_string());
}

bool VPNConnectorManager::setClient(const VPNMessage& message, const ActorId& peer) {
    ConnectorRoleHost host(*this);
    return vpn_roles::setClient(host, connectionOf(message), peer.to_string());
}

std::string VPNConnectorManager::convertIPv4ToIPv6(const QString& address) {
    return vpn_roles::convertIPv4ToIPv6(address);
}

QList<QString> VPNConnectorManager::getAllowIPs(QList<QString> excluded) {
    return vpn_roles::getAllowIPs(std::move(excluded));
}

QList<QString> VPNConnectorManager::calcIPRange(const QList<IPNetwork>& allowed, const QList<IPNetwork>& excluded) {
    return vpn_roles::calcIPRange(allowed, excluded);
}

// --- Negotiation ---

void VPNConnectorManager::processConnection(const VPNMessage& message, const NetworkPackageStorage& packageData) {
    const MessageStatus status = packageData.body.status;
    // In a Request the type names the role the receiver is to take; in a Response it names the
    // role of the node that answers. The same field therefore selects a branch here but only
    // passes a check further down.
    if (status == MessageStatus::Request) {
        LOG_UNTAGGED("[VPN] Achieved VPNConnection(Request)");
        if (message.vpnType == NetworkVPNType::PROXY) connectionProxyRequest(message, packageData);
        if (message.vpnType == NetworkVPNType::SERVER) connectionServerRequest(message, packageData);
        return;
    }
    if (status != MessageStatus::Response ||
        (message.vpnType != NetworkVPNType::SERVER && message.vpnType != NetworkVPNType::PROXY))
        return;
    // A Response alone does not tell whether this node is the client or a proxy of the chain, so
    // the node's own clientRequested flag decides. Each branch then does its own matching of
    // handshake and connection.
    if (node->vpn_storage().clientRequested.load())
        connectionClientResponse(message, packageData);
    else
        connectionProxyResponse(message, packageData);
}

// Callers pass -1 when there is no manager, and that gives an empty key like any position past the
// end. With three keys, position 2 returns the last one and position 3 returns an empty string.
std::string VPNConnectorManager::publicKeyAt(int position) const {
    if (!vpnManager || position < 0) return {};
    const auto& keys = vpnManager->getPublicKeys();
    return static_cast<size_t>(position) < keys.size() ? keys[static_cast<size_t>(position)] : std::string();
}

// Records the tunnel first and sets the role after the record lock is released. Call it only once
// the tunnel is up: the record is what the watchdog walks and what a DISCONNECT is checked
// against.
void VPNConnectorManager::addTunnelRecord(const VPNConfigStorage::VPNWorkers& record, NetworkVPNType role) {
    {
        auto workers = *node->vpn_storage().vpnWorkers;
        // emplace does not overwrite, so a second record for the same handshake id is dropped and
        // the times and neighbours of the first stay.
        workers->emplace(record.handshakeID, record);
    }
    node->vpn_storage().setRole(role, true);
}

// Exit point's side of the negotiation, in a fixed order: match the handshake entry, build the
// tunnel, find the public address, record the tunnel, answer, and drop the entry. Every early
// return before the record leaves the requester without an answer.
void VPNConnectorManager::connectionServerRequest(const VPNMessage& message, const NetworkPackageStorage& packageData) {
    const MessageBody& body = packageData.body;
    const std::string requester = body.origin_actor.to_string();
    LOG_UNTAGGED("[VPN] Request server 1");
    LOG_UNTAGGED("[VPN] MUTEX 11 {} {} {}", message.chainIndex, message.handshakeID, packageData.identifier);
    // Carries the result out of the locked block, so the cache lock is not held by this method
    // while the tunnel is built and the public address is looked up.
    bool matched = false;
    {
        auto cache = *node->vpn_storage().vpnHandhakeCacheInProccess;
        for (VPNConfigStorage::VPNHandhakeCache& entry : *cache) {
            LOG_UNTAGGED("[VPN] vpnHandhakeCacheInProccess {} {} {}", entry.chainIndex, entry.handshakeID,
                         entry.requesterActorID);
            // The requester is compared as well as the chain and the id, so a different actor that
            // knows both values still finds no match.
            if (entry.chainIndex == message.chainIndex && entry.handshakeID == message.handshakeID &&
                entry.requesterActorID == requester) {
                LOG_UNTAGGED("[VPN] vpnHandhakeCacheInProccess inside");
                // Restarts the entry's age, so that it does not expire while the tunnel is being
                // set up.
                entry.createdAt = now();
                matched = true;
                break;
            }
        }
    }
    if (!matched) {
        LOG_UNTAGGED("[VPN] Request server end");
        return;
    }
    LOG_UNTAGGED("[VPN] Request server 2 1");
    if (!setServer(message, body.origin_actor)) {
        LOG_UNTAGGED("[VPN] Request server end");
        return;
    }
    LOG_UNTAGGED("[VPN] Request server 2 1 1");
    VPNMessage answer;
    answer.senderActorID = systemActorId();
    answer.command = NetworkVPNCommand::CONNECTION;
    answer.vpnType = NetworkVPNType::SERVER;
    answer.chainIndex = message.chainIndex;
    answer.handshakeID = message.handshakeID;
    answer.hopsLeft = 0;
    answer.lookingForNodeID = requester;
    // The exit point answers with the key at position 0, whereas a proxy uses the next free
    // position.
    answer.wireguardPublicKey = publicKeyAt(0);
    // Looked up before anything is recorded, because the answer must carry it: the client stores
    // this address in its own tunnel record. Without it the tunnel just built is taken down again.
    const QString publicIp = node->vpn_lookup_public_ip(QString()).first;
    if (publicIp.isEmpty()) {
        LOG_CRITICAL("[VPN] Achieved VPNConnection(Request) SERVER command but cannot get Public IP");
        // Nothing records this tunnel, so nothing else would ever take it down.
        removeUnrecordedTunnel(message.chainIndex);
        return;
    }
    answer.senderPublicIP = publicIp.toStdString();

    VPNConfigStorage::VPNWorkers record;
    record.handshakeID = message.handshakeID;
    record.chainIndex = message.chainIndex;
    record.requesterActorID = requester;
    record.requesterPublicKey = message.wireguardPublicKey;
    record.requesterHandshakeChangedAt = nowMs(*this);
    // An exit point has no next hop, so there is no handshake time to follow on that side. The
    // client's record has the mirror case, with 0 for the requester.
    record.nextHandshakeChangedAt = 0;
    // Recorded before the answer leaves, so the requester already counts as a neighbour of this
    // tunnel by the time it can send a DISCONNECT.
    addTunnelRecord(record, NetworkVPNType::SERVER);
    setConstantSocketByIdentifier(packageData.identifier, true, true);
    const std::string sent = sendVpn(answer, SendMode::Focused, MessageStatus::Response, replyTo(body.message_id));
    LOG_UNTAGGED("[VPN] Request server SEND connection response {} {}", answer.senderActorID, sent);
    {
        auto cache = *node->vpn_storage().vpnHandhakeCacheInProccess;
        // The tunnel record has taken over, so the entry gives its handshake slot back. A repeat
        // of the same Request then finds no entry and ends before setServer, instead of building a
        // second tunnel.
        cache->removeIf([&](const VPNConfigStorage::VPNHandhakeCache& entry) {
            if (entry.chainIndex != message.chainIndex || entry.handshakeID != message.handshakeID) return false;
            LOG_UNTAGGED("[VPN] DELETED vpnHandhakeCacheInProccess {}", entry.handshakeID);
            return true;
        });
    }
    LOG_UNTAGGED("[VPN] Request server end");
}

// Works from the chain index, since disconnectVPN finds a tunnel only through its record. An
// exception is logged and goes no further, and the reward factor is still reset if no other tunnel
// is recorded.
void VPNConnectorManager::removeUnrecordedTunnel(int chainIndex) {
    try {
        if (vpnManager) vpnManager->disconnect(chainIndex);
    } catch (const std::exception& error) {
        LOG_CRITICAL("[VPN] VPNConnectorManager::removeUnrecordedTunnel exception: {}", error.what());
    }
    resetRewardFactorWhenIdle();
}

void VPNConnectorManager::connectionProxyRequest(const VPNMessage& message, const NetworkPackageStorage& packageData) {
    const std::string requester = packageData.body.origin_actor.to_string();
    LOG_UNTAGGED("[VPN] Request proxy 1 {} {} {}", message.chainIndex, message.handshakeID, packageData.identifier);
    LOG_UNTAGGED("[VPN] MUTEX 13");
    // Held until the method returns: the pointer found below refers into this cache and is used by
    // forwardConnectionRequest.
    auto cache = *node->vpn_storage().vpnHandhakeCacheInProccess;
    VPNConfigStorage::VPNHandhakeCache* entry = nullptr;
    // Checked before the search, because both numbers become part of an address text. A value out
    // of range leaves the entry null, so the Request is dropped without a reply.
    if (message.hopsLeft >= 0 && message.hopsLeft <= kMaxHops && vpn_roles::isChainIndex(message.chainIndex)) {
        for (VPNConfigStorage::VPNHandhakeCache& e : *cache) {
            LOG_UNTAGGED("[VPN] inside check {} {} {}", e.chainIndex, e.handshakeID, e.requesterActorID);
            if (e.chainIndex == message.chainIndex && e.handshakeID == message.handshakeID &&
                e.requesterActorID == requester) {
                entry = &e;
                break;
            }
        }
    }
    if (entry != nullptr) forwardConnectionRequest(message, packageData, *entry);
    LOG_UNTAGGED("[VPN] Request server end");
}

// The caller must hold the cache lock, as the entry is a reference into the cache. What is written
// to it here is read again later: the key and addresses by setProxy, the connection by
// answerRequester.
void VPNConnectorManager::forwardConnectionRequest(const VPNMessage& message, const NetworkPackageStorage& packageData,
                                                   VPNConfigStorage::VPNHandhakeCache& entry) {
    entry.createdAt = now();
    // The hop count makes the address differ between proxies of one chain. With hopsLeft 2 this
    // proxy has a 2 after the leading 101; the next proxy receives 3 and uses that.
    entry.proxyAddress = "101." + std::to_string(message.hopsLeft) + vpn_roles::chainText(message.chainIndex) + ".0.1";
    entry.requesterAddresses = message.requesterAddresses;
    entry.requesterPublicKey = message.wireguardPublicKey;
    // The connection the requester used. The answer goes back through it once the next hop has
    // responded.
    entry.connectionIdentifier = packageData.identifier;

    VPNMessage forwarded;
    forwarded.senderActorID = systemActorId();
    forwarded.command = NetworkVPNCommand::CONNECTION;
    // Taken from the handshake entry and not from the message, whose type describes this node. It
    // tells the next hop whether to act as another proxy or as the exit point.
    forwarded.vpnType = static_cast<NetworkVPNType>(entry.vpnType);
    forwarded.chainIndex = message.chainIndex;
    forwarded.handshakeID = message.handshakeID;
    // A count of 99 is still accepted here and goes out as 100, which a following proxy refuses.
    // This bounds the length of a chain.
    forwarded.hopsLeft = message.hopsLeft + 1;
    forwarded.lookingForNodeID = entry.nextActorID;
    // The key of the position the next tunnel will take (the lowest free
    // one): after a removal the record count may name a live tunnel's key.
    forwarded.wireguardPublicKey = publicKeyAt(vpnManager ? vpnManager->nextKeyPosition() : -1);
    forwarded.requesterAddresses = message.requesterAddresses;
    // Each proxy appends its own address at the end, so one address from the client becomes two
    // after the first proxy and three after the second, in the order of the hops.
    forwarded.requesterAddresses.push_back(entry.proxyAddress);

    NetworkManager* manager = network();
    if (manager == nullptr) return;
    // Both the address and the identifier must match, so another connection to the same address is
    // not taken for the next hop's.
    const std::string identifier = findConnection(entry.nextPublicIP, entry.nextNetworkIdentifier);
    if (!identifier.empty()) {
        setConstantSocketByIdentifier(identifier, true, true);
        const std::string sent = sendVpn(forwarded, SendMode::Focused, MessageStatus::Request, focusedOn(identifier));
        LOG_UNTAGGED("[VPN] Request proxy SEND connection request {}", sent);
        return;
    }
    // At 999 connections the second test is not evaluated and nothing is closed. At 1000 one
    // connection has to give way first, and if none can be removed the Request is not forwarded.
    if (manager->active_connections_count() >= kConnectionLimit && !manager->removeOneConnection()) {
        LOG_UNTAGGED("[VPN] Request proxy SEND fail: no identifier");
        return;
    }
    // The address came from a peer: dialled only under the rule for
    // peer-handed addresses.
    if (!manager->dialable(entry.nextPublicIP)) {
        LOG_UNTAGGED("[VPN] Request proxy SEND fail: address refused {}", entry.nextPublicIP);
        return;
    }
    LOG_UNTAGGED("[VPN] processConnection, Creating NEW connection {}", entry.nextPublicIP);
    Q_EMIT manager->connectToNode(QString::fromStdString(entry.nextPublicIP), Network::Protocol::WebSocket, false, true,
                                  false);
    // The message is serialised now, because both it and the cache lock are gone by the time the
    // new connection becomes active.
    waitForSocket(entry.nextPublicIP, CustomMessage{ActorId(), MessagePack::serialize(forwarded)},
                  "[VPN] Request proxy SEND connection request FROM wait socket storage");
}

void VPNConnectorManager::connectionProxyResponse(const VPNMessage& message, const NetworkPackageStorage& packageData) {
    LOG_UNTAGGED("[VPN] Response proxy 1");
    LOG_UNTAGGED("[VPN] MUTEX 9");
    // Stays locked through answerRequester, which writes to the entry found below.
    auto cache = *node->vpn_storage().vpnHandhakeCacheInProccess;
    VPNConfigStorage::VPNHandhakeCache* entry = nullptr;
    for (VPNConfigStorage::VPNHandhakeCache& e : *cache) {
        // Only the next hop, through its own connection, answers for the chain.
        if (e.chainIndex == message.chainIndex && e.handshakeID == message.handshakeID &&
            !e.nextNetworkIdentifier.empty() && e.nextNetworkIdentifier == packageData.identifier) {
            entry = &e;
            break;
        }
    }
    if (entry != nullptr) answerRequester(message, packageData, *entry);
    LOG_UNTAGGED("[VPN] Response proxy end");
}

void VPNConnectorManager::answerRequester(const VPNMessage& message, const NetworkPackageStorage& packageData,
                                          VPNConfigStorage::VPNHandhakeCache& entry) {
    LOG_UNTAGGED("[VPN] Response proxy 2");
    entry.createdAt = now();
    // Must be stored before the entry is copied for the timer and before setProxy reads it, as the
    // next hop's key is part of the proxy's tunnel.
    entry.nextPublicKey = message.wireguardPublicKey;
    LOG_UNTAGGED("[VPN] Response proxy 3");
    VPNMessage answer;
    answer.senderActorID = systemActorId();
    answer.command = NetworkVPNCommand::CONNECTION;
    answer.vpnType = NetworkVPNType::PROXY;
    answer.chainIndex = message.chainIndex;
    answer.handshakeID = message.handshakeID;
    answer.hopsLeft = 0;
    answer.lookingForNodeID = entry.requesterActorID;
    answer.senderPublicIP = node->getInitPublicIPAndCountry().first.toStdString();
    // This proxy's tunnel is not built yet, so its key is read at the position it will take, by
    // the same rule as in the forwarded Request.
    answer.wireguardPublicKey = publicKeyAt(vpnManager ? vpnManager->nextKeyPosition() : -1);
    // Without a connection to the requester the method stops before the timer is started, so no
    // tunnel is built for a requester that cannot be told.
    if (entry.connectionIdentifier.empty()) {
        LOG_CRITICAL("[VPN] Response proxy SEND connection failed: no identifier. ");
        return;
    }
    setConstantSocketByIdentifier(entry.connectionIdentifier, true, true);
    const std::string sent =
        sendVpn(answer, SendMode::Focused, MessageStatus::Response, focusedOn(entry.connectionIdentifier));
    LOG_UNTAGGED("[VPN] Response proxy SEND connection response {} {}", answer.senderActorID, sent);

    const ActorId nextHop = packageData.body.origin_actor;
    const std::string arriving = packageData.identifier;
    // A copy, since the cache entry may be erased or moved before the timer fires and a captured
    // reference would dangle.
    const VPNConfigStorage::VPNHandhakeCache held = entry;
    // Passing the connector as the context runs the step on its thread and cancels it if the
    // connector is destroyed first.
    QTimer::singleShot(kProxySetUpDelayMs, this,
                       [this, message, nextHop, arriving, held] { proxySetUp(message, nextHop, arriving, held); });
}

// setProxy looks up the live cache entry again and erases it on success. The tunnel record is
// therefore filled from the copy passed in, not from the cache.
void VPNConnectorManager::proxySetUp(const VPNMessage& response, const ActorId& nextHop, const std::string& arriving,
                                     const VPNConfigStorage::VPNHandhakeCache& entry) {
    if (!setProxy(response, nextHop)) {
        LOG_UNTAGGED("Init proxy failed, delete all next...");
        // The next hop answered before this set-up began and may already have its side up, so it
        // is told to end the tunnel.
        sendDisconnect(response.handshakeID, entry.nextActorID, entry.nextNetworkIdentifier);
        return;
    }
    LOG_UNTAGGED("Identifiers req&next {} {}", entry.requesterActorID, entry.nextActorID);
    VPNConfigStorage::VPNWorkers record;
    record.handshakeID = response.handshakeID;
    record.chainIndex = response.chainIndex;
    record.requesterActorID = entry.requesterActorID;
    record.requesterPublicKey = entry.requesterPublicKey;
    record.nextPublicKey = entry.nextPublicKey;
    record.nextActorID = entry.nextActorID;
    record.nextPublicIP = entry.nextPublicIP;
    // The connection the Response came through; processDisconnect relays to it later.
    record.nextIdentifier = arriving;
    // A proxy has a neighbour on both sides, so both times start at the same instant instead of
    // one being 0.
    record.requesterHandshakeChangedAt = nowMs(*this);
    record.nextHandshakeChangedAt = record.requesterHandshakeChangedAt;
    addTunnelRecord(record, NetworkVPNType::PROXY);
    const QDateTime current = now();
    auto reserved = *blockedChainIndexes;
    // Clears out only reservations that have aged out. The index of the chain just built stays
    // reserved until its own time has passed.
    std::erase_if(*reserved, [&](const auto& e) { return VPNConfigStorage::expired(e.second, current); });
}

// Keeps one outstanding request. A newer one replaces the older, whose late answer is then
// ignored. Both values change under one lock, so the check in connectionClientResponse cannot see
// the id of one request with the connection of another.
void VPNConnectorManager::noteClientRequest(const std::string& handshakeID, const std::string& identifier) {
    std::lock_guard lock(clientRequestMutex_);
    clientRequestHandshakeID_ = handshakeID;
    clientRequestIdentifier_ = identifier;
}

void VPNConnectorManager::connectionClientResponse(const VPNMessage& message,
                                                   const NetworkPackageStorage& packageData) {
    // Only the answer to this client's own Request, from the connection it
    // went to, and only once.
    {
        std::lock_guard lock(clientRequestMutex_);
        // An empty stored id means no request is outstanding, which also stops a Response with an
        // empty handshake id from matching.
        if (clientRequestHandshakeID_.empty() || message.handshakeID != clientRequestHandshakeID_ ||
            packageData.identifier != clientRequestIdentifier_) {
            LOG_UNTAGGED("[VPN] Response client ignored: not the answer to this client's request {}",
                         message.handshakeID);
            return;
        }
        // Cleared before the timer starts, so a duplicate answer arriving within the 2000 ms wait
        // does not schedule a second set-up.
        clientRequestHandshakeID_.clear();
        clientRequestIdentifier_.clear();
    }
    setConstantSocketByIdentifier(packageData.identifier, true, true);
    const ActorId peer = packageData.body.origin_actor;
    const std::string arriving = packageData.identifier;
    QTimer::singleShot(kClientSetUpDelayMs, this,
                       [this, message, peer, arriving] { clientSetUp(message, peer, arriving); });
}

void VPNConnectorManager::clientSetUp(const VPNMessage& response, const ActorId& peer, const std::string& arriving) {
    LOG_UNTAGGED("[VPN] Response client 1");
    // setClient itself blocks for 2 s, so the steps below run about 4 s after the answer arrived.
    if (setClient(response, peer)) {
        clientInProcess.exchange(false);
        clientRouteActorIDs->clear();
        LOG_UNTAGGED("[VPN] Response client 1 1");
        // A successful set-up is not enough for a record: the tunnel must also report a
        // connection. Otherwise there is no CLIENT role, no record for the watchdog and no
        // vpn_connected call.
        if (vpnManager && vpnManager->isConnected()) {
            LOG_UNTAGGED("[VPN] Response client 1 1 1");
            VPNConfigStorage::VPNWorkers record;
            record.handshakeID = response.handshakeID;
            record.chainIndex = response.chainIndex;
            // The requester fields stay empty because the client starts the chain. The next hop is
            // the one neighbour this record names.
            record.nextActorID = peer.to_string();
            record.nextPublicIP = response.senderPublicIP;
            record.nextIdentifier = arriving;
            record.requesterHandshakeChangedAt = 0;
            record.nextHandshakeChangedAt = nowMs(*this);
            addTunnelRecord(record, NetworkVPNType::CLIENT);
            LOG_UNTAGGED("[VPN] Connected to vpn. Receiving public ip...");
            const std::pair<QString, QString> own = node->vpn_lookup_public_ip(QString());
            // A PROXY answer means the address in it belongs to the first hop and not to the exit
            // point, so that hop is reported first, with true. A client joined directly to an exit
            // point makes only the second call.
            if (response.vpnType == NetworkVPNType::PROXY) {
                node->vpn_connected(node->vpn_lookup_public_ip(QString::fromStdString(response.senderPublicIP)), true);
            }
            node->vpn_connected(own, false);
        }
    }
    LOG_UNTAGGED("[VPN] Response client end");
}

// --- Disconnect ---

void VPNConnectorManager::processDisconnect(const VPNMessage& received, const NetworkPackageStorage& packageData) {
    const VPNMessage message = received;
    LOG_UNTAGGED("[VPN] Achieved VPNDisconnect(Request)");
    const std::string sender = packageData.body.origin_actor.to_string();
    // Copied out under the lock, so the neighbour check and the relay work without holding it and
    // do not depend on the record staying in the map.
    std::optional<VPNConfigStorage::VPNWorkers> record;
    {
        auto workers = *node->vpn_storage().vpnWorkers;
        const auto found = workers->find(message.handshakeID);
        if (found != workers->end()) record = found->second;
    }
    // Every flooded handshake Request shows its id: only a neighbour of this
    // tunnel may end it.
    if (!record ||
        (sender != record->requesterActorID && (record->nextActorID.empty() || sender != record->nextActorID))) {
        LOG_UNTAGGED("[VPN] VPNDisconnect ignored: {} is no neighbour of tunnel {}", sender, message.handshakeID);
        return;
    }
    const VPNConfigStorage::RoleState state = node->vpn_storage().role();
    // An exit point is the end of the chain and has no next hop to tell, so it goes straight to
    // the delayed removal.
    if (state.active && state.role != NetworkVPNType::SERVER) {
        LOG_UNTAGGED("[VPN] MUTEX 14");
        // The handshake id and command are kept and the sender becomes this node. The next hop
        // checks the envelope's origin, and there this node is the recorded requester.
        VPNMessage relayed = message;
        relayed.senderActorID = systemActorId();
        relayed.lookingForNodeID = record->nextActorID;
        if (record->nextIdentifier.empty()) {
            LOG_UNTAGGED("[VPN] VPNDisconnect send VPNDisconnect fail: empty identifier.");
        } else {
            const std::string sent =
                sendVpn(relayed, SendMode::Focused, MessageStatus::Request, focusedOn(record->nextIdentifier));
            LOG_UNTAGGED("[VPN] VPNDisconnect send VPNDisconnect {}", sent);
        }
    }
    const std::string handshakeID = message.handshakeID;
    // Captures just the id, so disconnectVPN looks the record up afresh. If a second DISCONNECT or
    // the watchdog removed it within the 200 ms, there is nothing left to remove.
    QTimer::singleShot(kDisconnectDelayMs, this, [this, handshakeID] { disconnectVPN(handshakeID); });
}

// Only tells the other side; the local tunnel and its record are left as they are. proxySetUp uses
// it when its own set-up failed and there is no local record to remove.
void VPNConnectorManager::sendDisconnect(const std::string& handshakeID, const std::string& lookingForNodeID,
                                         const std::string& identifier) {
    VPNMessage message;
    message.senderActorID = systemActorId();
    message.command = NetworkVPNCommand::DISCONNECT;
    message.handshakeID = handshakeID;
    message.lookingForNodeID = lookingForNodeID;
    if (identifier.empty()) {
        LOG_UNTAGGED("[VPN] VPNDisconnect send fail: empty identifier.");
        return;
    }
    const std::string sent = sendVpn(message, SendMode::Focused, MessageStatus::Request, focusedOn(identifier));
    LOG_UNTAGGED("[VPN] VPNDisconnect sended, messageID: {}", sent);
    // A node that still carries tunnels keeps the factor of its role.
    resetRewardFactorWhenIdle();
}

// The lock covers just the emptiness check and is released before the node is called. When
// disconnectVPN calls this, it still holds the same recursive lock around the whole call.
void VPNConnectorManager::resetRewardFactorWhenIdle() {
    {
        auto workers = *node->vpn_storage().vpnWorkers;
        if (!workers->empty()) return;
    }
    node->set_vpn_reward_factor("1");
    LOG_INFO("VPN disconnected: standard rewards only");
}

void VPNConnectorManager::disconnectVPN(const std::string& handshakeID) {
    if (!vpnManager) return;
    // Read before the removal so that the end of the method can tell whether this call made the
    // difference.
    const bool couldServe = vpnManager->canBeServer();
    // Held to the end; the watchdog already holds it (recursive).
    auto workers = *node->vpn_storage().vpnWorkers;
    // An unknown or already removed id is no error: nothing is disconnected, but the checks for an
    // idle node below still run.
    const auto found = workers->find(handshakeID);
    bool removed = false;
    if (found != workers->end()) {
        try {
            vpnManager->disconnect(found->second.chainIndex);
        } catch (const std::exception& error) {
            // The record stays: a later pass of the watchdog or a later
            // DISCONNECT tries again.
            LOG_CRITICAL("[VPN] VPNConnectorManager::disconnectVPN exception: {}", error.what());
            return;
        }
        // Erased only after the manager has let the tunnel go, so a tunnel that is still up does
        // not lose its record.
        workers->erase(found);
        removed = true;
    }
    // With two tunnels recorded, removing one leaves the role and the factor alone; removing the
    // second clears both.
    if (workers->empty()) {
        node->vpn_storage().setRole(NetworkVPNType::CLIENT, false);
        // The role's factor ends with its last tunnel.
        if (removed) resetRewardFactorWhenIdle();
    }
    // Announces only a change from false to true. If the node could already serve before the
    // removal, peers hear nothing new.
    if (!couldServe && vpnManager->canBeServer()) {
        LOG_UNTAGGED("[VPN] Trying to return DFS localization file");
        send_vpn_status(true, std::string());
    }
}

// --- Watchdog ---

void VPNWorkerThread::checkTunnels() {
    // Runs on the watchdog thread and does nothing unless a role is active and a VPN manager
    // exists.
    VPNConfigStorage& storage = node->vpn_storage();
    const VPNConfigStorage::RoleState state = storage.role();
    // A shared copy keeps the VPN manager alive until the walk is over, and the reader below
    // refers to it.
    const std::shared_ptr<morvath::vpn::VPNManager> vpn = manager->vpnManager;
    if (!state.active || !vpn) return;
    vpn_watch::ManagerReader reader(*vpn);
    // Held for the whole walk, so the connector thread waits here before it can add or remove a
    // record.
    auto workers = *storage.vpnWorkers;
    // The walk gets the clock as a function, so it can read the time anew as it goes. Its callback
    // locks the records again on this thread and may erase the one being looked at, so the walk
    // must not use an iterator or reference to that record afterwards.
    vpn_watch::walkTunnels(
        *workers, static_cast<int>(state.role), [this] { return manager->now().toMSecsSinceEpoch(); }, reader,
        [this](const std::string& handshakeID) { manager->disconnectVPN(handshakeID); });
}
