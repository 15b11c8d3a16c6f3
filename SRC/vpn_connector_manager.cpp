/*
 * Negotiates VPN tunnels between nodes over the peer network and keeps a directory of which actors
 * announce an exit in which country. A received message passes through networkCallbackSlot,
 * dispatch and dispatchMessage; handshakes then split by status, asked role and the client flag
 * into serverRequest, proxyRequest, proxyResponse or clientResponse. Requests spread by broadcast
 * and leave a cache entry at each hop that takes them, and a Response returns hop by hop through
 * those entries until the client answers it with a CONNECTION Request. The cache and client flag
 * live in the node's storage, outside this object. The wrapper runs the manager on its own thread
 * and must stop that thread before deleting the manager.
 */
#include "SRC/vpn_connector_manager.h"

#include <algorithm>
#include <exception>
#include <type_traits>
#include <variant>

#include <QCoreApplication>
#include <QFile>
#include <QThread>
#include <QTimer>
#include <fmt/format.h>

#include "SRC/vpn_node.h"
#include "SRC/vpn_roles.h"
#include "SRC/vpn_worker_thread.h"
#include "network/isocket_service.h"
#include "network/network_manager.h"
#include "network/responder.h"
#include "utils/enum_name.h"
#include "utils/hlv_utils.h"
#include "utils/logger.h"

namespace {

// A Request with this country accepts an exit point anywhere, just as an empty country does; see
// serverRequest.
constexpr const char* kRandomCountry = "RANDOM";
// Stands in for an unknown own country in announcements, because a receiver rejects an
// announcement whose country is empty.
constexpr const char* kOtherCountry = "Other";

// Merges several lambdas into one callable, so that std::visit picks the overload matching the
// alternative the variant holds.
template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Lets dispatch write Overloaded{...} without naming the lambdas' types, which have no names to
// write.
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// --- Frame ---

VPNConnectorManager::VPNConnectorManager(VpnNode* node) : QObject(nullptr), node(node) {}

// The worker was given a pointer to this object, so it is asked to stop and then joined before the
// members go. Repeating this after stopThreadWork does no harm: waiting on a finished QThread
// returns at once.
VPNConnectorManager::~VPNConnectorManager() {
    LOG_UNTAGGED("[VPN] VPNConnectorManager::~VPNConnectorManager start destruction.");
    if (workerThread) {
        workerThread->stop();
        workerThread->wait();
    }
    LOG_UNTAGGED("[VPN] VPNConnectorManager::~VPNConnectorManager destruction finished.");
}

// Must run on the thread this object lives in, since the timer created here belongs to the calling
// thread. The wrapper ensures that by connecting it to QThread::started after moveToThread.
void VPNConnectorManager::Init() {
    vpnManager = vpnManagerFactory_ ? vpnManagerFactory_() : morvath::vpn::VPNManager::create();
    // A repeated Init joins the earlier worker before the assignment below destroys it; destroying
    // a QThread that is still running aborts the program.
    if (workerThread) {
        workerThread->stop();
        workerThread->wait();
    }
    workerThread = std::make_unique<VPNWorkerThread>(this, node);
    workerThread->start(QThread::InheritPriority);
    LOG_UNTAGGED("[VPN] VPNConnectorManager::Init");

    if (NetworkManager* manager = network()) {
        connect(manager, &NetworkManager::customMessageReceived, this, &VPNConnectorManager::networkCallbackSlot);
        // The direct connection runs the lambda on whichever thread activates the socket, not on
        // the connector thread. What it reaches must therefore rely on locks; the waiting actions
        // are kept behind one. The message slot above uses the default connection and so runs on
        // this object's thread.
        connect(
            manager, &NetworkManager::newSocketActivatedWithParams, this,
            [this](std::string address, std::string identifier) { onSocketActivated(address, identifier); },
            Qt::DirectConnection);
    }
    connect(this, &VPNConnectorManager::shutdownAll, this, &VPNConnectorManager::shutdownAllSlot);

    clearSocketsTimer = new QTimer(this);
    connect(clearSocketsTimer, &QTimer::timeout, this, &VPNConnectorManager::clearSockets);
    clearSocketsTimer->start(kClearSocketsMs);
    // Set last, because waitInitialised polls this flag: once it is true, the VPN manager, the
    // worker, the connections and the timer are all in place.
    initialised_.store(true);
}

// Runs on the connector thread, through the blocking call in the wrapper's stop, because a QTimer
// may only be stopped from the thread it lives in. The null checks cover a stop that comes before
// Init has made the timer or the worker.
void VPNConnectorManager::stopThreadWork() {
    if (clearSocketsTimer != nullptr) clearSocketsTimer->stop();
    if (workerThread) {
        workerThread->stop();
        workerThread->wait();
    }
}

// Drops socket actions that waited too long, then, unless the VPN is connected, takes the VPN mark
// off the connections again. The inner block ends first so that the waiting list's lock is
// released before the connections are locked.
void VPNConnectorManager::clearSockets() {
    {
        const QDateTime current = now();
        auto waiting = *waitSocketStorage;
        // Age is counted in whole seconds, and an entry exactly as old as the lifetime is already
        // removed.
        std::erase_if(*waiting, [&](const auto& entry) {
            return entry.second.registeredAt.secsTo(current) >= kWaitSocketLifetimeSecs;
        });
    }
    if (vpnManager && vpnManager->isConnected()) return;
    NetworkManager* manager = network();
    if (manager == nullptr) return;
    const NetworkManager::ConnectionSet connections = manager->connections();
    auto locked = *connections;
    // Counts the constant connections first, so that clearing the VPN ones does not strip them
    // all. With three connections that are both constant and VPN, the first keeps its constant
    // mark, the second loses it (3 to 2) and so does the third (2 to 1), leaving one constant
    // connection.
    int constants = 0;
    for (SocketService* connection : *locked) {
        if (connection->is_constant()) ++constants;
    }
    bool first = true;
    for (SocketService* connection : *locked) {
        if (connection->is_vpn()) {
            if (constants >= 2 && !first) {
                connection->set_constant(false);
                --constants;
            }
            connection->set_vpn(false);
        }
        first = false;
    }
}

// The callback receives the state after disconnecting, so false means the tunnel is down. Without
// a VPN manager the slot returns and the callback is not called.
void VPNConnectorManager::shutdownAllSlot(std::function<void(bool)> onResultFunc) {
    if (!vpnManager) return;
    vpnManager->disconnect(std::nullopt);
    if (onResultFunc) onResultFunc(vpnManager->isConnected());
}

// Has no effect before Init has created the VPN manager; the value is not kept for later.
void VPNConnectorManager::setVPNServerPermission(morvath::vpn::VPNManager::VPNPermission permission) {
    if (vpnManager) vpnManager->setVPNServerPermission(permission);
}

// Returns an empty string both when the file cannot be opened and when it is empty, so a caller
// can tell the two apart only by the log.
QString VPNConnectorManager::readFile(VpnNode* from, const ActorId& owner, const std::string& name) {
    const std::string path = from->vpn_stored_file(owner, name);
    LOG_UNTAGGED("[VPN] file path for key: {}", path);
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        LOG_UNTAGGED("[VPN] Could not open publicKey file storage: {}", file.errorString());
        return {};
    }
    return QString::fromUtf8(file.readAll());
}

