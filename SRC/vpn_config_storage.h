#pragma once
// VPNConfigStorage: the VPN service's state that lives with the node (the
// node constructs it, so it exists before the VPN connector): the handshakes
// in progress and the tunnel records, each behind its own recursive lock,
// and the node's VPN role.
//
// Threads: the connector thread and the watchdog thread use both containers,
// each access through its own lock; a thread that needs both takes the
// handshake list's lock first. `role` and `active` are one atomic value, so
// they are written as a pair and never read torn.

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <QDateTime>
#include <QList>

#include "SRC/vpn_messages.h"
#include "utils/safeptr.h"

struct VPNConfigStorage {
    // One handshake this node answered (exit point) or relayed (proxy).
    struct VPNHandhakeCache {
        bool responded = false;            // a proxy relayed the first Response for it
        std::string handshakeID;
        std::string connectionIdentifier;  // proxy: the connection the CONNECTION Request came through
        std::string requestMessageID;      // message id of the handshake Request as received
        std::string requesterActorID;      // the Request's systemActorID
        std::string nextPublicIP;          // proxy: the Response's senderPublicIP
        std::string nextNetworkIdentifier; // proxy: the Response's senderNetworkIdentifier
        std::string nextActorID;           // proxy: the Response's systemActorID
        int vpnType = 0;                   // role asked of the next hop (NetworkVPNType)
        int chainIndex = 0;
        QDateTime createdAt;               // made or last refreshed; the 10 s age rules use it
        std::string proxyAddress;
        std::vector<std::string> requesterAddresses;
        std::string requesterPublicKey;
        std::string nextPublicKey;
    };

    // One tunnel this node serves or uses; keyed by its handshake id.
    struct VPNWorkers {
        std::string handshakeID;
        int chainIndex = 0;
        std::string requesterActorID;
        std::string requesterPublicKey;
        std::string nextPublicKey;
        std::string nextActorID;
        std::string nextPublicIP;
        std::string nextIdentifier;
        int64_t lastCheck = -1;  // ms since the epoch of the watchdog's last reading
        int64_t requesterHandshakeChangedAt = 0;
        int64_t nextHandshakeChangedAt = 0;
        int64_t lastRequesterHandshake = -1;
        int64_t lastNextHandshake = -1;
    };

    // The node's VPN role; `role` means something only while `active`.
    struct RoleState {
        NetworkVPNType role = NetworkVPNType::CLIENT;
        bool active = false;
        bool operator==(const RoleState&) const = default;
    };

    // Handshake entries and reservations this old (whole seconds) are purged.
    static constexpr qint64 kExpirySecs = 10;
    // Whether an entry made or refreshed at `at` is expired at `now`.
    static bool expired(const QDateTime& at, const QDateTime& now) { return at.secsTo(now) >= kExpirySecs; }

    SafePtr<QList<VPNHandhakeCache>> vpnHandhakeCacheInProccess;
    // While true, handshake Responses are handled as a client's.
    std::atomic<bool> clientRequested{false};
    SafePtr<std::map<std::string, VPNWorkers>> vpnWorkers;
    std::atomic<RoleState> roleState{RoleState{}};
    // Name of the node's VPN localization file in the DFS; set by nothing.
    std::string dfsLocalizationFile;

    RoleState role() const { return roleState.load(); }
    void setRole(NetworkVPNType role, bool active) { roleState.store(RoleState{role, active}); }
};
