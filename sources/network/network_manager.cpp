/*
 * Keeps the node connected to its peers and takes in those that dial it. An outgoing dial starts
 * as the connectToNode signal, is probed over plain TCP by checkPort and becomes a
 * WebSocketService in connectToWebSocket; accepted sockets join at connectWsService, which wires
 * the signals and fills connectionSet_. From there the activated and disconnected signals drive
 * the counts, the known addresses and the retry of the first node, while reconnection() does the
 * dialling when the node has reconnection enabled. Closing a connection changes connectionSet_, so
 * code that closes connections copies or collects the pointers first, or stops its walk at once.
 */
#include "network/network_manager.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <QHostAddress>
#include <QTcpSocket>
#include <QWebSocketServer>
#include <boost/random/mersenne_twister.hpp>
#include <boost/random/uniform_int_distribution.hpp>
#include <sodium.h>

#include "managers/halvory_node.h"
#include "network/network_handlers.h"
#include "network/node_links.h"
#include "network/terminal_text.h"
#include "network/upnpconnection.h"
#include "network/upnpconnector.h"
#include "network/websocket_service.h"
#include "utils/file_utils.h"
#include "utils/halvory_settings.h"
#include "utils/hashing.h"
#include "utils/hlv_utils.h"
#include "utils/logger.h"

namespace {

// A TCP probe of a peer's port gives up after this long.
constexpr int kProbeTimeoutMs = 10000;
// Addresses that peers hand over are dialled at most this often.
constexpr size_t kMaxShareDials = 16;
// Length of the window that kMaxShareDials counts in: after 16 dials within it, the next address
// is refused until the oldest of them is 10 seconds old.
constexpr qint64 kShareDialWindowSecs = 10;

const char* const kFirstNodeFile = ".first_node";

}  // namespace

std::atomic<uint64_t> NetworkManager::largest_dfs_size_{0};

// Raises the maximum without a lock. When another thread changes the value in between,
// compare_exchange_weak fails and reloads current, and the loop judges again: with size 30 over
// 10, a concurrent 40 makes the exchange fail, current becomes 40 and the loop ends with 40 kept.
void NetworkManager::note_dfs_size(uint64_t size) {
    uint64_t current = largest_dfs_size_.load();
    while (size > current && !largest_dfs_size_.compare_exchange_weak(current, size)) {
    }
}

NetworkManager::NetworkManager(HalvoryNode* node) : QObject(node), node_(node), networkStatus_(this) {
    // Qt has to know these types by name before queued connections can carry them as signal
    // arguments, so they are registered ahead of the connect calls below.
    qRegisterMetaType<Network::SocketServiceError>("Network::SocketServiceError");
    qRegisterMetaType<Network::Protocol>("Network::Protocol");
    qRegisterMetaType<std::string>("std::string");
    qRegisterMetaType<NetworkPackageStorage>("NetworkPackageStorage");
    qRegisterMetaType<CustomMessage>("CustomMessage");
    qRegisterMetaType<Responder>("Responder");
    randombytes_buf(frame_key_secret_.data(), frame_key_secret_.size());
    // identity_ points at the object own_identity_ owns and is set only with a node that has an
    // account controller; reconnection() and setNetworkVPNHash() test it for null. actor_handler_
    // below follows the same pattern, and owner_attached tests it.
    if (node_ != nullptr && node_->accountController() != nullptr) {
        own_identity_ = std::make_unique<AccountIdentity>(node_);
        identity_ = own_identity_.get();
    }
    if (node_ != nullptr && node_->actorIndex() != nullptr) {
        own_actor_link_ = std::make_unique<ActorIndexLink>(node_);
        actor_handler_ = own_actor_link_.get();
    }

    localInizialization();
    initialize_first_node();
    reconnectTimer_ = new QTimer(this);
    firstNodeRetry_ = new QTimer(this);
    // Single shot, because the delay changes from one attempt to the next; each attempt arms the
    // timer anew through schedule_first_node_retry.
    firstNodeRetry_->setSingleShot(true);
    connect(firstNodeRetry_, &QTimer::timeout, this, &NetworkManager::retry_first_node);
    cacheTimer_ = new QTimer(this);
    traffic_ = CalculateTraffic::GetInstance();
    connect(cacheTimer_, &QTimer::timeout, this, &NetworkManager::clearNetworkCaches);
    cacheTimer_->start(kCacheSweepMs);
    process();
    // Dials are requested by signal, so whoever wants one gets the port probe first, and the work
    // runs on this object's thread. The last flag of the signal is dropped here; checkPort goes on
    // with false for it.
    connect(this, &NetworkManager::connectToNode, this,
            [this](QString ip, Network::Protocol protocol, bool request, bool isConstant, bool) {
                checkPort(std::move(ip), protocol, request, isConstant);
            });
    connect(this, &NetworkManager::messageReceivedSignal, this, &NetworkManager::messageReceived);
}

