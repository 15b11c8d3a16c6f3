#pragma once
// The three tunnel roles of the VPN service and their address arithmetic.
//
// A role set-up turns what a CONNECTION message (and, at a proxy, the chain's
// handshake entry) brought into a tunnel description for the VPN manager,
// hands it over and reads the outcome: an exit point adds the requester as a
// peer of the shared "MORVATH_SERVER" interface, a proxy builds one interface
// per chain with both neighbours as peers and its own routing table, a client
// sends everything through one tunnel to its first hop. Every value that came
// from a peer is checked for its form before a description is built, because
// descriptions reach shell commands and the WireGuard device:
//   - keys: 44-character base64 texts of 32 bytes;
//   - requester addresses: at least one, and only the chain's own tunnel
//     addresses (100.1NN.0.1 of the client, 101.1NN.0.1 of the first proxy),
//     since the exit point routes each into the tunnel in its main table and
//     a peer without one cannot be configured;
//   - public addresses: exact IPv4 (dotted quad) or IPv6 address texts, no
//     host name, port, scope or white space.
// A set-up answers true only when the VPN manager then carries this chain's
// tunnel in the role asked for.
//
// The set-ups run on the VPN connector's thread; RoleHost is what they need of
// the connector and the node.

#include <QList>
#include <QString>
#include <optional>
#include <string>
#include <vector>

#include "wireguard/ipnetwork.h"
#include "wireguard/vpnmanager.h"

namespace vpn_roles {

// Role numbers of VPN messages: CLIENT 0, SERVER 1 (exit point), PROXY 2.
inline constexpr int kClient = 0;
inline constexpr int kServer = 1;
inline constexpr int kProxy = 2;

inline constexpr const char* kServerInterface = "MORVATH_SERVER";
inline constexpr const char* kServerPort = "51900";
inline constexpr int kKeepalive = 21;

// What a role set-up reads of a CONNECTION message.
struct Connection {
    int vpnType = 0;
    int chainIndex = 0;
    std::string handshakeID;
    std::string extraInfo;
    std::string wireguardPublicKey;
    std::vector<std::string> requesterAddresses;
    std::string senderPublicIP;
};

// What a proxy's handshake entry has gathered about its chain.
struct ProxyEntry {
    int vpnType = 0;  // role asked of the next hop
    std::string proxyAddress;
    std::vector<std::string> requesterAddresses;
    std::string requesterPublicKey;
    std::string nextPublicKey;
    std::string nextPublicIP;
};

// What the set-ups need of the connector and the node.
class RoleHost {
public:
    virtual ~RoleHost() = default;
    // The node's VPN manager; null before the connector's start-up.
    virtual morvath::vpn::VPNManager* roleManager() = 0;
    // Stores the node's reward factor (a decimal text such as "1.25").
    virtual void setRewardFactor(const std::string& decimal) = 0;
    // Announces this node's exit-point status to all peers.
    virtual void announceVpnStatus(bool status) = 0;
    // Empties the storage's DFS localization file name; whether it held one.
    virtual bool clearDfsLocalizationFile() = 0;
    // Removes the chain's handshake entry once its proxy tunnel is up.
    virtual void eraseHandshakeEntry(int chainIndex, const std::string& handshakeID) = 0;
    // The pause of the client set-up before it reads the outcome.
    virtual void pauseMs(int milliseconds) = 0;
};

// --- checks of peer values ---

// The chain index as two digits: "07", "42". Only for 0 to 99.
std::string chainText(int chainIndex);
bool isChainIndex(int chainIndex);
// 44-character base64 text of 32 bytes.
bool isWireguardKey(const std::string& text);
// Exactly an IPv4 address in dotted-quad form (no leading zeros) or an IPv6
// address, and nothing else.
bool isHostAddress(const std::string& text);
// The client's or the first proxy's tunnel address of this chain.
bool isChainTunnelAddress(const std::string& text, int chainIndex);
// A non-empty list of this chain's tunnel addresses.
bool isChainAddressList(const std::vector<std::string>& addresses, int chainIndex);
// "address:port", with brackets around an IPv6 address.
std::string endpointOf(const std::string& address, const std::string& port);

// --- allowed addresses ---

// "0:0:0:0:0:ffff:HHHH:LLLL" of an IPv4 address; empty (with a Warning)
// for anything else.
std::string convertIPv4ToIPv6(const QString& address);
// "0.0.0.0/0" and "::/0" minus the excluded blocks, IPv4 first.
QList<QString> getAllowIPs(QList<QString> excluded);
// The allowed blocks minus the excluded ones, as texts.
QList<QString> calcIPRange(const QList<IPNetwork>& allowed, const QList<IPNetwork>& excluded);
// Each address as "/32" and its mapped form as "/128", in order.
std::list<std::string> requesterAllowedIPs(const std::vector<std::string>& addresses);

// --- descriptions (values already checked) ---

morvath::vpn::VPNManager::Config serverConfig(const Connection& message, const std::string& mainInterface);
morvath::vpn::VPNManager::Config proxyConfig(const Connection& message, const ProxyEntry& entry);
morvath::vpn::VPNManager::Config clientConfig(const Connection& message);

// Whether the manager carries the tunnel of this chain index in this state.
bool holdsTunnel(morvath::vpn::VPNManager& manager, morvath::vpn::VPNState state, int chainIndex);

// --- set-ups; true when the chain's tunnel is up in the role ---

// requester: the verified actor that handed the Request over.
bool setServer(RoleHost& host, const Connection& message, const std::string& requester);
// entry: the chain's handshake entry (the caller holds the cache's lock);
// nextHop: the actor that handed the Response over.
bool setProxy(RoleHost& host, const Connection& message, const std::optional<ProxyEntry>& entry,
              const std::string& nextHop);
// peer: the actor that handed the Response over.
bool setClient(RoleHost& host, const Connection& message, const std::string& peer);

}  // namespace vpn_roles