// Builds the addressing for an answer: the Request is named by its message id and no connection is
// listed.
Responder VPNConnectorManager::replyTo(const std::string& requestMessageId) {
    Responder responder;
    responder.message_id = requestMessageId;
    return responder;
}

// Builds the addressing for one known connection. An empty identifier adds nothing, so the result
// then equals a default Responder.
Responder VPNConnectorManager::focusedOn(const std::string& identifier) {
    Responder responder;
    if (!identifier.empty()) responder.identifiers.insert(identifier);
    return responder;
}

// Address and identifier must both match, since several nodes can share one address. The result is
// the identifier itself, or an empty string when nothing matches, which clientResponse takes as
// the sign to open a new connection.
std::string VPNConnectorManager::findConnection(const std::string& address, const std::string& identifier) {
    NetworkManager* manager = network();
    if (manager == nullptr) return {};
    const NetworkManager::ConnectionSet connections = manager->connections();
    auto locked = *connections;
    for (SocketService* connection : *locked) {
        if (connection->ip_text() == address && connection->identifier_text() == identifier) {
            return connection->identifier_text();
        }
    }
    return {};
}

NetworkManager* VPNConnectorManager::network() const { return node != nullptr ? node->network() : nullptr; }

// A zero id becomes an empty string rather than the text of a zero id, so a node without an
// identity does not pass for an actor with one.
std::string VPNConnectorManager::systemActorId() const {
    const ActorId id = node->vpn_system_actor_id();
    return id.is_zero() ? std::string() : id.to_string();
}

std::string VPNConnectorManager::announcedCountry() const {
    const std::string country = node->getInitPublicIPAndCountry().second.toStdString();
    return country.empty() ? std::string(kOtherCountry) : country;
}

// Wraps the message in the Custom envelope and hands it to the network. The result is empty when
// there is no network manager; the handshake methods use it only for logging.
std::string VPNConnectorManager::sendVpn(const VPNMessage& message, SendMode mode, MessageStatus status,
                                         const Responder& responder) {
    NetworkManager* manager = network();
    if (manager == nullptr) return {};
    const CustomMessage custom{ActorId(), MessagePack::serialize(message)};
    return manager->send_message(custom, MessageType::Custom, mode, status, responder);
}

// --- Dispatch ---

void VPNConnectorManager::networkCallbackSlot(NetworkPackageStorage packageData, CustomMessage customPackage) {
    // Gate for everything received: while the node has its VPN turned off, messages are neither
    // processed nor passed on from here.
    if (node == nullptr || !node->vpn_enabled()) return;
    // Decoding and handling may throw on malformed input. The exception has to end here, because
    // Qt does not support exceptions that leave a slot and run through its event loop.
    try {
        dispatch(packageData, customPackage);
    } catch (const std::exception& error) {
        LOG_CRITICAL("[VPN] Exception VPNWorkerThread::networkCallbackSlot:  {}", error.what());
    }
}

// The envelope does not say what it carries: recognise_vpn_payload turns the bytes into one of the
// alternatives, with monostate for bytes it cannot place. A new alternative needs its own lambda
// here, or the visit will not compile.
void VPNConnectorManager::dispatch(const NetworkPackageStorage& packageData, const CustomMessage& customPackage) {
    std::visit(Overloaded{
                   [&](const VPNMessage& message) { dispatchMessage(message, packageData, customPackage); },
                   [&](const VpnDirectory& directory) { onDirectory(directory, packageData); },
                   [&](const VpnCountryMessage& message) { onCountryMessage(message, packageData); },
                   [&](const VpnStatusRequest&) { onStatusRequest(); },
                   [&](const std::monostate&) { LOG_CRITICAL("[VPN] VPNMessage deserialize error"); },
               },
               recognise_vpn_payload(customPackage.data));
}

