#pragma once
// The MessagePack form of described records: an array of exactly the
// described members, in order. The adaptors below hook records and
// enumerations into msgpack-cxx, so a record nested in another record or held
// in a container is written and read the same way; everything else uses
// msgpack-cxx's standard adaptors.
//
// Include this header rather than <msgpack.hpp> wherever MessagePack is used:
// it also replaces msgpack-cxx's reading of fixed byte arrays, which copies
// past the end of a str shorter than the array, by one that takes exactly
// the array's length.
//
// Reading bytes from a peer never throws and never allocates more than the
// input can justify: every array, map, str, bin and ext length is bounded by
// the input's size before anything is allocated for it, and the objects the
// unpacker makes for one input are counted before any is made (see
// MessagePack::detail::tree_allowance).

#include <array>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <msgpack.hpp>

#include "utils/described_record.h"

namespace msgpack_describe {
namespace detail {

template <typename T>
concept own_msgpack_form = requires(const T& value, T& target, msgpack::packer<msgpack::sbuffer>& packer,
                                    const msgpack::object& object) {
    value.msgpack_pack(packer);
    target.msgpack_unpack(object);
};

// Records written member by member: described, without a text form or a
// MessagePack form of their own.
template <typename T>
concept packable_record = magic::described_record<T> && !own_msgpack_form<T>;

}  // namespace detail

// Writes the record as an array of its members in order.
template <typename Stream, typename T>
void pack_described(msgpack::packer<Stream>& packer, const T& value) {
    packer.pack_array(static_cast<uint32_t>(magic::member_count<T>()));
    magic::for_each_member<T>([&](auto member) { packer.pack(value.*member.pointer); });
}

// Fills the record from an array of exactly its member count; throws
// msgpack::type_error on any other shape or on a member that does not convert.
template <typename T>
void unpack_described(const msgpack::object& object, T& value) {
    if (object.type != msgpack::type::ARRAY || object.via.array.size != magic::member_count<T>()) {
        throw msgpack::type_error();
    }
    std::size_t index = 0;
    magic::for_each_member<T>([&](auto member) { object.via.array.ptr[index++].convert(value.*member.pointer); });
}

// The bytes of a str or a bin: the wire form of the types that travel as one
// text (ActorId, BigNumber, BigNumberFloat) and of fixed byte arrays. Any
// other kind of object throws msgpack::type_error.
inline std::string_view text_of(const msgpack::object& object) {
    if (object.type == msgpack::type::STR) return {object.via.str.ptr, object.via.str.size};
    if (object.type == msgpack::type::BIN) return {object.via.bin.ptr, object.via.bin.size};
    throw msgpack::type_error();
}

}  // namespace msgpack_describe

namespace msgpack {
MSGPACK_API_VERSION_NAMESPACE(MSGPACK_DEFAULT_API_NS) {
namespace adaptor {

template <typename T>
struct convert<T, std::enable_if_t<msgpack_describe::detail::packable_record<T>>> {
    const msgpack::object& operator()(const msgpack::object& object, T& value) const {
        msgpack_describe::unpack_described(object, value);
        return object;
    }
};

template <typename T>
struct pack<T, std::enable_if_t<msgpack_describe::detail::packable_record<T>>> {
    template <typename Stream>
    msgpack::packer<Stream>& operator()(msgpack::packer<Stream>& packer, const T& value) const {
        msgpack_describe::pack_described(packer, value);
        return packer;
    }
};

// A vector of records grows one converted element at a time: msgpack-cxx's
// own reading first sizes the vector to the array's length, which lets a few
// bytes per element (nils) claim the full size of every record at once.
template <typename T, typename Alloc>
struct convert<std::vector<T, Alloc>, std::enable_if_t<msgpack_describe::detail::packable_record<T>>> {
    const msgpack::object& operator()(const msgpack::object& object, std::vector<T, Alloc>& value) const {
        if (object.type != msgpack::type::ARRAY) throw msgpack::type_error();
        value.clear();
        for (uint32_t i = 0; i < object.via.array.size; ++i) {
            value.emplace_back();
            object.via.array.ptr[i].convert(value.back());
        }
        return object;
    }
};

// Enumerations travel as their integer value in the shortest encoding. A
// 32-bit enumeration is a signed 32-bit integer on the wire whatever its
// underlying type, and takes any value of that range, named or not; a
// narrower one must fit its underlying type.
template <typename E>
using enum_wire_t = std::conditional_t<sizeof(E) == 4, int32_t, std::underlying_type_t<E>>;

template <typename E>
struct convert<E, std::enable_if_t<std::is_enum_v<E>>> {
    const msgpack::object& operator()(const msgpack::object& object, E& value) const {
        enum_wire_t<E> number{};
        object.convert(number);
        value = static_cast<E>(static_cast<std::underlying_type_t<E>>(number));
        return object;
    }
};

template <typename E>
struct pack<E, std::enable_if_t<std::is_enum_v<E>>> {
    template <typename Stream>
    msgpack::packer<Stream>& operator()(msgpack::packer<Stream>& packer, const E& value) const {
        packer.pack(static_cast<enum_wire_t<E>>(std::to_underlying(value)));
        return packer;
    }
};

}  // namespace adaptor
}  // MSGPACK_API_VERSION_NAMESPACE
}  // namespace msgpack