NetworkManager::~NetworkManager() {
    // The connections closed here are not dialled again.
    firstNodeWanted_ = false;
    // Closing a connection takes it out of connectionSet_, so the pointers are copied under the
    // lock and the closing walks the copy. The offline handler in localInizialization does the
    // same.
    std::vector<SocketService*> copy;
    {
        auto locked = *connectionSet_;
        LOG_UNTAGGED("[NetworkManager] Finish him with {} connections", locked->size());
        copy.assign(locked->begin(), locked->end());
    }
    for (SocketService* connection : copy) {
        connection->flush();
        Q_EMIT connection->close(Network::SocketServiceError::PhysicalKill);
    }
    delete wsServer_;
    wsServer_ = nullptr;
}

void NetworkManager::localInizialization() {
    LOG_UNTAGGED("Doesn't find service. Start find local service");
    connect(
        &networkStatus_, &NetworkStatus::statusChanged, this,
        [this](NetworkStatus::Status status) {
            switch (status) {
                case NetworkStatus::Status::Online:
                    LOG_INFO("World network is online");
                    break;
                case NetworkStatus::Status::Offline: {
                    LOG_INFO("Warning: World network is offline");
                    std::vector<SocketService*> copy;
                    {
                        auto locked = *connectionSet_;
                        copy.assign(locked->begin(), locked->end());
                    }
                    // Once no active connection is left, checkConnectionsStatus arms the retry of
                    // the first node, unless the reconnection timer has that job, so the node can
                    // come back when the network does.
                    for (SocketService* connection : copy) {
                        connection->flush();
                        Q_EMIT connection->close(Network::SocketServiceError::PhysicalKill);
                    }
                    break;
                }
                case NetworkStatus::Status::Local:
                    LOG_INFO("Warning: Local network only");
                    break;
                default:
                    break;
            }
        },
        Qt::DirectConnection);

    localEntry_ = std::make_shared<QNetworkAddressEntry>(Utils::findLocalIp(Utils::PrintDebug::Off));
    const QHostAddress local = localEntry_->ip();
    LOG_UNTAGGED("[NetworkManager] Found local IP: {}", local.toString());
    const bool home = local.isInSubnet(QHostAddress::parseSubnet(QStringLiteral("192.168.0.0/16")));
    LOG_UNTAGGED("Sub: {}", home);
    if (!home) return;

    upnpConnections_[0] = std::make_unique<UPNPConnection>(localEntry_);
    upnpConnections_[1] = std::make_unique<UPNPConnection>(localEntry_);
    upnpConnector_ = std::make_unique<UPnPConnector>(localEntry_);
    connect(upnpConnections_[0].get(), &UPNPConnection::upnpError, this,
            [](QString error) { LOG_UNTAGGED("[NetworkManager] UPnP Discovery error: {}", error); },
            Qt::DirectConnection);
    connect(upnpConnections_[1].get(), &UPNPConnection::upnpError, this,
            [](QString error) { LOG_UNTAGGED("[NetworkManager] UPnP error: {}", error); }, Qt::DirectConnection);
    UPnPConnector* connector = upnpConnector_.get();
    connect(
        connector, &UPnPConnector::deviceDiscovered, this,
        [connector](const QHostAddress& address, const QString& location) {
            Network::print_out(QStringLiteral("Discovered device at ") + address.toString() +
                               QStringLiteral(" with location: ") + location + QLatin1Char('\n'));
            // The steps are chained by signals: a discovered device leads to fetching its
            // description from the reported location, and a control URL that is found leads to the
            // port mapping below.
            connector->retrieveDeviceDescription(QUrl(location));
        },
        Qt::DirectConnection);
    connect(
        connector, &UPnPConnector::errorOccurred, this,
        [](const QString& text) { Network::print_out(QStringLiteral("Error: ") + text + QLatin1Char('\n')); },
        Qt::DirectConnection);
    connect(
        connector, &UPnPConnector::soapResponseReceived, this,
        [](const QString& text) {
            Network::print_out(QStringLiteral("SOAP response: ") + text + QLatin1Char('\n'));
        },
        Qt::DirectConnection);
    connect(
        connector, &UPnPConnector::controlURLFound, this,
        [this, connector](const QString& url) {
            connector->addPortMapping(QUrl(url), 8080, 8080, QStringLiteral("TCP"), QStringLiteral("ZeZad Evezez"),
                                      localIp());
            connector->getSpecificPortMappingEntry(QUrl(url), 8080, QStringLiteral("TCP"));
        },
        Qt::DirectConnection);
}

