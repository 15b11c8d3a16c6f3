#pragma once
// The payload records of DFS messages. Each travels as the MessagePack array
// of its members in order (nested records as nested arrays of exactly their
// member count); RequestDfsSize and ResponseDfsSize are positional: an array
// whose present elements fill the members in order, extra elements ignored.

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "chain/actor_id.h"
#include "dfs/collection_template.h"
#include "dfs/dir_row.h"
#include "dfs/file_link.h"
#include "dfs/file_type.h"
#include "utils/db_row.h"
#include "utils/msgpack_describe.h"

namespace Dfs {

// An announced file: the directory owner and the row (DfsStoreFile).
struct FileData {
    ActorId owner_id;
    DirRow dir_row;
};
BOOST_DESCRIBE_STRUCT(FileData, (), (owner_id, dir_row))

// Fragments of a file asked of a holder, numbered from 1 (DfsFileRequest).
// Ordered by link, then by the fragment sets.
struct FileLinkFragment {
    FileLink link;
    std::set<uint64_t> fragments;

    bool operator==(const FileLinkFragment&) const = default;
    auto operator<=>(const FileLinkFragment&) const = default;
};
BOOST_DESCRIBE_STRUCT(FileLinkFragment, (), (link, fragments))

namespace Packets {

// A holder's state of a file (DfsFileState answers, DfsFileExistNotification):
// state Unknown and an empty hash when the sender holds no row.
struct FileState {
    ActorId owner_id;
    std::string file_id;
    Dfs::FileState state = Dfs::FileState::Unknown;
    std::string hash;
    bool notify = false;  // handed to the receiver's download queue
};
BOOST_DESCRIBE_STRUCT(FileState, (), (owner_id, file_id, state, hash, notify))

// The owner's removal of a file (DfsFileRemove): its signature over the hash
// of the row rewritten as a tombstone, and the removal time.
struct RemoveFile {
    ActorId owner_id;
    std::string file_id;
    std::array<uint8_t, 64> sign{};
    uint64_t last_modified = 0;
};
BOOST_DESCRIBE_STRUCT(RemoveFile, (), (owner_id, file_id, sign, last_modified))

// One fragment of a file's content (DfsFileFragment).
struct FragmentData {
    ActorId owner_id;
    std::string file_id;
    std::string data;         // the fragment's bytes
    uint64_t offset = 0;      // byte offset in the file
    uint64_t size = 0;        // bytes in data
    uint64_t fragment = 0;    // number, from 1
    uint64_t total = 0;       // fragments of the file
};
BOOST_DESCRIBE_STRUCT(FragmentData, (), (owner_id, file_id, data, offset, size, fragment, total))

// One row of a vector as its writer stored it, with the vector columns
// "actor", "sign", "timestamp" and "status" (DfsVectorAdd).
struct VectorRowAdd {
    ActorId owner_id;
    std::string file_id;
    DbRow row;
};
BOOST_DESCRIBE_STRUCT(VectorRowAdd, (), (owner_id, file_id, row))

// A whole vector (DfsVectorCreation, DfsVectorContent): its template, the
// bytes of its companion file and every row, live and removed, as stored.
struct DfsVectorContentPackage {
    ActorId owner_id;
    std::string file_id;
    CollectionTemplate collection_template;
    std::string content;
    std::vector<DbRow> rows;
};
BOOST_DESCRIBE_STRUCT(DfsVectorContentPackage, (), (owner_id, file_id, collection_template, content, rows))

// One file of a verification list: whether its content was verified.
struct VerifyFileMessage {
    ActorId owner_id;
    std::string file_id;
    bool verified = false;
};
BOOST_DESCRIBE_STRUCT(VerifyFileMessage, (), (owner_id, file_id, verified))

// A node's question for the stored size of its peers (RequestDfsSize): its
// system actor.
struct RequestDfsSize {
    ActorId actor_id;
    MSGPACK_DEFINE_ARRAY(actor_id)
};
BOOST_DESCRIBE_STRUCT(RequestDfsSize, (), (actor_id))

// The answer (ResponseDfsSize): the requester's id echoed and the bytes the
// responder stores.
struct ResponseDfsSize {
    ActorId actor_id;
    uint64_t size = 0;
    MSGPACK_DEFINE_ARRAY(actor_id, size)
};
BOOST_DESCRIBE_STRUCT(ResponseDfsSize, (), (actor_id, size))

}  // namespace Packets
}  // namespace Dfs
