/*
 * Packs a list of strings into one text and back, with each item in Base64 and a bar between
 * items. The bar is not in the Base64 alphabet, so items may contain it.
 */
#include "utils/list_serialization.h"

#include "utils/base64.h"
#include "utils/logger.h"

namespace Serialization {

std::string serialize(const std::vector<std::string>& list) {
    std::string out;
    for (size_t i = 0; i < list.size(); ++i) {
        if (i != 0) out.push_back('|');
        out += Utils::to_base64(list[i]);
    }
    return out;
}

// The loop body runs before the end test, so even an empty text is decoded as one item.
std::vector<std::string> deserialize(const std::string& text) {
    std::vector<std::string> list;
    size_t start = 0;
    while (true) {
        const size_t bar = text.find('|', start);
        const std::string_view part =
            std::string_view(text).substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        auto decoded = Utils::from_base64(part);
        if (!decoded) LOG_FATAL("Incorrect Serialization::deserialize");
        list.push_back(std::move(*decoded));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    return list;
}

}  // namespace Serialization