// --- First node ---

namespace {

bool is_node_address(std::string_view text) { return Utils::is_valid_ip(text) || Utils::is_valid_domain(text); }

// A refused value as the user can read it: control characters shown as '?',
// a long one cut short.
std::string shown_value(std::string_view text) {
    // The text is cut before it is converted, so at most 100 bytes are decoded and cleaned: one of
    // 130 bytes shows its first 100 followed by "...". The cut counts bytes, not characters.
    constexpr size_t kShown = 100;
    const std::string_view head = text.substr(0, kShown);
    QString shown = Network::printable_text(QString::fromUtf8(head.data(), static_cast<qsizetype>(head.size())));
    shown.replace(QLatin1Char('\n'), QLatin1Char('?')).replace(QLatin1Char('\r'), QLatin1Char('?'));
    return shown.toStdString() + (text.size() > kShown ? "..." : "");
}

}  // namespace

// The sources in order are the settings key, the .first_node file and the value firstNode_ already
// has. A key that is present ends the search even when its value is refused, so the file is not
// consulted then.
void NetworkManager::initialize_first_node() {
    // A value that is refused is named, with what is used instead, so that a
    // node meant for a private network never heads for another one unseen.
    const auto refused = [this](std::string_view value) {
        LOG_INFO("Warning: the first node '{}' is not an IPv4 address or a domain name; using {}", shown_value(value),
                 firstNode_);
    };
    const HalvorySettings settings = Utils::read_settings();
    if (settings.first_node) {
        const std::string_view address = Utils::trim_ascii_space(*settings.first_node);
        if (is_node_address(address)) {
            firstNode_ = std::string(address);
        } else {
            // The user's value stays in the settings, to be corrected there.
            refused(*settings.first_node);
            LOG_INFO("Warning: it is the key first_node of {}, which is left as it is", Utils::kSettingsFileName);
        }
        return;
    }
    std::ifstream file(kFirstNodeFile);
    if (!file.is_open()) {
        save_first_node(firstNode_);
        return;
    }
    std::string line;
    std::getline(file, line);
    // Closed before the file is removed or moved, which some platforms refuse for an open file.
    file.close();
    std::error_code error;
    // save_first_node sets firstNode_ before it writes, so when the write fails the address is
    // still used in this run, and the file stays to be read at the next start.
    if (const std::string_view address = Utils::trim_ascii_space(line); is_node_address(address)) {
        // Consumed once it is kept in the settings.
        if (save_first_node(address)) std::filesystem::remove(kFirstNodeFile, error);
        return;
    }
    refused(line);
    // ".first_node.refused", then ".first_node.refused.<n>": an earlier
    // refused file is not overwritten.
    const auto kept = Utils::set_aside(kFirstNodeFile, Utils::KeptCopy::Refused, Utils::SetAsideBy::Move);
    if (!kept) {
        LOG_INFO("Warning: the file {} could not be set aside ({}); it is left as it is", kFirstNodeFile,
                 kept.error().message());
    } else {
        LOG_INFO("Warning: the file {} is kept as {}", kFirstNodeFile, kept->native());
    }
}

// Returns whether the settings were written, not whether the address was accepted: with a valid
// address and a failed write, firstNode_ has changed and the result is false.
bool NetworkManager::save_first_node(std::string_view address) {
    // A copy, because the caller may pass a view of firstNode_ itself, as initialize_first_node
    // does, and that string is assigned below.
    const std::string text(address);
    if (!Utils::is_valid_ip(text) && !Utils::is_valid_domain(text)) {
        LOG_WARNING("[Network] Incorrect first node: {}", text);
        return false;
    }
    firstNode_ = text;
    HalvorySettings settings = Utils::read_settings();
    settings.first_node = text;
    const bool written = Utils::write_settings(settings);
    if (!written) LOG_WARNING("[Network] First node settings write error");
    return written;
}

