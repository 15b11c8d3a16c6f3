#pragma once
// Random WireGuard keys and the "genkey" / "genpsk" commands.

#include <cstddef>
#include <cstdint>

// Clears the buffer in a way the compiler may not remove.
void memzero_explicit(void* buffer, size_t length);

// Fills the buffer from the system's random source: getentropy, else the
// getrandom system call, else /dev/urandom. At most 256 bytes (EOVERFLOW).
// False with errno set on failure.
bool get_random_bytes(uint8_t* out, size_t length);

// argv[0] is the command: "genkey" prints a clamped private key, any other
// name ("genpsk") 32 random bytes, as base64 and a line feed on standard
// output. Returns 0, or 1 after a message on standard error.
int genkey_main(int argc, const char* argv[]);
