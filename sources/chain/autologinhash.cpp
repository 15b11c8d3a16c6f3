/*
 * Reads a fixed-length hash from kFileName into hash_ and tells whether a complete one was there.
 * load cuts the text at the first NUL byte and accepts it only at full length; isAvailable runs
 * the same load on a temporary holder.
 */
#include "chain/autologinhash.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "utils/logger.h"

bool AutologinHash::load() {
    std::error_code ec;
    if (!std::filesystem::exists(kFileName, ec)) return false;

    int fd;
    do {
        fd = ::open(kFileName, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        LOG_UNTAGGED("[Autologin Hash] Can't read auth hash file");
        return false;
    }
    std::array<char, kHashSize> buffer{};
    size_t filled = 0;
    bool failed = false;
    while (filled < buffer.size()) {
        // One read may return fewer bytes than asked, so the loop goes on until the buffer is full
        // or the file ends.
        const ssize_t got = ::read(fd, buffer.data() + filled, buffer.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            failed = true;
            break;
        }
        if (got == 0) break;
        filled += static_cast<size_t>(got);
    }
    ::close(fd);
    if (failed) {
        // A folder of that name opens but does not read.
        LOG_UNTAGGED("[Autologin Hash] Can't read auth hash file");
        return false;
    }
    const auto end = std::find(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(filled), '\0');
    hash_.assign(buffer.begin(), end);
    // hash_ has been replaced even when this is false, for instance by the text of a short file.
    return hash_.size() == kHashSize;
}

void AutologinHash::save(const std::string&) {}

bool AutologinHash::isAvailable() {
    AutologinHash holder;
    return holder.load();
}
