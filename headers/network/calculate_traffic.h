#pragma once
// CalculateTraffic: bytes the node exchanged with each peer address, for the
// send and receive paths and the periodic reward request that reads the
// totals. One process-wide object; several connections to one address share
// its entry. Entries are made on the first addition and never removed.
//
// Any thread may add or read: additions take the lock exclusively, reads
// share it.

#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

class CalculateTraffic {
public:
    // The process-wide instance, made on the first call (thread-safe).
    static CalculateTraffic* GetInstance();

    CalculateTraffic() = default;
    CalculateTraffic(const CalculateTraffic&) = delete;
    CalculateTraffic& operator=(const CalculateTraffic&) = delete;

    void addBytesSent(const std::string& address, int64_t bytes);
    void addBytesReceived(const std::string& address, int64_t bytes);

    // The count of the address, 0 for an address never seen (no entry is made).
    int64_t totalBytesSentFromConnection(const std::string& address) const;
    int64_t totalBytesReceivedFromConnection(const std::string& address) const;

    // Sum of all sent counts, then of all received counts.
    std::pair<int64_t, int64_t> totalBytes() const;

    // Number of addresses with an entry.
    std::size_t addressCount() const;

private:
    static CalculateTraffic* calculateTraffic_;

    mutable std::shared_mutex mutex_;
    // address text -> (bytes sent to it, bytes received from it); guarded by mutex_.
    std::unordered_map<std::string, std::pair<int64_t, int64_t>> traffic_;
};
