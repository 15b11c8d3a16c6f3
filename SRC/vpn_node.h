#pragma once
// VpnNode: what the VPN connector needs of the node: its VPN message switch,
// the network manager, the node's identity for this run (system actor,
// network identifier, public address and country), the VPN storage, the
// DFS's stored files, the reward factor and the tunnel-up signal. The node
// implements it; tests give a fake.
//
// Every operation may be called from the connector thread, the watchdog
// thread and the main thread.

#include <string>
#include <utility>

#include <QString>

#include "chain/actor_id.h"

class NetworkManager;
struct VPNConfigStorage;

class VpnNode {
public:
    virtual ~VpnNode() = default;

    // Whether received custom messages go to the VPN service.
    virtual bool vpn_enabled() const = 0;
    virtual NetworkManager* network() = 0;
    // The network identifier of this run.
    virtual std::string network_identifier() const = 0;
    // The public address and country found at start; either may be empty.
    virtual std::pair<QString, QString> getInitPublicIPAndCountry() const = 0;
    virtual VPNConfigStorage& vpn_storage() = 0;
    // The current profile's system actor id; the zero id without a profile.
    virtual ActorId vpn_system_actor_id() const = 0;
    // The local path of the owner's stored DFS file of that name.
    virtual std::string vpn_stored_file(const ActorId& owner, const std::string& name) = 0;
    // Looks up the public address and country of `address` (this node's own,
    // as seen now, when empty); blocks up to the lookup's time limit. Either
    // may be empty.
    virtual std::pair<QString, QString> vpn_lookup_public_ip(const QString& address) = 0;
    // Sets the reward manager's factor to the decimal text ("1.75"); nothing
    // without a reward manager.
    virtual void set_vpn_reward_factor(const std::string& decimal) = 0;
    // Emits the node's vpnConnected signal.
    virtual void vpn_connected(const std::pair<QString, QString>& publicIPAndCountry, bool proxy) = 0;
};
