#include "utils/file_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include <QMimeDatabase>

#include "utils/logger.h"

namespace {

// Owns one file descriptor.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now and reports whether the close succeeded.
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_;
};

int open_retry(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Hands all bytes to write(data, step, done) in steps of at most 1 GiB, where
// done counts the bytes already written; retries on EINTR. False on any
// failure (errno set; a write of nothing counts as EIO).
template <typename Write>
bool write_in_steps(const char* data, size_t size, Write write) {
    uint64_t done = 0;
    while (size > 0) {
        const size_t step = std::min<size_t>(size, size_t{1} << 30);
        const ssize_t written = write(data, step, done);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (written == 0) {
            errno = EIO;
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
        done += static_cast<uint64_t>(written);
    }
    return true;
}

// Writes all bytes at offset; false on any failure (errno set).
bool pwrite_all(int fd, const char* data, size_t size, uint64_t offset) {
    return write_in_steps(data, size, [&](const char* from, size_t step, uint64_t done) {
        return ::pwrite(fd, from, step, static_cast<off_t>(offset + done));
    });
}

// Writes all bytes at the file position; false on any failure (errno set).
bool write_all(int fd, const uint8_t* data, size_t size) {
    return write_in_steps(reinterpret_cast<const char*>(data), size,
                          [&](const char* from, size_t step, uint64_t) { return ::write(fd, from, step); });
}

// Reads exactly size bytes at offset; false on an error or an early end.
bool pread_exact(int fd, char* out, size_t size, uint64_t offset) {
    while (size > 0) {
        const ssize_t got = ::pread(fd, out, size, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) return false;
        out += got;
        size -= static_cast<size_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return true;
}

// The path text for messages.
std::string path_text(const FsPath& path) {
    auto text = path.string();
    return text ? *text : std::string("invalid path");
}

// A name for the temporary file beside `path`, unique within this process.
std::string temporary_name(const std::filesystem::path& path) {
    static std::atomic<uint64_t> counter{0};
    // Keep the name within the 255-byte limit of one path component.
    std::string base = path.filename().native().substr(0, 200);
    return (path.parent_path() / fmt::format(".{}.{}-{}.tmp", base, ::getpid(), counter.fetch_add(1))).native();
}

// The writing process's id when the name is one temporary_name makes.
std::optional<pid_t> temporary_owner(std::string_view name) {
    constexpr std::string_view kSuffix = ".tmp";
    if (name.size() < 1 + kSuffix.size() || name.front() != '.' || !name.ends_with(kSuffix)) return std::nullopt;
    name.remove_suffix(kSuffix.size());
    const size_t dot = name.rfind('.');
    // At least one character of the target's name between the dots.
    if (dot == std::string_view::npos || dot < 2) return std::nullopt;
    const std::string_view tag = name.substr(dot + 1);  // "<pid>-<n>"
    const size_t dash = tag.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == tag.size()) return std::nullopt;
    auto digits = [](std::string_view text) {
        return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(tag.substr(0, dash)) || !digits(tag.substr(dash + 1)) || dash > 10) return std::nullopt;
    return static_cast<pid_t>(std::stoll(std::string(tag.substr(0, dash))));
}

// --- Kept copies ---

constexpr std::string_view kBackupTag = "backup";
// SQLite's files beside a database, which share the number of its copy.
constexpr std::array<std::string_view, 3> kCompanions{"-journal", "-wal", "-shm"};

std::filesystem::path folder_of(const std::filesystem::path& file) {
    return file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
}

// An entry of the file's folder, named as the file is (relative or not).
std::filesystem::path entry_path(const std::filesystem::path& file, const std::string& name) {
    return file.parent_path().empty() ? std::filesystem::path(name) : file.parent_path() / name;
}

// "<file>.<tag>" for number 0, "<file>.<tag>.<n>" for n.
std::filesystem::path copy_name(const std::filesystem::path& file, std::string_view tag, uint64_t number) {
    if (number == 0) return fmt::format("{}.{}", file.native(), tag);
    return fmt::format("{}.{}.{}", file.native(), tag, number);
}

// The number of a name of the scheme, "<file>.<tag>" or "<file>.<tag>.<n>"
// (n without leading zeros), or of a journal file of one; nothing for any
// other name. `prefix` is "<file name>.<tag>".
std::optional<uint64_t> copy_number(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    for (const std::string_view suffix : kCompanions) {
        if (name.ends_with(suffix)) {
            name.remove_suffix(suffix.size());
            break;
        }
    }
    if (name.empty()) return 0;
    if (name.size() < 2 || name.front() != '.' || name[1] == '0') return std::nullopt;
    name.remove_prefix(1);
    uint64_t number = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
    if (error != std::errc() || end != name.data() + name.size()) return std::nullopt;
    return number;
}

struct CopyEntries {
    bool held = false;                       // the copy itself is there, a regular file
    std::vector<std::filesystem::path> all;  // the entries of the number: the copy and its journal files
};

// Whether the entry is a regular file itself (not a folder, nor a link of
// any kind): only those are copies.
bool regular_entry(const std::filesystem::path& entry) {
    std::error_code error;
    return std::filesystem::is_regular_file(std::filesystem::symlink_status(entry, error));
}

// The copies of the file present, by number. A missing folder holds none.
std::expected<std::map<uint64_t, CopyEntries>, std::error_code> copies_present(const std::filesystem::path& file,
                                                                               std::string_view tag) {
    std::map<uint64_t, CopyEntries> copies;
    const std::string prefix = fmt::format("{}.{}", file.filename().native(), tag);
    std::error_code error;
    std::filesystem::directory_iterator it(folder_of(file), error);
    if (error) {
        if (error == std::errc::no_such_file_or_directory) return copies;
        return std::unexpected(error);
    }
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) return std::unexpected(error);
        const std::string name = it->path().filename().native();
        const auto number = copy_number(name, prefix);
        if (!number) continue;
        CopyEntries& entries = copies[*number];
        entries.all.push_back(entry_path(file, name));
        // Another kind of entry at a copy's name takes its number but is no
        // copy: it neither counts among the copies kept nor is dropped.
        if (name == copy_name(file.filename(), tag, *number).native() && regular_entry(entries.all.back())) {
            entries.held = true;
        }
    }
    if (error) return std::unexpected(error);
    return copies;
}

