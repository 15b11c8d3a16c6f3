#pragma once
// The process-wide leveled logger. Every component logs through the LOG_*
// shorthands below, which capture the call site's file and line. A line goes
// to the console (coloured by level) and, once a log file is started, to the
// per-run file in "logs". The gate runs before any formatting, so a line that
// goes nowhere costs only a few comparisons.
//
// Line:      "14:03:07.250 [Warning] [file:/network_manager.cpp:812] [main] text"
// Untagged:  "14:03:07.250 [file:/network_manager.cpp:812] [main] text"
// File line: "2026.12.15 14:03:07.250 " followed by the line above.
// In console-aware mode a console line is only "[14:03:07.250] text", printed
// between the console's hooks that clear and redraw the line being typed.

#include <atomic>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <shared_mutex>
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

// Level of a line. Any other value prints as "Unknown", never reaches the
// console and still reaches the file.
enum class LogLevel : int {
    Untagged = 0,
    Info = 1,
    Warning = 2,
    Critical = 3,
    Fatal = 4,
    Success = 5,
};

// Maps a source file to one of the logger's modules by its base name.
// Module bits: Dfs 1, Network 2, Utils 4, Chain 8, Managers 16, Global 32,
// Encryption 64; a file that matches no module is 0.
class FileFilter {
public:
    FileFilter();

    // Bit of the first module (in bit order) one of whose patterns the file contains.
    int determineModule(std::string_view file) const;
    // Whether one of the module's patterns occurs in the file's base name.
    bool matchesModule(std::string_view file, std::string_view module) const;
    // Whether the pattern occurs in the file name (lower-cased unless caseSensitive).
    bool matchesPattern(std::string_view file, std::string_view pattern) const;
    // (some custom pattern matches the file) XOR antiFilter.
    bool matchesCustomPatterns(std::string_view file) const;
    void addCustomPattern(std::string_view pattern);
    // The filter's verdict on a source file while the filter is on: the custom
    // patterns when there are any, else the module mask (127 admits every
    // module), inverted by antiFilter.
    bool admits(std::string_view file, uint32_t module_mask) const;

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

    // The logger, created on the first call; the calling thread becomes the
    // "main" thread of the lines. It lives until the process ends.
    static Logger& instance();

    // Turns file output on and opens "logs/<prefix>-YYYY.MM.DD_hh-mm-ss.log";
    // while file output is already on it only changes the prefix.
    static void start_file(const std::string& prefix);
    // Closes the file and turns file output off; the path is kept.
    static void stop_file();
    static std::string create_log_filename();
    // Opens the file named by the folder, the prefix and the current time in
    // append mode; a failed open leaves lines unwritten, without a message.
    void open_log_file();
    // Validates the logs folder as a path and creates it (one level) when
    // missing; prints a message and returns false when it cannot.
    bool ensure_logs_directory();

    // Whether lines from this source file may reach the console (module filter).
    bool should_log(std::string_view file) const;

    void set_debug(bool on) { debug_.store(on, std::memory_order_relaxed); }
    bool debug() const { return debug_.load(std::memory_order_relaxed); }
    void set_console_aware(bool on) { console_aware_.store(on, std::memory_order_relaxed); }
    bool console_aware() const { return console_aware_.load(std::memory_order_relaxed); }
    bool file_output() const { return file_output_.load(std::memory_order_acquire); }
    std::string log_path() const;
    std::string logs_dir() const;
    void set_logs_dir(const std::string& dir);
    std::thread::id main_thread() const { return main_thread_; }

    static void set_console_hooks(ConsoleHook preserve, ConsoleHook restore);

    // Module filter. Off in the node; the setters may be called at any time.
    const FileFilter& filter() const { return filter_; }
    void set_filter_enabled(bool on) { filter_enabled_.store(on, std::memory_order_relaxed); }
    bool filter_enabled() const { return filter_enabled_.load(std::memory_order_relaxed); }
    void set_module_mask(uint32_t mask) { module_mask_.store(mask, std::memory_order_relaxed); }
    void set_anti_filter(bool on);
    void add_custom_pattern(std::string_view pattern);

    // Sinks, called once the line is formatted. write_console prints the
    // text in the level's style with control characters escaped, as one write
    // followed by a flush; write_file writes and flushes one whole file line.
    void write_console(LogLevel level, std::string_view text);
    void write_file(std::string_view line);

    // Prints one console line: "[time] message" between the console hooks in
    // console-aware mode, else the whole line. `out` is scratch room.
    using Buffer = fmt::basic_memory_buffer<char, 500>;
    void print_console(LogLevel level, std::string_view message, std::string_view line, Buffer& out);

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

private:
    Logger();
    ~Logger();

