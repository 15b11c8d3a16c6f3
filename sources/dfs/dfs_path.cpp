/*
 * Builds per-actor paths under Basic::DFS_FOLDER and opens or cleans up files at such paths.
 */
#include "dfs/dfs_path.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "utils/constants.h"
#include "utils/hlv_utils.h"

namespace Dfs::Path {

std::filesystem::path actorPath(const ActorId& actor) {
    return std::filesystem::path(Basic::DFS_FOLDER) / actor.value();
}

std::filesystem::path filePath(const ActorId& actor, const std::string& file_id) {
    // Joins without checking file_id; file_path below is the variant that validates it and reports
    // errors.
    return actorPath(actor) / file_id;
}

std::expected<FsPath, FsError> file_path(const ActorId& actor, const std::string& file_id) {
    // A rejected id returns OperationFailed before any path is built.
    if (!Utils::is_hex_string_lower(file_id)) return std::unexpected(FsError::OperationFailed);
    return FsPath::create(fmt::format("{}/{}/{}", Basic::DFS_FOLDER, actor.value(), file_id));
}

std::optional<DbConnector> open_database(const FsPath& path) {
    if (path.native().empty()) return std::nullopt;
    DbConnector db(path);
    // A returned connector is therefore already open.
    if (!db.open()) return std::nullopt;
    return db;
}

void remove_unless_existed(const FsPath& path, bool existed) {
    if (existed || path.native().empty()) return;
    // The error_code overload reports failure here instead of throwing, so cleanup stays best
    // effort.
    std::error_code ignored;
    std::filesystem::remove(path.native(), ignored);
}

}  // namespace Dfs::Path
