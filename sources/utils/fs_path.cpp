/*
 * Wraps a filesystem path so that failures come back as std::expected errors or a plain false
 * where the standard library would throw. Text enters through create, which turns backslashes into
 * slashes, has the result checked and normalizes it; append puts new components through the same
 * conversion and check. Queries about the file ask the system afresh on each call, so an answer
 * may be stale by the next one. The lock test matches /proc/locks against the file's device and
 * inode, which ties it to Linux. Folders are walked with a DirectoryIterator that caches the
 * current entry's path.
 */
#include "utils/fs_path.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <system_error>

#include "utils/logger.h"
#include "utils/path_validator.h"

namespace fs = std::filesystem;

namespace {

// A backslash is an ordinary character in a Linux file name, so a file really named a\b cannot be
// reached through this: the text becomes a/b.
std::string with_slashes(std::string_view text) {
    std::string copy(text);
    std::replace(copy.begin(), copy.end(), '\\', '/');
    return copy;
}

// One line of /proc/locks, for example
//   "3: POSIX  ADVISORY  WRITE 1234 fe:00:405102 0 EOF"
//   "3: -> POSIX  ADVISORY  WRITE 1240 fe:00:405102 0 EOF"   (a waiter, not a holder)
// The device is "major:minor" in hexadecimal, the inode in decimal.
struct LockEntry {
    bool waiting = false;
    // Points into the parsed line, so an entry must not outlive that string or a change to it.
    std::string_view kind;  // POSIX, OFDLCK, FLOCK, LEASE, ...
    // Signed because open-file-description locks are listed with -1, which has to parse or their
    // lines would be skipped.
    long long pid = 0;
    unsigned long long major = 0;
    unsigned long long minor = 0;
    unsigned long long inode = 0;
};

// Cuts the next word off the front of rest, skipping the padding between columns. With nothing
// left it returns an empty word, which parse_number rejects, so a line that is too short fails
// without a length check at each step.
std::string_view next_word(std::string_view& rest) {
    const size_t begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(begin);
    // For the last word on the line find gives npos, which min turns into the remaining length.
    const size_t end = std::min(rest.find(' '), rest.size());
    const std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end);
    return word;
}

// Succeeds only if the whole text is one number that fits T: empty text, trailing characters and
// overflow fail. After a failure value may have changed, as 12x stores 12 first.
template <typename T>
bool parse_number(std::string_view text, T& value, int base) {
    if (text.empty()) return false;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return ec == std::errc() && ptr == text.data() + text.size();
}

// On false the entry may be half filled and must not be used.
bool parse_lock_line(std::string_view line, LockEntry& entry) {
    std::string_view rest = line;
    next_word(rest);  // ordinal "N:"
    std::string_view word = next_word(rest);
    if (word == "->") {
        entry.waiting = true;
        // A waiter's line has one word more, so the kind is the word after the arrow.
        word = next_word(rest);
    }
    entry.kind = word;
    next_word(rest);  // ADVISORY / MANDATORY / ...
    next_word(rest);  // READ / WRITE / ...
    if (!parse_number(next_word(rest), entry.pid, 10)) return false;
    const std::string_view id = next_word(rest);
    // In fe:00:405102 the colons are at 2 and 5, giving major 254, minor 0 and inode 405102. A
    // missing first colon passes npos on to second, so one test covers both.
    const size_t first = id.find(':');
    const size_t second = first == std::string_view::npos ? first : id.find(':', first + 1);
    if (second == std::string_view::npos) return false;
    return parse_number(id.substr(0, first), entry.major, 16) &&
           parse_number(id.substr(first + 1, second - first - 1), entry.minor, 16) &&
           parse_number(id.substr(second + 1), entry.inode, 10);
}

}  // namespace

std::expected<FsPath, FsError> FsPath::create(std::string_view text) {
    const std::string copy = with_slashes(text);
    if (!PathValidator::validate(copy)) return std::unexpected(FsError::InvalidPath);
    try {
        // The dots are folded by text before links are followed: link/../b becomes b, wherever
        // link points. weakly_canonical then resolves the part that exists and accepts a tail that
        // does not, so a file yet to be created can be named.
        return FsPath(fs::weakly_canonical(fs::path(copy).lexically_normal()));
    } catch (const std::exception& e) {
        LOG_CRITICAL("Failed to process path: {}", e.what());
        return std::unexpected(FsError::ProcessFailed);
    }
}

std::expected<FsPath, FsError> FsPath::create(const std::string& text) {
    return create(std::string_view(text));
}

std::expected<FsPath, FsError> FsPath::create(const fs::path& path) {
    return create(std::string_view(path.native()));
}