    void write_styled(LogLevel level, std::string_view text, Buffer& out);

    // file_stream_, log_path_, logs_dir_ and file_prefix_ are guarded by
    // file_mutex_; any thread writes lines, the main thread opens and closes.
    std::ofstream file_stream_;
    std::string log_path_;
    std::atomic<bool> debug_{false};
    std::atomic<bool> file_output_{false};
    std::atomic<bool> console_aware_{false};
    std::string logs_dir_ = "logs";
    const std::thread::id main_thread_;
    std::string file_prefix_;
    // The filter's contents are guarded by filter_mutex_ (read by every
    // logging thread while the filter is on).
    FileFilter filter_;
    std::atomic<bool> filter_enabled_{false};
    std::atomic<uint32_t> module_mask_{127};
    mutable std::mutex file_mutex_;
    mutable std::shared_mutex filter_mutex_;
    // Keeps a console-aware line, with its clearing and redrawing of the
    // input line, whole against lines of other threads.
    std::mutex console_mutex_;
};

namespace detail {

// "main" for the thread that created the logger, else its numeric id.
std::string get_thread_id();

// Base name of a source path: the part after the last '/' or '\'.
std::string_view base_name(std::string_view file);

// The gate: which sinks a line of this level from this file reaches.
struct LogTargets {
    bool console = false;
    bool file = false;
};
LogTargets log_targets(LogLevel level, std::string_view file);

// A thread's line buffers (500 bytes inline, emptied before each use and kept
// with their grown capacity, so a line is formatted without allocation).
struct LineBuffers {
    Logger::Buffer msg_buffer;   // the message
    Logger::Buffer log_buffer;   // the line
    Logger::Buffer file_buffer;  // the file line
    Logger::Buffer out_buffer;   // the console text with its style
};

// Lends the calling thread its own buffers; a line logged while the thread is
// already inside the logger (from a formatter or a console hook) gets fresh
// ones, so the outer line's text is never overwritten.
class BufferLease {
public:
    BufferLease();
    ~BufferLease();
    BufferLease(const BufferLease&) = delete;
    BufferLease& operator=(const BufferLease&) = delete;
    LineBuffers& get() { return *buffers_; }

private:
    LineBuffers* buffers_;
    std::unique_ptr<LineBuffers> own_;
};

// Builds the line around the message in buffers.msg_buffer and writes it to
// the sinks the gate chose.
void write_line(LogLevel level, const LogTargets& targets, std::string_view file, unsigned line,
                LineBuffers& buffers);

template <typename... Args>
void println_impl(LogLevel level, std::string_view file, unsigned line,
                  fmt::format_string<Args...> format, Args&&... args) {
    const LogTargets targets = log_targets(level, file);
    if (!targets.console && !targets.file) return;
    BufferLease lease;
    LineBuffers& buffers = lease.get();
    buffers.msg_buffer.clear();
    fmt::vformat_to(std::back_inserter(buffers.msg_buffer), fmt::string_view(format),
                    fmt::make_format_args(args...));
    write_line(level, targets, file, line, buffers);
}

template <typename... Args>
void println_impl(LogLevel level, const std::source_location& location,
                  fmt::format_string<Args...> format, Args&&... args) {
    println_impl(level, std::string_view(location.file_name()), location.line(), format,
                 std::forward<Args>(args)...);
}

// Prints the text and a newline on standard output and aborts.
[[noreturn]] void terminate_application(const std::string& text);

// Logs the message at Fatal, prints "function, file:line - message" and aborts.
[[noreturn]] void fatal_message(const std::source_location& location, std::string_view message);

template <typename... Args>
[[noreturn]] void fatal_impl(const std::source_location& location,
                             fmt::format_string<Args...> format, Args&&... args) {
    fatal_message(location, fmt::vformat(fmt::string_view(format), fmt::make_format_args(args...)));
}

}  // namespace detail

#define LOG_UNTAGGED(...) ::detail::println_impl(::LogLevel::Untagged, std::source_location::current(), __VA_ARGS__)
#define LOG_INFO(...) ::detail::println_impl(::LogLevel::Info, std::source_location::current(), __VA_ARGS__)
#define LOG_WARNING(...) ::detail::println_impl(::LogLevel::Warning, std::source_location::current(), __VA_ARGS__)
#define LOG_CRITICAL(...) ::detail::println_impl(::LogLevel::Critical, std::source_location::current(), __VA_ARGS__)
#define LOG_SUCCESS(...) ::detail::println_impl(::LogLevel::Success, std::source_location::current(), __VA_ARGS__)
#define LOG_FATAL(...) ::detail::fatal_impl(std::source_location::current(), __VA_ARGS__)