// Drops the copies below the kKeptCopies newest ones, with their journal
// files (and journal files left without their copy). Only regular files go:
// folders and links at those names are left.
void drop_old_copies(const std::filesystem::path& file, std::string_view tag) {
    const auto present = copies_present(file, tag);
    if (!present) return;
    size_t newer = 0;
    for (auto it = present->rbegin(); it != present->rend(); ++it) {
        if (newer < Utils::kKeptCopies) {
            if (it->second.held) ++newer;
            continue;
        }
        for (const std::filesystem::path& entry : it->second.all) {
            if (!regular_entry(entry)) continue;
            std::error_code error;
            if (std::filesystem::remove(entry, error)) {
                LOG_UNTAGGED("Removed {}, an older copy of {}: the {} newest copies are kept", entry.native(),
                             file.native(), Utils::kKeptCopies);
            }
        }
    }
}

// Whether the two files hold the same bytes.
bool same_bytes(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code error;
    const auto size = std::filesystem::file_size(a, error);
    if (error || std::filesystem::file_size(b, error) != size || error) return false;
    Fd first(open_retry(a.c_str(), O_RDONLY));
    Fd second(open_retry(b.c_str(), O_RDONLY));
    if (!first.valid() || !second.valid()) return false;
    std::vector<char> left(65536);
    std::vector<char> right(65536);
    for (uint64_t at = 0; at < size;) {
        const size_t step = static_cast<size_t>(std::min<uint64_t>(size - at, left.size()));
        if (!pread_exact(first.get(), left.data(), step, at) || !pread_exact(second.get(), right.data(), step, at) ||
            std::memcmp(left.data(), right.data(), step) != 0) {
            return false;
        }
        at += step;
    }
    return true;
}

// Copies the file to `to` through a temporary file beside it, on disk before
// it takes the name: a crash leaves no partial copy under that name.
std::expected<void, std::error_code> copy_whole(const std::filesystem::path& from, const std::filesystem::path& to) {
    const std::string temporary = temporary_name(to);
    std::error_code error;
    std::filesystem::copy_file(from, temporary, std::filesystem::copy_options::none, error);
    if (!error) {
        Fd fd(open_retry(temporary.c_str(), O_RDONLY));
        if (!fd.valid() || ::fsync(fd.get()) != 0 || !fd.close()) {
            error = std::error_code(errno, std::generic_category());
        }
    }
    if (!error && ::rename(temporary.c_str(), to.c_str()) != 0) {
        error = std::error_code(errno, std::generic_category());
    }
    if (error) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return std::unexpected(error);
    }
    return {};
}