// Filters before acting, and the order matters: the node's own Requests are dropped, messages for
// others or excluding this node are only passed on, and the identity check comes last, just before
// a command can change state.
void VPNConnectorManager::dispatchMessage(const VPNMessage& message, const NetworkPackageStorage& packageData,
                                          const CustomMessage& customPackage) {
    const MessageBody& body = packageData.body;
    LOG_UNTAGGED("{}", fmt::format("[VPN] Achieved {}({}), VPN type: {}, messageID: {}, init senderID: {}, senderID: {} "
                                   ", identifier: {}",
                                   magic::enum_name(message.command), magic::enum_name(body.status),
                                   magic::enum_name(message.vpnType), body.message_id,
                                   body.origin_actor.to_string(), body.relay_actor.to_string(),
                                   packageData.identifier));
    const std::string self = systemActorId();
    NetworkManager* manager = network();
    // A broadcast can come back to its sender, which must not become a hop in its own chain. The
    // test covers Requests only.
    if (body.status == MessageStatus::Request && message.senderActorID == self) {
        LOG_UNTAGGED("[VPN] VPN Package ignored completly!");
        return;
    }
    // An empty target means the message is for whoever receives it. With a target set, the other
    // nodes just carry it further.
    if (!message.lookingForNodeID.empty() && message.lookingForNodeID != self) {
        LOG_UNTAGGED("[VPN] VPN Package ignored: ActorID not contains in lookingForNodeID {} {}", self,
                     body.message_id);
        if (manager != nullptr) manager->sendBrodcastMessageFurther(packageData);
        return;
    }
    // proxyRequest adds its own id to this list, so a Request that returns to a proxy already in
    // the chain is forwarded but not taken a second time.
    if (message.networkIdentifiersToIgnore.contains(self)) {
        LOG_UNTAGGED("[VPN] VPN Package ignored: ActorID contains in networkIdentifiersToIgnore {} {}", self,
                     body.message_id);
        if (manager != nullptr) manager->sendBrodcastMessageFurther(packageData);
        return;
    }
    // Every builder writes its own id into senderActorID, and a requester
    // its own into systemActorID: both must be the actor that signed the
    // envelope, or replies and handshake slots would rest on a claimed id.
    const std::string& origin = body.origin_actor.to_string();
    // An empty systemActorID is let through, because serverRequest builds its Response without
    // one.
    if (message.senderActorID != origin || (!message.systemActorID.empty() && message.systemActorID != origin)) {
        LOG_UNTAGGED("[VPN] VPN Package ignored: sender is not the origin of the message {} {}", body.message_id,
                     origin);
        return;
    }
    switch (message.command) {
        case NetworkVPNCommand::DISCONNECT:
            processDisconnect(message, packageData);
            break;
        case NetworkVPNCommand::CONNECTION:
            processConnection(message, packageData);
            break;
        case NetworkVPNCommand::HANDSHAKE:
            // A handshake Request is spread before it is handled, so it reaches further nodes even
            // if this one has no slot or drops it. Responses are not broadcast here; proxyResponse
            // sends them back one hop at a time.
            if (body.status == MessageStatus::Request && manager != nullptr) {
                manager->sendBrodcastMessageFurther(packageData);
            }
            processHandshake(customPackage, message, packageData);
            break;
        default:
            break;
    }
}

// --- Directory and announcements ---

void VPNConnectorManager::onCountryMessage(const VpnCountryMessage& message, const NetworkPackageStorage& packageData) {
    if (!message.valid()) {
        LOG_CRITICAL("Invalid VpnCountryMessage: actor is zero or country is empty. Actor: '{}', country: '{}'",
                     message.actor.to_string(), message.country);
        return;
    }
    // An exit point announces itself only: the entry must be the signer's.
    if (message.actor != packageData.body.origin_actor) {
        LOG_CRITICAL("Invalid VpnCountryMessage: actor is not the sender. Actor: '{}', sender: '{}'",
                     message.actor.to_string(), packageData.body.origin_actor.to_string());
        return;
    }
    // Passed on before the comparison below, since peers may lack an entry this node already
    // holds.
    if (NetworkManager* manager = network()) manager->sendBrodcastMessageFurther(packageData);
    const auto country = vpnsByCountry.find(message.country);
    if (country != vpnsByCountry.end()) {
        const auto entry = country->second.find(message.actor);
        // A repeated announcement with the same status stops here, so country_update is emitted
        // only when the country or status is new.
        if (entry != country->second.end() && entry->second == message.status) return;
    }
    setDirectoryEntry(message.country, message.actor, message.status);
}

// Reads just the signer's own entry from each country and ignores what the directory says about
// other actors, the same rule as for single announcements. If the signer appears under several
// countries, the one visited last remains, because setDirectoryEntry clears the others.
void VPNConnectorManager::onDirectory(const VpnDirectory& directory, const NetworkPackageStorage& packageData) {
    const ActorId& origin = packageData.body.origin_actor;
    for (const auto& [country, actors] : directory) {
        if (country.empty()) continue;
        const auto entry = actors.find(origin);
        if (entry != actors.end()) setDirectoryEntry(country, origin, entry->second);
    }
}