// Returns the converted text, so callers go on with the result and not with what they passed in.
std::expected<std::string, FsError> FsPath::validate_path_component(std::string_view text) {
    std::string copy = with_slashes(text);
    if (!PathValidator::validate(copy)) return std::unexpected(FsError::InvalidPath);
    return copy;
}

// Joins by text alone, without resolving links as create does. A refused component leaves path_ as
// it was.
std::expected<void, FsError> FsPath::append(std::string_view component) {
    auto checked = validate_path_component(component);
    if (!checked) return std::unexpected(checked.error());
    // Joining an absolute path would replace path_ entirely: /data joined with /etc gives /etc.
    // Testing the converted copy catches a leading backslash too.
    if (checked->starts_with('/')) return std::unexpected(FsError::InvalidPath);
    try {
        path_ = (path_ / *checked).lexically_normal();
        return {};
    } catch (const std::exception& e) {
        LOG_CRITICAL("Failed to append path component: {}", e.what());
        return std::unexpected(FsError::OperationFailed);
    }
}

std::expected<std::string, FsError> FsPath::string() const {
    try {
        return path_.string();
    } catch (const std::exception& e) {
        LOG_CRITICAL("Failed to convert path to string: {}", e.what());
        return std::unexpected(FsError::ProcessFailed);
    }
}

std::expected<FsPath, FsError> FsPath::absolute() const {
    try {
        return FsPath(fs::absolute(path_));
    } catch (const std::exception& e) {
        LOG_CRITICAL("Failed to get absolute path: {}", e.what());
        return std::unexpected(FsError::OperationFailed);
    }
}

std::expected<FsPath, FsError> FsPath::parent_path() const {
    try {
        return FsPath(path_.parent_path());
    } catch (const std::exception& e) {
        LOG_CRITICAL("Failed to get parent path: {}", e.what());
        return std::unexpected(FsError::OperationFailed);
    }
}

std::expected<std::string, FsError> FsPath::filename() const {
    try {
        return path_.filename().string();
    } catch (const std::exception& e) {
        LOG_CRITICAL("Failed to get filename: {}", e.what());
        return std::unexpected(FsError::ProcessFailed);
    }
}

std::expected<std::string, FsError> FsPath::extension() const {
    try {
        return path_.extension().string();
    } catch (const std::exception& e) {
        LOG_CRITICAL("Failed to get extension: {}", e.what());
        return std::unexpected(FsError::ProcessFailed);
    }
}

// An error while looking also gives false, as does a dangling link, so false does not prove that
// the name is free.
bool FsPath::exists() const {
    std::error_code ec;
    return fs::exists(path_, ec) && !ec;
}

std::expected<bool, FsError> FsPath::is_directory() const {
    try {
        return fs::is_directory(path_);
    } catch (const std::exception& e) {
        LOG_CRITICAL("Failed to check if path is directory: {}", e.what());
        return std::unexpected(FsError::QueryFailed);
    }
}

std::expected<bool, FsError> FsPath::is_regular_file() const {
    try {
        return fs::is_regular_file(path_);
    } catch (const std::exception& e) {
        LOG_CRITICAL("Failed to check if path is file: {}", e.what());
        return std::unexpected(FsError::QueryFailed);
    }
}

// Scans the kernel's lock table instead of opening the file: closing any descriptor of a file
// drops the POSIX locks this process holds on it.
std::expected<bool, FsError> FsPath::is_file_locked() const {
    // Tests that the query worked, not its answer, so missing files and folders go on to the
    // checks that give them false.
    if (!is_regular_file()) return std::unexpected(FsError::OperationFailed);
    try {
        struct stat st {};
        if (::stat(path_.c_str(), &st) != 0) {
            // A file that is not there holds no lock.
            if (errno == ENOENT || errno == ENOTDIR) return false;
            return std::unexpected(FsError::QueryFailed);
        }
        // A folder cannot be opened for writing, so it never counts as locked.
        if (S_ISDIR(st.st_mode)) return false;
        // Locks are listed by device and inode, not by name, so one taken through another hard
        // link is found as well.
        const unsigned long long major = ::major(st.st_dev);
        const unsigned long long minor = ::minor(st.st_dev);
        const unsigned long long inode = st.st_ino;
        const long long self = ::getpid();

        std::ifstream locks("/proc/locks");
        if (!locks) return std::unexpected(FsError::QueryFailed);
        std::string line;
        while (std::getline(locks, line)) {
            // Fresh for each line, so a waiting flag cannot carry over to the next.
            LockEntry entry;
            if (!parse_lock_line(line, entry) || entry.waiting) continue;
            // Only the locks fcntl reports conflict with a whole-file write lock:
            // POSIX record locks and open-file-description locks (the latter show
            // no owning process).
            if (entry.kind != "POSIX" && entry.kind != "OFDLCK") continue;
            if (entry.major != major || entry.minor != minor || entry.inode != inode) continue;
            // A process's own POSIX locks do not conflict with its later requests. An OFDLCK entry
            // names no owner, so one held by this process still counts.
            if (entry.kind == "POSIX" && entry.pid == self) continue;
            return true;
        }
        // getline stops alike at the end and on a read error; bad tells an unfinished scan from
        // one that found no lock.
        if (locks.bad()) return std::unexpected(FsError::QueryFailed);
        return false;
    } catch (const std::exception& e) {
        LOG_CRITICAL("Failed to check file lock status: {}", e.what());
        return std::unexpected(FsError::QueryFailed);
    }
}

