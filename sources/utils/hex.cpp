#include "utils/hex.h"

#include <random>

#include <sodium.h>

namespace Utils {

std::string to_hex_impl(const unsigned char* data, size_t length) {
    // sodium_bin2hex writes a terminating NUL, hence the one extra byte.
    std::string out(length * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), data, length);
    out.pop_back();
    return out;
}

std::string to_hex(const std::string& bytes) {
    return to_hex_impl(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string from_hex(const std::string& text) {
    std::string buffer(text.size() / 2 + 1, '\0');
    size_t decoded = 0;
    const char* end = nullptr;
    // With an end pointer, sodium_hex2bin stops at the first non-digit and
    // fails only when an odd number of digits precede it.
    if (sodium_hex2bin(reinterpret_cast<unsigned char*>(buffer.data()), buffer.size(), text.data(),
                       text.size(), nullptr, &decoded, &end) != 0)
        return {};
    buffer.resize(text.size() / 2);
    return buffer;
}

std::string generate_random_hex(size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::random_device device("default");
    std::mt19937 engine(device());
    std::uniform_int_distribution<int> digit(0, 15);
    std::string out(n, '0');
    for (auto& c : out) c = kDigits[digit(engine)];
    return out;
}

}  // namespace Utils
