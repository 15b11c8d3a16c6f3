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

}  // namespace Dfs