// From here on, failed dials and lost peers are followed by a retry. The timer is armed together
// with the dial, so a dial that connects but does not become active is noticed too.
void NetworkManager::connect_network() {
    firstNodeWanted_ = true;
    Q_EMIT connectToNode(QString::fromStdString(firstNode_), Network::Protocol::WebSocket, false, false, false);
    schedule_first_node_retry();
}

// A first node that is down when the node starts, or every peer lost later,
// would otherwise leave the node offline for good: without the reconnection
// timer nothing dials again.
void NetworkManager::schedule_first_node_retry() {
    // A running timer is left alone, so repeated calls neither shorten nor postpone the pending
    // attempt. With reconnection enabled the periodic reconnection() does the dialling and this
    // timer stays off.
    if (!firstNodeWanted_ || firstNodeRetry_->isActive()) return;
    if (node_ != nullptr && node_->reconnection_enabled()) return;
    firstNodeRetry_->start(firstNodeDelayMs_);
}

bool NetworkManager::first_node_retry_pending() const { return firstNodeRetry_->isActive(); }

void NetworkManager::retry_first_node() {
    if (active_connections_count() > 0) {
        firstNodeDelayMs_ = kFirstNodeRetryFirstMs;
        return;
    }
    // A first node that speaks another version is not dialled again.
    if (excludedAddresses_.contains(firstNode_)) return;
    // Doubled up to the cap: a delay d becomes 2d, then 4d, until kFirstNodeRetryCapMs. This
    // happens before stale connections are closed, since their removal can already arm the timer
    // and has to find the new delay.
    firstNodeDelayMs_ = std::min(firstNodeDelayMs_ * 2, kFirstNodeRetryCapMs);

    // A dial still under way is left to finish; one that never became
    // active is replaced.
    bool pending = !firstNodeProbe_.isNull();
    std::vector<SocketService*> stale;
    const auto now_ms = static_cast<uint64_t>(QDateTime::currentMSecsSinceEpoch());
    {
        auto locked = *connectionSet_;
        for (SocketService* connection : *locked) {
            if (connection->is_closed() || connection->ip_text() != firstNode_) continue;
            // No connection was active when this attempt began, so age decides: one that has
            // reached kFirstNodeActivationMs is stale, and a timestamp of 0 is treated as a dial
            // still under way.
            if (connection->timestamp() != 0 && now_ms >= connection->timestamp() + kFirstNodeActivationMs) {
                stale.push_back(connection);
            } else {
                pending = true;
            }
        }
    }
    for (SocketService* connection : stale) Q_EMIT connection->close(Network::SocketServiceError::Secs10Inactive);
    if (!pending) {
        LOG_UNTAGGED("[Network] Reconnect to first node {}", firstNode_);
        Q_EMIT connectToNode(QString::fromStdString(firstNode_), Network::Protocol::WebSocket, false, false, false);
    }
    schedule_first_node_retry();
}

// Called when a probe of the first node fails and when its connection is removed. Stays silent
// while another peer is active or when the first node is not wanted.
void NetworkManager::first_node_dial_failed() {
    if (!firstNodeWanted_ || active_connections_count() > 0) return;
    schedule_first_node_retry();
    // The time until the next attempt goes out with the signal; it is 0 when no retry is armed, as
    // with reconnection enabled.
    const int remaining = firstNodeRetry_->isActive() ? firstNodeRetry_->remainingTime() : 0;
    Q_EMIT firstNodeUnreachable(QString::fromStdString(firstNode_), std::max(remaining, 0));
}

// --- Server and accepting ---

