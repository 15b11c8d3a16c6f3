#pragma once
// Paths of the DFS, relative to the data folder (the process's current
// directory):
//   dfs                          the DFS root
//   dfs/.dirs                    the global directory table
//   dfs/<actor>                  one folder per actor
//   dfs/<actor>/.dir             the actor's directory table (Files)
//   dfs/<actor>/<file id>        a file's content, or the database of a
//                                collection or vector
//   ... + ".collection"          a collection's change history
//   ... + ".vector"              a vector's companion file
// Owner ids reach paths only as ActorId (40 lowercase hex characters).

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "chain/actor_id.h"
#include "utils/db_connector.h"
#include "utils/fs_path.h"

namespace Dfs {

// The rows one transaction of a DFS database writes at most, when many rows
// come from one package or message: enough for one flush to carry them, few
// enough that the write lock is held well within the busy timeout of the
// other connections waiting for it.
inline constexpr size_t kRowsPerTransaction = 4000;

}  // namespace Dfs

namespace Dfs::Path {

// "dfs/" + actor.
std::filesystem::path actorPath(const ActorId& actor);

// "dfs/" + actor + "/" + file_id, unchecked. Use file_path for anything that
// is opened.
std::filesystem::path filePath(const ActorId& actor, const std::string& file_id);

// The checked content path "dfs/<actor>/<file id>". File ids come from peers,
// so only ids Utils::is_hex_string_lower accepts (lowercase hex digits after
// an optional "0x", any length) make a path: an id holding "/", "\\" or a
// suffix such as ".collection" or ".vector" would reach another file. A
// refused id gives FsError::OperationFailed (1) without a log line; errors of
// FsPath::create are passed on.
std::expected<FsPath, FsError> file_path(const ActorId& actor, const std::string& file_id);

// The database at a path, opened (SQLite creates a missing file); nullopt for
// an empty path or a file that does not open.
std::optional<DbConnector> open_database(const FsPath& path);

// Removes the file at the path unless it was there before (`existed`): a
// creation that made files and then failed leaves none of them behind. An
// empty path, or a file that is not there, is left alone.
void remove_unless_existed(const FsPath& path, bool existed);

}  // namespace Dfs::Path
