#pragma once
// MessagePack bytes of one value as msgpack-cxx packs it, and the value
// read back from bytes (throws what the adaptor throws).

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

}  // namespace testing_support
