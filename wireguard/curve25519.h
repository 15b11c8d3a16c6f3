#pragma once
// X25519 (RFC 7748) on 32-byte keys, in constant time. The scalar is clamped
// inside, so a private key gives the same public key clamped or not.

#include <cstddef>
#include <cstdint>

enum : size_t { CURVE25519_KEY_SIZE = 32 };

void curve25519_generate_public(uint8_t pub[CURVE25519_KEY_SIZE], const uint8_t secret[CURVE25519_KEY_SIZE]);
void curve25519(uint8_t out[CURVE25519_KEY_SIZE], const uint8_t scalar[CURVE25519_KEY_SIZE],
                const uint8_t point[CURVE25519_KEY_SIZE]);
// Clears the bits RFC 7748 requires of a scalar.
void curve25519_clamp_secret(uint8_t secret[CURVE25519_KEY_SIZE]);
