/*
 * Builds a snapshot of one interface, first from kernel requests and then from the sysfs counter
 * files. The first step that fails decides the error, and the caller never gets a partly filled
 * result. The socket carries no traffic; it only serves as a handle for the requests.
 */
#include "SRC/interface_stats.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

std::expected<InterfaceStats, InterfaceStatsError> getInterfaceStats(const std::string& name) {
    const std::string folder = "/sys/class/net/" + name;
    // A name with a slash would leave the folder of interfaces.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return std::unexpected(InterfaceStatsError::NotFound);
    // Opened only to test that the interface exists; O_DIRECTORY also refuses plain files in that
    // folder.
    const int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return std::unexpected(InterfaceStatsError::NotFound);
    ::close(directory);

    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return std::unexpected(InterfaceStatsError::SocketFailed);
    ifreq request{};
    // The request is zeroed and the last byte is never written, so the name stays terminated;
    // longer names are cut.
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(sock, SIOCGIFFLAGS, &request) < 0) {
        ::close(sock);
        return std::unexpected(InterfaceStatsError::FlagsFailed);
    }
    InterfaceStats stats;
    stats.name = name;
    // ifr_flags is a signed short; without this cast a set top bit would spread, turning 0x8000
    // into 0xFFFF8000.
    const unsigned flags = static_cast<unsigned short>(request.ifr_flags);
    stats.isUp = (flags & IFF_UP) != 0;
    stats.isPointToPoint = (flags & IFF_POINTOPOINT) != 0;
    stats.hasArp = (flags & IFF_NOARP) == 0;
    stats.isRunning = (flags & IFF_RUNNING) != 0;
    // The MTU shares a union with the flags, so the flags must be decoded before this request
    // overwrites them.
    if (::ioctl(sock, SIOCGIFMTU, &request) < 0) {
        ::close(sock);
        return std::unexpected(InterfaceStatsError::MtuFailed);
    }
    stats.mtu = request.ifr_mtu;
    ::close(sock);

    const struct {
        const char* file;
        uint64_t InterfaceStats::*field;
    } counters[] = {
        {"rx_bytes", &InterfaceStats::rxBytes},     {"tx_bytes", &InterfaceStats::txBytes},
        {"rx_packets", &InterfaceStats::rxPackets}, {"tx_packets", &InterfaceStats::txPackets},
        {"rx_errors", &InterfaceStats::rxErrors},   {"tx_errors", &InterfaceStats::txErrors},
        {"rx_dropped", &InterfaceStats::rxDropped}, {"tx_dropped", &InterfaceStats::txDropped},
        {"multicast", &InterfaceStats::multicast},  {"collisions", &InterfaceStats::collisions},
    };
    bool complete = true;
    for (const auto& counter : counters) {
        std::ifstream in(folder + "/statistics/" + counter.file);
        if (!in) {
            // The remaining counters are still read, but one missing file makes the whole call
            // fail after the loop.
            complete = false;
            continue;
        }
        uint64_t value = 0;
        in >> value;
        stats.*counter.field = value;
    }
    if (!complete) return std::unexpected(InterfaceStatsError::StatisticsFailed);
    return stats;
}
