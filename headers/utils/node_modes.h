#pragma once
// The storage modes of the ledger and of the DFS, kept in the settings file.
// Full keeps everything; Light keeps only what the node needs (the ledger
// from a peer's balance snapshot, the DFS files of priority actors).

#include <cstdint>

#include <boost/describe/enum.hpp>

enum class DagMode : int32_t {
    Full = 0,
    Light = 1,
};
BOOST_DESCRIBE_ENUM(DagMode, Full, Light)

enum class DfsMode : int32_t {
    Full = 0,
    Light = 1,
};
BOOST_DESCRIBE_ENUM(DfsMode, Full, Light)
