/*
 * Sends formatted text straight to standard output when colour is on; otherwise it is built in
 * memory first so that the escape sequences can be cut out.
 */
#include "wireguard/terminal.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

bool colour_enabled() {
    // The lambda runs once, on the first call, so later changes of the environment or of standard
    // output have no effect.
    static const bool enabled = [] {
        const char* mode = std::getenv("WG_COLOR_MODE");
        if (mode && !std::strcmp(mode, "always")) return true;
        if (mode && !std::strcmp(mode, "never")) return false;
        return isatty(STDOUT_FILENO) == 1;
    }();
    return enabled;
}

// Writes the text without its escape sequences.
void write_plain(const char* text, size_t length) {
    size_t start = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] != '\x1b' || i + 1 >= length || text[i + 1] != '[') continue;
        std::fwrite(text + start, 1, i - start, stdout);
        size_t end = i + 2;
        while (end < length && !((text[end] >= 'a' && text[end] <= 'z') || (text[end] >= 'A' && text[end] <= 'Z')))
            ++end;
        // If no final letter follows, the rest is dropped: start becomes length and nothing more
        // is written.
        i = end < length ? end : length - 1;
        start = i + 1;
    }
    if (start < length) std::fwrite(text + start, 1, length - start, stdout);
}

}  // namespace

void terminal_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (colour_enabled()) {
        std::vprintf(format, args);
        va_end(args);
        return;
    }
    va_list copy;
    // Measuring uses up an argument list, so it works on a copy and args stays usable for the
    // second pass.
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length > 0) {
        std::vector<char> text(static_cast<size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        write_plain(text.data(), static_cast<size_t>(length));
    }
    va_end(args);
}