size_t remove_temporaries_in(const std::filesystem::path& folder, int depth) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return 0;
    size_t removed = 0;
    for (const std::filesystem::directory_entry& entry : it) {
        std::error_code kind;
        const auto status = entry.symlink_status(kind);
        if (kind) continue;
        if (std::filesystem::is_directory(status)) {
            if (depth > 0) removed += remove_temporaries_in(entry.path(), depth - 1);
            continue;
        }
        if (!std::filesystem::is_regular_file(status)) continue;
        const auto owner = temporary_owner(entry.path().filename().native());
        if (!owner || *owner == ::getpid()) continue;
        std::error_code gone;
        if (std::filesystem::remove(entry.path(), gone)) {
            LOG_UNTAGGED("Removed a temporary file left by an interrupted write: {}", entry.path().native());
            ++removed;
        }
    }
    return removed;
}

}  // namespace

namespace Utils {

std::expected<std::filesystem::path, std::error_code> set_aside(const std::filesystem::path& file, KeptCopy kind,
                                                                SetAsideBy how) {
    namespace fs = std::filesystem;
    static std::mutex aside_mutex;
    std::lock_guard lock(aside_mutex);
    const std::string_view tag = kind == KeptCopy::Damaged ? "damaged" : "refused";

    std::error_code error;
    const fs::file_status status = fs::symlink_status(file, error);
    if (!fs::exists(status)) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    if (how == SetAsideBy::Copy && !fs::is_regular_file(fs::status(file, error))) {
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    const auto present = copies_present(file, tag);
    if (!present) return std::unexpected(present.error());

    // The number of a new copy, one above the highest present.
    const bool numbers_left =
        present->empty() || present->rbegin()->first != std::numeric_limits<uint64_t>::max();
    const fs::path copy = copy_name(file, tag, present->empty() ? 0 : present->rbegin()->first + 1);

    if (how == SetAsideBy::Copy) {
        // A file damaged again the same way needs no second copy; the copy
        // that holds it becomes the newest, since it is the latest damage.
        // Where it cannot (no number left above the highest, or the rename
        // fails) the bytes are kept all the same: that copy is returned as it
        // is, and nothing is dropped.
        for (auto it = present->rbegin(); it != present->rend(); ++it) {
            const fs::path held = copy_name(file, tag, it->first);
            if (!it->second.held || !same_bytes(file, held)) continue;
            if (it == present->rbegin()) {
                drop_old_copies(file, tag);
                return held;
            }
            if (!numbers_left) return held;
            fs::rename(held, copy, error);
            if (error) return held;
            drop_old_copies(file, tag);
            return copy;
        }
    }
    if (!numbers_left) return std::unexpected(std::make_error_code(std::errc::value_too_large));

    if (how == SetAsideBy::Copy) {
        if (auto copied = copy_whole(file, copy); !copied) return std::unexpected(copied.error());
    } else {
        // The journals go first: a crash between the moves must not leave
        // one under the file's name, where SQLite would apply it to a new
        // database made there.
        std::vector<std::pair<fs::path, fs::path>> moved;
        if (how == SetAsideBy::MoveDatabase) {
            for (const std::string_view suffix : kCompanions) {
                const fs::path journal(file.native() + std::string(suffix));
                if (!fs::exists(fs::symlink_status(journal, error))) continue;
                const fs::path to(copy.native() + std::string(suffix));
                fs::rename(journal, to, error);
                if (error) {
                    fs::remove(journal, error);
                } else {
                    moved.emplace_back(journal, to);
                }
            }
        }
        fs::rename(file, copy, error);
        if (error) {
            const std::error_code failed = error;
            for (const auto& [from, to] : moved) fs::rename(to, from, error);
            return std::unexpected(failed);
        }
    }
    drop_old_copies(file, tag);
    return copy;
}

std::filesystem::path backup_copy_path(const std::filesystem::path& file) {
    const auto present = copies_present(file, kBackupTag);
    if (present && (present->empty() || present->rbegin()->first != std::numeric_limits<uint64_t>::max())) {
        return copy_name(file, kBackupTag, present->empty() ? 0 : present->rbegin()->first + 1);
    }
    // A folder that does not list, or a highest number with none above it:
    // the first name that is free (a name that cannot be looked at either
    // cannot be written).
    std::error_code error;
    uint64_t number = 0;
    while (std::filesystem::exists(std::filesystem::symlink_status(copy_name(file, kBackupTag, number), error))) {
        ++number;
    }
    return copy_name(file, kBackupTag, number);
}

std::vector<std::filesystem::path> backup_copies(const std::filesystem::path& file) {
    std::vector<std::filesystem::path> found;
    if (const auto present = copies_present(file, kBackupTag)) {
        for (auto it = present->rbegin(); it != present->rend(); ++it) {
            if (it->second.held) found.push_back(copy_name(file, kBackupTag, it->first));
        }
    }
    // Earlier versions named a backup by the time it was made.
    const std::string prefix = file.filename().native() + ".";
    constexpr std::string_view kOldSuffix = ".backup";
    std::error_code error;
    std::filesystem::directory_iterator it(folder_of(file), error);
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().native();
        if (name.size() <= prefix.size() + kOldSuffix.size() || !name.starts_with(prefix) ||
            !name.ends_with(kOldSuffix)) {
            continue;
        }
        const std::string_view time(name.data() + prefix.size(), name.size() - prefix.size() - kOldSuffix.size());
        if (std::all_of(time.begin(), time.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            found.push_back(entry_path(file, name));
        }
    }
    return found;
}

size_t remove_stale_temporaries(const std::filesystem::path& folder, int depth) {
    return remove_temporaries_in(folder, depth);
}

std::expected<std::vector<uint8_t>, ContentError> read_file_content(const FsPath& path) {
    const auto size = path.file_size();
    if (!size) return std::unexpected(ContentError::Unreadable);
    if (*size == 0) {
        LOG_UNTAGGED("File is empty: {}", path_text(path));
        return std::unexpected(ContentError::EmptyFile);
    }
    if (*size > kMaxWholeFileSize) {
        LOG_UNTAGGED("File too large: {} bytes", *size);
        return std::unexpected(ContentError::TooLarge);
    }

    Fd fd(open_retry(path.native().c_str(), O_RDONLY));
    if (!fd.valid()) {
        LOG_UNTAGGED("Failed to open file: {}", path_text(path));
        return std::unexpected(ContentError::Unreadable);
    }
    std::vector<uint8_t> bytes;
    try {
        bytes.resize(static_cast<size_t>(*size));
    } catch (const std::exception&) {
        LOG_UNTAGGED("Failed to read file: {}", path_text(path));
        return std::unexpected(ContentError::Unreadable);
    }
    // Read to the end of the file, which may have changed size since the
    // size was taken.
    size_t filled = 0;
    while (true) {
        if (filled == bytes.size()) {
            if (bytes.size() > kMaxWholeFileSize) {
                LOG_UNTAGGED("File too large: {} bytes", bytes.size());
                return std::unexpected(ContentError::TooLarge);
            }
            bytes.resize(bytes.size() + 65536);
        }
        const ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            LOG_UNTAGGED("Failed to read file: {}", path_text(path));
            return std::unexpected(ContentError::Unreadable);
        }
        if (got == 0) break;
        filled += static_cast<size_t>(got);
    }
    bytes.resize(filled);
    if (bytes.size() > kMaxWholeFileSize) {
        LOG_UNTAGGED("File too large: {} bytes", bytes.size());
        return std::unexpected(ContentError::TooLarge);
    }
    return bytes;
}

std::expected<void, ContentError> write_file_content(const FsPath& path, std::span<const uint8_t> content) {
    if (content.empty()) {
        LOG_UNTAGGED("Content is empty for file: {}", path_text(path));
        return std::unexpected(ContentError::EmptyContent);
    }
    if (content.size() > kMaxWholeFileSize) {
        LOG_UNTAGGED("Content too large: {} bytes", content.size());
        return std::unexpected(ContentError::TooLarge);
    }
    return replace_file_content(path, content);
}

std::expected<void, ContentError> write_file_content(const FsPath& path, const std::string& content) {
    return write_file_content(
        path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
}

std::expected<void, ContentError> write_file_content(const FsPath& path, std::string&& content) {
    const std::string& bytes = content;
    return write_file_content(path, bytes);
}

std::expected<void, ContentError> replace_file_content(const FsPath& path, std::span<const uint8_t> content) {
    const std::filesystem::path target(path.native());
    // A new file gets 0666 less the umask, as any created file would; an
    // existing one keeps its permission bits.
    struct stat existing {};
    const bool had_file = ::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);

    std::string temporary;
    Fd fd;
    for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
        temporary = temporary_name(target);
        fd = Fd(open_retry(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666));
        if (!fd.valid() && errno != EEXIST) break;
    }
    if (!fd.valid()) {
        LOG_UNTAGGED("Failed to open file for writing: {}: {}", path_text(path), std::strerror(errno));
        return std::unexpected(ContentError::Unwritable);
    }
    // The message names the file and the system's reason (a full disk, say).
    auto give_up = [&](std::string_view message) {
        const int error = errno;
        fd.close();
        ::unlink(temporary.c_str());
        LOG_UNTAGGED("{}: {}: {}", message, path_text(path), std::strerror(error));
        return std::unexpected(ContentError::Unwritable);
    };