void NetworkManager::startNetwork() {
    LOG_UNTAGGED("[NetworkManager] Start servers... {}", serverPort_ == kDefaultServerPort ? "Network" : "Else");
    if (!localEntry_) {
        LOG_UNTAGGED("[NetworkManager] Can't detect local ip");
        return;
    }
    if (wsServer_ != nullptr) return;
    wsServer_ = new QWebSocketServer(QStringLiteral("Halvory"), QWebSocketServer::NonSecureMode);
    // A failed listen clears wsServer_ again, so the check above lets a later call try anew; after
    // a success that check makes further calls do nothing.
    if (!wsServer_->listen(QHostAddress::Any, serverPort_)) {
        LOG_UNTAGGED("[NetworkManager] Can't listen port {}", serverPort_);
        delete wsServer_;
        wsServer_ = nullptr;
        return;
    }
    connect(wsServer_, &QWebSocketServer::newConnection, this, &NetworkManager::onNewWsConnection);
    connect(wsServer_, &QWebSocketServer::serverError, this, [](QWebSocketProtocol::CloseCode code) {
        LOG_UNTAGGED("[WS] Server error code: {}", static_cast<int>(code));
    });
    connect(wsServer_, &QWebSocketServer::closed, this, [] { LOG_UNTAGGED("[WS] Server: closed"); });
    connect(wsServer_, &QWebSocketServer::acceptError, this, [](QAbstractSocket::SocketError error) {
        LOG_UNTAGGED("[WS] Server socker error: {}", static_cast<int>(error));
    });
    LOG_UNTAGGED("[WS] Start listening: {}:{}", wsServer_->serverAddress().toString(), wsServer_->serverPort());
}

void NetworkManager::onNewWsConnection() {
    LOG_UNTAGGED("NetworkManager::onNewWsConnection()");
    if (wsServer_ == nullptr) return;
    // One signal may stand for several waiting sockets, so the queue is emptied until it gives
    // null.
    while (QWebSocket* socket = wsServer_->nextPendingConnection()) {
        bool limit = false;
        if (active_connections_count() >= SocketService::kMaxConnections && !removeOneConnection()) {
            LOG_UNTAGGED("[NetworkManager] Can't connect from WS server because the maximum number of constant "
                         "connections reached!");
            limit = true;
        }
        auto* service = new WebSocketService(socket, node_, this, false, false);
        connectWsService(service, false);
        if (!limit && !service->is_closed()) {
            reconnectTargets_->emplace(NetworkReconnect{service->ip(), service->port(), Network::Protocol::WebSocket},
                                       QString());
        }
    }
}

// --- Connecting out ---

void NetworkManager::checkPort(QString ip, Network::Protocol protocol, bool request, bool isConstant) {
    // A plain TCP connection comes first, so a host that does not answer is found out before a
    // WebSocketService is created and enters connectionSet_.
    auto* probe = new QTcpSocket(this);
    auto* timeout = new QTimer(probe);
    timeout->setSingleShot(true);
    const bool first_node = ip.toStdString() == firstNode_;
    if (first_node) firstNodeProbe_ = probe;
    // Ends the probe once, whichever of its ends comes first.
    auto finish = [this, probe, first_node, done = std::make_shared<bool>(false)](bool failed) {
        // The flag sits behind a shared_ptr because each connected lambda holds its own copy of
        // finish; a plain bool would be separate in each. A timeout followed by a socket error
        // thus counts once.
        if (*done) return;
        *done = true;
        probe->deleteLater();
        // A later dial may have put its own probe here, and that one must not be cleared.
        if (first_node && firstNodeProbe_ == probe) firstNodeProbe_.clear();
        if (failed && first_node) first_node_dial_failed();
    };
    connect(probe, &QTcpSocket::connected, this, [this, probe, ip, protocol, request, isConstant, finish] {
        probe->disconnectFromHost();
        finish(false);
        connectToNodeSlot(ip, protocol, request, isConstant, false);
    });
    connect(probe, &QTcpSocket::errorOccurred, probe, [finish](QAbstractSocket::SocketError) { finish(true); });
    connect(timeout, &QTimer::timeout, probe, [probe, finish] {
        probe->abort();
        finish(true);
    });
    // The timer and the handlers are in place before connectToHost, so no outcome is missed. The
    // port is this node's own serverPort_, so a peer is expected to listen on the same one.
    timeout->start(kProbeTimeoutMs);
    probe->connectToHost(ip, serverPort_, QIODevice::ReadWrite);
}

