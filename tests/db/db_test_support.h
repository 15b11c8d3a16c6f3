#pragma once
// Support for the database tests: a temporary folder per test, the log lines
// a piece of code wrote, and the sqlite3 command-line tool as an independent
// reader and writer of database files.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "utils/logger.h"

namespace dbtest {

// Starts the log file once, in a temporary folder, so tests can read back
// what was logged at every level.
inline const std::string& log_file() {
    static const std::string path = [] {
        static QTemporaryDir dir;
        Logger::instance().set_logs_dir(dir.path().toStdString());
        Logger::start_file("dbtest");
        return Logger::instance().log_path();
    }();
    return path;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The log text written between construction and text().
class LogCapture {
public:
    LogCapture() : start_(read_file(log_file()).size()) {}
    std::string text() const { return read_file(log_file()).substr(start_); }
    bool contains(const std::string& piece) const { return text().find(piece) != std::string::npos; }

private:
    size_t start_;
};

// A fresh folder for one test; paths inside it as text.
class TempFolder {
public:
    TempFolder() { EXPECT_TRUE(dir_.isValid()); }
    std::string path(const std::string& name) const { return dir_.filePath(QString::fromStdString(name)).toStdString(); }

private:
    QTemporaryDir dir_;
};

struct ToolResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs the sqlite3 command-line tool on a database file with one SQL text.
inline ToolResult sqlite3_tool(const std::string& database, const std::string& sql) {
    QProcess process;
    process.start("sqlite3", {QString::fromStdString(database), QString::fromStdString(sql)});
    ToolResult result;
    if (!process.waitForFinished(30000)) return result;
    result.exit_code = process.exitCode();
    result.out = process.readAllStandardOutput().toStdString();
    result.err = process.readAllStandardError().toStdString();
    return result;
}

}  // namespace dbtest