// Moves or updates one actor's entry and reports it. An exit point that announces false stays
// listed with that status rather than being removed.
void VPNConnectorManager::setDirectoryEntry(const std::string& country, const ActorId& actor, bool status) {
    // An exit point has one entry, under the country it named last.
    for (auto it = vpnsByCountry.begin(); it != vpnsByCountry.end();) {
        // For an actor moving from country A to B, its entry under A is erased, and A itself goes
        // if that left it empty. Erasing yields the next iterator, so the loop must not advance
        // again in that case.
        if (it->first != country) it->second.erase(actor);
        it = it->second.empty() && it->first != country ? vpnsByCountry.erase(it) : std::next(it);
    }
    vpnsByCountry[country][actor] = status;
    Q_EMIT country_update(country, actor, status);
}

// A node answers only while its last stored status is true; otherwise it stays silent. The empty
// identifier makes the answer a broadcast.
void VPNConnectorManager::onStatusRequest() {
    if (vpnStatus.load()) send_vpn_status(true, std::string());
}

void VPNConnectorManager::send_vpn_status(bool status, const std::string& identifier) {
    // Stored before the early return, so a status request that arrives later is still answered
    // when this announcement could not be sent for want of an identity or a network.
    vpnStatus.store(status);
    const ActorId self = node->vpn_system_actor_id();
    NetworkManager* manager = network();
    if (self.is_zero() || manager == nullptr) return;
    const VpnCountryMessage announcement{self, announcedCountry(), status};
    const CustomMessage custom{ActorId(), MessagePack::serialize(announcement)};
    if (!identifier.empty()) {
        manager->send_message(custom, MessageType::Custom, SendMode::Focused, MessageStatus::NoStatus,
                              focusedOn(identifier));
    } else {
        manager->send_message(custom, MessageType::Custom, SendMode::Broadcast, MessageStatus::NoStatus, Responder());
    }
}

// Announces this node as an exit point at once if a connection is active, or else when the first
// one opens, since a broadcast without peers reaches nobody.
void VPNConnectorManager::announceServiceOnFirstConnection() {
    NetworkManager* manager = network();
    if (manager == nullptr || !vpnManager || !vpnManager->canBeServer()) return;
    if (manager->isActiveConnectionExists()) {
        send_vpn_status(true, std::string());
        return;
    }
    // The slot must disconnect itself, but its connection handle exists only after connect
    // returns. Sharing the handle through a pointer lets the lambda see the value assigned
    // afterwards.
    auto once = std::make_shared<QMetaObject::Connection>();
    *once = connect(manager, &NetworkManager::newSocketActivated, manager, [this, once] {
        // Disconnecting first makes the announcement a single one: later sockets no longer trigger
        // it.
        QObject::disconnect(*once);
        send_vpn_status(true, std::string());
    });
}

void VPNConnectorManager::send_vpns_request() {
    NetworkManager* manager = network();
    if (node->vpn_system_actor_id().is_zero() || manager == nullptr) return;
    LOG_UNTAGGED("Request vpns...");
    // The whole payload is a serialized true; the request has no fields of its own.
    const CustomMessage custom{ActorId(), MessagePack::serialize(true)};
    manager->send_message(custom, MessageType::Custom, SendMode::Broadcast, MessageStatus::NoStatus, Responder());
}

// --- Handshake ---

bool VPNConnectorManager::checkVPNAvailability(const NetworkVPNType& type) {
    switch (type) {
        case NetworkVPNType::CLIENT:
            return node->vpn_storage().clientRequested.load();
        case NetworkVPNType::SERVER:
            return vpnManager && vpnManager->canBeServer();
        case NetworkVPNType::PROXY:
            return vpnManager && vpnManager->canBeProxy();
    }
    return false;
}

bool VPNConnectorManager::checkHandshakeAccess(const std::string& requesterActorID, int limit) {
    return CheckVPNHandshakeAccess(requesterActorID, limit);
}

// Tells whether a requester may start a handshake: yes if it already has an entry, whose age is
// then reset, or if fewer than `limit` entries remain after expired ones are purged. With a limit
// of 2 and entries 3 s and 12 s old, the older is purged and 1 < 2 admits a newcomer; at 3 s and 5
// s, 2 < 2 refuses it. Callers already hold this lock, which works because it is recursive.
// Erasing invalidates iterators into the list, so none may be kept across the call.
bool VPNConnectorManager::CheckVPNHandshakeAccess(const std::string& requesterActorID, int limit) {
    const QDateTime current = now();
    auto locked = *node->vpn_storage().vpnHandhakeCacheInProccess;
    auto& cache = *locked;
    for (auto it = cache.begin(); it != cache.end();) {
        // Tested before the age, so an expired entry of the same requester is revived instead of
        // purged. The early return leaves the entries after it unexamined until a later call.
        if (it->requesterActorID == requesterActorID) {
            LOG_UNTAGGED("[VPN] VPNConnectorManager::CheckVPNHandshakeAccess found");
            it->createdAt = current;
            return true;
        }
        if (VPNConfigStorage::expired(it->createdAt, current)) {
            LOG_UNTAGGED("[VPN] DELETED vpnHandhakeCacheInProccess {}", it->handshakeID);
            it = cache.erase(it);
            continue;
        }
        ++it;
    }
    LOG_UNTAGGED("[VPN] VPNConnectorManager::CheckVPNHandshakeAccess not found");
    return cache.size() < limit;
}

