#pragma once
// Records shared by the serialisation tests: one with every member kind the
// forms handle, a row-storable subset, and key-like records with secrets.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/describe.hpp>

#include "utils/custom_magic.h"
#include "utils/msgpack_describe.h"
#include "utils/secret_marker.h"

namespace serial_test {

// Values 0, 1 and 99: looked up by value, not by position.
enum class Colour : uint32_t { Red = 0, Green = 1, Blue = 99 };
BOOST_DESCRIBE_ENUM(Colour, Red, Green, Blue)

enum class Level : int8_t { Low = -2, Mid = 0 };
BOOST_DESCRIBE_ENUM(Level, Low, Mid)

// A type with a text form of its own (as actor ids and big numbers have):
// lowercase letters only. Its MessagePack form is a str, written by itself.
class Tag {
public:
    Tag() = default;
    explicit Tag(std::string text) : text_(std::move(text)) {
        for (char c : text_) {
            if (c < 'a' || c > 'z') throw std::invalid_argument("tag must be lowercase letters");
        }
    }
    const std::string& text() const { return text_; }
    bool operator==(const Tag&) const = default;

    template <typename Packer>
    void msgpack_pack(Packer& packer) const {
        packer.pack(text_);
    }
    void msgpack_unpack(const msgpack::object& object) {
        if (object.type != msgpack::type::STR) throw msgpack::type_error();
        *this = Tag(object.as<std::string>());
    }

private:
    std::string text_ = "none";
};

struct Inner {
    std::string label;
    uint32_t count = 0;
    bool operator==(const Inner&) const = default;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (label, count))

struct Empty {};
BOOST_DESCRIBE_STRUCT(Empty, (), ())

struct Everything {
    std::string m_text;
    bool flag_ = false;
    uint8_t small = 0;
    int16_t shortish = 0;
    int32_t i32 = 0;
    uint32_t u32 = 0;
    int64_t i64 = 0;
    uint64_t u64 = 0;
    Colour colour = Colour::Red;
    Level level = Level::Mid;
    Tag tag;
    std::array<uint8_t, 32> key{};
    std::array<uint8_t, 64> sign{};
    std::optional<std::string> note;
    std::optional<uint64_t> limit;
    Inner inner;
    std::vector<std::string> names;
    std::set<uint32_t> numbers;
    std::unordered_map<std::string, uint64_t> amounts;
    std::pair<std::string, int32_t> pair;
    std::vector<Inner> inners;
    bool operator==(const Everything&) const = default;
};
BOOST_DESCRIBE_STRUCT(Everything, (),
                      (m_text, flag_, small, shortish, i32, u32, i64, u64, colour, level, tag, key, sign, note,
                       limit, inner, names, numbers, amounts, pair, inners))

// The members a database row can hold: no containers.
struct RowRecord {
    std::string text;
    bool flag = false;
    uint8_t small = 0;
    int16_t shortish = 0;
    int64_t i64 = 0;
    uint64_t u64 = 0;
    Colour colour = Colour::Red;
    Tag tag;
    std::array<uint8_t, 64> sign{};
    std::optional<std::string> note;
    std::optional<uint64_t> limit;
    std::optional<Inner> extra;
    Inner inner;
    bool operator==(const RowRecord&) const = default;
};
BOOST_DESCRIBE_STRUCT(RowRecord, (),
                      (text, flag, small, shortish, i64, u64, colour, tag, sign, note, limit, extra, inner))

// Key-like records: a secret half next to a public half.
class SecretKey {
    std::array<uint8_t, 64> secret_key_{};
    std::array<uint8_t, 32> public_key_{};

public:
    using secret_material = magic::secret_members<&SecretKey::secret_key_>;
    SecretKey() = default;
    SecretKey(uint8_t secret_fill, uint8_t public_fill) {
        secret_key_.fill(secret_fill);
        public_key_.fill(public_fill);
    }
    BOOST_DESCRIBE_CLASS(SecretKey, (), (), (), (secret_key_, public_key_))
};

struct Holder {
    Tag id_;
    SecretKey key_;
    std::vector<SecretKey> keys;
};
BOOST_DESCRIBE_STRUCT(Holder, (), (id_, key_, keys))

// A record with a value in every member; `limit` stays empty.
inline Everything sample_everything() {
    Everything e;
    e.m_text = "h\xC3\xA9llo \"quoted\"";
    e.flag_ = true;
    e.small = 200;
    e.shortish = -300;
    e.i32 = -70000;
    e.u32 = 4000000000u;
    e.i64 = INT64_MIN;
    e.u64 = UINT64_MAX;
    e.colour = Colour::Blue;
    e.level = Level::Low;
    e.tag = Tag("abc");
    for (size_t i = 0; i < e.key.size(); ++i) e.key[i] = static_cast<uint8_t>(i * 7);
    e.sign.fill(0xff);
    e.note = "a note";
    e.inner = {"in", 3};
    e.names = {"x", "", std::string(40, 'n')};
    e.numbers = {5, 1, 300};
    e.amounts = {{"alice", 10}, {"bob", 1u << 20}};
    e.pair = {"p", -1};
    e.inners = {{"a", 1}, {"b", 2}};
    return e;
}

}  // namespace serial_test

template <>
struct magic::custom_magic<serial_test::Tag> {
    static std::string read(const serial_test::Tag& tag) { return tag.text(); }
    static serial_test::Tag write(const std::string& text) { return serial_test::Tag(text); }
};
