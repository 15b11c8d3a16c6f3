#pragma once
// FsPath: the node's filesystem path. A path is made only by FsPath::create,
// which turns backslashes into slashes, accepts only what PathValidator
// accepts and makes the path weakly canonical (the longest existing leading
// part absolute with symbolic links resolved, the rest appended). Queries wrap
// std::filesystem and report failures as FsError instead of throwing; most
// failures also log one Critical line.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

enum class FsError : uint32_t {
    ProcessFailed = 0,          // the path cannot be processed or turned into text
    OperationFailed = 1,        // a path operation failed
    InvalidPath = 2,            // the text is not a valid path
    IteratorFailed = 3,         // the directory cannot be listed
    QueryFailed = 4,            // a type, lock, size or time query (or file access) failed
    PermissionQueryFailed = 5,  // a permission query failed
    ParentNotDirectory = 8,     // the parent of an output path is not a folder
};

class DirectoryIterator;

class FsPath {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    // An empty path; it names nothing (exists() is false).
    FsPath() = default;

    static std::expected<FsPath, FsError> create(std::string_view text);
    static std::expected<FsPath, FsError> create(const std::string& text);
    static std::expected<FsPath, FsError> create(const std::filesystem::path& path);
    // A literal would otherwise fit the three forms above equally well.
    static std::expected<FsPath, FsError> create(const char* text) {
        return create(std::string_view(text));
    }

    // The text with backslashes turned into slashes, if PathValidator accepts
    // it; InvalidPath otherwise.
    static std::expected<std::string, FsError> validate_path_component(std::string_view text);

    // Extends this path by one or more valid components, lexically normalised
    // but not made canonical again. A component that begins with a separator is
    // refused, so the result always lies below this path. On failure the path
    // is unchanged.
    std::expected<void, FsError> append(std::string_view component);

    std::expected<std::string, FsError> string() const;
    const std::string& native() const { return path_.native(); }

    std::expected<FsPath, FsError> absolute() const;
    std::expected<FsPath, FsError> parent_path() const;
    // The last component, and its extension with the dot ("" when none).
    std::expected<std::string, FsError> filename() const;
    std::expected<std::string, FsError> extension() const;

    // False on any failure, without a log line.
    bool exists() const;
    // Symbolic links followed; a missing file gives false.
    std::expected<bool, FsError> is_directory() const;
    std::expected<bool, FsError> is_regular_file() const;
    // True when another process holds an fcntl (POSIX or open-file) lock on
    // any part of the file. Answered from the kernel's lock table, so the file
    // is never opened: opening and closing a descriptor would release every
    // POSIX lock this process holds on it (SQLite's among them).
    std::expected<bool, FsError> is_file_locked() const;
    // No log line on failure.
    std::expected<std::uintmax_t, FsError> file_size() const;
    // Sum of the sizes of the regular files below this folder (symbolic links
    // to folders are not entered).
    std::expected<std::uintmax_t, FsError> directory_size() const;
    // The last write time on the system clock, cut to whole seconds.
    std::expected<TimePoint, FsError> last_write_time() const;
    // The owner-read (0400) and owner-write (0200) bits, symbolic links
    // followed. A missing file has unknown permissions, all bits set.
    std::expected<bool, FsError> has_read_permission() const;
    std::expected<bool, FsError> has_write_permission() const;
    // Exists and has a file size other than 0; false on any failure.
    bool exists_and_size_not_zero() const;

    // The folder's first entry, or the end iterator.
    std::expected<DirectoryIterator, FsError> begin() const;
    std::expected<DirectoryIterator, FsError> end() const;

    friend bool operator==(const FsPath& a, const FsPath& b) { return a.path_ == b.path_; }

private:
    friend class DirectoryIterator;
    // Unvalidated: only for paths that come from the filesystem library.
    explicit FsPath(std::filesystem::path path) : path_(std::move(path)) {}

    std::filesystem::path path_;
};

// A listing of one folder; the current entry is kept as an FsPath. The
// default-constructed iterator is the end iterator. Stepping forward reports
// the errors of std::filesystem::directory_iterator.
class DirectoryIterator {
public:
    DirectoryIterator() = default;
    explicit DirectoryIterator(std::filesystem::directory_iterator it);

    const FsPath& operator*() const { return current_; }
    const FsPath* operator->() const { return &current_; }

    DirectoryIterator& operator++();
    DirectoryIterator operator++(int);

    // True when both share the same listing position (two end iterators are equal).
    friend bool operator==(const DirectoryIterator& a, const DirectoryIterator& b) {
        return a.it_ == b.it_;
    }

private:
    void update_current();

    std::filesystem::directory_iterator it_;
    FsPath current_;
};
