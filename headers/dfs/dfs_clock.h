#pragma once
// The DFS's time stamps: milliseconds since the Unix epoch on the system
// clock (13 decimal digits until the year 2286).

#include <algorithm>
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

// The change time that stands once a change at `given` is noted over the
// `stored` one: the later of the two, so that it never goes back. A time
// more than kFutureBoundMs ahead of the clock is no change time: given, it
// is not taken; stored (taken from a peer by an earlier version, or written
// while this node's clock ran ahead), it gives way to the time given. 0 is
// no time.
inline uint64_t later_change_time(uint64_t stored, uint64_t given) {
    if (given == 0 || too_far_ahead(given)) return stored;
    if (too_far_ahead(stored)) return given;
    return std::max(stored, given);
}

}  // namespace Dfs