// Sets both marks on the first connection with this identifier and does nothing if there is none.
// clearSockets later removes the VPN mark while no VPN is connected.
void VPNConnectorManager::setConstantSocketByIdentifier(const std::string& identifier, bool constant, bool vpn) {
    NetworkManager* manager = network();
    if (manager == nullptr) return;
    const NetworkManager::ConnectionSet connections = manager->connections();
    auto locked = *connections;
    for (SocketService* connection : *locked) {
        if (connection->identifier_text() == identifier) {
            connection->set_constant(constant);
            connection->set_vpn(vpn);
            return;
        }
    }
}

// Needed before a new attempt as a client: clientResponse turns Responses away while
// clientInProcess is set, and it only ever adds to the route set, so hops of the previous attempt
// would remain in it.
void VPNConnectorManager::ClearSavedCacheBeforeNextHandshake() {
    clientInProcess.store(false);
    clientRouteActorIDs->clear();
}

void VPNConnectorManager::processHandshake(const CustomMessage&, const VPNMessage& message,
                                           const NetworkPackageStorage& packageData) {
    const MessageStatus status = packageData.body.status;
    // In a Request, vpnType is the role asked of the receiver: SERVER wants an exit point, PROXY a
    // relay. Other values are ignored.
    if (status == MessageStatus::Request) {
        if (message.vpnType == NetworkVPNType::SERVER) serverRequest(message, packageData);
        if (message.vpnType == NetworkVPNType::PROXY) proxyRequest(message, packageData);
        return;
    }
    if (status == MessageStatus::Response &&
        (message.vpnType == NetworkVPNType::SERVER || message.vpnType == NetworkVPNType::PROXY)) {
        LOG_UNTAGGED("[VPN] Response 1");
        // The flag alone decides whose answer this is. While the node is asking for a tunnel
        // itself, Responses go to the client path and are not relayed.
        if (node->vpn_storage().clientRequested.load()) {
            clientResponse(message, packageData);
        } else {
            proxyResponse(message, packageData);
        }
    }
}

namespace {

// A broadcast Request can arrive through several peers. It is recognised by the envelope's message
// id and not by the handshake id, which a proxy copies unchanged into the Request it sends itself.
bool is_duplicate(const QList<VPNConfigStorage::VPNHandhakeCache>& cache, const std::string& messageId) {
    return std::any_of(cache.begin(), cache.end(),
                       [&](const auto& entry) { return entry.requestMessageID == messageId; });
}

}  // namespace

// Answers a Request as the exit point: it picks a chain index free along the whole path, responds
// and records the handshake. A failed check drops the Request without a refusal, so the requester
// just gets no Response from this node.
void VPNConnectorManager::serverRequest(const VPNMessage& message, const NetworkPackageStorage& packageData) {
    const MessageBody& body = packageData.body;
    const std::string self = systemActorId();
    // Held until the entry is appended, so the duplicate check, the slot check and the insertion
    // act as one step and two Requests cannot both take the last slot.
    auto locked = *node->vpn_storage().vpnHandhakeCacheInProccess;
    if (is_duplicate(*locked, body.message_id)) {
        LOG_UNTAGGED("[VPN] VPN Package ignored: dublicate.");
        return;
    }
    if (!CheckVPNHandshakeAccess(message.systemActorID, kServerSlots)) {
        LOG_UNTAGGED("[VPN] VPN Package ignored: no empty handshake slots for SERVER {} {}", self, body.message_id);
        return;
    }
    if (message.blockedActorIDs.contains(self)) {
        LOG_UNTAGGED("[VPN] VPN Package ignored. Actor blocked by user.");
        return;
    }
    if (!message.country.empty() && message.country != kRandomCountry &&
        message.country != node->getInitPublicIPAndCountry().second.toStdString()) {
        return;
    }
    if (!checkVPNAvailability(NetworkVPNType::SERVER)) {
        LOG_UNTAGGED("[VPN] VPN Package ignored: Server is impossible to create. {} {}", self, body.message_id);
        return;
    }
    LOG_UNTAGGED("[VPN] Request server 3 1 1");
    VPNMessage response;
    response.senderActorID = self;
    response.routeActorIDs = {self};
    response.senderNetworkIdentifier = node->network_identifier();
    response.command = NetworkVPNCommand::HANDSHAKE;
    response.vpnType = NetworkVPNType::SERVER;
    response.handshakeID = message.handshakeID;
    response.lookingForNodeID = message.systemActorID;
    response.senderPublicIP = node->getInitPublicIPAndCountry().first.toStdString();
    LOG_UNTAGGED("[VPN] Request server 3 1 2");

    // The Request collected the indexes in use at the hops it passed; adding this node's own gives
    // the set the new tunnel must avoid at every hop.
    std::set<int> used = message.usedChainIndexes;
    used.merge(vpnManager->getBlockChainIndexes());
    LOG_UNTAGGED("[VPN] Request server 3 1 3");
    LOG_UNTAGGED("[VPN] Request server 3 1 4");
    std::optional<int> chosen;
    // Takes the lowest free index. If the first, second and fourth of the range are used, the
    // third is chosen. A fully used range leaves `chosen` empty, and no Response is sent.
    for (int index = kMinChainIndex; index <= kMaxChainIndex; ++index) {
        if (!used.contains(index)) {
            chosen = index;
            break;
        }
    }
    LOG_UNTAGGED("[VPN] Request server 3 1 5 {} {}", chosen.has_value(), chosen.value_or(0));
    if (!chosen) return;
    response.chainIndex = *chosen;

    // Sent before the entry is recorded, but under the cache lock, so another thread cannot look
    // for the handshake in between.
    const std::string sent =
        sendVpn(response, SendMode::Focused, MessageStatus::Response, replyTo(body.message_id));
    LOG_UNTAGGED("[VPN] Request server SEND Response {}", sent);
    LOG_UNTAGGED("[VPN] Emplaced vpnHandhakeCacheInProccess {} {}", message.handshakeID, *chosen);
    VPNConfigStorage::VPNHandhakeCache entry;
    entry.handshakeID = message.handshakeID;
    entry.requestMessageID = body.message_id;
    entry.requesterActorID = message.systemActorID;
    // An exit point has no next hop to ask, so its entries carry CLIENT where proxyRequest stores
    // SERVER or PROXY.
    entry.vpnType = static_cast<int>(NetworkVPNType::CLIENT);
    entry.chainIndex = *chosen;
    entry.createdAt = now();
    locked->append(std::move(entry));
}

