/*
 * Runs an external program to its end and gathers its output and exit code, with a Python script
 * as one such program. The hex and line helpers turn binary data into text for the exchange and
 * back again.
 */
#include "common/oracle.h"

#include <QProcess>
#include <QStringList>

namespace Oracle {

Result run(const std::string& program, const std::vector<std::string>& args,
           const std::string& input, int timeout_ms) {
    QStringList arguments;
    for (const std::string& a : args) arguments << QString::fromStdString(a);
    QProcess process;
    process.start(QString::fromStdString(program), arguments);
    Result result;
    if (!process.waitForStarted(10000)) {
        result.err = "cannot start " + program;
        return result;
    }
    if (!input.empty()) process.write(input.data(), static_cast<qint64>(input.size()));
    // Closing standard input gives the program its end of file; one that reads until then would
    // otherwise wait until the timeout.
    process.closeWriteChannel();
    if (!process.waitForFinished(timeout_ms)) {
        process.kill();
        // Waits for the killed process to be reaped before the QProcess object is destroyed.
        process.waitForFinished(5000);
        result.err = program + " did not finish in time";
        return result;
    }
    result.out = process.readAllStandardOutput().toStdString();
    result.err = process.readAllStandardError().toStdString();
    // A crashed program has no meaningful exit code, so it reports -1, but its output is kept.
    result.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}

Result python(const std::string& script, const std::string& input, int timeout_ms) {
    return run("/usr/bin/python3", {"-c", script}, input, timeout_ms);
}

std::string hex(const void* data, size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string text;
    text.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        // High four bits first: 0xa5 becomes "a5".
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 15]);
    }
    return text;
}

std::vector<unsigned char> unhex(const std::string& text) {
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<unsigned char> bytes;
    // Decoding stops at the first pair with a non-hex character and keeps the bytes before it; an
    // odd last digit is dropped. "0aff7" gives 0a and ff.
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        const int hi = value(text[i]), lo = value(text[i + 1]);
        if (hi < 0 || lo < 0) break;
        bytes.push_back(static_cast<unsigned char>(hi * 16 + lo));
    }
    return bytes;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        result.push_back(std::move(line));
        // Steps over the line feed. Empty lines in the middle are kept: "a\r\n\nb\n" gives "a", ""
        // and "b".
        start = end + 1;
    }
    return result;
}

}  // namespace Oracle
