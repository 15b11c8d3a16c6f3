#pragma once
// The state and counters of one network interface of the host: its flags and
// MTU from the kernel (an IPv4 datagram socket's interface requests) and its
// counters from "/sys/class/net/<name>/statistics/".

#include <cstdint>
#include <expected>
#include <string>

enum class InterfaceStatsError : int {
    SocketFailed = 0,
    FlagsFailed = 1,
    MtuFailed = 2,
    StatisticsFailed = 3,
    NotFound = 4,
};

struct InterfaceStats {
    std::string name;
    bool isUp = false;
    bool isPointToPoint = false;
    bool hasArp = false;
    bool isRunning = false;
    int mtu = 0;
    uint64_t rxBytes = 0;
    uint64_t rxPackets = 0;
    uint64_t rxErrors = 0;
    uint64_t rxDropped = 0;
    uint64_t multicast = 0;
    uint64_t txBytes = 0;
    uint64_t txPackets = 0;
    uint64_t txErrors = 0;
    uint64_t txDropped = 0;
    uint64_t collisions = 0;
};

// NotFound when /sys/class/net/<name> cannot be opened; the other errors name
// the step that failed. Reads the interfaces of the namespace sysfs shows.
std::expected<InterfaceStats, InterfaceStatsError> getInterfaceStats(const std::string& name);
