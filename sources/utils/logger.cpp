/*
 * Builds log lines and writes them to the console, to a file or to both. log_targets first decides
 * where a line goes; write_line then formats the message waiting in the leased buffers and hands
 * the result to print_console and write_file. The file state is guarded by file_mutex_, the filter
 * by filter_mutex_, and console_mutex_ is held only when an input line has to be cleared and
 * redrawn. Fatal messages take the same path and then abort the process.
 */
#include "utils/logger.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <new>

#include <fmt/std.h>

#include "utils/fs_path.h"

namespace {

// Lines on any thread read these while set_console_hooks may replace them, hence the atomics.
// Either may be null, and its step is then skipped.
std::atomic<Logger::ConsoleHook> g_preserve_input{nullptr};
std::atomic<Logger::ConsoleHook> g_restore_input{nullptr};

struct LocalTime {
    std::tm tm{};
    int millis = 0;
};

// One clock reading as local time with its milliseconds.
LocalTime local_now() {
    const auto now = std::chrono::system_clock::now();
    const auto since_epoch =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    LocalTime result;
    // localtime_r fills the caller's own struct; std::localtime would share one static result
    // among all threads.
    localtime_r(&seconds, &result.tm);
    result.millis = static_cast<int>(since_epoch % 1000);
    return result;
}

std::string_view level_word(LogLevel level) {
    switch (level) {
        case LogLevel::Untagged: return "";
        case LogLevel::Info: return "Info";
        case LogLevel::Warning: return "Warning";
        case LogLevel::Critical: return "Critical";
        case LogLevel::Fatal: return "Fatal";
        case LogLevel::Success: return "Success";
    }
    return "Unknown";
}

// The 24-bit colour prefix of a level on the console, as fmt's styled print
// writes it (emphasis first, each component as three digits); empty for
// plain levels.
std::string_view level_style(LogLevel level) {
    switch (level) {
        case LogLevel::Warning: return "\x1b[38;2;255;255;000m";
        case LogLevel::Critical: return "\x1b[38;2;255;069;000m";
        case LogLevel::Fatal: return "\x1b[1m\x1b[38;2;255;000;000m";
        case LogLevel::Success: return "\x1b[38;2;000;128;000m";
        default: return "";
    }
}

constexpr std::string_view kStyleReset = "\x1b[0m";

// Appends text for the terminal: control characters (which may come from
// peers) are shown escaped, so they cannot drive the terminal. Newlines stay.
void append_terminal_safe(Logger::Buffer& out, std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The escape byte 0x1B is printed as the four characters \x1B, its high half giving 1 and
        // its low half B. Tabs and carriage returns are escaped too, while bytes from 0x80 up pass
        // unchanged, which keeps UTF-8 text readable.
        if ((c < 0x20 && c != '\n') || c == 0x7F) {
            out.append(text.substr(start, i - start));
            const char escaped[4] = {'\\', 'x', hex[c >> 4], hex[c & 0xF]};
            out.append(std::string_view(escaped, 4));
            start = i + 1;
        }
    }
    out.append(text.substr(start));
}

// The flush makes the text visible at once and keeps it from being lost if the process aborts
// next.
void write_stdout(const Logger::Buffer& out) {
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

// The thread's own buffers. The flags are plain values without destructors,
// so a line logged after the thread's buffers were destroyed (a static
// destructor running at exit) sees it and takes fresh buffers instead.
struct ThreadBuffers {
    detail::LineBuffers buffers;
    ~ThreadBuffers();
};
// True while a lease holds this thread's buffers. A line logged while another is still being
// formatted sees it and takes buffers of its own.
thread_local bool t_buffers_in_use = false;
thread_local bool t_buffers_gone = false;
ThreadBuffers::~ThreadBuffers() { t_buffers_gone = true; }
thread_local ThreadBuffers t_buffers;

// Set while this thread prints a console-aware line between the hooks.
thread_local bool t_in_console_print = false;

// The thread's label, kept without a destructor for the same reason.
thread_local char t_label[32];
// Zero means that the label has not been built yet.
thread_local size_t t_label_size = 0;

}  // namespace

