#include "SRC/program_entry.h"

#include <exception>

#include "SRC/simpleconsole.h"
#include "managers/logs_manager.h"
#include "utils/hlv_utils.h"
#include "utils/logger.h"

int runProgram(int argc, char** argv, const ConsoleStartupHooks* hooks) {
    // A peer that closes its socket must not end the process; threads made
    // later inherit the mask.
    Utils::prepare_halvory();
    Logger::instance().set_debug(false);
    Logger::instance().set_console_aware(true);
    // Console lines are printed above the line being typed once the console runs.
    Logger::set_console_hooks(&SimpleConsole::preserveInput, &SimpleConsole::restoreInput);
    LogsManager::etHandler();

    // The program's name, never a word of the command line: that word can be
    // the password.
    const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "veltrane";
    try {
        return runConsoleMorvath(argc, argv, hooks);
    } catch (const std::exception& error) {
        LOG_UNTAGGED("Unable to start service as {}, error: {}", program, error.what());
    } catch (...) {
        LOG_UNTAGGED("Unable to start service as {}, unknown error!", program);
    }
    return 1;
}
