#pragma once
// ActorId: the name of every identity of the network (actors of a wallet,
// the node's network actor, owners of DFS files, tokens, the origin of every
// peer message). It holds exactly 40 lowercase hexadecimal characters; a
// shorter text is left-padded with '0'. The all-zero id means "no actor".
//
// The constructor and the assignments from text treat a bad text as a broken
// invariant of the node's own data and end the program; text from users,
// files written by others or peers goes through ActorId::create, or through
// the JSON and MessagePack readers, which report it as an error.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <fmt/format.h>
#include <msgpack/object_fwd_decl.hpp>

#include "utils/custom_magic.h"

enum class ActorError : uint32_t {
    TooLong = 0,  // more than 40 characters
    NotHex = 1,   // empty, or the padded text is not lowercase hex
};

class ActorId {
public:
    static constexpr size_t kSize = 40;

    ActorId();
    explicit ActorId(const std::string& text);
    ActorId(const ActorId& other) = default;
    ActorId(ActorId&& other) noexcept;

    ActorId& operator=(const std::string& text);
    ActorId& operator=(const ActorId& other);
    ActorId& operator=(ActorId&& other) noexcept;

    // The id of a text, or why the text is none.
    static std::expected<ActorId, ActorError> create(std::string_view text);

    // Checks the held text (fatal when bad); the constructors and
    // assignments from text pad it to 40 characters first.
    void normalize();

    // The held text. The 40 characters live inside the id, so copying or
    // moving an id never allocates.
    std::string_view value() const { return {text_.data(), text_.size()}; }
    // The held text as a string of its own.
    std::string to_string() const { return std::string(value()); }
    QString toQString() const;
    QByteArray toQByteArray() const;
    bool is_zero() const;
    void swap(ActorId& other) noexcept { text_.swap(other.text_); }

    bool operator==(const ActorId& other) const = default;
    std::strong_ordering operator<=>(const ActorId& other) const = default;

    // MessagePack: a str of the text. Reading accepts a str or a bin whose
    // bytes ActorId::create accepts; anything else throws msgpack's type error.
    template <typename Packer>
    void msgpack_pack(Packer& packer) const {
        packer.pack_str(static_cast<uint32_t>(kSize));
        packer.pack_str_body(text_.data(), static_cast<uint32_t>(kSize));
    }
    void msgpack_unpack(const msgpack::object& object);

private:
    // Marks the constructor of a text create() has already padded and checked.
    struct Checked {
        explicit Checked() = default;
    };

public:
    ActorId(Checked, const std::array<char, kSize>& text) noexcept : text_(text) {}

private:
    // Pads a text of at most kSize characters with '0' on the left.
    static std::array<char, kSize> padded(std::string_view text);
    // Pads and checks a text; fatal when it is no id.
    static std::array<char, kSize> checked(std::string_view text);

    std::array<char, kSize> text_;
};

Q_DECLARE_METATYPE(ActorId)

template <>
struct std::hash<ActorId> {
    // The value std::hash<std::string> gives for the text.
    size_t operator()(const ActorId& id) const noexcept { return std::hash<std::string_view>{}(id.value()); }
};

// The text form used by the JSON, database-row and log-text forms of records;
// an id also prints as its 40 characters in log lines.
template <>
struct magic::custom_magic<ActorId> {
    static std::string read(const ActorId& id) { return id.to_string(); }
    // Throws std::invalid_argument for a text ActorId::create refuses.
    static ActorId write(const std::string& text);
};
