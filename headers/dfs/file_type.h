#pragma once
// The kind of a DFS file and its state on this node. Both numbers are part of
// every stored and wire form of a file record (Dfs::DirRow).

#include <cstdint>

#include <boost/describe/enum.hpp>

namespace Dfs {

enum class FileType : int32_t {
    Folder = 0,       // defined; no store operation makes one
    File = 10,        // a plain stored file
    Collection = 20,  // a typed table with a signed change history
    Vector = 30,      // a multi-writer table of signed rows
    Dictionary = 40,  // defined; outside the range table Files admits
};
BOOST_DESCRIBE_ENUM(FileType, Folder, File, Collection, Vector, Dictionary)

enum class FileState : int32_t {
    Removed = 0,     // the owner removed the file; the row stays as a tombstone
    Known = 1,       // the row is known, the content is not held here
    Ready = 2,       // the content is held here completely
    Partial = 3,     // defined; never stored in a directory table
    Processing = 4,  // defined; never stored in a directory table
    Unknown = 100,   // only in file-state answers: the sender holds no row
};
BOOST_DESCRIBE_ENUM(FileState, Removed, Known, Ready, Partial, Processing, Unknown)

}  // namespace Dfs
