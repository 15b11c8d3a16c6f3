#pragma once
// Standard output with or without colour: on first use the colour mode is
// decided ("always" or "never" in WG_COLOR_MODE, else whether standard output
// is a terminal) and kept for the process. Without colour, every escape
// sequence up to its final letter is removed before the text is written.

#include <cstdarg>

#define TERMINAL_FG_BLACK "\x1b[30m"
#define TERMINAL_FG_RED "\x1b[31m"
#define TERMINAL_FG_GREEN "\x1b[32m"
#define TERMINAL_FG_YELLOW "\x1b[33m"
#define TERMINAL_FG_CYAN "\x1b[36m"
#define TERMINAL_BOLD "\x1b[1m"
#define TERMINAL_RESET "\x1b[0m"

void terminal_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
