/*
 * Returns field_key's result as an owned string, reading null as empty.
 */
#include "utils/described_record.h"

namespace magic::detail {

std::string clean_field_name(const char* name) {
    return std::string(field_key(name ? std::string_view(name) : std::string_view()));
}

}  // namespace magic::detail
