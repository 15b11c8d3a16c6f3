/*
 * Turns a negotiated Connection into a WireGuard configuration for an exit point, a proxy or a
 * client and has the VPNManager bring it up. setServer, setProxy and setClient check the message
 * first, then build the configuration, connect, and report success only when holdsTunnel finds the
 * tunnel in the manager. The chain index ties the ends together, since addresses, interface names,
 * ports and routing tables are derived from it. The builders write the message's texts as they
 * stand, so the checks have to come before them. getAllowIPs stands apart and works out which
 * address blocks remain once some are excluded.
 */
#include "SRC/vpn_roles.h"

#include <arpa/inet.h>

#include <cstdint>
#include <exception>

#include <QHostAddress>

#include "utils/logger.h"
#include "wireguard/encoding.h"
#include "wireguard/morvathcore.h"

namespace vpn_roles {

using morvath::vpn::VPNManager;

namespace {

// Forwarding on and IPv6 enabled, before an exit point's or a proxy's
// configuration is applied.
const std::list<std::string>& forwardingCommands() {
    // Built once and shared by reference; proxyConfig appends its own rule to a copy, so this list
    // stays the same for the next tunnel.
    static const std::list<std::string> commands = {
        "sysctl -w net.ipv4.ip_forward=1",
        "sysctl -w net.ipv6.conf.all.forwarding=1",
        "sysctl -w net.ipv6.conf.all.disable_ipv6=0",
        "sysctl -w net.ipv6.conf.default.disable_ipv6=0",
        "sysctl -w net.ipv6.conf.lo.disable_ipv6=0",
    };
    return commands;
}

// Keeps the host's remote shell (source port 22) on the main table.
const std::string kPortRule =
    "ip rule show | grep \"sport 22 lookup main\" || sudo ip rule add sport 22 table main";

// The action is the iptables letter, "A" to append or "D" to delete. iptables deletes a rule only
// when it is spelled as it was added, so both forms come from this one text.
std::string forwardRules(const char* action, const std::string& mainInterface) {
    return std::string("iptables -") + action + " FORWARD -i " + kServerInterface + " -o " + kServerInterface +
           " -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT; iptables -t nat -" + action +
           " POSTROUTING -o " + mainInterface + " -j MASQUERADE";
}

// An empty endpoint marks a peer that dials in, whose address WireGuard learns from its packets; a
// keepalive of 0 is off.
VPNManager::PeerConfig makePeer(const std::string& key, std::list<std::string> allowed, const std::string& endpoint,
                                int keepalive) {
    VPNManager::PeerConfig peer;
    peer.publicKey = key;
    peer.allowedIPs = std::move(allowed);
    peer.endpoint = endpoint;
    peer.persistentKeepalive = keepalive;
    return peer;
}

}  // namespace

// Pads to two digits: 5 gives "05" and 42 gives "42". Values outside 0 to 99 come out unpadded, so
// check them with isChainIndex before building an address or a port from the result.
std::string chainText(int chainIndex) {
    return (chainIndex >= 0 && chainIndex < 10 ? "0" : "") + std::to_string(chainIndex);
}

// Within these bounds "1" plus two digits is an octet from 100 to 199, and "518" plus two digits
// is a port from 51800 to 51899.
bool isChainIndex(int chainIndex) { return chainIndex >= 0 && chainIndex <= 99; }

bool isWireguardKey(const std::string& text) {
    // The constant counts the closing NUL, so the text must have exactly 44 characters, the base64
    // length of a 32-byte key.
    if (text.size() != WG_KEY_LEN_BASE64 - 1) return false;
    uint8_t key[WG_KEY_LEN_BYTES];
    return key_from_base64(key, text.c_str());
}

bool isHostAddress(const std::string& text) {
    // inet_pton reads the whole text and nothing around it: no blanks, no
    // scope suffix, no short or octal IPv4 forms. A NUL inside the text would
    // end what it reads early, so such a text is refused first.
    if (text.empty() || text.find('\0') != std::string::npos) return false;
    // Sized for IPv6, the larger form, so either family fits.
    unsigned char address[sizeof(in6_addr)];
    const int family = text.find(':') == std::string::npos ? AF_INET : AF_INET6;
    return inet_pton(family, text.c_str(), address) == 1;
}

bool isChainTunnelAddress(const std::string& text, int chainIndex) {
    if (!isChainIndex(chainIndex)) return false;
    const std::string tail = "1" + chainText(chainIndex) + ".0.1";
    return text == "100." + tail || text == "101." + tail;
}

bool isChainAddressList(const std::vector<std::string>& addresses, int chainIndex) {
    // Without this line the loop would accept an empty list, and the requester's peer would get no
    // allowed addresses.
    if (addresses.empty()) return false;
    for (const std::string& address : addresses)
        if (!isChainTunnelAddress(address, chainIndex)) return false;
    return true;
}

// An IPv6 address has colons of its own, so brackets set it apart from the port: "::1" with
// "51805" gives "[::1]:51805".
std::string endpointOf(const std::string& address, const std::string& port) {
    if (address.find(':') != std::string::npos) return "[" + address + "]:" + port;
    return address + ":" + port;
}

std::string convertIPv4ToIPv6(const QString& address) {
    const QHostAddress host(address);
    if (host.protocol() != QAbstractSocket::IPv4Protocol) {
        LOG_WARNING("[VPN] Invalid IPv4 address");
        return {};
    }
    const quint32 value = host.toIPv4Address();
    return QStringLiteral("0:0:0:0:0:ffff:%1:%2")
        .arg(value >> 16, 4, 16, QLatin1Char('0'))
        .arg(value & 0xffff, 4, 16, QLatin1Char('0'))
        .toStdString();
}

QList<QString> calcIPRange(const QList<IPNetwork>& allowed, const QList<IPNetwork>& excluded) {
    QList<IPNetwork> taken;
    for (const IPNetwork& block : allowed) {
        if (excluded.isEmpty()) {
            taken.append(block);
            continue;
        }
        bool inside = false;
        for (const IPNetwork& other : excluded) {
            if (!block.contains(other)) continue;
            inside = true;
            taken.append(block.addressExclude(other));
        }
        if (!inside) taken.append(block);
    }
    QList<QString> kept;
    for (const IPNetwork& block : taken) {
        bool holdsExcluded = false;
        for (const IPNetwork& other : excluded) holdsExcluded = holdsExcluded || block.contains(other);
        if (!holdsExcluded) kept.append(block.toString());
    }
    return kept;
}

QList<QString> getAllowIPs(QList<QString> excluded) {
    static const QList<QString> base = {QStringLiteral("0.0.0.0/0"), QStringLiteral("::/0")};
    auto sort = [](const QList<QString>& texts, QList<IPNetwork>& v4, QList<IPNetwork>& v6) {
        for (const QString& text : texts) {
            // Text that is neither an IPv4 nor an IPv6 network is left out silently. The families
            // are kept apart because each is cut from its own base block.
            const int type = IPNetwork::checkIPNetworkType(text);
            if (type == 4) v4.append(IPNetwork::fromString(text));
            if (type == 6) v6.append(IPNetwork::fromString(text));
        }
    };
    QList<IPNetwork> allowed4, allowed6, excluded4, excluded6;
    sort(base, allowed4, allowed6);
    sort(excluded, excluded4, excluded6);
    QList<QString> blocks = calcIPRange(allowed4, excluded4);
    blocks.append(calcIPRange(allowed6, excluded6));

    static const QString wholeIPv6 = QStringLiteral("0000:0000:0000:0000:0000:0000:0000:0000/0");
    QList<QString> result;
    for (const QString& text : blocks) {
        // With no IPv6 exclusion the whole range comes back spelled out in full, so it is put back
        // into its short form.
        const QString written = text == wholeIPv6 ? QStringLiteral("::/0") : text;
        if (!result.contains(written)) result.append(written);
    }
    return result;
}

std::list<std::string> requesterAllowedIPs(const std::vector<std::string>& addresses) {
    std::list<std::string> allowed;
    for (const std::string& address : addresses) {
        allowed.push_back(address + "/32");
        const std::string mapped = convertIPv4ToIPv6(QString::fromStdString(address));
        if (!mapped.empty()) allowed.push_back(mapped + "/128");
    }
    return allowed;
}

VPNManager::Config serverConfig(const Connection& message, const std::string& mainInterface) {
    VPNManager::Config config;
    config.chainIndex = message.chainIndex;
    config.interfaceName = kServerInterface;
    config.address = morvath::serverIP;
    config.listenPort = kServerPort;
    config.preUp = forwardingCommands();
    config.postUp = {std::string("ufw route allow in on ") + kServerInterface + " out on " + mainInterface,
                     forwardRules("A", mainInterface), kPortRule};
    // Takes back the firewall rules added in postUp; kPortRule and the sysctl settings are not
    // undone.
    config.postDown = {forwardRules("D", mainInterface),
                       std::string("ufw route delete allow in on ") + kServerInterface + " out on " + mainInterface};
    // The requester dials in, so no endpoint is set, and only its own tunnel addresses are
    // accepted from it.
    config.peers = {makePeer(message.wireguardPublicKey, requesterAllowedIPs(message.requesterAddresses), {}, 0)};
    return config;
}

VPNManager::Config proxyConfig(const Connection& message, const ProxyEntry& entry) {
    const std::string nn = chainText(message.chainIndex);
    // For chain 5 this is "51805", used both as routing table and as listening port. clientConfig
    // dials the same port, so the two must change together.
    const std::string table = "518" + nn;
    VPNManager::Config config;
    config.chainIndex = message.chainIndex;
    config.interfaceName = morvath::proxyInterfaceName(message.chainIndex);
    config.address = morvath::IPLocalInterface(entry.proxyAddress);
    config.listenPort = table;
    config.table = table;
    config.preUp = forwardingCommands();
    // Only packets arriving through this tunnel look in the chain's table; the host's own traffic
    // does not match the rule. The delete in postDown must name the same interface, table and
    // priority.
    config.preUp.push_back("ip rule add iif " + config.interfaceName + " table " + table + " priority 456");
    config.postUp = {kPortRule};
    config.postDown = {"ip rule del iif " + config.interfaceName + " table " + table + " priority 456"};
    // An exit point listens on kServerPort, while a further proxy of the chain listens on the same
    // 518nn port as this one.
    const std::string nextPort = entry.vpnType == kServer ? kServerPort : table;
    // WireGuard sends to the peer with the most specific match, so packets for the client's
    // addresses go back to the requester and the rest go on to the next hop.
    config.peers = {makePeer(entry.requesterPublicKey, requesterAllowedIPs(entry.requesterAddresses), {}, 0),
                    makePeer(entry.nextPublicKey, {"0.0.0.0/0", "::/0"}, endpointOf(entry.nextPublicIP, nextPort),
                             kKeepalive)};
    return config;
}

VPNManager::Config clientConfig(const Connection& message) {
    const std::string nn = chainText(message.chainIndex);
    VPNManager::Config config;
    // The Response's index, so that removing the tunnel record's chain
    // reaches this tunnel.
    config.chainIndex = message.chainIndex;
    // The index is not padded here. With two digits the name has 14 characters, within the 15 that
    // Linux allows for an interface.
    config.interfaceName = "MORVATH_VPN_" + std::to_string(message.chainIndex);
    config.address = morvath::IPLocalInterface("100.1" + nn + ".0.1");
    config.peers = {makePeer(message.wireguardPublicKey, {"0.0.0.0/0", "::/0"},
                             endpointOf(message.senderPublicIP, "518" + nn), kKeepalive)};
    return config;
}

bool holdsTunnel(VPNManager& manager, morvath::vpn::VPNState state, int chainIndex) {
    // Both tests are needed: the state gives the role but not the chain, and the index set gives
    // the chain but not the role.
    return manager.getState() == state && manager.getBlockChainIndexes().count(chainIndex) != 0;
}

bool setServer(RoleHost& host, const Connection& message, const std::string& requester) {
    LOG_UNTAGGED("[VPN] SET_SERVER:  {} {} {}", message.vpnType, message.extraInfo, requester);
    LOG_UNTAGGED("[VPN] VPN PublicKey for server: {}", message.wireguardPublicKey);
    VPNManager* manager = host.roleManager();
    // A chain index that already carries a tunnel is refused: the manager
    // would keep that tunnel's peer and the chain would read as built.
    if (manager != nullptr && message.vpnType == kServer && isChainIndex(message.chainIndex) &&
        isWireguardKey(message.wireguardPublicKey) &&
        isChainAddressList(message.requesterAddresses, message.chainIndex) &&
        manager->getBlockChainIndexes().count(message.chainIndex) == 0) {
        try {
            VPNManager::Config config = serverConfig(message, manager->getMainNetworkInterface().toStdString());
            manager->connectAsServer(config);
            if (holdsTunnel(*manager, morvath::vpn::SERVER, message.chainIndex)) {
                // The factor is raised only once the tunnel is confirmed, so a failed attempt
                // leaves it unchanged.
                host.setRewardFactor("1.75");
                LOG_INFO("Exit Point connected: earning higher rewards");
                return true;
            }
        } catch (const std::exception& e) {
            LOG_CRITICAL("[VPN] VPNConnectorManager::setServer exception: {}", e.what());
            return false;
        }
    }
    LOG_UNTAGGED("[VPN] VPN SERVER not connected");
    return false;
}

bool setProxy(RoleHost& host, const Connection& message, const std::optional<ProxyEntry>& entry,
              const std::string& nextHop) {
    LOG_UNTAGGED("[VPN] SET_PROXY:  {} {} {}", message.vpnType, message.extraInfo, nextHop);
    std::list<std::string> allowed;
    if (entry) {
        LOG_UNTAGGED("[VPN] VPN PublicKey requester for proxy: {}", entry->requesterPublicKey);
        LOG_UNTAGGED("[VPN] VPN PublicKey next for proxy: {}", entry->nextPublicKey);
        allowed = requesterAllowedIPs(entry->requesterAddresses);
    }
    // Catches an entry whose negotiation has not filled in everything; the form of the values is
    // checked further down. The test for no entry comes first because the others dereference it.
    if (!entry || entry->proxyAddress.empty() || entry->nextPublicKey.empty() || entry->requesterPublicKey.empty() ||
        entry->nextPublicIP.empty() || allowed.empty()) {
        LOG_UNTAGGED("[VPN] VPN PROXY setup error, some crucial value is EMPTY!");
        return false;
    }
    VPNManager* manager = host.roleManager();
    if (manager != nullptr && isChainIndex(message.chainIndex) && isWireguardKey(entry->requesterPublicKey) &&
        isWireguardKey(entry->nextPublicKey) && isChainAddressList(entry->requesterAddresses, message.chainIndex) &&
        isHostAddress(entry->nextPublicIP)) {
        try {
            VPNManager::Config config = proxyConfig(message, *entry);
            // Read before connecting, so that it tells whether the node could be an exit point
            // before it took the proxy role.
            const bool couldServe = manager->canBeServer();
            manager->connectAsProxy(config);
            if (holdsTunnel(*manager, morvath::vpn::PROXY, message.chainIndex)) {
                host.setRewardFactor("1.25");
                LOG_INFO("Proxy connected: earning rewards");
                // Erased only after the tunnel is confirmed; on failure the entry stays in place.
                host.eraseHandshakeEntry(message.chainIndex, message.handshakeID);
                // A node that could serve until now withdraws its exit-point announcement, since
                // it has become a relay.
                if (couldServe) {
                    host.announceVpnStatus(false);
                    if (host.clearDfsLocalizationFile()) LOG_UNTAGGED("[VPN] DFS localization VPN file deleted");
                }
                return true;
            }
        } catch (const std::exception& e) {
            LOG_CRITICAL("[VPN] VPNConnectorManager::setProxy exception: {}", e.what());
            return false;
        }
    }
    LOG_UNTAGGED("[VPN] VPN PROXY not connected");
    return false;
}

bool setClient(RoleHost& host, const Connection& message, const std::string& peer) {
    LOG_UNTAGGED("[VPN] SET_CLIENT:  {} {}", message.senderPublicIP, peer);
    LOG_UNTAGGED("[VPN] VPN PublicKey for client: {}", message.wireguardPublicKey);
    VPNManager* manager = host.roleManager();
    // The sender's address becomes the endpoint and its key the peer, so both must be well formed
    // before clientConfig uses them.
    if (manager == nullptr || !isChainIndex(message.chainIndex) || !isWireguardKey(message.wireguardPublicKey) ||
        !isHostAddress(message.senderPublicIP))
        return false;
    try {
        VPNManager::Config config = clientConfig(message);
        manager->connectAsClient(config);
        // Gives the tunnel two seconds before its state is read; the result is whatever the
        // manager reports then, with no second try.
        host.pauseMs(2000);
        const bool connected = holdsTunnel(*manager, morvath::vpn::CLIENT, message.chainIndex);
        if (connected) LOG_INFO("[VPN] Client is connected.");
        return connected;
    } catch (const std::exception& e) {
        LOG_CRITICAL("[VPN] VPNConnectorManager::setClient exception: {}", e.what());
        return false;
    }
}

}  // namespace vpn_roles
