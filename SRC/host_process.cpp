/*
 * Wraps QProcess in one synchronous call whose result starts out as a failure, so a program that
 * never started and one that was killed both give finished false and exit_code -1.
 */
#include "SRC/host_process.h"

#include <QProcess>

namespace HostProcess {

Result run(const QString& program, const QStringList& args, int timeout_ms, const QString& folder) {
    QProcess process;
    process.setProgram(program);
    process.setArguments(args);
    if (!folder.isEmpty()) process.setWorkingDirectory(folder);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start();
    Result result;
    if (!process.waitForStarted()) return result;
    if (!process.waitForFinished(timeout_ms)) {
        process.kill();
        // Waits for the killed process to end, so that output written before the kill can be
        // collected.
        process.waitForFinished();
        result.output = process.readAllStandardOutput();
        return result;
    }
    result.output = process.readAllStandardOutput();
    result.finished = process.exitStatus() == QProcess::NormalExit;
    result.exit_code = result.finished ? process.exitCode() : -1;
    return result;
}

}  // namespace HostProcess
