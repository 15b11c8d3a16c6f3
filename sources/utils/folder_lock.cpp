#include "utils/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <utility>

namespace {

// The process id the file holds, read from its first line. The holder
// writes its id over the start of the file and then cuts the file to it,
// so a reader between the two steps still finds it at the start.
std::optional<pid_t> read_holder(int fd) {
    char buffer[32];
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    const char* end = buffer + n;
    pid_t pid = 0;
    const auto [at, ec] = std::from_chars(buffer, end, pid);
    if (ec != std::errc() || at == buffer || pid <= 0 || (at != end && *at != '\n')) return std::nullopt;
    return pid;
}

}  // namespace

std::expected<FolderLock, FolderLock::Refusal> FolderLock::acquire(const std::filesystem::path& folder) {
    const std::filesystem::path path = folder / kFileName;
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(Refusal{FolderLockError::OpenFailed, std::nullopt, errno});

    int locked = -1;
    do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        const int error = errno;
        Refusal refusal{error == EWOULDBLOCK ? FolderLockError::Held : FolderLockError::LockFailed, std::nullopt,
                        error};
        if (refusal.error == FolderLockError::Held) refusal.holder = read_holder(fd);
        ::close(fd);
        return std::unexpected(refusal);
    }

    // The id is only for the message of a refused start: a failed write
    // leaves the lock as good.
    const std::string text = std::to_string(::getpid()) + "\n";
    if (::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size())) {
        (void)::ftruncate(fd, static_cast<off_t>(text.size()));
    }
    return FolderLock(fd);
}

FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FolderLock::~FolderLock() {
    // Closing the only descriptor of the open file releases the lock.
    if (fd_ >= 0) ::close(fd_);
}
