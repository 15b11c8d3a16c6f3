#pragma once
// The tunnel walk of the VPN watchdog: one pass over the node's tunnel
// records that reads each tunnel's WireGuard latest-handshake times at most
// every 10 s and takes down the first tunnel whose watched peer has not
// handshaken for 150 s.
//
// An exit point watches the requester side of each tunnel on
// "MORVATH_SERVER"; a proxy watches the next hop first, then the requester,
// on the chain's own interface; client records are skipped. The side and
// interface follow the node's role at the time of the pass. The walk runs on
// the watchdog thread with the tunnel map's lock held; `disconnect` (the
// connector's disconnectVPN) erases the record, so the pass ends right after
// it and the other records are seen in the next pass.
//
// Clock, reader and disconnect are handed in, so the walk runs alone in tests.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "utils/logger.h"

namespace morvath::vpn {
class VPNManager;
}

namespace vpn_watch {

inline constexpr int64_t kReadingIntervalMs = 10000;
inline constexpr int64_t kSilenceMs = 150000;

// Role numbers of the node's VPN role: CLIENT 0, SERVER 1, PROXY 2.
inline constexpr int kClientRole = 0;
inline constexpr int kProxyRole = 2;

// What the walk reads of a tunnel interface.
class TunnelReader {
public:
    virtual ~TunnelReader() = default;
    // "key\ttime" lines; empty when the interface cannot be read.
    virtual std::string latestHandshake(const std::string& interfaceName) = 0;
    // (received, sent) bytes; only logged.
    virtual std::pair<uint32_t, uint32_t> latestTransfer(const std::string& interfaceName) = 0;
};

// Reads through the node's VPN manager.
class ManagerReader : public TunnelReader {
public:
    explicit ManagerReader(morvath::vpn::VPNManager& manager) : manager_(manager) {}
    std::string latestHandshake(const std::string& interfaceName) override;
    std::pair<uint32_t, uint32_t> latestTransfer(const std::string& interfaceName) override;

private:
    morvath::vpn::VPNManager& manager_;
};

// Public key -> latest-handshake time of the "key\ttime" lines; a later line
// of the same key wins; a time that is no unsigned decimal is logged (Warning)
// and its line skipped; lines of another shape are skipped.
std::map<std::string, uint64_t> parseHandshakes(const std::string& text);

// The interface of a tunnel: the chain's proxy interface while the role is
// PROXY, else "MORVATH_SERVER"; empty for a chain index no interface has.
std::string watchedInterface(int role, int chainIndex);

// One pass over records (map of handshake id to tunnel record) while a role
// is active. Record fields used: handshakeID, chainIndex, requesterPublicKey,
// nextPublicKey, lastCheck, requesterHandshakeChangedAt,
// nextHandshakeChangedAt, lastRequesterHandshake, lastNextHandshake.
// Returns the handshake id of the tunnel it took down, if any.
template <class Records>
std::optional<std::string> walkTunnels(Records& records, int role, const std::function<int64_t()>& now,
                                       TunnelReader& reader,
                                       const std::function<void(const std::string&)>& disconnect) {
    const bool proxy = role == kProxyRole;
    for (auto& [key, record] : records) {
        if (role == kClientRole) continue;
        const int64_t readAt = now();
        bool check = true;
        if (record.lastCheck == -1 || readAt - record.lastCheck >= kReadingIntervalMs) {
            record.lastCheck = readAt;
            const std::string name = watchedInterface(role, record.chainIndex);
            LOG_UNTAGGED("[Vpn] Check interface: {}...", name);
            const std::string text = name.empty() ? std::string() : reader.latestHandshake(name);
            const auto [received, sent] = name.empty() ? std::pair<uint32_t, uint32_t>() : reader.latestTransfer(name);
            LOG_UNTAGGED("[Vpn] Received bytes: {}; Transfered bytes: {}", received, sent);
            const std::map<std::string, uint64_t> times = parseHandshakes(text);

            const auto requester = times.find(record.requesterPublicKey);
            if (requester != times.end())
                LOG_UNTAGGED("[Vpn] Checker: last handshake timestamp found for requester: {}", requester->second);
            bool changed = false;
            if (proxy) {
                const auto next = times.find(record.nextPublicKey);
                if (next == times.end()) {
                    LOG_UNTAGGED("[Vpn] Checker: last handshake timestamp for next not found! Achieved output: {}",
                                 text);
                } else {
                    LOG_UNTAGGED("[Vpn] Checker: last handshake timestamp found for next: {}", next->second);
                    if (static_cast<int64_t>(next->second) != record.lastNextHandshake) {
                        record.lastNextHandshake = static_cast<int64_t>(next->second);
                        record.nextHandshakeChangedAt = readAt;
                        changed = true;
                    }
                }
            }
            if (!changed) {
                if (requester == times.end()) {
                    LOG_UNTAGGED(
                        "[Vpn] Checker: last handshake timestamp for requester not found! Achieved output: {}", text);
                } else if (static_cast<int64_t>(requester->second) != record.lastRequesterHandshake) {
                    record.lastRequesterHandshake = static_cast<int64_t>(requester->second);
                    record.requesterHandshakeChangedAt = readAt;
                    changed = true;
                }
            }
            check = !changed;
        }
        if (!check) continue;

        const int64_t current = now();
        bool silent = false;
        bool nextSide = false;
        if (proxy && current - record.nextHandshakeChangedAt >= kSilenceMs) {
            silent = nextSide = true;
        } else if (current - record.requesterHandshakeChangedAt >= kSilenceMs) {
            silent = true;
        }
        if (!silent) continue;
        LOG_UNTAGGED("[Vpn] Checker: vpn shutdown. Server status: {}.  ", nextSide);
        const std::string handshakeID = record.handshakeID;
        disconnect(handshakeID);
        return handshakeID;
    }
    return std::nullopt;
}

}  // namespace vpn_watch