void NetworkManager::connectToNodeSlot(const QString& ip, Network::Protocol protocol, bool request, bool isConstant,
                                       bool is_light) {
    // The first node counts as constant whatever the caller asked for, so removeOneConnection does
    // not pick this connection to make room.
    const bool constant = isConstant || ip.toStdString() == firstNode_;
    if (constant && active_connections_count() >= SocketService::kMaxConnections && !removeOneConnection()) {
        LOG_UNTAGGED("[NetworkManager] Can't connect because the maximum number of connections");
        return;
    }
    if (ip.isEmpty()) return;
    const quint16 port = protocol == Network::Protocol::WebSocket ? serverPort_ : 0;
    LOG_UNTAGGED("[NetworkManager] Connect to {}, protocol: {}, port: {}", ip, protocol, port);
    switch (protocol) {
        case Network::Protocol::WebSocket:
            connectToWebSocket(ip.simplified(), port, false, constant, is_light);
            break;
        case Network::Protocol::Udp:
            break;
        default:
            LOG_FATAL("Undefined connectToNode");
    }
}

void NetworkManager::connectToWebSocket(const QString& ip, quint16 port, bool, bool isConstant, bool is_light) {
    if (ip.isEmpty()) return;
    auto* service = new WebSocketService(nullptr, node_, this, isConstant, is_light);
    // Wired and registered before open, so that an error raised while opening finds its listeners.
    connectWsService(service, false);
    service->open(ip, port);
    reconnectTargets_->emplace(NetworkReconnect{ip, port, Network::Protocol::WebSocket}, QString());
}

void NetworkManager::connectWsService(WebSocketService* service, bool) {
    connect(service, &SocketService::error, this, &NetworkManager::socketError);
    connect(service, &SocketService::disconnected, this, &NetworkManager::removeWsConnection);
    connect(service, &SocketService::activated, this, &NetworkManager::checkConnectionsStatus);
    // Qt calls slots in the order in which they were connected, so on activation the counts are
    // refreshed first and onActivated announces the peer afterwards.
    connect(service, &SocketService::activated, this, [this, service] { onActivated(service); });
    connect(service, &SocketService::shareConnections, this, &NetworkManager::onShareConnections);
    // A connection that already failed (its key frame could not be sent)
    // has announced its end before anybody listened; it is not kept.
    if (service->is_closed()) {
        service->deleteLater();
        return;
    }
    connectionSet_->insert(service);
}

// --- Activation and shared addresses ---

void NetworkManager::onActivated(SocketService* service) {
    const std::string ip = service->ip_text();
    Q_EMIT newSocketActivatedWithParams(ip, service->identifier_text());
    Q_EMIT newSocketActivated();
    // Remembered for reconnection(). The first node is left out, since it has its own dial there.
    if (service->socket_mode() == SocketMode::Ordinary && ip != firstNode_) knownNodes_.emplace(ip, 1);
}

// Not a pure test: a true result also takes one of the 16 slots of the dial window, so it should
// be asked last and only when a dial will follow.
bool NetworkManager::dialable(const std::string& address) {
    if (!Utils::is_valid_ip(address) && !Utils::is_valid_domain(address)) return false;
    const QHostAddress host(QString::fromStdString(address));
    if (!host.isNull() && (host.isLoopback() || host.isMulticast() || host.isBroadcast() ||
                           host == QHostAddress(QHostAddress::AnyIPv4))) {
        return false;
    }
    if (address == public_ip() || (localEntry_ && host == localEntry_->ip())) return false;
    if (node_ != nullptr && address == node_->getInitPublicIPAndCountry().first.toStdString()) return false;

    const QDateTime current = now();
    // The oldest dial is at the front. If 16 dials fell at second 0, an address at second 9 is
    // refused, and at second 10 the queue is empty again. Refused addresses are not recorded.
    while (!share_dials_.empty() && share_dials_.front().secsTo(current) >= kShareDialWindowSecs) {
        share_dials_.pop_front();
    }
    if (share_dials_.size() >= kMaxShareDials) return false;
    share_dials_.push_back(current);
    return true;
}

void NetworkManager::onShareConnections(const std::set<SocketService::SocketPair>& pairs) {
    const std::string own_public =
        node_ != nullptr ? node_->getInitPublicIPAndCountry().first.toStdString() : std::string();
    // At the limit the list is ignored, except on a node whose own public address is the first
    // node's.
    if (active_connections_count() >= SocketService::kMaxConnections) {
        LOG_UNTAGGED("shareConnections ignored by max connections limit");
        if (own_public != firstNode_) return;
    }
    const std::string own_identifier = node_ != nullptr ? node_->network_identifier() : std::string();
    for (const SocketService::SocketPair& pair : pairs) {
        if (pair.ip == own_public || pair.identifier == own_identifier) continue;
        bool known = false;
        {
            auto locked = *connectionSet_;
            for (SocketService* connection : *locked) {
                // Either match is enough: the same peer under another address, or another
                // identifier at an address that is already connected.
                if (connection->identifier_text() == pair.identifier ||
                    connection->ip_text() == pair.ip) {
                    known = true;
                    break;
                }
            }
        }
        if (known || !dialable(pair.ip)) continue;
        Q_EMIT connectToNode(QString::fromStdString(pair.ip), Network::Protocol::WebSocket, false, false, false);
    }
}

