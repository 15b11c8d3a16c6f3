#pragma once
// Dfs::FileLink: the network name of a file, its directory owner and its file
// id. MessagePack form [str owner, str file id].

#include <compare>
#include <cstddef>
#include <functional>
#include <string>

#include <boost/describe/class.hpp>

#include "chain/actor_id.h"

namespace Dfs {

struct FileLink {
    ActorId owner_id;
    std::string file_id;

    // The standard string hash of the owner's id text followed by the file id.
    std::size_t hash() const { return std::hash<std::string>{}(owner_id.to_string() + file_id); }

    bool operator==(const FileLink&) const = default;
    std::strong_ordering operator<=>(const FileLink&) const = default;
};

BOOST_DESCRIBE_STRUCT(FileLink, (), (owner_id, file_id))

}  // namespace Dfs

template <>
struct std::hash<Dfs::FileLink> {
    std::size_t operator()(const Dfs::FileLink& link) const noexcept { return link.hash(); }
};
