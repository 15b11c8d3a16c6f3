#pragma once
// Base64 (RFC 4648) in the standard and URL-safe alphabets, their PEM and
// MIME line forms, and the node's short form: URL-safe without padding,
// which is how keys, signatures and byte arrays appear in JSON, file names
// and log text.
//
// The core decoder accepts both alphabets, even mixed, and both padding
// characters ('=' and '.'); it throws on anything else. The short-form
// reader Utils::from_base64 never throws: it is the one to use on text that
// comes from outside.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

// Entry 0 is the standard alphabet (padding '='), entry 1 the URL-safe one
// (padding '.').
inline constexpr std::array<std::string_view, 2> base64_chars = {
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_",
};

// Padded encoding with the alphabet chosen by `url`.
std::string base64_encode(const unsigned char* data, size_t length, bool url);
std::string base64_encode(const std::string& bytes, bool url = false);
std::string base64_encode(std::string_view bytes, bool url = false);

// Standard alphabet with a "\n" after every 64 (PEM) or 76 (MIME) characters;
// no newline at the very end.
std::string base64_encode_pem(const std::string& bytes);
std::string base64_encode_pem(std::string_view bytes);
std::string base64_encode_mime(const std::string& bytes);
std::string base64_encode_mime(std::string_view bytes);

// Decodes groups of four characters; a padding character in the third place
// ends its group. With remove_linebreaks every '\n' is dropped first.
// Throws std::runtime_error("Input is not valid base64-encoded data.") on a
// character outside both alphabets or a group of a single character.
std::string base64_decode(const std::string& text, bool remove_linebreaks = false);
std::string base64_decode(std::string_view text, bool remove_linebreaks = false);

// The 6-bit value of one character of either alphabet; throws as above.
unsigned int pos_of_char(unsigned char c);

namespace Utils {

enum class Base64Error : int {
    ConversionFailed = 1,  // memory exhausted while preparing the input
    InvalidBase64 = 2,     // the text is not base64
};

// Short form: URL-safe alphabet without padding (32 bytes give 43
// characters, 64 bytes give 86).
std::string to_base64(std::string_view bytes);
std::string to_base64(std::span<const uint8_t> bytes);

// Reads the standard or URL-safe alphabet, padded or not. A last group of a
// single character is invalid. Never throws.
std::expected<std::string, Base64Error> from_base64(std::string_view text);

}  // namespace Utils
