#pragma once
// A host for VPN manager tests: a network namespace the test thread enters
// for its life (commands of the manager run there), the logger capturing Qt
// diagnostics, recording stand-ins for ufw and sudo first on the PATH, and a
// sweep that removes every link the test left in the namespace.

#include <memory>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/net_namespace.h"
#include "common/temp_dir.h"
#include "wireguard/vpnmanagerlinux.h"

namespace wgtest {

// The Linux manager with its tables open to the test.
class ProbeManager : public morvath::vpn::VPNManagerLinux {
public:
    using VPNManager::configs;
    using VPNManager::privateKeys;
    using VPNManager::publicKeys;
    using VPNManager::state;
    using VPNManagerLinux::cleanup;
    using VPNManagerLinux::connect;

    // When set, reading this field fails as a dead interface's read does.
    std::string failingField;

protected:
    std::string statusText(const std::string& interfaceName, const std::string& field) override;
};

class VpnHost {
public:
    explicit VpnHost(const std::string& tag);
    ~VpnHost();

    bool ok() const { return ok_; }
    testnet::NetNamespace& ns() { return *ns_; }
    // "sh -c command" inside the namespace; standard output.
    std::string run(const std::string& command, int* status = nullptr) const;
    // Lines "Exec: <command>" logged since the host was made (or since mark()).
    std::vector<std::string> commands() const;
    void mark() { log_ = std::make_unique<testing_support::LogCapture>(); }
    std::string log() const { return log_->text(); }
    const std::string& folder() const { return dir_.path().native(); }

private:
    std::unique_ptr<testnet::NetNamespace> ns_;
    std::unique_ptr<testnet::NetNamespaceScope> scope_;
    std::unique_ptr<testing_support::LogCapture> log_;
    testing_support::TempDir dir_;
    std::string oldPath_;
    bool ok_ = false;
};

morvath::vpn::VPNManager::PeerConfig peer(const std::string& key, std::list<std::string> blocks,
                                          const std::string& endpoint = {}, int keepalive = 0);

}  // namespace wgtest
