#pragma once
// Support for the logger tests: each test runs in a fresh temporary folder
// (the logger writes "logs" relative to the current directory) and leaves the
// process-wide logger quiet again: file output off, debug and console-aware
// mode off, no console hooks.

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "utils/logger.h"

namespace logtest {

inline void quiet_logger() {
    Logger::stop_file();
    Logger& logger = Logger::instance();
    logger.set_debug(false);
    logger.set_console_aware(false);
    logger.set_logs_dir("logs");
    Logger::set_console_hooks(nullptr, nullptr);
}

// Replaces every date "2026.12.15" by D and every time "14:03:07.250" by T,
// so a line can be compared whole.
inline std::string mask_times(const std::string& text) {
    static const std::regex date(R"(\d{4}\.\d{2}\.\d{2})");
    static const std::regex time(R"(\d{2}:\d{2}:\d{2}\.\d{3})");
    return std::regex_replace(std::regex_replace(text, date, "D"), time, "T");
}

inline std::vector<std::string> read_lines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class InTempFolder : public ::testing::Test {
protected:
    void SetUp() override { quiet_logger(); }
    void TearDown() override { quiet_logger(); }

    // The lines of the current log file.
    std::vector<std::string> log_lines() const { return read_lines(Logger::instance().log_path()); }
    std::string last_log_line() const {
        const auto lines = log_lines();
        return lines.empty() ? std::string() : lines.back();
    }

    testing_support::TempDir folder_;
    testing_support::ScopedCwd cwd_{folder_.path()};
};

}  // namespace logtest
