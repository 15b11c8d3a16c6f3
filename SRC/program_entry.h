#pragma once
// The program's entry: process-wide set-up (signal mask, logger, Qt message
// capture), then the console start-up, catching what escapes it.

#include "SRC/console_startup.h"

// Returns the process's exit status. hooks: see ConsoleStartupHooks (the
// program passes none).
int runProgram(int argc, char** argv, const ConsoleStartupHooks* hooks = nullptr);
