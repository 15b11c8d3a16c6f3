/*
 * Counts bytes per address in one process-wide table, as a pair of sent (first) and received
 * (second). The add calls take mutex_ exclusively, while the readers share it and can run side by
 * side. Each call locks for itself, so two calls in a row may see different states.
 */
#include "network/calculate_traffic.h"

#include <mutex>

CalculateTraffic* CalculateTraffic::calculateTraffic_ = nullptr;

CalculateTraffic* CalculateTraffic::GetInstance() {
    // The first caller makes the instance; a function-local static makes that
    // safe even when two threads count before the network manager exists.
    static CalculateTraffic* const instance = calculateTraffic_ = new CalculateTraffic();
    return instance;
}

void CalculateTraffic::addBytesSent(const std::string& address, int64_t bytes) {
    std::unique_lock lock(mutex_);
    // An address met for the first time starts at zero in both directions before the bytes are
    // added.
    traffic_[address].first += bytes;
}

void CalculateTraffic::addBytesReceived(const std::string& address, int64_t bytes) {
    std::unique_lock lock(mutex_);
    traffic_[address].second += bytes;
}

int64_t CalculateTraffic::totalBytesSentFromConnection(const std::string& address) const {
    std::shared_lock lock(mutex_);
    // find is used because operator[] could insert an entry, which a shared lock does not permit;
    // an unknown address reads as 0.
    const auto found = traffic_.find(address);
    return found == traffic_.end() ? 0 : found->second.first;
}

int64_t CalculateTraffic::totalBytesReceivedFromConnection(const std::string& address) const {
    std::shared_lock lock(mutex_);
    const auto found = traffic_.find(address);
    return found == traffic_.end() ? 0 : found->second.second;
}

std::pair<int64_t, int64_t> CalculateTraffic::totalBytes() const {
    std::shared_lock lock(mutex_);
    std::pair<int64_t, int64_t> total{0, 0};
    for (const auto& [address, counts] : traffic_) {
        total.first += counts.first;
        total.second += counts.second;
    }
    return total;
}

std::size_t CalculateTraffic::addressCount() const {
    std::shared_lock lock(mutex_);
    return traffic_.size();
}
