#pragma once
// Stand-ins for the VPN service's tests: a VPN manager that records the
// tunnel descriptions it is handed and keeps the role state as the Linux
// manager does, without building anything, and a role host that records
// what the role set-ups do to the node.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "SRC/vpn_roles.h"
#include "wireguard/encoding.h"
#include "wireguard/vpnmanager.h"

namespace vpntest {

// A valid WireGuard key text made of one repeated byte.
inline std::string key(uint8_t fill) {
    uint8_t bytes[WG_KEY_LEN_BYTES];
    for (uint8_t& b : bytes) b = fill;
    bytes[31] &= 0x7f;
    char text[WG_KEY_LEN_BASE64];
    key_to_base64(text, bytes);
    return text;
}

class RecordingManager : public morvath::vpn::VPNManager {
public:
    RecordingManager() {
        for (int n = 0; n < keyPairCount; ++n) {
            publicKeys.push_back(key(static_cast<uint8_t>(0x40 + n)));
            privateKeys.push_back(key(static_cast<uint8_t>(0x60 + n)));
        }
    }

    void connectAsClient(Config& config) override { take(config, morvath::vpn::CLIENT); }
    void connectAsProxy(Config& config) override { take(config, morvath::vpn::PROXY); }
    void connectAsServer(Config& config) override { take(config, morvath::vpn::SERVER); }
    bool canBeServer() override {
        const int current = state.load();
        return canServe && (current == morvath::vpn::NONE || current == morvath::vpn::SERVER) &&
               static_cast<int>(configs.size()) < serverCapacity;
    }
    bool canBeProxy() override { return true; }
    void createKeys() override {}
    void disconnect(std::optional<int> chainIndex) override {
        disconnected.push_back(chainIndex ? *chainIndex : -1);
        if (!disconnectFailure.empty()) throw std::runtime_error(disconnectFailure);
        std::lock_guard lock(mutex);
        if (chainIndex)
            configs.erase(*chainIndex);
        else
            configs.clear();
        if (configs.empty()) state = morvath::vpn::NONE;
    }

    std::vector<Config> recorded;
    std::vector<int> disconnected;  // -1: every tunnel
    std::string failure;            // set: the set-up throws this text
    std::string disconnectFailure;  // set: disconnect throws this text
    bool canServe = true;
    int serverCapacity = 100;

private:
    void take(Config& config, morvath::vpn::VPNState role) {
        recorded.push_back(config);
        if (!failure.empty()) throw std::runtime_error(failure);
        const int current = state.load();
        if (current != morvath::vpn::NONE && current != role) return;
        if (role == morvath::vpn::CLIENT && current != morvath::vpn::NONE) return;
        std::lock_guard lock(mutex);
        // The key pair as the Linux manager picks it.
        const int position = nextKeyPosition();
        if (position < 0) throw std::runtime_error("no free key pair");
        config.publicKey = publicKeys[static_cast<size_t>(position)];
        configs[config.chainIndex] = config;
        state = role;
    }
};

class RoleHostFake : public vpn_roles::RoleHost {
public:
    explicit RoleHostFake(morvath::vpn::VPNManager& manager) : manager_(manager) {}

    morvath::vpn::VPNManager* roleManager() override { return &manager_; }
    void setRewardFactor(const std::string& decimal) override { factors.push_back(decimal); }
    void announceVpnStatus(bool status) override { announced.push_back(status); }
    bool clearDfsLocalizationFile() override {
        const bool held = dfsFile;
        dfsFile = false;
        return held;
    }
    void eraseHandshakeEntry(int, const std::string& handshakeID) override { erased.push_back(handshakeID); }
    void pauseMs(int milliseconds) override { pauses.push_back(milliseconds); }

    std::vector<std::string> factors;
    std::vector<bool> announced;
    std::vector<std::string> erased;
    std::vector<int> pauses;
    bool dfsFile = false;

private:
    morvath::vpn::VPNManager& manager_;
};

}  // namespace vpntest
