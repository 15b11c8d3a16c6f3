#pragma once
// NameValidator: decides whether one file name (one path component) is
// acceptable to the node. Names are byte strings; lengths and positions count
// bytes, and bytes from 128 to 255 are ordinary characters. Stateless.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

// Why a name was refused: a code and the byte index it refers to.
struct NameError {
    // Codes. 5 is not used.
    static constexpr uint32_t Empty = 0;             // position 0
    static constexpr uint32_t TooLong = 1;           // 256 bytes or more; position 255
    static constexpr uint32_t InvalidChar = 2;       // one of " * / : < > ? \ |
    static constexpr uint32_t ControlChar = 3;       // a byte below 32
    static constexpr uint32_t ReservedName = 4;      // a device name; position 0
    static constexpr uint32_t BoundaryChar = 6;      // trailing space/dot or leading space; length - 1
    static constexpr uint32_t ConsecutiveDots = 7;   // first of two dots in a row
    static constexpr uint32_t NullByte = 8;          // first NUL

    uint32_t code = 0;
    size_t position = 0;

    friend bool operator==(const NameError&, const NameError&) = default;
};

class NameValidator {
public:
    using Result = std::expected<void, NameError>;

    // The longest accepted name, in bytes.
    static constexpr size_t max_length = 255;

    // Every check below, in this order, stopping at the first refusal:
    // empty, length, NUL byte, refused characters, control characters,
    // boundary characters, two dots in a row, reserved device name.
    static Result validate(std::string_view name);

    // The single checks. Each one passes an empty name except check_empty.
    static Result check_empty(std::string_view name);
    static Result check_length(std::string_view name);
    static Result check_null_byte(std::string_view name);
    static Result check_invalid_chars(std::string_view name);
    static Result check_control_chars(std::string_view name);
    static Result check_boundary_chars(std::string_view name);
    static Result check_consecutive_dots(std::string_view name);
    // CON, PRN, AUX, NUL, COM1-COM9 and LPT1-LPT9 in any case, alone or
    // followed by a dot and anything (so "nul.tar.gz" is refused too).
    static Result check_reserved_name(std::string_view name);

    // Why the name was refused, in words for the user, to follow "the name"
    // ("holds the character '/'", "is empty").
    static std::string describe(const NameError& error, std::string_view name);
};