    if (had_file && ::fchmod(fd.get(), existing.st_mode & 07777) != 0) {
        return give_up("Failed to open file for writing");
    }
    if (!write_all(fd.get(), content.data(), content.size())) return give_up("Failed to write file");
    // The data must be on disk before the rename makes it the file's content.
    if (::fdatasync(fd.get()) != 0 || !fd.close()) return give_up("Failed to close file");
    if (::rename(temporary.c_str(), target.c_str()) != 0) return give_up("Failed to replace file");
    return {};
}

std::expected<std::string, FileChunkError> read_file_chunk(const FsPath& path, uint64_t offset, uint64_t size) {
    try {
        if (size == 0) return std::unexpected(FileChunkError::NothingToDo);
        const auto file_size = path.file_size();
        if (!file_size || offset >= *file_size) return std::unexpected(FileChunkError::NothingToDo);

        Fd fd(open_retry(path.native().c_str(), O_RDONLY));
        if (!fd.valid()) return std::unexpected(FileChunkError::OpenFailed);
        std::string chunk(static_cast<size_t>(std::min<uint64_t>(*file_size - offset, size)), '\0');
        if (!pread_exact(fd.get(), chunk.data(), chunk.size(), offset)) {
            return std::unexpected(FileChunkError::ReadFailed);
        }
        return chunk;
    } catch (const std::exception& e) {
        LOG_CRITICAL("Error reading file {}: {}", path.native(), e.what());
        return std::unexpected(FileChunkError::ReadFailed);
    }
}

