/*
 * Checks the process-wide logger from the outside, by the text it prints and the files it leaves.
 * Most tests start a log file, capture standard output around a few log calls and compare both
 * results after masking dates and times. Because the logger is one object shared by the whole
 * process, the fixture resets it before and after a test and gives it a temporary current folder.
 * Cases that could hang or that abort run in a forked child, whose standard error is matched
 * against a pattern. The filter rules are also checked on FileFilter objects of their own.
 */
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <sstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "log_test_support.h"
#include "utils/logger.h"

namespace {

using logtest::mask_times;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Expected behind the line break of a styled line, and not at all on a line without a style.
constexpr std::string_view kReset = "\x1b[0m";

// The constant below takes its own line number minus one, so it must stay directly under this
// function; a line put between them would shift the number the fatal test expects. The function's
// name and parameter list also appear in that test's pattern.
[[noreturn]] void break_invariant(int value) { LOG_FATAL("broken invariant {}", value); }
const unsigned kBreakLine = __LINE__ - 1;

// The hooks print markers into the same stream as the log line, so the captured text shows the
// order of hook, line and hook.
void preserve_hook() { std::fputs("<P>", stdout); }
void restore_hook() { std::fputs("<R>", stdout); }

class LoggerTest : public logtest::InTempFolder {};

// Entries of a folder whose name begins with the prefix.
int files_starting_with(const std::filesystem::path& folder, const std::string& prefix) {
    // With the error code, a folder that is missing or cannot be read ends the loop instead of
    // throwing, and the count so far is returned, 0 if nothing could be opened.
    std::error_code ec;
    int found = 0;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with(prefix)) ++found;
    }
    return found;
}

TEST(LoggerBaseName, CutsAtTheLastSeparatorOfEitherKind) {
    EXPECT_EQ(detail::base_name("a/b/network_manager.cpp"), "network_manager.cpp");
    EXPECT_EQ(detail::base_name("C:\\src\\x.cpp"), "x.cpp");
    EXPECT_EQ(detail::base_name("a\\b/c\\d.cpp"), "d.cpp");
    EXPECT_EQ(detail::base_name("plain"), "plain");
    EXPECT_EQ(detail::base_name(""), "");
}

// Every level: its line on the console (style, level field) with debug output
// off and on, and its file line, which every level reaches.
TEST_F(LoggerTest, EachLevelHasItsLineStyleAndSinks) {
    struct Case {
        LogLevel level;
        std::string field;
        std::string style;
        bool console_without_debug;
        bool console_with_debug;
    };
    // Without debug output only Info and Fatal reach the console. A value outside the known levels
    // is kept off the console in both modes, yet still gets a file line, marked Unknown.
    const Case cases[] = {
        {LogLevel::Untagged, "", "", false, true},
        {LogLevel::Info, " [Info]", "", true, true},
        {LogLevel::Warning, " [Warning]", "\x1b[38;2;255;255;000m", false, true},
        {LogLevel::Critical, " [Critical]", "\x1b[38;2;255;069;000m", false, true},
        {LogLevel::Fatal, " [Fatal]", "\x1b[1m\x1b[38;2;255;000;000m", true, true},
        {LogLevel::Success, " [Success]", "\x1b[38;2;000;128;000m", false, true},
        {static_cast<LogLevel>(9), " [Unknown]", "", false, false},
    };
    Logger::start_file("veltrane");
    for (const Case& c : cases) {
        for (const bool debug : {false, true}) {
            SCOPED_TRACE(testing::Message() << "level " << static_cast<int>(c.level) << " debug " << debug);
            Logger::instance().set_debug(debug);
            CaptureStdout();
            detail::println_impl(c.level, "sources/network/network_manager", 812, "M {} {}", 7,
                                 QStringLiteral("é"));
            const std::string console = GetCapturedStdout();

            // The part shared by both sinks, starting with the time of the message. The file puts
            // a date and a time of its own in front, hence "D T T" there and a single "T" on the
            // console.
            const std::string line = "T" + c.field + " [file:/network_manager:812] [main] M 7 é";
            const bool reaches = debug ? c.console_with_debug : c.console_without_debug;
            const std::string expected_console =
                !reaches ? "" : c.style + line + "\n" + (c.style.empty() ? "" : std::string(kReset));
            EXPECT_EQ(mask_times(console), expected_console);
            // The file is read through a second stream while the logger still has it open, so a
            // line must have left the logger's buffers by the time the call returns.
            EXPECT_EQ(mask_times(last_log_line()), "D T " + line);
        }
    }
}

