#include "utils/utf8_text.h"

namespace Utils {

bool is_utf8_text(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* const end = p + bytes.size();
    while (p < end) {
        const unsigned char lead = *p++;
        if (lead == 0) return false;
        if (lead < 0x80) continue;
        // The length of the sequence and the range of its second byte, which
        // rules out overlong forms, surrogates and values past U+10FFFF.
        int continuation = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xbf;
        if (lead >= 0xc2 && lead <= 0xdf) {
            continuation = 1;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            continuation = 2;
            if (lead == 0xe0) low = 0xa0;
            if (lead == 0xed) high = 0x9f;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            continuation = 3;
            if (lead == 0xf0) low = 0x90;
            if (lead == 0xf4) high = 0x8f;
        } else {
            return false;
        }
        if (end - p < continuation) return false;
        if (*p < low || *p > high) return false;
        for (int i = 1; i < continuation; ++i) {
            if ((p[i] & 0xc0) != 0x80) return false;
        }
        p += continuation;
    }
    return true;
}

}  // namespace Utils
