#pragma once
// Text forms of WireGuard keys: 44-character standard base64 (with one "="),
// as configuration lines and status text carry them, and 64-character hex, as
// the userspace control protocol carries them. Every conversion takes the
// same time whatever the key bytes are: no table look-ups by key material and
// no early exits.

#include <cstddef>
#include <cstdint>

enum : size_t {
    WG_KEY_LEN_BYTES = 32,
    WG_KEY_LEN_BASE64 = 45,  // 44 characters and the NUL
    WG_KEY_LEN_HEX = 65,     // 64 characters and the NUL
};

void key_to_base64(char base64[WG_KEY_LEN_BASE64], const uint8_t key[WG_KEY_LEN_BYTES]);
// False unless the text is exactly 44 characters of the standard alphabet
// ending in "=" and canonical (no bits beyond the key's 256). The key bytes
// are written even when the text is refused.
bool key_from_base64(uint8_t key[WG_KEY_LEN_BYTES], const char* base64);

void key_to_hex(char hex[WG_KEY_LEN_HEX], const uint8_t key[WG_KEY_LEN_BYTES]);
// Reads 64 hex digits in either case.
bool key_from_hex(uint8_t key[WG_KEY_LEN_BYTES], const char* hex);

bool key_is_zero(const uint8_t key[WG_KEY_LEN_BYTES]);
