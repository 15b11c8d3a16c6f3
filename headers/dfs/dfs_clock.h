#pragma once
// The DFS's time stamps: milliseconds since the Unix epoch on the system
// clock (13 decimal digits until the year 2286).

#include <chrono>
#include <cstdint>

namespace Dfs {

inline uint64_t now_ms() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

// How far ahead of this node's clock a time from a peer may lie: the clocks
// of honest nodes differ by less. A row or removal dated later is refused.
inline constexpr uint64_t kFutureBoundMs = 10 * 60 * 1000;

// Whether a peer's time lies more than kFutureBoundMs ahead of now.
inline bool too_far_ahead(uint64_t time) { return time > now_ms() + kFutureBoundMs; }

}  // namespace Dfs
