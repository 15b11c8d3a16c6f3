#pragma once
// Whether bytes are text that every JSON reader and writer of the node keeps
// unchanged: well-formed UTF-8 (RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF) without a NUL character, which the readers of JSON
// strings take as the end of the text.

#include <string_view>

namespace Utils {

bool is_utf8_text(std::string_view bytes);

// Whether a JSON text holds a string (a key or a value, at any depth) with
// a NUL character, which the JSON readers cut the string at: such a text
// does not read back as it was written. False for a text that does not
// parse as JSON.
bool json_holds_nul(std::string_view text);

}  // namespace Utils
