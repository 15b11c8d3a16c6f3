#pragma once
// Runs a host program directly (no shell), with its argument list, and waits
// for it: the archive tool of the update and the host helpers' commands.
// Blocks the calling thread.

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace HostProcess {

struct Result {
    // Whether the program started and ended by itself within the time limit.
    bool finished = false;
    // Its exit code; -1 when it did not finish or ended by a signal.
    int exit_code = -1;
    // What it wrote on standard output.
    QByteArray output;
};

// Runs program with args in the current folder (or in folder, when given);
// standard input is empty, standard error is discarded. timeout_ms < 0
// waits without limit; a program still running at the limit is killed.
Result run(const QString& program, const QStringList& args, int timeout_ms = -1, const QString& folder = {});

}  // namespace HostProcess