TEST_F(LoggerTest, ConsoleAwareLineIsTimeAndMessageBetweenTheHooks) {
    Logger::start_file("veltrane");
    Logger& logger = Logger::instance();
    // Warning and Untagged lines reach the console only with debug output on.
    logger.set_debug(true);
    logger.set_console_aware(true);
    Logger::set_console_hooks(&preserve_hook, &restore_hook);

    CaptureStdout();
    detail::println_impl(LogLevel::Warning, "network_manager", 812, "M");
    detail::println_impl(LogLevel::Untagged, "network_manager", 813, "N");
    EXPECT_EQ(mask_times(GetCapturedStdout()),
              "<P>\x1b[38;2;255;255;000m[T] M\n\x1b[0m<R><P>[T] N\n<R>");
    // The file keeps the whole line.
    EXPECT_EQ(mask_times(last_log_line()), "D T T [file:/network_manager:813] [main] N");

    // Lines that do not reach the console leave the input line alone.
    logger.set_debug(false);
    CaptureStdout();
    LOG_WARNING("hidden");
    // An empty capture also shows that neither hook was called, as their markers would be in it.
    EXPECT_EQ(GetCapturedStdout(), "");
}

// Logs from inside the hook. The expected output has one <P> and one <R>, so the inner line is
// printed without hooks; if it called them, this function would call itself without end.
void preserve_hook_that_logs() {
    std::fputs("<P>", stdout);
    LOG_INFO("from the hook");
}

// A console hook that logs (or sets off a Qt message that is logged) on the
// logging thread: its line is printed where it stands, without waiting for
// the console-aware line that is being printed. In a child process, so a
// hang ends in the alarm instead of blocking the tests.
TEST_F(LoggerTest, LineLoggedByAConsoleHookIsPrintedInPlace) {
    // The fast style forks the child from the running test. A hang there ends in the alarm signal,
    // which is not the expected exit code 0. The child leaves through _exit, which does not flush
    // stdio, so it flushes standard output itself first.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            alarm(10);
            dup2(STDERR_FILENO, STDOUT_FILENO);  // the death test reads standard error
            Logger::instance().set_console_aware(true);
            Logger::set_console_hooks(&preserve_hook_that_logs, &restore_hook);
            LOG_INFO("outer");
            std::fflush(stdout);
            _exit(0);
        },
        testing::ExitedWithCode(0), "^<P>\\[[0-9:.]+\\] from the hook\n\\[[0-9:.]+\\] outer\n<R>$");
}

TEST_F(LoggerTest, ConsoleEscapesControlCharactersWhileTheFileKeepsThem) {
    Logger::start_file("veltrane");
    // On the console each control character becomes a visible \xHH, the tab included; only the
    // line break passes through. So the terminal never gets the escape sequence that starts with
    // 0x1b.
    const std::string text = "a\x1b[2Jb\x07\t\x7f\nc\x01";
    CaptureStdout();
    detail::println_impl(LogLevel::Info, "peer", 1, "{}", text);
    EXPECT_EQ(mask_times(GetCapturedStdout()),
              "T [Info] [file:/peer:1] [main] a\\x1B[2Jb\\x07\\x09\\x7F\nc\\x01\n");
    // Read as one string, because the message contains a line break and would be split by a
    // reading line by line.
    const std::string file = logtest::read_file(Logger::instance().log_path());
    EXPECT_NE(file.find("[main] " + text + "\n"), std::string::npos);
}

TEST_F(LoggerTest, EmptyLocationGivesEmptyFileAndLineZero) {
    Logger::start_file("veltrane");
    detail::println_impl(LogLevel::Untagged, std::source_location{}, "x");
    EXPECT_EQ(mask_times(last_log_line()), "D T T [file:/:0] [main] x");
    // The expected number is counted back two lines from the format call below, so no line may be
    // added in between.
    LOG_SUCCESS("from here");
    EXPECT_EQ(mask_times(last_log_line()),
              fmt::format("D T T [Success] [file:/logger_test.cpp:{}] [main] from here", __LINE__ - 2));
}

