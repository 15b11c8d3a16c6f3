#pragma once
// FolderLock: one process per data folder. The lock file ".lock" in the
// folder is held with an exclusive flock for as long as the FolderLock
// lives (the kernel drops it when the process ends, however it ends), and
// holds the holder's process id as decimal text, so that a refused start can
// name the running process. The descriptor is closed on exec: a program the
// node starts never inherits the lock.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include <boost/describe/enum.hpp>

enum class FolderLockError : uint32_t {
    Held = 0,        // another process holds the lock
    OpenFailed = 1,  // the lock file cannot be created or opened
    LockFailed = 2,  // the lock cannot be taken for another reason
};
BOOST_DESCRIBE_ENUM(FolderLockError, Held, OpenFailed, LockFailed)

class FolderLock {
public:
    // The name of the lock file in the folder.
    static constexpr const char* kFileName = ".lock";

    struct Refusal {
        FolderLockError error;
        std::optional<pid_t> holder;  // the running process, when Held and its id is readable
        int system_error = 0;         // errno of OpenFailed and LockFailed
    };

    // Takes the lock of the folder (which must exist) without waiting.
    static std::expected<FolderLock, Refusal> acquire(const std::filesystem::path& folder);

    FolderLock(FolderLock&& other) noexcept;
    FolderLock& operator=(FolderLock&& other) noexcept;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    // Releases the lock; the file stays.
    ~FolderLock();

private:
    explicit FolderLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};
