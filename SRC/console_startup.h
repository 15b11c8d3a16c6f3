#pragma once
// The console client's start-up: everything the main thread does from the
// logo to the end of the event loop, and the teardown after it.

#include <functional>

class HalvoryNodeWrapper;
class VPNConnectorManagerWrapper;

// The data folder's name; the folder lies beside the executable.
inline constexpr const char* kPublicDataFolder = "public-data";

// Points where a caller of the start-up can step in. The program itself
// passes none; a test program uses them to drive a node it starts.
struct ConsoleStartupHooks {
    // Runs once the node exists and its modes are set, before the account
    // start. Returning false skips the account start: the node then runs
    // without a loaded profile until something loads one.
    std::function<bool(HalvoryNodeWrapper&)> before_account;
    // Runs once the VPN connector has initialised and its role is set,
    // before the first connection.
    std::function<void(VPNConnectorManagerWrapper&)> vpn_ready;
    // Runs on the main thread right before the event loop.
    std::function<void(HalvoryNodeWrapper&)> before_loop;
};

// Prints the logo and versions, creates the application, refuses to run
// without root rights, installs the signal reactions, reads the command
// line, moves into the data folder and opens the per-run log file, requires
// a login and a password, creates and starts the node, starts the account
// and runs the event loop. Tears everything down in order afterwards and
// returns the status: the event loop's result, or the status of the refusal
// that ended start-up early.
int runConsoleMorvath(int argc, char** argv, const ConsoleStartupHooks* hooks = nullptr);

// Registers the types that travel through queued signal connections.
void registerMetaTypes();