TEST_F(LoggerTest, OneFilePerStartAndTheSecondStartOnlyChangesThePrefix) {
    Logger::start_file("first");
    const std::string first = Logger::instance().log_path();
    EXPECT_TRUE(std::regex_match(first, std::regex(R"(logs/first-\d{4}\.\d{2}\.\d{2}_\d{2}-\d{2}-\d{2}\.log)")))
        << first;
    // File output is already on, so the open file stays in use and no second one appears in the
    // folder.
    Logger::start_file("second");
    EXPECT_EQ(Logger::instance().log_path(), first);
    LOG_INFO("one");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator("logs"), {}), 1);

    Logger::stop_file();
    EXPECT_FALSE(Logger::instance().file_output());
    // Stopping leaves the path readable, which lets a caller still find the finished file.
    EXPECT_EQ(Logger::instance().log_path(), first);
    CaptureStdout();
    LOG_INFO("not in a file");
    GetCapturedStdout();

    // After a stop, a start opens a new file. The different prefix keeps the names apart even
    // within the same second.
    Logger::start_file("third");
    EXPECT_TRUE(Logger::instance().log_path().starts_with("logs/third-"));
    LOG_UNTAGGED("two");
    const auto lines = logtest::read_lines(first);
    // Neither the line logged while stopped nor the one after the third start may be in the first
    // file.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("[main] one"));
    EXPECT_TRUE(last_log_line().ends_with("[main] two"));
}

TEST_F(LoggerTest, AFileOfTheSameNameIsAppendedTo) {
    // A run started within the same second writes to the same name; what is
    // there stays. Retried when the clock ticks over between name and start.
    Logger::start_file("veltrane");
    Logger::stop_file();
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::string name = "logs/" + Logger::create_log_filename();
        // An ofstream does not create folders; this works because the first start has already made
        // the logs folder.
        std::ofstream(name) << "earlier run\n";
        Logger::start_file("veltrane");
        if (Logger::instance().log_path() == name) break;
        Logger::stop_file();
    }
    // A miss ends in stop_file, so file output is off here if all five attempts missed the second.
    ASSERT_TRUE(Logger::instance().file_output());
    LOG_INFO("later run");
    const auto lines = log_lines();
    // Two lines and no more: opening the file adds no line of its own.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier run");
    EXPECT_TRUE(lines[1].ends_with("[main] later run"));
}

TEST_F(LoggerTest, LogsFolderMustBeAValidPath) {
    // ".." is not a valid path: nothing is written, not even beside this folder.
    for (const char* dir : {"..", "logs/", ""}) {
        SCOPED_TRACE(dir);
        Logger::instance().set_logs_dir(dir);
        // The parent of the temporary folder may hold files of other processes, and the process id
        // keeps those out of the count.
        const std::string prefix = fmt::format("refused-{}", ::getpid());
        // The capture begins before the start, since the failure message is printed during it.
        CaptureStdout();
        Logger::start_file(prefix);
        LOG_INFO("console only");
        const std::string out = GetCapturedStdout();
        EXPECT_TRUE(out.starts_with("Failed to create logs files: 2\n")) << out;
        EXPECT_NE(out.find("console only"), std::string::npos);
        // The flag tells that file output was started, not that a file could be opened.
        EXPECT_TRUE(Logger::instance().file_output());
        // Needed before the next folder is tried: a start while file output is on would only
        // change the prefix.
        Logger::stop_file();
        EXPECT_EQ(files_starting_with(folder_.path().parent_path(), prefix), 0);
        EXPECT_EQ(files_starting_with(folder_.path(), prefix), 0);
    }
}

TEST_F(LoggerTest, LogsFolderIsCreatedOneLevelDeep) {
    // Two levels are missing here. Only the last one would be created, which fails without its
    // parent, and the first must not be left behind either.
    Logger::instance().set_logs_dir("missing/deeper");
    CaptureStdout();
    Logger::start_file("veltrane");
    LOG_INFO("console only");
    const std::string out = GetCapturedStdout();
    EXPECT_TRUE(out.starts_with("Failed to create logs directory: No such file or directory\n")) << out;
    EXPECT_NE(out.find("console only"), std::string::npos);
    EXPECT_TRUE(Logger::instance().file_output());
    EXPECT_FALSE(std::filesystem::exists("missing"));

    Logger::stop_file();
    Logger::instance().set_logs_dir("fresh");
    Logger::start_file("veltrane");
    LOG_UNTAGGED("in the file");
    EXPECT_TRUE(Logger::instance().log_path().starts_with("fresh/veltrane-"));
    EXPECT_TRUE(last_log_line().ends_with("in the file"));
}