// ---------------------------------------------------------------- FileFilter

FileFilter::FileFilter() {
    modules = {
        {"Dfs", {"dfs_controller", "fragment_storage", "historical_chain", "historical_sql",
                 "permission_manager", "dfs_utils", "name_validator"}},
        {"Network", {"discovery_service", "network_manager", "network_status", "message_body",
                     "isocket_service", "websocket_service", "upnpconnection"}},
        {"Utils", {"autologinhash", "bignumber", "bignumber_float", "db_connector",
                   "db_connector_strict", "db_schema", "hlv_utils", "hlv_magic", "hlv_logs",
                   "hlv_logs_extra", "hlv_msgpack_describe", "variant_model", "safeptr",
                   "vpn_types"}},
        {"Chain", {"actor", "block", "actors", "blockchain", "genesis_block", "block_variant",
                   "index/actorindex", "index/blockindex", "transaction", "private_profile"}},
        {"Managers", {"account_controller", "connections_manager", "halvory_node",
                      "data_mining_manager", "logs_manager", "thread_pool",
                      "transaction_manager", "file_data_manager", "token_manager"}},
        {"Global", {"metatypes", "halvory_global"}},
        {"Encryption", {"encryption_tools", "key_private", "key_public"}},
    };
}

// A plain substring test without wildcards: "block" also matches "blockchain.cpp". An empty file
// name or pattern matches nothing.
bool FileFilter::matchesPattern(std::string_view file, std::string_view pattern) const {
    if (file.empty() || pattern.empty()) return false;
    std::string f(file), p(pattern);
    if (!caseSensitive) {
        for (auto& c : f) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (auto& c : p) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return f.find(p) != std::string::npos;
}

bool FileFilter::matchesModule(std::string_view file, std::string_view module) const {
    const auto it = modules.find(std::string(module));
    if (it == modules.end()) return false;
    // Folders are cut off first, so a directory name cannot make a file match.
    const std::string_view name = detail::base_name(file);
    for (const auto& pattern : it->second) {
        if (matchesPattern(name, pattern)) return true;
    }
    return false;
}

bool FileFilter::matchesCustomPatterns(std::string_view file) const {
    bool matched = false;
    for (const auto& pattern : customPatterns) {
        if (matchesPattern(file, pattern)) {
            matched = true;
            break;
        }
    }
    // With antiFilter on the answer flips: files that match are held back and the others pass.
    return matched != antiFilter;
}

// The first module that matches wins, so the order counts: "transaction_manager.cpp" contains the
// Chain pattern "transaction" and gives 8, before Managers is tried. Each module has its own bit,
// and 0 means that none matched.
int FileFilter::determineModule(std::string_view file) const {
    static constexpr std::pair<std::string_view, int> order[] = {
        {"Dfs", 1},       {"Network", 2}, {"Utils", 4},     {"Chain", 8},
        {"Managers", 16}, {"Global", 32}, {"Encryption", 64}};
    for (const auto& [name, bit] : order) {
        if (matchesModule(file, name)) return bit;
    }
    return 0;
}

void FileFilter::addCustomPattern(std::string_view pattern) { customPatterns.emplace_back(pattern); }

bool FileFilter::admits(std::string_view file, uint32_t module_mask) const {
    const std::string_view name = detail::base_name(file);
    // Once a custom pattern exists, the module mask no longer plays a part.
    if (!customPatterns.empty()) return matchesCustomPatterns(name);
    // 127 is the sum of all seven module bits. It needs its own case because a file of no module
    // has the value 0, which the bit test below would never find in the mask.
    if (module_mask == 127) return !antiFilter;
    const auto module = static_cast<uint32_t>(determineModule(name));
    return ((module_mask & module) != 0) != antiFilter;
}

// -------------------------------------------------------------------- Logger

Logger::Logger() : main_thread_(std::this_thread::get_id()) {}

Logger::~Logger() = default;

Logger& Logger::instance() {
    // Built in place and never destroyed: worker threads and static
    // destructors may still log while the process exits, and every file line
    // is flushed as it is written, so nothing waits for a close.
    alignas(Logger) static unsigned char storage[sizeof(Logger)];
    static Logger* const logger = new (storage) Logger();
    return *logger;
}

std::string Logger::log_path() const {
    std::lock_guard lock(file_mutex_);
    return log_path_;
}

std::string Logger::logs_dir() const {
    std::lock_guard lock(file_mutex_);
    return logs_dir_;
}

// Takes effect when the next file is opened; one that is already open stays where it is.
void Logger::set_logs_dir(const std::string& dir) {
    std::lock_guard lock(file_mutex_);
    logs_dir_ = dir;
}

void Logger::set_console_hooks(ConsoleHook preserve, ConsoleHook restore) {
    g_preserve_input.store(preserve);
    g_restore_input.store(restore);
}

void Logger::set_anti_filter(bool on) {
    std::unique_lock lock(filter_mutex_);
    filter_.antiFilter = on;
}

void Logger::add_custom_pattern(std::string_view pattern) {
    std::unique_lock lock(filter_mutex_);
    filter_.addCustomPattern(pattern);
}

bool Logger::should_log(std::string_view file) const {
    if (!filter_enabled()) return true;
    // A shared lock lets many threads test their lines at once, while changes to the filter take
    // the lock alone.
    std::shared_lock lock(filter_mutex_);
    return filter_.admits(file, module_mask_.load(std::memory_order_relaxed));
}

void Logger::start_file(const std::string& prefix) {
    Logger& logger = instance();
    {
        // This lock has to end before open_log_file, which takes file_mutex_ itself.
        std::lock_guard lock(logger.file_mutex_);
        logger.file_prefix_ = prefix;
    }
    // exchange lets only the caller that turns output on open a file. A second start_file while
    // output is on changes the prefix for later names but keeps the current file.
    if (!logger.file_output_.exchange(true, std::memory_order_acq_rel)) logger.open_log_file();
}

void Logger::stop_file() {
    Logger& logger = instance();
    // The flag and the stream change under the lock that write_file holds, so a line is either
    // written in full before the close or dropped.
    std::lock_guard lock(logger.file_mutex_);
    if (logger.file_output_.exchange(false, std::memory_order_acq_rel)) {
        if (logger.file_stream_.is_open()) logger.file_stream_.close();
    }
}

std::string Logger::create_log_filename() {
    // tm_year counts from 1900 and tm_mon from 0, hence the offsets below. Names are exact to the
    // second; a second open with the same prefix within that second gets the same name, and append
    // mode then continues the file.
    const LocalTime t = local_now();
    std::string prefix;
    {
        Logger& logger = instance();
        std::lock_guard lock(logger.file_mutex_);
        prefix = logger.file_prefix_;
    }
    return fmt::format("{}-{:04d}.{:02d}.{:02d}_{:02d}-{:02d}-{:02d}.log", prefix,
                       t.tm.tm_year + 1900, t.tm.tm_mon + 1, t.tm.tm_mday, t.tm.tm_hour,
                       t.tm.tm_min, t.tm.tm_sec);
}

bool Logger::ensure_logs_directory() {
    const auto dir = FsPath::create(logs_dir());
    if (!dir) {
        fmt::print("Failed to create logs files: {}\n", static_cast<uint32_t>(dir.error()));
        std::fflush(stdout);
        return false;
    }
    if (dir->exists()) return true;
    std::error_code ec;
    // create_directory also returns false when the folder has appeared since the check above, so
    // only a set error code counts as failure. It creates one level, so the parent folder has to
    // exist.
    if (!std::filesystem::create_directory(dir->native(), ec) && ec) {
        fmt::print("Failed to create logs directory: {}\n", ec.message());
        std::fflush(stdout);
        return false;
    }
    return true;
}

void Logger::open_log_file() {
    if (!file_output()) return;
    // This call and the next lock file_mutex_ themselves, so both have to come before the lock
    // below.
    const bool folder_ready = ensure_logs_directory();
    const std::string name = create_log_filename();
    std::lock_guard lock(file_mutex_);
    log_path_ = logs_dir_ + "/" + name;
    if (file_stream_.is_open()) file_stream_.close();
    // Error bits left by an earlier failed open or write must not carry over to the new file.
    file_stream_.clear();
    // A folder that failed validation is never written into: its text could
    // lead outside the data folder ("..").
    if (folder_ready) file_stream_.open(log_path_, std::ios::out | std::ios::app);
}

void Logger::write_styled(LogLevel level, std::string_view text, Buffer& out) {
    const std::string_view style = level_style(level);
    out.clear();
    out.append(style);
    append_terminal_safe(out, text);
    if (!style.empty()) out.append(kStyleReset);
    write_stdout(out);
}

// Writes the text as given, adding no newline or time and asking neither the filter nor the hooks.
void Logger::write_console(LogLevel level, std::string_view text) {
    Buffer out;
    write_styled(level, text, out);
}

// Without console-aware mode the full line is printed, and a single fwrite keeps it whole among
// threads. In console-aware mode only the time and the message are shown, placed between the hooks
// that clear and redraw the input line.
void Logger::print_console(LogLevel level, std::string_view message, std::string_view line,
                           Buffer& out) {
    if (!console_aware()) {
        // The whole line with its newline, styled and written at once.
        out.clear();
        out.append(level_style(level));
        append_terminal_safe(out, line);
        out.push_back('\n');
        if (!level_style(level).empty()) out.append(kStyleReset);
        write_stdout(out);
        return;
    }
    auto write_short_line = [&] {
        const LocalTime c = local_now();
        out.clear();
        out.append(level_style(level));
        fmt::format_to(std::back_inserter(out), "[{:02d}:{:02d}:{:02d}.{:03d}] ", c.tm.tm_hour,
                       c.tm.tm_min, c.tm.tm_sec, c.millis);
        append_terminal_safe(out, message);
        out.push_back('\n');
        if (!level_style(level).empty()) out.append(kStyleReset);
        write_stdout(out);
    };
    // A line logged by a console hook (or by anything a hook sets off, such
    // as a Qt message) on this thread arrives while this thread already holds
    // the mutex below with the input line cleared: it is printed as it is.
    if (t_in_console_print) {
        write_short_line();
        return;
    }
    // The console's hooks each take the console's own mutex briefly; this
    // mutex keeps another thread's line from landing between the clearing,
    // the line and the redrawing of the input line.
    std::lock_guard lock(console_mutex_);
    // A destructor clears the flag, so it is reset even if a hook throws. As the later object it
    // is destroyed before the lock, so the flag is down again when the mutex is released.
    struct Printing {
        Printing() { t_in_console_print = true; }
        ~Printing() { t_in_console_print = false; }
    } printing;
    // The pointer is loaded once, so the one tested is the one called even if the hooks are
    // replaced meanwhile.
    if (auto hook = g_preserve_input.load()) hook();
    write_short_line();
    if (auto hook = g_restore_input.load()) hook();
}

void Logger::write_file(std::string_view line) {
    std::lock_guard lock(file_mutex_);
    // The decision to write was made earlier without the lock, and stop_file may have run since,
    // so both conditions are tested again. A file that failed to open drops its lines here.
    if (!file_output() || !file_stream_.is_open()) return;
    file_stream_.write(line.data(), static_cast<std::streamsize>(line.size()));
    file_stream_.flush();
}

// -------------------------------------------------------------------- detail

namespace detail {

namespace {

std::string_view thread_label() {
    if (t_label_size == 0) {
        const auto id = std::this_thread::get_id();
        const auto end = id == Logger::instance().main_thread()
                             ? fmt::format_to_n(t_label, sizeof t_label, "main")
                             : fmt::format_to_n(t_label, sizeof t_label, "{}", id);
        // format_to_n reports the full length even when it had to cut the text, so the size is
        // capped at the array's 32 bytes.
        t_label_size = std::min(end.size, sizeof t_label);
    }
    return {t_label, t_label_size};
}

}  // namespace

std::string get_thread_id() { return std::string(thread_label()); }

// Accepts both kinds of slash and returns a view into the argument; a path that ends in a slash
// gives an empty name.
std::string_view base_name(std::string_view file) {
    const size_t pos = file.find_last_of("/\\");
    return pos == std::string_view::npos ? file : file.substr(pos + 1);
}

// Info and Fatal reach the console without debug mode, but the file filter still applies to them.
// The log file ignores level and filter alike and takes every line while file output is on.
LogTargets log_targets(LogLevel level, std::string_view file) {
    Logger& logger = Logger::instance();
    LogTargets targets;
    switch (level) {
        case LogLevel::Untagged:
        case LogLevel::Warning:
        case LogLevel::Critical:
        case LogLevel::Success:
            targets.console = logger.debug() && logger.should_log(file);
            break;
        case LogLevel::Info:
        case LogLevel::Fatal:
            targets.console = logger.should_log(file);
            break;
        default:
            targets.console = false;
    }
    targets.file = logger.file_output();
    return targets;
}

BufferLease::BufferLease() {
    // t_buffers may be touched only after this test, since at thread exit it may already be
    // destroyed while lines are still logged.
    if (!t_buffers_in_use && !t_buffers_gone) {
        t_buffers_in_use = true;
        buffers_ = &t_buffers.buffers;
    } else {
        own_ = std::make_unique<LineBuffers>();
        buffers_ = own_.get();
    }
}

BufferLease::~BufferLease() {
    // A lease with its own buffers leaves the flag alone; clearing it would offer the thread's
    // buffers to a third line while the outer one still uses them.
    if (!own_) t_buffers_in_use = false;
}

void write_line(LogLevel level, const LogTargets& targets, std::string_view file, unsigned line,
                LineBuffers& buffers) {
    Logger& logger = Logger::instance();
    const std::string_view message(buffers.msg_buffer.data(), buffers.msg_buffer.size());
    const LocalTime t = local_now();
    const bool tagged = level != LogLevel::Untagged;
    auto& log_buffer = buffers.log_buffer;
    log_buffer.clear();
    fmt::format_to(std::back_inserter(log_buffer), "{:02d}:{:02d}:{:02d}.{:03d}{}{}{} [file:/{}:{}] [{}] {}",
                   t.tm.tm_hour, t.tm.tm_min, t.tm.tm_sec, t.millis, tagged ? " [" : "",
                   level_word(level), tagged ? "]" : "", base_name(file), line, thread_label(),
                   message);
    // message and log_line are views into their buffers, so console and file output are built in
    // two further buffers and those two stay untouched until the end.
    const std::string_view log_line(log_buffer.data(), log_buffer.size());

    if (targets.console) logger.print_console(level, message, log_line, buffers.out_buffer);
    if (targets.file) {
        // The clock is read again after the console output, so the time at the start of a file
        // line can be slightly later than the one inside it.
        const LocalTime f = local_now();
        auto& file_buffer = buffers.file_buffer;
        file_buffer.clear();
        fmt::format_to(std::back_inserter(file_buffer),
                       "{:04d}.{:02d}.{:02d} {:02d}:{:02d}:{:02d}.{:03d} {}\n", f.tm.tm_year + 1900,
                       f.tm.tm_mon + 1, f.tm.tm_mday, f.tm.tm_hour, f.tm.tm_min, f.tm.tm_sec,
                       f.millis, log_line);
        logger.write_file(std::string_view(file_buffer.data(), file_buffer.size()));
    }
}

// Does not return. std::abort runs no destructors and need not flush streams, so the text is
// written and flushed first.
void terminate_application(const std::string& text) {
    Logger::Buffer out;
    append_terminal_safe(out, text);
    out.push_back('\n');
    write_stdout(out);
    std::abort();
}

void fatal_message(const std::source_location& location, std::string_view message) {
    // The message goes in as an argument of "{}", so braces inside it are not read as format
    // fields. This call can also reach the log file; the text printed by terminate_application
    // appears on stdout even if the filter held the line back.
    println_impl(LogLevel::Fatal, location, "{}", message);
    terminate_application(fmt::format("{}, {}:{} - {}", location.function_name(),
                                      base_name(location.file_name()), location.line(), message));
}

}  // namespace detail
