/*
 * Reads a tunnel interface through the VPN manager, turns its handshake text into times by peer
 * key, and picks which interface a role watches. ManagerReader keeps only a reference, so the
 * manager must outlive it.
 */
#include "SRC/vpn_tunnel_walk.h"

#include <charconv>
#include <sstream>

#include "wireguard/morvathcore.h"
#include "wireguard/vpnmanager.h"

namespace vpn_watch {

std::string ManagerReader::latestHandshake(const std::string& interfaceName) {
    return manager_.getLatestHandshake(interfaceName);
}

std::pair<uint32_t, uint32_t> ManagerReader::latestTransfer(const std::string& interfaceName) {
    return manager_.getLatestTransfer(interfaceName);
}

std::map<std::string, uint64_t> parseHandshakes(const std::string& text) {
    std::map<std::string, uint64_t> times;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        const size_t tab = line.find('\t');
        if (tab == std::string::npos || line.find('\t', tab + 1) != std::string::npos) continue;
        const std::string key = line.substr(0, tab);
        const std::string value = line.substr(tab + 1);
        uint64_t time = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), time);
        // from_chars accepts no sign or leading space and stops at the first non-digit, so "17x"
        // leaves end short of the value's end and is rejected, as is a number beyond 64 bits.
        if (value.empty() || error != std::errc() || end != value.data() + value.size()) {
            LOG_WARNING("[Vpn] Checker: Failed to parse value for key: {}", key);
            continue;
        }
        times[key] = time;
    }
    return times;
}

std::string watchedInterface(int role, int chainIndex) {
    if (role != kProxyRole) return "MORVATH_SERVER";
    // For an empty name walkTunnels skips both reads, but its silence check still runs.
    if (chainIndex < 0 || chainIndex > 99) return {};
    return morvath::proxyInterfaceName(chainIndex);
}

}  // namespace vpn_watch