// Takes the place of the requester: it sends a new Request that names this node as the requester,
// so the Response comes back here. The original requester and its message id stay in the cache
// entry, where proxyResponse finds them.
void VPNConnectorManager::proxyRequest(const VPNMessage& message, const NetworkPackageStorage& packageData) {
    const MessageBody& body = packageData.body;
    const std::string self = systemActorId();
    LOG_UNTAGGED("[VPN] Request proxy 1");
    auto locked = *node->vpn_storage().vpnHandhakeCacheInProccess;
    if (is_duplicate(*locked, body.message_id)) {
        LOG_UNTAGGED("[VPN] VPN Package ignored: dublicate.");
        return;
    }
    LOG_UNTAGGED("[VPN] Request proxy 2");
    if (!CheckVPNHandshakeAccess(message.systemActorID, kProxySlots)) {
        LOG_UNTAGGED("[VPN] VPN Package ignored: no empty handshake slots for Proxy {} {}", self, body.message_id);
        return;
    }
    if (message.blockedActorIDs.contains(self)) {
        LOG_UNTAGGED("[VPN] VPN Package ignored. Actor blocked by user.");
        return;
    }
    if (!vpnManager || !vpnManager->canBeProxy()) {
        LOG_UNTAGGED("[VPN] VPN Package ignored: Proxy is impossible to create. {} {}", self, body.message_id);
        return;
    }
    LOG_UNTAGGED("[VPN] Request proxy 2 1 1");
    VPNMessage relayed;
    relayed.senderActorID = self;
    relayed.command = NetworkVPNCommand::HANDSHAKE;
    relayed.handshakeID = message.handshakeID;
    relayed.country = message.country;
    relayed.networkIdentifiersToIgnore = message.networkIdentifiersToIgnore;
    // Keeps hops further along from choosing this node again for the same chain.
    relayed.networkIdentifiersToIgnore.insert(self);
    relayed.senderPublicIP = node->getInitPublicIPAndCountry().first.toStdString();
    relayed.systemActorID = self;
    relayed.usedChainIndexes = message.usedChainIndexes;
    relayed.usedChainIndexes.merge(vpnManager->getBlockChainIndexes());
    {
        const QDateTime current = now();
        auto reserved = *blockedChainIndexes;
        // Indexes handed out in recent Responses count as used while their reservation is younger
        // than 10 s, even if no tunnel uses them yet. Older reservations are skipped here, not
        // removed.
        for (const auto& [index, at] : *reserved) {
            if (!VPNConfigStorage::expired(at, current)) relayed.usedChainIndexes.insert(index);
        }
    }
    // Each proxy uses up one hop, and the last one asks for an exit point. Starting with hopsLeft
    // 3, the first proxy asks for a PROXY with 2 left, the second for a PROXY with 1, and the
    // third for a SERVER with 0: three proxies, then the exit. Zero or negative values also lead
    // straight to the exit.
    if (message.hopsLeft < 2) {
        relayed.vpnType = NetworkVPNType::SERVER;
        relayed.hopsLeft = 0;
    } else {
        relayed.vpnType = NetworkVPNType::PROXY;
        relayed.hopsLeft = message.hopsLeft - 1;
    }
    LOG_UNTAGGED("[VPN] Emplaced vpnHandhakeCacheInProccess {} {}", message.handshakeID, 0);
    // Recorded before the broadcast goes out, so the entry exists when a Response arrives. Its
    // chain index stays 0 until then, as the exit point has yet to choose one.
    VPNConfigStorage::VPNHandhakeCache entry;
    entry.handshakeID = message.handshakeID;
    entry.requestMessageID = body.message_id;
    entry.requesterActorID = message.systemActorID;
    entry.vpnType = static_cast<int>(relayed.vpnType);
    entry.createdAt = now();
    locked->append(std::move(entry));

    LOG_UNTAGGED("[VPN] Request proxy 2 1 6");
    const std::string sent = sendVpn(relayed, SendMode::Broadcast, MessageStatus::Request, Responder());
    LOG_UNTAGGED("[VPN] Request proxy SEND Request {} {} {}", static_cast<int>(relayed.vpnType), self, sent);
}

