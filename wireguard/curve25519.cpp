#include "wireguard/curve25519.h"

#include <sodium.h>

void curve25519(uint8_t out[CURVE25519_KEY_SIZE], const uint8_t scalar[CURVE25519_KEY_SIZE],
                const uint8_t point[CURVE25519_KEY_SIZE]) {
    // libsodium refuses an all-zero result (a low-order point) with -1, yet
    // writes it; the result of the function is that value either way.
    if (crypto_scalarmult_curve25519(out, scalar, point) != 0) return;
}

void curve25519_generate_public(uint8_t pub[CURVE25519_KEY_SIZE], const uint8_t secret[CURVE25519_KEY_SIZE]) {
    static const uint8_t basepoint[CURVE25519_KEY_SIZE] = {9};
    curve25519(pub, secret, basepoint);
}

void curve25519_clamp_secret(uint8_t secret[CURVE25519_KEY_SIZE]) {
    secret[0] &= 248;
    secret[31] = static_cast<uint8_t>((secret[31] & 127) | 64);
}