TEST(LoggerFilter, ModulesAndVerdicts) {
    const FileFilter filter;
    // Each module has one bit, and a file that belongs to none gives 0.
    const std::pair<const char*, int> modules[] = {
        {"sources/dfs/dfs_controller.cpp", 1},
        {"network_manager.cpp", 2},
        {"bignumber_float.cpp", 4},
        {"Chain/Transaction.CPP", 8},  // compared lower-cased
        {"logs_manager.cpp", 16},
        {"metatypes.h", 32},
        {"key_private.cpp", 64},
        {"name_validator.cpp", 1},  // the first module in bit order wins
        {"main.cpp", 0},
        {"", 0},
    };
    for (const auto& [file, bit] : modules) EXPECT_EQ(filter.determineModule(file), bit) << file;
    // An empty pattern matches nothing, although every string contains the empty one.
    EXPECT_FALSE(filter.matchesPattern("actorindex.cpp", ""));
    EXPECT_FALSE(filter.matchesModule("network_manager.cpp", "NoSuchModule"));

    struct Verdict {
        std::vector<std::string> patterns;
        bool anti;
        uint32_t mask;
        const char* file;
        bool admitted;
    };
    // Mask 127 is the sum of all seven module bits, 1 to 64, and admits even main.cpp, which has
    // no module; with mask 2 the same file is refused. The anti flag turns the verdict round. With
    // a custom pattern the mask no longer counts: network_manager.cpp has bit 2 but passes with
    // mask 1.
    const Verdict verdicts[] = {
        {{}, false, 127, "main.cpp", true},
        {{}, true, 127, "network_manager.cpp", false},
        {{}, false, 2, "src/network_manager.cpp", true},
        {{}, false, 2, "src/dfs_controller.cpp", false},
        {{}, false, 2, "main.cpp", false},
        {{}, true, 2, "src/dfs_controller.cpp", true},
        {{"Network_"}, false, 1, "src/network_manager.cpp", true},  // custom patterns replace the mask
        {{"network_"}, false, 2, "src/dfs_controller.cpp", false},
        {{"network_"}, true, 2, "src/dfs_controller.cpp", true},
    };
    for (const Verdict& v : verdicts) {
        FileFilter f;
        f.antiFilter = v.anti;
        for (const auto& p : v.patterns) f.addCustomPattern(p);
        EXPECT_EQ(f.admits(v.file, v.mask), v.admitted) << v.file << " mask " << v.mask;
    }
    FileFilter strict;
    strict.caseSensitive = true;
    EXPECT_FALSE(strict.matchesPattern("Network_Manager.cpp", "network"));
}

TEST_F(LoggerTest, FilterKeepsRefusedFilesOffTheConsoleOnly) {
    Logger& logger = Logger::instance();
    logger.add_custom_pattern("network_manager");
    logger.set_filter_enabled(true);
    EXPECT_TRUE(logger.should_log("a/network_manager.cpp"));
    EXPECT_FALSE(logger.should_log("a/dfs_controller.cpp"));

    // An Info line normally reaches the console without debug output, so the empty capture below
    // is the work of the filter.
    Logger::start_file("veltrane");
    CaptureStdout();
    detail::println_impl(LogLevel::Info, "a/dfs_controller.cpp", 3, "refused");
    const std::string out = GetCapturedStdout();
    // The fixture's reset does not touch the filter, so it is switched off here, or later tests
    // would lose console lines.
    logger.set_filter_enabled(false);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(last_log_line().ends_with("[main] refused"));
    EXPECT_TRUE(logger.should_log("a/dfs_controller.cpp"));
}