std::expected<void, FileChunkError> write_file_chunk(const FsPath& path, std::string_view data, uint64_t offset,
                                                     uint64_t max_size) {
    if (offset > max_size || data.size() > max_size - offset) {
        LOG_UNTAGGED("Chunk beyond the allowed size of file {}: offset {}, {} bytes, limit {}", path_text(path),
                     offset, data.size(), max_size);
        return std::unexpected(FileChunkError::BeyondLimit);
    }
    // Offsets beyond what the file system can address.
    if (offset + data.size() > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
        LOG_UNTAGGED("Failed to seek to target position");
        return std::unexpected(FileChunkError::SeekFailed);
    }
    const auto text = path.string();
    if (!text) {
        LOG_UNTAGGED("Failed to get string representation of file path");
        return std::unexpected(FileChunkError::NothingToDo);
    }

    Fd fd(open_retry(text->c_str(), O_RDWR));
    if (!fd.valid()) {
        if (errno != ENOENT) {
            LOG_UNTAGGED("Failed to open file: {}", *text);
            return std::unexpected(FileChunkError::OpenFailed);
        }
        fd = Fd(open_retry(text->c_str(), O_RDWR | O_CREAT, 0666));
        if (!fd.valid()) {
            LOG_UNTAGGED("Failed to create file: {}", *text);
            return std::unexpected(FileChunkError::OpenFailed);
        }
    }

    const off_t end = ::lseek(fd.get(), 0, SEEK_END);
    if (end < 0) {
        LOG_UNTAGGED("Failed to seek to end of file");
        return std::unexpected(FileChunkError::SeekFailed);
    }
    const uint64_t current_size = static_cast<uint64_t>(end);
    if (current_size < offset) {
        static constexpr char kZeros[65536] = {};
        uint64_t position = current_size;
        while (position < offset) {
            const size_t step = static_cast<size_t>(std::min<uint64_t>(offset - position, sizeof kZeros));
            if (!pwrite_all(fd.get(), kZeros, step, position)) {
                LOG_UNTAGGED("Failed to write padding to {}: {}", *text, std::strerror(errno));
                return std::unexpected(FileChunkError::WriteFailed);
            }
            position += step;
        }
    }
    if (!pwrite_all(fd.get(), data.data(), data.size(), offset)) {
        LOG_UNTAGGED("Failed to write data to {}: {}", *text, std::strerror(errno));
        return std::unexpected(FileChunkError::WriteFailed);
    }
    if (!fd.close()) {
        LOG_UNTAGGED("Failed to flush file");
        return std::unexpected(FileChunkError::WriteFailed);
    }
    return {};
}