// Handles the next hop's Response: it stores how to reach that hop, reserves the chain index and
// answers the original requester with this node's own address, so each hop learns the address of
// its neighbour only.
void VPNConnectorManager::proxyResponse(const VPNMessage& message, const NetworkPackageStorage&) {
    const std::string self = systemActorId();
    LOG_UNTAGGED("[VPN] Response 1 2");
    VPNMessage relayed;
    relayed.senderActorID = self;
    relayed.routeActorIDs = message.routeActorIDs;
    // The route grows on the way back. With exit E and proxies P2 and P1, it reads {E}, then {E,
    // P2}, then {E, P2, P1} when it reaches the client.
    relayed.routeActorIDs.insert(self);
    relayed.senderNetworkIdentifier = node->network_identifier();
    relayed.command = NetworkVPNCommand::HANDSHAKE;
    relayed.handshakeID = message.handshakeID;
    relayed.vpnType = message.vpnType;
    relayed.chainIndex = message.chainIndex;
    relayed.senderPublicIP = node->getInitPublicIPAndCountry().first.toStdString();
    relayed.systemActorID = self;
    LOG_UNTAGGED("[VPN] Response 1 2 1");
    LOG_UNTAGGED("[VPN] MUTEX 5");

    auto locked = *node->vpn_storage().vpnHandhakeCacheInProccess;
    // Each entry accepts one Response: once `responded` is set, later ones no longer match it. The
    // iterator is used until the end of the method, so nothing in between may add to or erase from
    // the list.
    auto entry = std::find_if(locked->begin(), locked->end(), [&](const auto& candidate) {
        return candidate.handshakeID == message.handshakeID && !candidate.responded;
    });
    if (entry == locked->end()) return;
    // The next hop's index and address later name interfaces and reach
    // shell commands and tunnel endpoints: an exact IPv4 or IPv6 text.
    if (!valid_chain_index(message.chainIndex) || !vpn_roles::isHostAddress(message.senderPublicIP)) return;
    entry->nextPublicIP = message.senderPublicIP;
    entry->nextNetworkIdentifier = message.senderNetworkIdentifier;
    entry->nextActorID = message.systemActorID;
    // Restarts the 10 s age, giving the requester time to follow up with its CONNECTION Request.
    entry->createdAt = now();
    entry->chainIndex = message.chainIndex;
    {
        auto reserved = *blockedChainIndexes;
        // Two tunnels through this node must not share an index. The entry remains unanswered in
        // this case, so a Response from another exit point with a different index can still be
        // taken.
        if (reserved->contains(message.chainIndex)) {
            LOG_CRITICAL("[VPN] Proxy handshake result from server ignored. Because chain Index already blocked: {}",
                         message.chainIndex);
            return;
        }
        reserved->emplace(message.chainIndex, entry->createdAt);
    }
    // The target can be filled in only now, as the requester is known from the entry alone. The
    // answer below likewise refers to the requester's message id, not to that of the Response just
    // received.
    relayed.lookingForNodeID = entry->requesterActorID;
    entry->responded = true;
    LOG_UNTAGGED("[VPN] Response 1 2 2");
    const std::string sent =
        sendVpn(relayed, SendMode::Focused, MessageStatus::Response, replyTo(entry->requestMessageID));
    LOG_UNTAGGED("[VPN] SENDED VPN handshake response {} {}", self, sent);
}

// Accepts a Response to this node's own handshake and sends the CONNECTION Request, over an
// existing connection or a newly opened one. A broadcast can bring several Responses; once one is
// taken, clientInProcess turns the rest away.
void VPNConnectorManager::clientResponse(const VPNMessage& message, const NetworkPackageStorage&) {
    if ((vpnManager && vpnManager->isConnected()) || clientInProcess.load()) {
        LOG_UNTAGGED("[VPN] VPN handshake response invalid. Client already in process.");
        return;
    }
    LOG_UNTAGGED("[VPN] Response 1 1");
    // Checked before use, because the index determines this client's tunnel address and the
    // sender's address may be dialled below.
    if (!valid_chain_index(message.chainIndex) || !vpn_roles::isHostAddress(message.senderPublicIP)) return;
    const std::string address = client_address_of(message.chainIndex);
    LOG_UNTAGGED("[VPN] Response 1 1 1");
    VPNMessage request;
    request.senderActorID = systemActorId();
    request.command = NetworkVPNCommand::CONNECTION;
    request.vpnType = NetworkVPNType::PROXY;
    request.requesterAddresses = {address};
    if (vpnManager && !vpnManager->getPublicKeys().empty()) {
        request.wireguardPublicKey = vpnManager->getPublicKeys().front();
    }
    request.hopsLeft = 1;
    request.chainIndex = message.chainIndex;
    request.handshakeID = message.handshakeID;
    // A proxy puts its own id in systemActorID when it relays a Response, so the request is aimed
    // at the nearest hop.
    request.lookingForNodeID = message.systemActorID;
    LOG_UNTAGGED("[VPN] Response 1 1 2");

    NetworkManager* manager = network();
    if (manager == nullptr) return;
    const std::string identifier = findConnection(message.senderPublicIP, message.senderNetworkIdentifier);
    auto addRoute = [&] {
        auto route = *clientRouteActorIDs;
        route->insert(message.routeActorIDs.begin(), message.routeActorIDs.end());
    };
    // The peer is already connected: the connection is marked and the request noted before
    // sending, so both are done by the time an answer can arrive.
    if (!identifier.empty()) {
        clientInProcess.exchange(true);
        addRoute();
        setConstantSocketByIdentifier(identifier, true, true);
        noteClientRequest(message.handshakeID, identifier);
        const std::string sent = sendVpn(request, SendMode::Focused, MessageStatus::Request, focusedOn(identifier));
        LOG_UNTAGGED("[VPN] SENDED VPN CONNECTION REQUEST {} {}", message.senderPublicIP, sent);
        return;
    }
    // At the limit another connection has to give way. If none can, the method returns with
    // clientInProcess still false, so a later Response can be tried; the refused address below
    // ends the same way.
    if (manager->active_connections_count() >= kConnectionLimit && !manager->removeOneConnection()) {
        LOG_UNTAGGED("[VPN] VPN connection request failed to send. (unknown identifier)");
        return;
    }
    // The address came from a peer: it is dialled only under the rule for
    // peer-handed addresses.
    if (!manager->dialable(message.senderPublicIP)) {
        LOG_UNTAGGED("[VPN] VPN connection request failed to send. (address refused) {}", message.senderPublicIP);
        return;
    }
    // Set before dialling, since more Responses may come in while the socket is still opening.
    clientInProcess.exchange(true);
    addRoute();
    LOG_UNTAGGED("[VPN] processHandshake, Creating NEW connection {}", message.senderPublicIP);
    Q_EMIT manager->connectToNode(QString::fromStdString(message.senderPublicIP), Network::Protocol::WebSocket, false,
                                  true, false);
    const std::string handshakeID = message.handshakeID;
    // The Request is serialized now and kept until the socket opens, as the peer's connection
    // identifier is not known before that.
    waitForSocket(message.senderPublicIP, CustomMessage{ActorId(), MessagePack::serialize(request)},
                  "[VPN] SENDED VPN CONNECTION REQUEST FROM wait socket storage",
                  [this, handshakeID](const std::string& identifier) { noteClientRequest(handshakeID, identifier); });
}

