#include "utils/base64.h"

#include <new>
#include <stdexcept>

namespace {

constexpr char kInvalidText[] = "Input is not valid base64-encoded data.";

// Character -> 6-bit value for both alphabets; -1 marks every other byte.
constexpr std::array<int8_t, 256> make_decode_table() {
    std::array<int8_t, 256> table{};
    for (auto& entry : table) entry = -1;
    for (size_t i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(base64_chars[0][i])] = static_cast<int8_t>(i);
        table[static_cast<unsigned char>(base64_chars[1][i])] = static_cast<int8_t>(i);
    }
    return table;
}
constexpr std::array<int8_t, 256> kDecode = make_decode_table();

constexpr bool is_padding(char c) { return c == '=' || c == '.'; }

// Encodes into `out` (already sized). With `pad` false the last group keeps
// only its significant characters. Returns the number of characters written.
size_t encode_into(const unsigned char* data, size_t length, const char* alphabet, bool pad,
                   char* out) {
    const char padding = alphabet[62] == '+' ? '=' : '.';
    char* p = out;
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
        p[0] = alphabet[(v >> 18) & 0x3f];
        p[1] = alphabet[(v >> 12) & 0x3f];
        p[2] = alphabet[(v >> 6) & 0x3f];
        p[3] = alphabet[v & 0x3f];
        p += 4;
    }
    const size_t rest = length - i;
    if (rest == 1) {
        const uint32_t v = uint32_t(data[i]) << 16;
        *p++ = alphabet[(v >> 18) & 0x3f];
        *p++ = alphabet[(v >> 12) & 0x3f];
        if (pad) {
            *p++ = padding;
            *p++ = padding;
        }
    } else if (rest == 2) {
        const uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
        *p++ = alphabet[(v >> 18) & 0x3f];
        *p++ = alphabet[(v >> 12) & 0x3f];
        *p++ = alphabet[(v >> 6) & 0x3f];
        if (pad) *p++ = padding;
    }
    return static_cast<size_t>(p - out);
}

// The decoding loop shared by the throwing and the non-throwing readers.
// Groups of four start at 0, 4, 8, ...; the first two characters always
// give one byte; a padding character in the third place ends the group
// (the fourth is not looked at). Returns false on invalid input.
bool decode_into(std::string_view text, std::string& out) {
    out.clear();
    const size_t n = text.size();
    if (n == 0) return true;
    out.resize((n + 3) / 4 * 3);
    char* p = out.data();
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t pos = 0;
    // Whole groups without padding: the common case, kept branch-light.
    while (pos + 4 <= n) {
        const int a = kDecode[s[pos]], b = kDecode[s[pos + 1]];
        const int c = kDecode[s[pos + 2]], d = kDecode[s[pos + 3]];
        if ((a | b | c | d) < 0) break;
        const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
        p[0] = static_cast<char>(v >> 16);
        p[1] = static_cast<char>(v >> 8);
        p[2] = static_cast<char>(v);
        p += 3;
        pos += 4;
    }
    // Groups with padding, short last groups and invalid characters.
    for (; pos < n; pos += 4) {
        if (pos + 1 >= n) return false;
        const int a = kDecode[s[pos]], b = kDecode[s[pos + 1]];
        if (a < 0 || b < 0) return false;
        *p++ = static_cast<char>((a << 2) + ((b & 0x30) >> 4));
        if (pos + 2 >= n || is_padding(text[pos + 2])) continue;
        const int c = kDecode[s[pos + 2]];
        if (c < 0) return false;
        *p++ = static_cast<char>(((b & 0x0f) << 4) + ((c & 0x3c) >> 2));
        if (pos + 3 >= n || is_padding(text[pos + 3])) continue;
        const int d = kDecode[s[pos + 3]];
        if (d < 0) return false;
        *p++ = static_cast<char>(((c & 0x03) << 6) + d);
    }
    out.resize(static_cast<size_t>(p - out.data()));
    return true;
}

std::string with_linebreaks(std::string encoded, size_t line) {
    // Newlines at positions line, 2*line+1, 3*line+2, ... while inside the text.
    for (size_t pos = line; pos < encoded.size(); pos += line + 1) encoded.insert(pos, 1, '\n');
    return encoded;
}

}  // namespace

std::string base64_encode(const unsigned char* data, size_t length, bool url) {
    std::string out((length + 2) / 3 * 4, '\0');
    encode_into(data, length, base64_chars[url ? 1 : 0].data(), true, out.data());
    return out;
}

std::string base64_encode(const std::string& bytes, bool url) {
    return base64_encode(std::string_view(bytes), url);
}

std::string base64_encode(std::string_view bytes, bool url) {
    return base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), url);
}

std::string base64_encode_pem(const std::string& bytes) { return base64_encode_pem(std::string_view(bytes)); }

std::string base64_encode_pem(std::string_view bytes) { return with_linebreaks(base64_encode(bytes, false), 64); }

std::string base64_encode_mime(const std::string& bytes) { return base64_encode_mime(std::string_view(bytes)); }

std::string base64_encode_mime(std::string_view bytes) { return with_linebreaks(base64_encode(bytes, false), 76); }

std::string base64_decode(const std::string& text, bool remove_linebreaks) {
    return base64_decode(std::string_view(text), remove_linebreaks);
}

std::string base64_decode(std::string_view text, bool remove_linebreaks) {
    std::string out;
    bool ok = false;
    if (remove_linebreaks) {
        std::string joined;
        joined.reserve(text.size());
        for (char c : text)
            if (c != '\n') joined.push_back(c);
        ok = decode_into(joined, out);
    } else {
        ok = decode_into(text, out);
    }
    if (!ok) throw std::runtime_error(kInvalidText);
    return out;
}

unsigned int pos_of_char(unsigned char c) {
    const int v = kDecode[c];
    if (v < 0) throw std::runtime_error(kInvalidText);
    return static_cast<unsigned int>(v);
}

namespace Utils {

std::string to_base64(std::string_view bytes) {
    return to_base64(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::string to_base64(std::span<const uint8_t> bytes) {
    std::string out((bytes.size() * 4 + 2) / 3, '\0');
    encode_into(bytes.data(), bytes.size(), base64_chars[1].data(), false, out.data());
    return out;
}

std::expected<std::string, Base64Error> from_base64(std::string_view text) {
    // Both alphabets decode alike, so no character needs replacing; a text
    // of length 4k+1 ends in a group of one character, which is invalid
    // with or without padding appended.
    try {
        std::string out;
        if (!decode_into(text, out)) return std::unexpected(Base64Error::InvalidBase64);
        return out;
    } catch (const std::bad_alloc&) {
        return std::unexpected(Base64Error::ConversionFailed);
    }
}

}  // namespace Utils
