#include "utils/path_validator.h"

namespace {

std::unexpected<PathError> refuse(uint32_t code, size_t position,
                                  std::optional<NameError> name_error = std::nullopt) {
    return std::unexpected(PathError{code, position, name_error});
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::expected<void, PathError> PathValidator::validate(std::string_view path) {
    if (path.empty()) return refuse(PathError::Empty, 0);
    if (path.size() > max_length) return refuse(PathError::TooLong, max_length);

    // A drive prefix ("C:") must be followed by a separator; the components
    // then begin at that separator.
    size_t begin = 0;
    if (path.size() > 1 && is_ascii_letter(path[0]) && path[1] == ':') {
        if (path.size() < 3 || !is_separator(path[2])) return refuse(PathError::BadDrive, 2);
        begin = 2;
    }

    // Each separator and the end close the component that started at `start`.
    // Only the component at the very beginning may be empty (a leading
    // separator makes the path absolute).
    size_t start = begin;
    for (size_t i = begin; i <= path.size(); ++i) {
        if (i < path.size() && !is_separator(path[i])) continue;
        const std::string_view component = path.substr(start, i - start);
        if (component.empty()) {
            if (start != begin) return refuse(PathError::EmptyComponent, start);
        } else if (auto named = NameValidator::validate(component); !named) {
            return refuse(PathError::InvalidName, start, named.error());
        }
        start = i + 1;
    }
    return {};
}