// --- Counting, eviction, removal ---

int NetworkManager::active_connections_count() {
    auto locked = *connectionSet_;
    int count = 0;
    for (SocketService* connection : *locked) {
        if (connection->is_active()) ++count;
    }
    return count;
}

bool NetworkManager::removeOneConnection() {
    auto locked = *connectionSet_;
    for (SocketService* connection : *locked) {
        if (connection->is_constant()) continue;
        LOG_UNTAGGED("[NetworkManager] Socket with ip {} was changed to another", connection->ip());
        // Closing takes the connection out of the set; the walk ends here.
        Q_EMIT connection->close(Network::SocketServiceError::PhysicalKill);
        return true;
    }
    return false;
}

void NetworkManager::removeConnection(const QString& identifier) {
    if (identifier.isEmpty()) LOG_FATAL("Try remove with empty identifier");
    auto locked = *connectionSet_;
    std::vector<SocketService*> matching;
    for (SocketService* connection : *locked) {
        if (connection->identifier() == identifier) matching.push_back(connection);
    }
    for (SocketService* connection : matching) Q_EMIT connection->close(Network::SocketServiceError::PhysicalKill);
}

void NetworkManager::socketError(Network::SocketServiceError error, QString errorData, std::string ip,
                                 std::string identifier) {
    LOG_UNTAGGED("[NetworkManager] Error socket: {} {} {}", SocketService::error_text(error), ip, identifier);
    // These three mean that the peer does not fit this node; other errors leave its address free
    // to be dialled again.
    if (error != Network::SocketServiceError::VersionTooOld && error != Network::SocketServiceError::VersionTooNew &&
        error != Network::SocketServiceError::IncompatibleNetwork) {
        return;
    }
    // Both steps are needed: knownNodes_ feeds the dialling in reconnection(), while
    // excludedAddresses_ also stops the retry of the first node.
    knownNodes_.erase(ip);
    excludedAddresses_.insert(ip);
    Q_EMIT connectionError(error, QString::fromStdString(ip), QString::fromStdString(identifier), errorData);
}

void NetworkManager::removeWsConnection() {
    // sender() is set only while a signal calls this slot, so a direct call ends at the check
    // below.
    auto* service = qobject_cast<SocketService*>(sender());
    if (service == nullptr) return;
    connectionSet_->erase(service);
    LOG_UNTAGGED("[WS] Removed {}", static_cast<const void*>(service));
    const bool first_node = service->ip_text() == firstNode_;
    // The service is still emitting its signal, so its deletion is left to the event loop. It left
    // the set before checkConnectionsStatus runs, so it is not counted there.
    service->deleteLater();
    checkConnectionsStatus();
    if (first_node) first_node_dial_failed();
}

void NetworkManager::checkConnectionsStatus() {
    int active = 0;
    {
        auto locked = *connectionSet_;
        for (SocketService* connection : *locked) {
            if (connection->is_active()) ++active;
        }
    }
    Q_EMIT connectionStatusChanged(active > 0);
    Q_EMIT connectionsCountChanged(active);
    if (active > 0) {
        firstNodeRetry_->stop();
        firstNodeDelayMs_ = kFirstNodeRetryFirstMs;
    } else {
        schedule_first_node_retry();
    }
}

// --- Reconnection ---

void NetworkManager::process() {
    if (node_ == nullptr || !node_->reconnection_enabled()) return;
    connect(reconnectTimer_, &QTimer::timeout, this, &NetworkManager::reconnection, Qt::UniqueConnection);
    reconnectTimer_->start(kReconnectMs);
}

