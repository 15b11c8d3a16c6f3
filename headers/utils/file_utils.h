#pragma once
// Whole-file and chunked file access. Every operation reports failure as a
// value and most failures leave one log line naming the path.
//
// Whole-file writes replace the file atomically: the bytes go to a temporary
// file in the same folder, which is flushed to disk and renamed over the old
// file, so a crash or a full disk leaves either the old or the new content,
// never a truncated file. Use replace_file_content for any file that is
// rewritten whole (settings, profiles, actor files, ledger sections).
//
// No locking: two writers of one file on different threads interleave at the
// operating-system level; callers that need ordering provide it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <QString>

#include "utils/fs_path.h"

namespace Utils {

// Whole files above this size are neither read nor written (4 GiB).
inline constexpr uint64_t kMaxWholeFileSize = 4'294'967'296ULL;

enum class ContentError : int {
    Unreadable = 0,    // size unknown, cannot be opened, or reading fails
    TooLarge = 1,      // more than kMaxWholeFileSize bytes
    EmptyFile = 2,     // the file to read is empty
    EmptyContent = 4,  // the content to write is empty
    Unwritable = 5,    // the file cannot be written or replaced
};

enum class FileChunkError : int {
    NothingToDo = 0,  // zero size, missing file, unknown size, offset at or past the end; or no path text
    OpenFailed = 1,   // the file cannot be opened (or created, when writing)
    ReadFailed = 2,   // the size cannot be determined (writing) or reading fails (reading)
    WriteFailed = 3,  // writing the padding or the data fails
    SeekFailed = 4,
    BeyondLimit = 5,  // the chunk would end past the largest size the caller allows
};

// The whole file. Missing, empty, unreadable and oversized files are errors.
std::expected<std::vector<uint8_t>, ContentError> read_file_content(const FsPath& path);

// Writes content as the whole file (created or atomically replaced). Empty
// content is refused (EmptyContent) and leaves any existing file untouched.
std::expected<void, ContentError> write_file_content(const FsPath& path, std::span<const uint8_t> content);
std::expected<void, ContentError> write_file_content(const FsPath& path, const std::string& content);
std::expected<void, ContentError> write_file_content(const FsPath& path, std::string&& content);

// Atomically makes content the whole file: a temporary file beside it is
// written, flushed to disk and renamed over it. An existing file keeps its
// permission bits. Empty content makes an empty file. On failure the old file
// is unchanged and no temporary file is left behind.
std::expected<void, ContentError> replace_file_content(const FsPath& path, std::span<const uint8_t> content);

// Removes the temporary files of replace_file_content that a process killed
// during a write left beside their targets (".<name>.<pid>-<n>.tmp"): in
// the folder and its subfolders down to `depth` levels below it, links not
// followed. Those of the running process are kept. Each removal is logged;
// returns how many were removed. Run at start, before anything writes.
size_t remove_stale_temporaries(const std::filesystem::path& folder, int depth);

// Copies the node keeps beside a file instead of using it or losing it. One
// scheme names them all: "<file>.<tag>" for the first copy, then
// "<file>.<tag>.<n>" with n one above the highest number present (the first
// copy counts as 0), also when older copies were dropped meanwhile. The
// highest number is the newest copy: no clock is read, so a clock set back
// or a copy touched later does not change which copies are the newest.
// SQLite's "-journal", "-wal" and "-shm" files of a copy share its number.
// Only regular files are copies: a folder or a link at a copy's name takes
// its number but is neither counted nor dropped.
enum class KeptCopy {
    Damaged,  // "<file>.damaged": a file that does not read as what it should hold
    Refused,  // "<file>.refused": input the node refused (the ".first_node" file)
};

// How set_aside keeps the file.
enum class SetAsideBy {
    Copy,          // the file stays; its bytes are kept, unless a kept copy holds them already:
                   // that copy then becomes the newest (renamed one above the highest), or,
                   // where it cannot be renamed, is returned as it is and nothing is dropped
    Move,          // the file itself goes to the copy's name
    MoveDatabase,  // Move, with SQLite's journal files of it under the copy's name
};

// How many copies of one file set_aside keeps: the newest.
inline constexpr size_t kKeptCopies = 3;

// Keeps the file aside as a copy of that kind and then drops the oldest
// copies beyond kKeptCopies, with their journal files; each drop is logged,
// and the caller logs the copy it gets back. A copy is written under a
// temporary name and renamed, so a crash leaves no partial copy (the
// temporary goes with remove_stale_temporaries); a crash before the drop
// leaves one copy too many, dropped at the next copy of that file. Copies
// under other names (those of earlier versions, "<file>.<ms>.damaged") are
// neither counted nor dropped. Errors: the file is missing, the folder does
// not list, or the copy or move fails; the file is then as it was and no
// copy is dropped. Serialised within the process.
std::expected<std::filesystem::path, std::error_code> set_aside(const std::filesystem::path& file, KeptCopy kind,
                                                                SetAsideBy how);

// The name for a new backup of the file, kept before the file is replaced:
// "<file>.backup", then "<file>.backup.<n>", numbered as above (past the
// highest number there is, the first free one). Never a name that is taken.
// Backups are never dropped (a profile's backup may hold the only copy of a
// key); the caller writes it.
std::filesystem::path backup_copy_path(const std::filesystem::path& file);

// Every backup of the file present: the names above and the
// "<file>.<ms>.backup" of earlier versions.
std::vector<std::filesystem::path> backup_copies(const std::filesystem::path& file);

// Up to size bytes at offset: min(size, file size - offset) bytes.
std::expected<std::string, FileChunkError> read_file_chunk(const FsPath& path, uint64_t offset, uint64_t size);

// Writes data at offset, creating the file when missing and filling any gap
// before offset with zero bytes; bytes below the current end are overwritten
// in place and the file never shrinks. The chunk must end at or below
// max_size, the largest file the caller allows (offsets may come from peers).
std::expected<void, FileChunkError> write_file_chunk(const FsPath& path, std::string_view data, uint64_t offset,
                                                     uint64_t max_size);

// Modification time of the file in milliseconds since the Unix epoch.
std::optional<int64_t> read_file_creation_time_ms(const std::filesystem::path& path);

// The MIME type of the file (by name and content) and its preferred suffix.
QString fileMimeType(const QString& path);
QString fileMimeSuffix(const QString& path);

}  // namespace Utils

// Makes the file at least size bytes long, creating it when missing (an
// empty file for size 0). Errors: NothingToDo when the size of an existing
// file cannot be read, WriteFailed otherwise.
std::expected<void, Utils::FileChunkError> prepare_file(const FsPath& path, uint64_t size);

// Grows the file to new_size bytes with a zero byte at the end when it is
// shorter; never touches bytes of a file that is already that long.
std::expected<void, Utils::FileChunkError> extend_file_size(const std::filesystem::path& path,
                                                            uint64_t current_size, uint64_t new_size);
