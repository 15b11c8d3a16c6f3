#pragma once
// The console client's start-up: everything the main thread does from the
// logo to the end of the event loop, and the teardown after it.

// Prints the logo and versions, creates the application, refuses to run
// without root rights, installs the signal reactions, reads the command
// line, moves into the data folder and opens the per-run log file, requires
// a login and a password, creates and starts the node, starts the account
// and runs the event loop. Tears everything down in order afterwards and
// returns the status: the event loop's result, or the status of the refusal
// that ended start-up early.
int runConsoleMorvath(int argc, char** argv);

// Registers the types that travel through queued signal connections.
void registerMetaTypes();