// Eight threads log long lines at once: every line reaches the file and the
// console whole, none is lost, and each thread carries its own numeric label.
TEST_F(LoggerTest, EightThreadsWriteWholeLines) {
    constexpr int kThreads = 8;
    constexpr int kLines = 250;
    const std::string padding(700, 'x');  // longer than the buffers' inline room
    Logger::start_file("veltrane");
    CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is copied because the loop goes on changing it; the padding may be
        // shared by reference, as the threads are joined before it goes away.
        threads.emplace_back([t, &padding] {
            for (int n = 0; n < kLines; ++n) LOG_INFO("t{} n{} {}", t, n, padding);
        });
    }
    for (auto& thread : threads) thread.join();
    const std::string console = GetCapturedStdout();

    // The padding is checked apart from the head of the line, which keeps the
    // regular expressions short.
    const auto split = [&padding](const std::string& line, std::string& head) {
        // Cuts off the padding and the one blank before it. A line torn or mixed with another
        // fails here or at the pattern for the head.
        if (!line.ends_with(" " + padding)) return false;
        head = mask_times(line.substr(0, line.size() - padding.size() - 1));
        return true;
    };
    const std::regex file_head(R"(D T T \[Info\] \[file:/logger_test\.cpp:\d+\] \[(\d+)\] t(\d) n(\d+))");
    std::set<std::pair<int, int>> seen;
    std::map<int, std::string> labels;
    const auto lines = log_lines();
    EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    for (const std::string& line : lines) {
        std::string head;
        std::smatch m;
        ASSERT_TRUE(split(line, head) && std::regex_match(head, m, file_head)) << line.substr(0, 120);
        const int t = std::stoi(m[2]);
        // A pair of thread and line number may be inserted only once. With 8 times 250 lines in
        // the file and as many distinct pairs, none of the 2000 is lost or doubled.
        EXPECT_TRUE(seen.emplace(t, std::stoi(m[3])).second);
        // emplace keeps an existing entry, so the later lines of a thread are compared with the
        // label of its first one.
        auto [it, fresh] = labels.emplace(t, m[1]);
        EXPECT_EQ(it->second, m[1].str());
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
    std::set<std::string> distinct;
    for (const auto& [t, label] : labels) distinct.insert(label);
    // Eight different labels mean that no two threads shared one.
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads));

    const std::regex console_head(R"(T \[Info\] \[file:/logger_test\.cpp:\d+\] \[\d+\] t\d n\d+)");
    std::istringstream in(console);
    size_t count = 0;
    for (std::string line, head; std::getline(in, line); ++count) {
        ASSERT_TRUE(split(line, head) && std::regex_match(head, console_head)) << line.substr(0, 120);
    }
    EXPECT_EQ(count, static_cast<size_t>(kThreads * kLines));
}

TEST(LoggerThreadLabel, MainForTheCreatorElseTheNumericId) {
    EXPECT_EQ(detail::get_thread_id(), "main");
    std::string other;
    std::thread([&other] { other = detail::get_thread_id(); }).join();
    // all_of is true for an empty string, so the label is first checked to hold something.
    EXPECT_FALSE(other.empty());
    EXPECT_TRUE(std::all_of(other.begin(), other.end(), [](char c) { return c >= '0' && c <= '9'; }))
        << other;
}

// The fatal path in a child process: the red, bold Fatal line, then the plain
// located summary, then an abort; the file line is written before the abort.
TEST_F(LoggerTest, FatalLogsTheLocatedMessageAndAborts) {
    GTEST_FLAG_SET(death_test_style, "fast");
    // Started before the fork: the child inherits the open file, and the parent can read it by its
    // path once the child is dead.
    Logger::start_file("veltrane");
    const std::string path = Logger::instance().log_path();
    const std::string located = fmt::format(R"(logger_test\.cpp:{})", kBreakLine);
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);  // the death test reads standard error
            break_invariant(42);
        },
        testing::KilledBySignal(SIGABRT),
        "\x1b\\[1m\x1b\\[38;2;255;000;000m[0-9:.]+ \\[Fatal\\] \\[file:/" + located +
            "\\] \\[main\\] broken invariant 42\n\x1b\\[0m" +
            "[^\n]*break_invariant\\(int\\), " + located + " - broken invariant 42\n");

    const auto lines = logtest::read_lines(path);
    // One line only, so the plain summary that follows the Fatal line goes to the console and not
    // into the file.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(mask_times(lines[0]),
              fmt::format("D T T [Fatal] [file:/logger_test.cpp:{}] [main] broken invariant 42", kBreakLine));
}

}  // namespace
