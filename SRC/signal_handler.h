#pragma once
// The console client's reactions to POSIX signals.
//
// Stop signals (SIGINT, SIGQUIT, SIGTERM): the asynchronous handler only
// writes the signal number into a pipe. The main thread reads it through a
// socket notifier, logs "Signal achieved:  <description>" and asks the
// application to quit, so the handler never takes a lock that the
// interrupted thread may hold (the logger's, the console's).
//
// Crash signals (SIGSEGV, SIGABRT): the handler writes two lines with
// write(2) alone (standard output and, once set, the log file) and ends the
// process at once with status 1.
//
// Every other signal keeps the system's default action.

#include <string>

// Installs the reactions for SIGINT, SIGTERM, SIGSEGV, SIGABRT and SIGQUIT,
// in this order. On the first failure logs "Cannot handle a signal: ..." at
// Critical and returns false; the later signals stay uninstalled. Needs the
// Qt core application (the notifier lives on its thread).
bool SetupSignals();

// The asynchronous reaction to one delivered signal.
void HandleSignal(int sig);

namespace SignalHandling {

// Whether the main thread has taken a stop signal. Start-up checks it before
// it enters the event loop: a quit request made while no loop runs is lost.
bool stop_requested();

// The crash lines also go to the file at path, appended. Called once the
// per-run log file is open; an empty path or a file that cannot be opened
// leaves only standard output.
void set_crash_log(const std::string& path);

}  // namespace SignalHandling
