/*
 * Checks for empty text before the lowercase hex test, so a caller can tell Empty from InvalidHex;
 * accepted text is moved into the id without any case conversion.
 */
#include "dfs/file_id.h"

#include "utils/hlv_utils.h"
#include "utils/logger.h"

namespace Dfs {

std::expected<FileId, FileIdError> FileId::create(std::string text) {
    if (text.empty()) {
        LOG_UNTAGGED("Attempt to create FileId with empty string");
        return std::unexpected(FileIdError::Empty);
    }
    if (!Utils::is_hex_string_lower(text)) {
        LOG_UNTAGGED("Invalid hex string for FileId: {}", text);
        return std::unexpected(FileIdError::InvalidHex);
    }
    return FileId(std::move(text));
}

}  // namespace Dfs