std::optional<int64_t> read_file_creation_time_ms(const std::filesystem::path& path) {
    try {
        const auto written = std::filesystem::last_write_time(path);
        const auto system = std::chrono::file_clock::to_sys(written);
        return std::chrono::duration_cast<std::chrono::milliseconds>(system.time_since_epoch()).count();
    } catch (const std::filesystem::filesystem_error& e) {
        std::cerr << "Error read_file_creation_time_ms: " << e.what() << '\n';
        return std::nullopt;
    }
}

QString fileMimeType(const QString& path) {
    const QMimeDatabase database;
    return database.mimeTypeForFile(path).name();
}

QString fileMimeSuffix(const QString& path) {
    const QMimeDatabase database;
    return database.mimeTypeForFile(path).preferredSuffix();
}

}  // namespace Utils

using Utils::FileChunkError;

std::expected<void, FileChunkError> prepare_file(const FsPath& path, uint64_t size) {
    try {
        static constexpr char kZero = 0;
        if (path.exists()) {
            const auto current = path.file_size();
            if (!current) return std::unexpected(FileChunkError::NothingToDo);
            if (*current >= size) return {};
            Fd fd(open_retry(path.native().c_str(), O_RDWR));
            if (!fd.valid()) {
                LOG_CRITICAL("Failed to open file for extending {}", path.native());
                return std::unexpected(FileChunkError::WriteFailed);
            }
            if (!pwrite_all(fd.get(), &kZero, 1, size - 1) || !fd.close()) {
                LOG_CRITICAL("Error preparing file {}: {}", path.native(), std::strerror(errno));
                return std::unexpected(FileChunkError::WriteFailed);
            }
            return {};
        }
        Fd fd(open_retry(path.native().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
        if (!fd.valid()) {
            LOG_CRITICAL("Failed to create file {}", path.native());
            return std::unexpected(FileChunkError::WriteFailed);
        }
        // Size 0 leaves the new file empty.
        if ((size > 0 && !pwrite_all(fd.get(), &kZero, 1, size - 1)) || !fd.close()) {
            LOG_CRITICAL("Error preparing file {}: {}", path.native(), std::strerror(errno));
            return std::unexpected(FileChunkError::WriteFailed);
        }
        return {};
    } catch (const std::exception& e) {
        LOG_CRITICAL("Error preparing file {}: {}", path.native(), e.what());
        return std::unexpected(FileChunkError::WriteFailed);
    }
}

std::expected<void, FileChunkError> extend_file_size(const std::filesystem::path& path, uint64_t current_size,
                                                     uint64_t new_size) {
    if (current_size >= new_size) return {};
    Fd fd(open_retry(path.c_str(), O_RDWR));
    if (!fd.valid()) {
        LOG_WARNING("Failed to open file for extending: {}", path.native());
        return std::unexpected(FileChunkError::WriteFailed);
    }
    // The caller's size may be stale: a file already long enough keeps its
    // bytes instead of having one overwritten by the zero.
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        LOG_CRITICAL("Error while extending file: {}", std::strerror(errno));
        return std::unexpected(FileChunkError::WriteFailed);
    }
    if (static_cast<uint64_t>(info.st_size) >= new_size) return {};
    static constexpr char kZero = 0;
    if (!pwrite_all(fd.get(), &kZero, 1, new_size - 1) || !fd.close()) {
        LOG_CRITICAL("Error while extending file: {}", std::strerror(errno));
        return std::unexpected(FileChunkError::WriteFailed);
    }
    return {};
}
