#include "wireguard/encoding.h"

#include <cstring>

namespace {

// The base64 character of a 6-bit value. Each correction is selected by the
// sign of (bound - value), so the path taken never depends on the value.
char encode_base64_digit(uint8_t value) {
    const int v = value;
    return static_cast<char>(v + 'A' + (((25 - v) >> 8) & 6) - (((51 - v) >> 8) & 75) -
                             (((61 - v) >> 8) & 15) + (((62 - v) >> 8) & 3));
}

// Mask of all ones when low <= c <= high, else 0, without a branch.
int in_range(int c, int low, int high) { return (((low - 1) - c) & (c - (high + 1))) >> 8; }

// The 6-bit value of a base64 character, or -1.
int decode_base64_digit(char ch) {
    const int c = static_cast<unsigned char>(ch);
    int value = -1;
    value += in_range(c, 'A', 'Z') & (c - 'A' + 1);
    value += in_range(c, 'a', 'z') & (c - 'a' + 26 + 1);
    value += in_range(c, '0', '9') & (c - '0' + 52 + 1);
    value += in_range(c, '+', '+') & (62 + 1);
    value += in_range(c, '/', '/') & (63 + 1);
    return value;
}

// The 4-bit value of a hex digit in either case, or -1.
int decode_hex_digit(char ch) {
    const int c = static_cast<unsigned char>(ch);
    int value = -1;
    value += in_range(c, '0', '9') & (c - '0' + 1);
    value += in_range(c, 'a', 'f') & (c - 'a' + 10 + 1);
    value += in_range(c, 'A', 'F') & (c - 'A' + 10 + 1);
    return value;
}

char encode_hex_digit(uint8_t nibble) {
    const int n = nibble;
    return static_cast<char>('0' + n + (((9 - n) >> 8) & ('a' - '0' - 10)));
}

// Four characters as 24 bits; bit 31 is set when any of them is not base64.
uint32_t decode_base64_group(const char* text) {
    return (static_cast<uint32_t>(decode_base64_digit(text[0])) << 18) |
           (static_cast<uint32_t>(decode_base64_digit(text[1])) << 12) |
           (static_cast<uint32_t>(decode_base64_digit(text[2])) << 6) |
           static_cast<uint32_t>(decode_base64_digit(text[3]));
}

}  // namespace

void key_to_base64(char base64[WG_KEY_LEN_BASE64], const uint8_t key[WG_KEY_LEN_BYTES]) {
    for (unsigned i = 0; i < WG_KEY_LEN_BYTES / 3; ++i) {
        const uint8_t* in = &key[i * 3];
        char* out = &base64[i * 4];
        out[0] = encode_base64_digit(in[0] >> 2);
        out[1] = encode_base64_digit(((in[0] << 4) | (in[1] >> 4)) & 63);
        out[2] = encode_base64_digit(((in[1] << 2) | (in[2] >> 6)) & 63);
        out[3] = encode_base64_digit(in[2] & 63);
    }
    // The last two bytes with a zero byte make three characters and "=".
    const uint8_t* in = &key[30];
    base64[40] = encode_base64_digit(in[0] >> 2);
    base64[41] = encode_base64_digit(((in[0] << 4) | (in[1] >> 4)) & 63);
    base64[42] = encode_base64_digit((in[1] << 2) & 63);
    base64[43] = '=';
    base64[44] = '\0';
}

bool key_from_base64(uint8_t key[WG_KEY_LEN_BYTES], const char* base64) {
    if (std::strlen(base64) != WG_KEY_LEN_BASE64 - 1 || base64[WG_KEY_LEN_BASE64 - 2] != '=') return false;
    uint32_t failed = 0;
    for (unsigned i = 0; i < WG_KEY_LEN_BYTES / 3; ++i) {
        const uint32_t value = decode_base64_group(&base64[i * 4]);
        failed |= value >> 31;
        key[i * 3 + 0] = static_cast<uint8_t>(value >> 16);
        key[i * 3 + 1] = static_cast<uint8_t>(value >> 8);
        key[i * 3 + 2] = static_cast<uint8_t>(value);
    }
    const char last[4] = {base64[40], base64[41], base64[42], 'A'};
    const uint32_t value = decode_base64_group(last);
    // The third byte of the last group must be zero: canonical text only.
    failed |= (value >> 31) | (value & 0xff);
    key[30] = static_cast<uint8_t>(value >> 16);
    key[31] = static_cast<uint8_t>(value >> 8);
    return failed == 0;
}

void key_to_hex(char hex[WG_KEY_LEN_HEX], const uint8_t key[WG_KEY_LEN_BYTES]) {
    for (unsigned i = 0; i < WG_KEY_LEN_BYTES; ++i) {
        hex[i * 2] = encode_hex_digit(key[i] >> 4);
        hex[i * 2 + 1] = encode_hex_digit(key[i] & 0xf);
    }
    hex[WG_KEY_LEN_HEX - 1] = '\0';
}

bool key_from_hex(uint8_t key[WG_KEY_LEN_BYTES], const char* hex) {
    if (std::strlen(hex) != WG_KEY_LEN_HEX - 1) return false;
    unsigned failed = 0;
    for (unsigned i = 0; i < WG_KEY_LEN_BYTES; ++i) {
        const int high = decode_hex_digit(hex[i * 2]);
        const int low = decode_hex_digit(hex[i * 2 + 1]);
        failed |= static_cast<unsigned>(high | low) >> 31;
        key[i] = static_cast<uint8_t>((static_cast<unsigned>(high) << 4) | (static_cast<unsigned>(low) & 0xf));
    }
    return failed == 0;
}

bool key_is_zero(const uint8_t key[WG_KEY_LEN_BYTES]) {
    volatile uint8_t acc = 0;
    for (unsigned i = 0; i < WG_KEY_LEN_BYTES; ++i) acc = acc | key[i];
    return acc == 0;
}