std::expected<std::uintmax_t, FsError> FsPath::file_size() const {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path_, ec);
    if (ec) return std::unexpected(FsError::QueryFailed);
    return size;
}

// Links to folders are not entered, but a link to a file adds its target's size, and a file with
// two names in the tree counts twice. An error part way discards the sum.
std::expected<std::uintmax_t, FsError> FsPath::directory_size() const {
    try {
        std::uintmax_t total = 0;
        for (const auto& entry : fs::recursive_directory_iterator(path_)) {
            if (entry.is_regular_file()) total += entry.file_size();
        }
        return total;
    } catch (const std::exception& e) {
        LOG_CRITICAL("Failed to calculate directory size: {}", e.what());
        return std::unexpected(FsError::QueryFailed);
    }
}

std::expected<FsPath::TimePoint, FsError> FsPath::last_write_time() const {
    try {
        const auto written = fs::last_write_time(path_);
        // The file clock may have another epoch, so the file's age is carried over: written 60 s
        // ago becomes the system clock's now minus 60 s. The clocks are read moments apart and the
        // result is cut to seconds, so two calls on an unchanged file can differ by one.
        const auto on_system_clock =
            std::chrono::system_clock::now() +
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                written - fs::file_time_type::clock::now());
        return std::chrono::time_point_cast<std::chrono::seconds>(on_system_clock);
    } catch (const std::exception& e) {
        LOG_CRITICAL("Failed to get last write time: {}", e.what());
        return std::unexpected(FsError::QueryFailed);
    }
}

std::expected<bool, FsError> FsPath::has_read_permission() const {
    try {
        // Looks at the owner's bit, whoever runs the process: mode 0644 contains 0400 and gives
        // true.
        return (fs::status(path_).permissions() & fs::perms::owner_read) != fs::perms::none;
    } catch (const std::exception& e) {
        LOG_CRITICAL("Failed to check read permissions: {}", e.what());
        return std::unexpected(FsError::PermissionQueryFailed);
    }
}

std::expected<bool, FsError> FsPath::has_write_permission() const {
    try {
        return (fs::status(path_).permissions() & fs::perms::owner_write) != fs::perms::none;
    } catch (const std::exception& e) {
        LOG_CRITICAL("Failed to check write permissions: {}", e.what());
        return std::unexpected(FsError::PermissionQueryFailed);
    }
}

bool FsPath::exists_and_size_not_zero() const {
    if (!exists()) return false;
    const auto size = file_size();
    // A failed size query counts as empty, which covers a file removed since the exists call.
    return size && *size != 0;
}

std::expected<DirectoryIterator, FsError> FsPath::begin() const {
    try {
        return DirectoryIterator(fs::directory_iterator(path_));
    } catch (const std::exception& e) {
        LOG_CRITICAL("Failed to create directory iterator: {}", e.what());
        return std::unexpected(FsError::IteratorFailed);
    }
}

std::expected<DirectoryIterator, FsError> FsPath::end() const { return DirectoryIterator(); }

DirectoryIterator::DirectoryIterator(fs::directory_iterator it) : it_(std::move(it)) {
    update_current();
}

void DirectoryIterator::update_current() {
    // The end iterator must not be dereferenced, so current_ becomes a default FsPath there. Entry
    // paths do not pass through create, so a backslash in a name is kept.
    current_ = it_ == fs::directory_iterator() ? FsPath() : FsPath(it_->path());
}

DirectoryIterator& DirectoryIterator::operator++() {
    // Can throw filesystem_error, unlike begin, which turns failures into an error value. Must not
    // be called at the end.
    ++it_;
    update_current();
    return *this;
}

DirectoryIterator DirectoryIterator::operator++(int) {
    // The copy keeps its own current_ and so still names the old entry, but its it_ may share its
    // position with the advanced one; do not increment it.
    DirectoryIterator before = *this;
    ++*this;
    return before;
}
