#pragma once
// MessagePack bytes of one value as msgpack-cxx packs it, the value read
// back from bytes (throws what the adaptor throws), and headers for inputs
// built element by element.

#include <cstdint>
#include <string>

#include <msgpack.hpp>

namespace testing_support {

template <typename T>
std::string packed(const T& value) {
    msgpack::sbuffer buffer;
    msgpack::pack(buffer, value);
    return std::string(buffer.data(), buffer.size());
}

template <typename T>
T unpack_as(const std::string& bytes) {
    const msgpack::object_handle handle = msgpack::unpack(bytes.data(), bytes.size());
    return handle.get().as<T>();
}

// The 32-bit form of an array header (dd) or a map header (df) for n
// elements or pairs: the marker, then n in four big-endian bytes.
inline std::string header32(uint32_t n, char marker = '\xdd') {
    return std::string{marker, static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
}

}  // namespace testing_support
