#pragma once
// Whether bytes are text that every JSON reader and writer of the node keeps
// unchanged: well-formed UTF-8 (RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF) without a NUL character, which the readers of JSON
// strings take as the end of the text.

#include <string_view>

namespace Utils {

bool is_utf8_text(std::string_view bytes);

}  // namespace Utils
