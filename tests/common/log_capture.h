#pragma once
// Captures the log lines written while it lives: turns the logger's file
// output on (into a private folder when nothing started it yet) and reads
// back what was appended to the log file since construction.

#include <cstdint>
#include <string>
#include <string_view>

namespace testing_support {

class LogCapture {
public:
    LogCapture();

    // Every log-file line written since construction.
    std::string text() const;
    bool contains(std::string_view needle) const { return text().find(needle) != std::string::npos; }

private:
    std::string path_;
    std::uintmax_t start_ = 0;
};

}  // namespace testing_support