namespace msgpack_describe::detail {

// A str or a bin of exactly N bytes. These arrays hold keys, signatures,
// nonces and hashes, which are wrong when padded or cut, so any other length
// is refused.
template <std::size_t N>
void convert_byte_array(const msgpack::object& object, std::array<unsigned char, N>& value) {
    const std::string_view bytes = text_of(object);
    if (bytes.size() != N) throw msgpack::type_error();
    std::memcpy(value.data(), bytes.data(), N);
}

}  // namespace msgpack_describe::detail

// The byte-array sizes the node uses (nonces, keys, hashes, signatures).
#define HALVORY_MSGPACK_BYTE_ARRAY(N)                                                               \
    namespace msgpack {                                                                             \
    MSGPACK_API_VERSION_NAMESPACE(MSGPACK_DEFAULT_API_NS) {                                         \
        namespace adaptor {                                                                         \
        template <>                                                                                 \
        struct convert<std::array<unsigned char, N>> {                                              \
            const msgpack::object& operator()(const msgpack::object& object,                        \
                                              std::array<unsigned char, N>& value) const {          \
                msgpack_describe::detail::convert_byte_array(object, value);                        \
                return object;                                                                      \
            }                                                                                       \
        };                                                                                          \
        }                                                                                           \
    }                                                                                               \
    }
HALVORY_MSGPACK_BYTE_ARRAY(16)
HALVORY_MSGPACK_BYTE_ARRAY(20)
HALVORY_MSGPACK_BYTE_ARRAY(24)
HALVORY_MSGPACK_BYTE_ARRAY(32)
HALVORY_MSGPACK_BYTE_ARRAY(64)
#undef HALVORY_MSGPACK_BYTE_ARRAY

namespace MessagePack {

enum class DeserializeError : int32_t {
    Empty = 0,    // the input is empty
    Invalid = 1,  // the bytes do not unpack or do not convert to the type
};

namespace detail {

// What the unpacked objects of one input may take: every element becomes a
// msgpack::object of 24 bytes however short its bytes (a nil is one byte),
// so the unpacked tree is bounded apart from the input. The allowance is 8
// times the input's size plus 1 MiB, and never more than 512 MiB.
//
// How the figures were chosen: honest records are made of texts (ids of 40
// characters, hashes of 64, signatures of 64 bytes), so their tree is about
// as large as their bytes; a transaction (11 elements in about 280 bytes) is
// the densest large one, about 1.05 times. The largest honest input, a
// sections answer at its 256 MiB plain limit, thus needs about 270 MiB; the
// cap leaves it twice that, and stays below the 320 MiB frame bound times
// any factor. The factor 8 leaves room for small records of short texts and
// numbers (rows of short columns, lists of small numbers) and refuses what
// is mostly one-byte elements (24 times); the slack lets any small message
// through whatever its make-up.
inline constexpr std::size_t kTreeFactor = 8;
inline constexpr std::size_t kTreeSlack = std::size_t{1} << 20;
inline constexpr std::size_t kTreeCap = std::size_t{512} << 20;
std::size_t tree_allowance(std::size_t input_size);
// Arrays and maps nest at most this deep. Each level costs the readers stack
// room of their own however short its bytes (one byte opens an array), and
// no record the node reads nests more than a few levels.
inline constexpr std::size_t kMaxDepth = 64;

// Unpacks the first object of the bytes with every length bounded by the
// input's size, the objects within tree_allowance and the nesting within
// kMaxDepth; throws a std::exception on malformed, truncated or refused
// input. Strs, bins and exts of the result point into the bytes, which must
// outlive the handle.
msgpack::object_handle unpack_bounded(std::string_view bytes);

// "[MessagePack] Empty deserialize {}" with the type's raw name.
void log_empty(const char* type_name);

// A packer stream that appends to a string, so the bytes are written once
// into the result instead of being copied out of a separate buffer.
struct StringStream {
    std::string& out;
    void write(const char* data, std::size_t size) { out.append(data, size); }
};

}  // namespace detail

template <typename T>
std::string serialize(const T& value) {
    std::string bytes;
    detail::StringStream stream{bytes};
    msgpack::pack(stream, value);
    return bytes;
}

// Reads one value from the start of the bytes; bytes after it are ignored.
// The second argument is accepted for callers that pass a start offset of 0
// and is not used: reading always starts at the first byte.
// The same over bytes held elsewhere, without copying them.
template <typename T>
std::expected<T, DeserializeError> deserialize_view(std::string_view bytes) {
    if (bytes.empty()) {
        detail::log_empty(typeid(T).name());
        return std::unexpected(DeserializeError::Empty);
    }
    try {
        const msgpack::object_handle handle = detail::unpack_bounded(bytes);
        T value{};
        handle.get().convert(value);
        return value;
    } catch (const std::exception&) {
        return std::unexpected(DeserializeError::Invalid);
    }
}

template <typename T>
std::expected<T, DeserializeError> deserialize(const std::string& bytes, std::size_t = 0) {
    return deserialize_view<T>(bytes);
}

template <typename T>
std::vector<std::string> serialize_container(const std::vector<T>& values) {
    std::vector<std::string> packed;
    packed.reserve(values.size());
    for (const auto& value : values) packed.push_back(serialize(value));
    return packed;
}

// The elements that decode; the others are dropped.
template <typename T>
std::expected<std::vector<T>, DeserializeError> deserialize_container(const std::vector<std::string>& packed) {
    std::vector<T> values;
    values.reserve(packed.size());
    for (const auto& bytes : packed) {
        if (auto value = deserialize<T>(bytes)) values.push_back(std::move(*value));
    }
    return values;
}

}  // namespace MessagePack