void NetworkManager::reconnection() {
    if (identity_ == nullptr || !identity_->has_profile()) return;
    // An excluded first node stops the dialling of the other known peers as well, because those
    // wait for the first node.
    if (excludedAddresses_.contains(firstNode_)) return;

    // A copy: addresses that are connected are struck from it, while knownNodes_ keeps them for
    // later rounds.
    std::map<std::string, int> candidates = knownNodes_;
    bool first_node_connected = false;
    std::vector<SocketService*> stale;
    const auto now_ms = static_cast<uint64_t>(QDateTime::currentMSecsSinceEpoch());
    {
        auto locked = *connectionSet_;
        for (SocketService* connection : *locked) {
            if (connection->is_closed()) continue;
            const std::string ip = connection->ip_text();
            if (ip == firstNode_) {
                first_node_connected = true;
                // A first node that has not become active in time is closed and counts as absent.
                // The break loses nothing, since candidates are used only when the first node is
                // connected.
                if (now_ms >= connection->timestamp() + kFirstNodeActivationMs && !connection->is_active()) {
                    stale.push_back(connection);
                    first_node_connected = false;
                    break;
                }
            }
            if (connection->timestamp() != 0) candidates.erase(ip);
        }
    }
    for (SocketService* connection : stale) Q_EMIT connection->close(Network::SocketServiceError::Secs10Inactive);

    // With the first node connected, the known peers without a connection are dialled; without it,
    // only the first node is. If A and B are known and A is connected, only B is dialled.
    if (first_node_connected) {
        for (const auto& [address, unused] : candidates) {
            LOG_UNTAGGED("[Network] Reconnect to node: {}", address);
            if (!excludedAddresses_.contains(address)) {
                Q_EMIT connectToNode(QString::fromStdString(address), Network::Protocol::WebSocket, false, false,
                                     false);
            }
        }
    } else {
        LOG_UNTAGGED("[Network] Reconnect to first node {}", firstNode_);
        Q_EMIT connectToNode(QString::fromStdString(firstNode_), Network::Protocol::WebSocket, false, false, false);
    }
}

// --- Queries and small operations ---

bool NetworkManager::serverStatus(Network::Protocol protocol) const {
    return protocol == Network::Protocol::WebSocket && wsServer_ != nullptr && wsServer_->isListening();
}

QString NetworkManager::localIp() const { return localEntry_ ? localEntry_->ip().toString() : QString(); }

bool NetworkManager::has_local_address() const {
    return localEntry_ && !localEntry_->ip().isNull() && localEntry_->ip() != QHostAddress(QHostAddress::AnyIPv4);
}

// An empty result has two meanings: no such target, or a target whose identifier is still empty,
// which is how targets are entered above.
QString NetworkManager::foundCurrentIdentifier(QString ip, quint16 port) {
    auto locked = *reconnectTargets_;
    for (const auto& [target, identifier] : *locked) {
        if (target.ip == ip && target.port == port) return identifier;
    }
    return {};
}

void NetworkManager::setupProxy(QNetworkProxy::ProxyType type, const QString& hostName, quint16 port,
                                const QString& user, const QString& password) {
    QNetworkProxy::setApplicationProxy(QNetworkProxy(type, hostName, port, user, password));
}

void NetworkManager::startDiscovery() { LOG_UNTAGGED("NetworkManager::startDiscovery()"); }

std::string NetworkManager::getNetworkVPNHash() const {
    std::lock_guard lock(info_mutex_);
    return vpnHash_;
}

// Hashes the public half of a key made for this call, an actor id and four drawn bytes, so the
// value changes from call to call. The key itself is not kept.
void NetworkManager::setNetworkVPNHash() {
    const KeyPrivate key = KeyPrivate::generate_random();
    std::string material(reinterpret_cast<const char*>(key.public_key().data()), key.public_key().size());
    std::optional<Actor<KeyPrivate>> actor = identity_ != nullptr ? identity_->system_actor() : std::nullopt;
    material += actor ? actor->id().to_string() : ActorId().to_string();
    boost::random::mt11213b generator(
        static_cast<uint32_t>(std::chrono::system_clock::now().time_since_epoch().count()));
    boost::random::uniform_int_distribution<int32_t> distribution(0, 2147483647);
    const int32_t drawn = distribution(generator);
    char bytes[4];
    // Lowest byte first, whatever the byte order of the machine: 258 becomes the bytes 2, 1, 0, 0.
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((static_cast<uint32_t>(drawn) >> (8 * i)) & 0xff);
    material.append(bytes, 4);
    std::lock_guard lock(info_mutex_);
    vpnHash_ = Utils::calculate_hash(material);
}
