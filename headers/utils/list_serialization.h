#pragma once
// A list of byte strings joined into one text: each element in short base64,
// the parts separated by "|". An empty list and a list of one empty element
// share the empty text, which reads back as one empty element.

#include <string>
#include <vector>

namespace Serialization {

std::string serialize(const std::vector<std::string>& list);

// Every part must be base64; a part that is not ends the process, since the
// node reads back only text it wrote itself.
std::vector<std::string> deserialize(const std::string& text);

}  // namespace Serialization
