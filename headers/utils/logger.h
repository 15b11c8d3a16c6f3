#pragma once
// The process-wide leveled logger. Every component logs through the LOG_*
// shorthands below, which capture the call site's file and line. A line goes
// to the console (coloured by level) and, once a log file is started, to the
// per-run file in "logs". The gate runs before any formatting, so a line that
// goes nowhere costs only a few comparisons.

#include <atomic>
#include <fstream>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <QString>

// A QString argument prints as its UTF-8 text.
template <>
struct fmt::formatter<QString> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const QString& text, Ctx& ctx) const {
        const QByteArray utf8 = text.toUtf8();
        return fmt::formatter<std::string_view>::format(
            std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())), ctx);
    }
};

enum class LogLevel : int {
    Untagged = 0,
    Info = 1,
    Warning = 2,
    Critical = 3,
    Fatal = 4,
    Success = 5,
};

// Maps a source file to one of the logger's modules by its base name.
class FileFilter {
public:
    FileFilter();

    int determineModule(std::string_view file) const;
    bool matchesModule(std::string_view file, std::string_view module) const;
    bool matchesPattern(std::string_view file, std::string_view pattern) const;
    bool matchesCustomPatterns(std::string_view file) const;
    void addCustomPattern(std::string_view pattern);

    std::unordered_map<std::string, std::vector<std::string>> modules;
    std::vector<std::string> customPatterns;
    bool caseSensitive = false;
    bool antiFilter = false;
};

class Logger {
public:
    // Hooks of the interactive console: clear the input line before a console
    // line and redraw it after. Both do nothing until the console registers.
    using ConsoleHook = void (*)();

    static Logger& instance();

    static void start_file(const std::string& prefix);
    static void stop_file();
    static std::string create_log_filename();
    void open_log_file();
    void ensure_logs_directory();

    bool should_log(std::string_view file) const;

    void set_debug(bool on) { debug_.store(on, std::memory_order_relaxed); }
    bool debug() const { return debug_.load(std::memory_order_relaxed); }
    void set_console_aware(bool on) { console_aware_.store(on, std::memory_order_relaxed); }
    bool console_aware() const { return console_aware_.load(std::memory_order_relaxed); }
    bool file_output() const { return file_output_.load(std::memory_order_acquire); }
    std::string log_path() const;
    void set_logs_dir(const std::string& dir) { logs_dir_ = dir; }
    std::thread::id main_thread() const { return main_thread_; }

    static void set_console_hooks(ConsoleHook preserve, ConsoleHook restore);

    FileFilter& filter() { return filter_; }
    void set_filter_enabled(bool on) { filter_enabled_ = on; }
    void set_module_mask(uint32_t mask) { module_mask_ = mask; }

    // Sinks, called by detail::println_impl once the line is formatted.
    void write_console(LogLevel level, std::string_view text);
    void write_file(std::string_view line);

    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

private:
    Logger();

    std::ofstream file_stream_;
    std::string log_path_;
    std::atomic<bool> debug_{false};
    std::atomic<bool> file_output_{false};
    std::atomic<bool> console_aware_{false};
    std::string logs_dir_ = "logs";
    std::thread::id main_thread_;
    std::string file_prefix_;
    FileFilter filter_;
    bool filter_enabled_ = false;
    uint32_t module_mask_ = 127;
    mutable std::mutex file_mutex_;
};

namespace detail {

// "main" for the thread that created the logger, else its numeric id.
std::string get_thread_id();

// Base name of a source path: the part after the last '/' or '\'.
std::string_view base_name(std::string_view file);

// Algorithm gate: which sinks a line of this level from this file reaches.
struct LogTargets {
    bool console = false;
    bool file = false;
};
LogTargets log_targets(LogLevel level, std::string_view file);

// Builds the line from an already formatted message and writes it.
void write_line(LogLevel level, const LogTargets& targets, std::string_view file, unsigned line,
                std::string_view message);

// The calling thread's message buffer (500 bytes inline, grown and kept).
fmt::basic_memory_buffer<char, 500>& message_buffer();

template <typename... Args>
void println_impl(LogLevel level, std::string_view file, unsigned line,
                  fmt::format_string<Args...> format, Args&&... args) {
    const LogTargets targets = log_targets(level, file);
    if (!targets.console && !targets.file) return;
    auto& buffer = message_buffer();
    buffer.clear();
    fmt::format_to(std::back_inserter(buffer), format, std::forward<Args>(args)...);
    write_line(level, targets, file, line, std::string_view(buffer.data(), buffer.size()));
}

template <typename... Args>
void println_impl(LogLevel level, const std::source_location& location,
                  fmt::format_string<Args...> format, Args&&... args) {
    println_impl(level, std::string_view(location.file_name()), location.line(), format,
                 std::forward<Args>(args)...);
}

// Prints the text and a newline on standard output and aborts.
[[noreturn]] void terminate_application(const std::string& text);

// Logs the located summary and aborts; see fatal_impl.
[[noreturn]] void fatal_finish(const std::source_location& location, std::string_view message);

template <typename... Args>
[[noreturn]] void fatal_impl(const std::source_location& location,
                             fmt::format_string<Args...> format, Args&&... args) {
    const std::string message = fmt::format(format, args...);
    println_impl(LogLevel::Fatal, location, format, std::forward<Args>(args)...);
    fatal_finish(location, message);
}

}  // namespace detail

#define LOG_UNTAGGED(...) ::detail::println_impl(::LogLevel::Untagged, std::source_location::current(), __VA_ARGS__)
#define LOG_INFO(...) ::detail::println_impl(::LogLevel::Info, std::source_location::current(), __VA_ARGS__)
#define LOG_WARNING(...) ::detail::println_impl(::LogLevel::Warning, std::source_location::current(), __VA_ARGS__)
#define LOG_CRITICAL(...) ::detail::println_impl(::LogLevel::Critical, std::source_location::current(), __VA_ARGS__)
#define LOG_SUCCESS(...) ::detail::println_impl(::LogLevel::Success, std::source_location::current(), __VA_ARGS__)
#define LOG_FATAL(...) ::detail::fatal_impl(std::source_location::current(), __VA_ARGS__)
