/*
 * Checks a single path component against a series of naming rules and reports the first broken one
 * as a code with a byte position. validate runs the separate checks in a fixed order, and
 * PathValidator calls it for each non-empty component of a path. describe turns the resulting
 * error into a phrase meant to follow the name. Nothing is remembered between calls.
 */
#include "utils/name_validator.h"

#include <array>

namespace {

std::unexpected<NameError> refuse(uint32_t code, size_t position) {
    return std::unexpected(NameError{code, position});
}

char ascii_upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

NameValidator::Result NameValidator::check_empty(std::string_view name) {
    if (name.empty()) return refuse(NameError::Empty, 0);
    return {};
}

NameValidator::Result NameValidator::check_length(std::string_view name) {
    // The reported position is the index of the first byte past the limit.
    if (name.size() > max_length) return refuse(NameError::TooLong, max_length);
    return {};
}

NameValidator::Result NameValidator::check_null_byte(std::string_view name) {
    if (const size_t at = name.find('\0'); at != std::string_view::npos)
        return refuse(NameError::NullByte, at);
    return {};
}

NameValidator::Result NameValidator::check_invalid_chars(std::string_view name) {
    if (const size_t at = name.find_first_of("\"*/:<>?\\|"); at != std::string_view::npos)
        return refuse(NameError::InvalidChar, at);
    return {};
}

NameValidator::Result NameValidator::check_control_chars(std::string_view name) {
    for (size_t i = 0; i < name.size(); ++i) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
        // text would be refused as control characters.
        if (static_cast<unsigned char>(name[i]) < 32) return refuse(NameError::ControlChar, i);
    }
    return {};
}

NameValidator::Result NameValidator::check_boundary_chars(std::string_view name) {
    // front() and back() are undefined on an empty view, so this check must not rely on
    // check_empty having run.
    if (name.empty()) return {};
    if (name.back() == ' ' || name.back() == '.' || name.front() == ' ')
        return refuse(NameError::BoundaryChar, name.size() - 1);
    return {};
}

NameValidator::Result NameValidator::check_consecutive_dots(std::string_view name) {
    if (const size_t at = name.find(".."); at != std::string_view::npos)
        return refuse(NameError::ConsecutiveDots, at);
    return {};
}

NameValidator::Result NameValidator::check_reserved_name(std::string_view name) {
    // Only the part before the first dot counts, so "nul.tar.gz" is tested as "nul". Without a
    // dot, find gives npos and substr takes the whole name.
    const std::string_view stem = name.substr(0, name.find('.'));
    // This bound also keeps the copy below inside the four-element array.
    if (stem.size() != 3 && stem.size() != 4) return {};
    std::array<char, 4> upper{};
    for (size_t i = 0; i < stem.size(); ++i) upper[i] = ascii_upper(stem[i]);
    const std::string_view up(upper.data(), stem.size());

    if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL")
        return refuse(NameError::ReservedName, 0);
    // "com1.txt" is refused, while "COM0" fails the digit range and "COM10" has already passed on
    // its length of five.
    if (up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '1' &&
        up[3] <= '9')
        return refuse(NameError::ReservedName, 0);
    return {};
}

NameValidator::Result NameValidator::validate(std::string_view name) {
    // The order decides which error a name with several faults gets. A NUL byte is also below 32,
    // so its check must precede the control character check to be reported as NullByte.
    for (auto check : {check_empty, check_length, check_null_byte, check_invalid_chars,
                       check_control_chars, check_boundary_chars, check_consecutive_dots,
                       check_reserved_name}) {
        if (auto result = check(name); !result) return result;
    }
    return {};
}

std::string NameValidator::describe(const NameError& error, std::string_view name) {
    switch (error.code) {
        case NameError::Empty: return "is empty";
        case NameError::TooLong: return "is longer than 255 bytes";
        case NameError::InvalidChar:
            // The position belongs to the name that was checked; the test prevents an out-of-range
            // read if a shorter one is passed here.
            if (error.position < name.size()) {
                return std::string("holds the character '") + name[error.position] +
                       "' (none of \" * / : < > ? \\ | is allowed)";
            }
            return "holds a character that is not allowed";
        case NameError::ControlChar: return "holds a control character";
        case NameError::ReservedName: return "is a reserved device name";
        case NameError::BoundaryChar: return "begins with a space, or ends in a space or a dot";
        case NameError::ConsecutiveDots: return "holds two dots in a row";
        case NameError::NullByte: return "holds a NUL byte";
        default: return "is not allowed";
    }
}
