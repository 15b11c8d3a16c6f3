/*
 * Prints one random 32-byte key as base64 and supplies the random-byte and memory-clearing helpers
 * it needs. genkey_main fills the key from get_random_bytes, clamps it for one command name,
 * encodes and prints it, then clears both the raw and the text copy.
 */
#include "wireguard/genkey.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sodium.h>

#include "wireguard/curve25519.h"
#include "wireguard/encoding.h"

// The name printed before a command in usage lines.
static const char* const program_name = "veltrane";

void memzero_explicit(void* buffer, size_t length) { sodium_memzero(buffer, length); }

bool get_random_bytes(uint8_t* out, size_t length) {
    // Enforced before any source is tried, so the limit does not depend on which one answers;
    // getentropy refuses more than 256 bytes as well.
    if (length > 256) {
        errno = EOVERFLOW;
        return false;
    }
    if (getentropy(out, length) == 0) return true;
    if (syscall(SYS_getrandom, out, length, 0) == static_cast<ssize_t>(length)) return true;

    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < length) {
        const ssize_t got = read(fd, out + done, length - done);
        if (got <= 0) {
            if (got == 0 || errno == 0) errno = EIO;
            break;
        }
        done += static_cast<size_t>(got);
    }
    // close can change errno, which genkey_main prints through perror.
    const int saved = errno;
    close(fd);
    errno = saved;
    return done == length;
}

int genkey_main(int argc, const char* argv[]) {
    if (argc != 1) {
        std::fprintf(stderr, "Usage: %s %s\n", program_name, argv[0]);
        return 1;
    }
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IRWXO))
        std::fputs("Warning: writing to world accessible file.\nConsider setting the umask to 077 and trying again.\n",
                   stderr);

    uint8_t key[WG_KEY_LEN_BYTES];
    if (!get_random_bytes(key, sizeof(key))) {
        std::perror("getrandom");
        return 1;
    }
    // Only a private key has the form Curve25519 asks for; a preshared key keeps all 256 random
    // bits.
    if (std::strcmp(argv[0], "genkey") == 0) curve25519_clamp_secret(key);

    char base64[WG_KEY_LEN_BASE64];
    key_to_base64(base64, key);
    std::puts(base64);
    std::fflush(stdout);
    memzero_explicit(key, sizeof(key));
    memzero_explicit(base64, sizeof(base64));
    return 0;
}
