/*
 * Notes the log file's size at construction and later reads from that offset to the end, so
 * earlier lines stay out of the result. If the logger has no file output yet, the capture first
 * starts it in a temporary folder shared by the whole process.
 */
#include "log_capture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "utils/logger.h"

namespace testing_support {

namespace {

// One log folder per test process; at exit the file output stops and the
// folder goes away.
struct CaptureDir {
    CaptureDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "halvory-logs-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~CaptureDir() {
        if (path.empty()) return;
        // Output stops before the folder is removed, so that the logger is not still writing into
        // it.
        Logger::stop_file();
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

const std::string& capture_dir() {
    static const CaptureDir dir;
    return dir.path;
}

}  // namespace

LogCapture::LogCapture() {
    Logger& logger = Logger::instance();
    if (!logger.file_output() && !capture_dir().empty()) {
        logger.set_logs_dir(capture_dir());
        Logger::start_file("test");
    }
    path_ = logger.log_path();
    std::error_code ec;
    const auto size = std::filesystem::file_size(path_, ec);
    // A log file whose size cannot be read counts as empty, so reading starts at its first byte.
    start_ = ec ? 0 : size;
}

std::string LogCapture::text() const {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return {};
    in.seekg(static_cast<std::streamoff>(start_));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace testing_support
