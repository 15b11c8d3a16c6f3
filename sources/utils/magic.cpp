/*
 * Turns type names and byte arrays into display text. The functions keep no state and do not call
 * one another.
 */
#include "utils/magic.h"

#include <boost/core/demangle.hpp>

#include "utils/base64.h"

namespace magic::detail {

std::string clean_type_name(const std::string& name) {
    std::string cleaned = name;
    for (const std::string_view word : {std::string_view("class "), std::string_view("struct ")}) {
        // Searches again after each removal, so template arguments are cleaned too: "Box<struct
        // A>" becomes "Box<A>".
        for (auto at = cleaned.find(word); at != std::string::npos; at = cleaned.find(word)) {
            cleaned.erase(at, word.size());
        }
    }
    return cleaned;
}

std::string demangled_name(const std::type_info& type) {
    // boost::core::demangle gives back the raw name when it cannot demangle.
    return boost::core::demangle(type.name());
}

std::string byte_array_text(const uint8_t* data, std::size_t size) {
    bool zero = true;
    // With size 0 the loop does not run, so an empty range also yields the quoted word.
    for (std::size_t i = 0; i < size && zero; ++i) zero = data[i] == 0;
    if (zero) return "\"empty\"";
    return "\"" + Utils::to_base64(std::span<const uint8_t>(data, size)) + "\"";
}

}  // namespace magic::detail
