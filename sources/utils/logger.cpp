#include "utils/logger.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <fmt/std.h>

namespace {

std::atomic<Logger::ConsoleHook> g_preserve_input{nullptr};
std::atomic<Logger::ConsoleHook> g_restore_input{nullptr};

struct LocalTime {
    std::tm tm{};
    int millis = 0;
};

LocalTime local_now() {
    const auto now = std::chrono::system_clock::now();
    const auto since_epoch =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    LocalTime result;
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

// The 24-bit colour prefix of a level on the console; empty for plain levels.
std::string_view level_style(LogLevel level) {
    switch (level) {
        case LogLevel::Warning: return "\x1b[38;2;255;255;000m";
        case LogLevel::Critical: return "\x1b[38;2;255;069;000m";
        case LogLevel::Fatal: return "\x1b[1m\x1b[38;2;255;000;000m";
        case LogLevel::Success: return "\x1b[38;2;000;128;000m";
        default: return "";
    }
}

// Appends text for the terminal: control characters of the message (which
// may come from peers) are shown escaped, so they cannot drive the terminal.
void append_terminal_safe(fmt::memory_buffer& out, std::string_view text) {
    for (unsigned char c : text) {
        if ((c < 0x20 && c != '\n') || c == 0x7F) {
            fmt::format_to(std::back_inserter(out), "\\x{:02X}", c);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
}

thread_local fmt::basic_memory_buffer<char, 500> t_msg_buffer;
thread_local fmt::basic_memory_buffer<char, 500> t_log_buffer;
thread_local fmt::basic_memory_buffer<char, 500> t_file_buffer;

}  // namespace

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
    return matched != antiFilter;
}

int FileFilter::determineModule(std::string_view file) const {
    static constexpr std::pair<const char*, int> order[] = {
        {"Dfs", 1}, {"Network", 2}, {"Utils", 4}, {"Chain", 8},
        {"Managers", 16}, {"Global", 32}, {"Encryption", 64}};
    for (const auto& [name, bit] : order) {
        if (matchesModule(file, name)) return bit;
    }
    return 0;
}

void FileFilter::addCustomPattern(std::string_view pattern) {
    customPatterns.emplace_back(pattern);
}

Logger::Logger() : main_thread_(std::this_thread::get_id()) {}

Logger::~Logger() {
    std::lock_guard lock(file_mutex_);
    if (file_stream_.is_open()) file_stream_.close();
}

Logger& Logger::instance() {
    static Logger logger;
    return logger;
}

std::string Logger::log_path() const {
    std::lock_guard lock(file_mutex_);
    return log_path_;
}

void Logger::set_console_hooks(ConsoleHook preserve, ConsoleHook restore) {
    g_preserve_input.store(preserve);
    g_restore_input.store(restore);
}

bool Logger::should_log(std::string_view file) const {
    if (!filter_enabled_) return true;
    const std::string_view name = detail::base_name(file);
    if (!filter_.customPatterns.empty()) return filter_.matchesCustomPatterns(name);
    const int module = filter_.determineModule(name);
    if (module_mask_ == 127) return !filter_.antiFilter;
    return ((module_mask_ & static_cast<uint32_t>(module)) != 0) != filter_.antiFilter;
}

void Logger::start_file(const std::string& prefix) {
    Logger& logger = instance();
    {
        std::lock_guard lock(logger.file_mutex_);
        logger.file_prefix_ = prefix;
    }
    if (!logger.file_output_.load()) {
        logger.file_output_.store(true, std::memory_order_release);
        logger.open_log_file();
    }
}

void Logger::stop_file() {
    Logger& logger = instance();
    std::lock_guard lock(logger.file_mutex_);
    if (logger.file_output_.load()) {
        if (logger.file_stream_.is_open()) logger.file_stream_.close();
        logger.file_output_.store(false, std::memory_order_release);
    }
}

std::string Logger::create_log_filename() {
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

void Logger::ensure_logs_directory() {
    std::error_code ec;
    const std::filesystem::path dir(logs_dir_);
    if (std::filesystem::exists(dir, ec)) return;
    if (!std::filesystem::create_directory(dir, ec) && ec) {
        std::printf("Failed to create logs directory: %s\n", ec.message().c_str());
        std::fflush(stdout);
    }
}

void Logger::open_log_file() {
    if (!file_output_.load()) return;
    ensure_logs_directory();
    const std::string name = create_log_filename();
    std::lock_guard lock(file_mutex_);
    log_path_ = logs_dir_ + "/" + name;
    if (file_stream_.is_open()) file_stream_.close();
    file_stream_.clear();
    file_stream_.open(log_path_, std::ios::out | std::ios::app);
}

void Logger::write_console(LogLevel level, std::string_view text) {
    const std::string_view style = level_style(level);
    fmt::memory_buffer out;
    out.append(style);
    append_terminal_safe(out, text);
    if (!style.empty()) out.append(std::string_view("\x1b[0m"));
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

void Logger::write_file(std::string_view line) {
    std::lock_guard lock(file_mutex_);
    if (!file_output_.load() || !file_stream_.is_open()) return;
    file_stream_.write(line.data(), static_cast<std::streamsize>(line.size()));
    file_stream_.flush();
}

namespace detail {

std::string get_thread_id() {
    thread_local const std::string label = [] {
        if (std::this_thread::get_id() == Logger::instance().main_thread()) return std::string("main");
        return fmt::format("{}", std::this_thread::get_id());
    }();
    return label;
}

std::string_view base_name(std::string_view file) {
    const size_t pos = file.find_last_of("/\\");
    return pos == std::string_view::npos ? file : file.substr(pos + 1);
}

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

fmt::basic_memory_buffer<char, 500>& message_buffer() { return t_msg_buffer; }

void write_line(LogLevel level, const LogTargets& targets, std::string_view file, unsigned line,
                std::string_view message) {
    Logger& logger = Logger::instance();
    const LocalTime t = local_now();
    const bool tagged = level != LogLevel::Untagged;
    auto& log_buffer = t_log_buffer;
    log_buffer.clear();
    fmt::format_to(std::back_inserter(log_buffer), "{:02d}:{:02d}:{:02d}.{:03d}{}{}{} [file:/{}:{}] [{}] {}",
                   t.tm.tm_hour, t.tm.tm_min, t.tm.tm_sec, t.millis, tagged ? " [" : "",
                   level_word(level), tagged ? "]" : "", base_name(file), line, get_thread_id(),
                   message);
    const std::string_view log_line(log_buffer.data(), log_buffer.size());

    if (targets.console) {
        if (logger.console_aware()) {
            if (auto hook = g_preserve_input.load()) hook();
            const LocalTime c = local_now();
            const std::string text = fmt::format("[{:02d}:{:02d}:{:02d}.{:03d}] {}\n", c.tm.tm_hour,
                                                 c.tm.tm_min, c.tm.tm_sec, c.millis, message);
            logger.write_console(level, text);
            if (auto hook = g_restore_input.load()) hook();
        } else {
            logger.write_console(level, fmt::format("{}\n", log_line));
        }
    }
    if (targets.file) {
        const LocalTime f = local_now();
        auto& file_buffer = t_file_buffer;
        file_buffer.clear();
        fmt::format_to(std::back_inserter(file_buffer),
                       "{:04d}.{:02d}.{:02d} {:02d}:{:02d}:{:02d}.{:03d} {}\n", f.tm.tm_year + 1900,
                       f.tm.tm_mon + 1, f.tm.tm_mday, f.tm.tm_hour, f.tm.tm_min, f.tm.tm_sec,
                       f.millis, log_line);
        logger.write_file(std::string_view(file_buffer.data(), file_buffer.size()));
    }
}

void terminate_application(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
    std::abort();
}

void fatal_finish(const std::source_location& location, std::string_view message) {
    terminate_application(fmt::format("{}, {}:{} - {}", location.function_name(),
                                      base_name(location.file_name()), location.line(), message));
}

}  // namespace detail
