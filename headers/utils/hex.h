#pragma once
// Lowercase hexadecimal text of bytes, its reader, and random hexadecimal
// identifiers.

#include <cstddef>
#include <string>

namespace Utils {

// Two lowercase hexadecimal characters per byte.
std::string to_hex_impl(const unsigned char* data, size_t length);
std::string to_hex(const std::string& bytes);

// Reads upper- or lowercase digits up to the first character that is not
// one. An odd number of digits before that point gives the empty string;
// otherwise the result has length/2 bytes: the decoded ones, then zero bytes
// when decoding stopped early. Never fails outwardly.
std::string from_hex(const std::string& text);

// n random lowercase hexadecimal characters from a freshly seeded Mersenne
// Twister: an identifier, not a secret.
std::string generate_random_hex(size_t n);

}  // namespace Utils
