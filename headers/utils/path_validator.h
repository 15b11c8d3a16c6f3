#pragma once
// PathValidator: decides whether a relative or absolute path is acceptable:
// the path as a whole (length, drive prefix, empty components) and every
// component through NameValidator. Slash and backslash both separate
// components. Stateless.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "utils/name_validator.h"

// Why a path was refused: a code, the byte index it refers to and, for an
// invalid component, the component's own reason (its position counts within
// the component).
struct PathError {
    static constexpr uint32_t Empty = 0;           // position 0
    static constexpr uint32_t TooLong = 1;         // more than 4096 bytes; position 4096
    static constexpr uint32_t InvalidName = 2;     // start index of the component
    static constexpr uint32_t EmptyComponent = 3;  // start index of the empty component
    static constexpr uint32_t BadDrive = 4;        // "X:" not followed by a separator; position 2

    uint32_t code = 0;
    size_t position = 0;
    std::optional<NameError> name_error;  // present only for InvalidName

    friend bool operator==(const PathError&, const PathError&) = default;
};

class PathValidator {
public:
    // The longest accepted path, in bytes.
    static constexpr size_t max_length = 4096;

    static std::expected<void, PathError> validate(std::string_view path);
};