// Stores what to do once a socket to this address opens. There is one slot per address, so a
// second call replaces the first action; clearSockets discards an action that has waited too long.
void VPNConnectorManager::waitForSocket(const std::string& address, const CustomMessage& connectionRequest,
                                        const std::string& logLine,
                                        std::function<void(const std::string& identifier)> beforeSend) {
    // Captured by value, because the action runs after this method has returned and possibly on
    // another thread.
    auto action = [this, address, connectionRequest, logLine, beforeSend](const std::string& identifier) {
        setConstantSocketByIdentifier(identifier, true, true);
        if (beforeSend) beforeSend(identifier);
        std::string sent;
        if (NetworkManager* manager = network()) {
            sent = manager->send_message(connectionRequest, MessageType::Custom, SendMode::Focused,
                                         MessageStatus::Request, focusedOn(identifier));
        }
        LOG_UNTAGGED("{} {}, {}", logLine, address, sent);
    };
    auto waiting = *waitSocketStorage;
    (*waiting)[address] = WaitSocketAction{std::move(action), now()};
}

// Runs on the thread that activated the socket. The action is called with the waiting list's lock
// held, so clearSockets cannot erase it while it runs. Sockets nobody waits for are ignored.
void VPNConnectorManager::onSocketActivated(const std::string& address, const std::string& identifier) {
    auto waiting = *waitSocketStorage;
    const auto found = waiting->find(address);
    if (found != waiting->end() && found->second.action) found->second.action(identifier);
}

// --- Wrapper ---

VPNConnectorManagerWrapper::VPNConnectorManagerWrapper(VpnNode* node, QObject* parent,
                                                       VPNConnectorManager::VpnManagerFactory factory)
    : QObject(parent), manager(new VPNConnectorManager(node)), thread(new QThread()) {
    // Has to be set before the thread starts, since Init reads it there. The manager is built
    // without a parent because Qt refuses to move an object that has one to another thread.
    if (factory) manager->set_vpn_manager_factory(std::move(factory));
    manager->moveToThread(thread);
    connect(thread, &QThread::started, manager, &VPNConnectorManager::Init);
    // Nothing of the connector may run once the node's destruction begins,
    // which follows the end of the event loop.
    if (QCoreApplication* app = QCoreApplication::instance()) {
        connect(app, &QCoreApplication::aboutToQuit, this, &VPNConnectorManagerWrapper::stop);
    }
    thread->start(QThread::InheritPriority);
}

VPNConnectorManagerWrapper::~VPNConnectorManagerWrapper() {
    LOG_UNTAGGED("[VPN] VPNConnectorManagerWrapper::~VPNConnectorManagerWrapper");
    // Covers a wrapper destroyed without aboutToQuit having fired. If the thread has already
    // finished, the call returns at once.
    stop();
    // The thread has finished: a deferred deletion would never run there,
    // so the connector (and with it the VPN manager) goes now.
    delete manager;
    delete thread;
}

// Shuts down in a fixed order: the timer and worker stop on the connector thread, then its event
// loop ends, then the thread is joined. It must be called from another thread, because a blocking
// queued call to one's own thread deadlocks.
void VPNConnectorManagerWrapper::stop() {
    // Makes a second call harmless. Without this check, the blocking call below would wait for an
    // event loop that no longer runs.
    if (!thread->isRunning()) return;
    VPNConnectorManager* connector = manager;
    QMetaObject::invokeMethod(connector, [connector] { connector->stopThreadWork(); },
                              Qt::BlockingQueuedConnection);
    // Must come after the call above: once the loop has been told to end, a queued call might not
    // be delivered and its caller would wait for good.
    thread->quit();
    thread->wait();
}

// Polls every 2 ms until Init has finished. It also returns if the thread is not running, so
// coming back does not by itself prove that the manager is ready. Calling it on the connector
// thread before Init has run would block Init itself.
void VPNConnectorManagerWrapper::waitInitialised() {
    while (!manager->initialised() && thread->isRunning()) QThread::msleep(2);
}
