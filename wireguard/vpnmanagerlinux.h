#pragma once
// VPNManagerLinux: the role operations of VPNManager on Linux. A tunnel is a
// WireGuard link ("ip link add NAME type wireguard", or a wireguard-go
// process where the kernel has no WireGuard), configured through the device
// layer, given its address, MTU 1420 and routes with ip commands, framed by
// the Config's hook commands. An exit point serves every client as a peer
// of one shared interface.

#include "wireguard/vpnmanager.h"

namespace morvath::vpn {

class VPNManagerLinux : public VPNManager {
    Q_OBJECT

public:
    // Makes the eight key pairs; throws std::runtime_error when it cannot.
    explicit VPNManagerLinux(QObject* parent = nullptr);
    // Takes every tunnel down; never throws.
    ~VPNManagerLinux() override;

    void connectAsClient(Config& config) override;
    void connectAsProxy(Config& config) override;
    void connectAsServer(Config& config) override;
    bool canBeServer() override;
    bool canBeProxy() override;
    void createKeys() override;

public Q_SLOTS:
    void disconnect(std::optional<int> proxyChainIndex = std::nullopt) override;

protected:
    bool connect(Config& config);
    void updateServerConf(Config& config);
    void addVPNRoutes(const std::string& interfaceName, const std::string& table, int chainIndex);
    void addRoute(const QString& block, const QString& interfaceName, const QString& table, int chainIndex);
    void addRouteDefault(const QString& block, const QString& interfaceName, int chainIndex);
    void deleteRoutes(const Config& config);
    // Takes down the tunnel of that index, or every tunnel; throws nothing.
    // An exit-point client whose interface other clients share takes only
    // its peers off that interface. The state returns to NONE when no tunnel
    // is left.
    void cleanup(std::optional<int> chainIndex);
    // One tunnel's removal: PreDown hooks, policy rules, link, PostDown
    // hooks, its entry. Runs with the lock held.
    void removeTunnel(int chainIndex);
    // Whether another entry of `configs` names the same interface (the exit
    // point's shared one).
    bool sharesInterface(int chainIndex);
    // Erases the entry and rewrites the shared interface with the peers of
    // the entries left; a failed rewrite cleans up the entry it was made
    // from in turn, so the interface goes with its last entry. Runs with the
    // lock held; throws nothing.
    void dropSharedPeers(int chainIndex);
    // A status field of the interface; a failed read takes the tunnel of
    // that index down before the exception goes on.
    std::string readStatus(const std::string& interfaceName, const std::string& field, int chainIndex);
    // One status field of the interface (showMain, mode INTERFACE); throws
    // when it cannot be read. The route code reads the device through it.
    virtual std::string statusText(const std::string& interfaceName, const std::string& field);
};

}  // namespace morvath::vpn
