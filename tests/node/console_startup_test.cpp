// The console client's command line and its signal reactions.
#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTimer>
#include <gtest/gtest.h>

#include "SRC/console_options.h"
#include "SRC/signal_handler.h"
#include "common/log_capture.h"
#include "common/net_namespace.h"
#include "common/temp_dir.h"

using testing_support::LogCapture;
using testing_support::TempDir;

namespace {

// Checks what the console client does with its arguments and with signals. The option tests feed
// word lists to a Qt parser set up by ConsoleOptions, then look at the parsed values, the refusal
// text and the argument bytes left after scrubbing. The signal tests install the real handlers: a
// stop signal has to end the Qt event loop in this process, while crash signals are raised in a
// forked child whose exit status and log file are examined. The word lists start with a program
// name because the parser skips the first entry.
QStringList words(std::initializer_list<const char*> list) {
    QStringList result{QStringLiteral("veltrane")};
    for (const char* word : list) result << QString::fromUtf8(word);
    return result;
}

// A file that cannot be opened reads as an empty string, so it shows up as a failed comparison in
// the caller.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(ConsoleOptions, ParseTheNodeOptions) {
    QCommandLineParser parser;
    ConsoleOptions::add_options(parser);
    ASSERT_TRUE(parser.parse(words({"--login", "alice", "--password=p w", "--registration", "stray", "--dag-mode",
                                    "LIGHT", "--login=bob", "--import-profile", "/tmp/x.profile", "--vpn-mode",
                                    "exit-point"})))
        << parser.errorText().toStdString();
    // The last occurrence wins; a word without dashes is ignored.
    EXPECT_EQ(parser.value(ConsoleOptions::kLogin), "bob");
    // The space survives because each list entry is one argument, as if the shell had already
    // removed the quotes.
    EXPECT_EQ(parser.value(ConsoleOptions::kPassword), "p w");
    EXPECT_TRUE(parser.isSet(ConsoleOptions::kRegistration));
    EXPECT_FALSE(parser.isSet(ConsoleOptions::kImportPhrase));
    EXPECT_EQ(parser.value(ConsoleOptions::kDagMode), "LIGHT");
    EXPECT_EQ(parser.value(ConsoleOptions::kImportProfile), "/tmp/x.profile");
    EXPECT_EQ(parser.value(ConsoleOptions::kVpnMode), "exit-point");
    // An option that was not given reads as empty, the same as one given with an empty value; only
    // isSet() tells the two apart.
    EXPECT_TRUE(parser.value(ConsoleOptions::kDfsMode).isEmpty());
    // The word follows --registration, which takes no value, so the parser leaves it as a
    // positional argument.
    EXPECT_EQ(parser.positionalArguments(), QStringList{"stray"});

    const QString help = parser.helpText();
    EXPECT_TRUE(help.contains("Morvath Console Client"));
    for (const char* line : {"--login <login>", "Set login", "--password <password>", "--import-profile <file>",
                             "Create new profile with login and password",
                             "Import seed phrase or hex for wallet recovery", "--dfs-mode <mode>",
                             "Choose dag mode: full (higher rewards) / light", "--vpn-mode <mode>"}) {
        EXPECT_TRUE(help.contains(QString::fromUtf8(line))) << line;
    }

    QCommandLineParser refusing;
    ConsoleOptions::add_options(refusing);
    EXPECT_FALSE(refusing.parse(words({"--login"})));          // missing value
    EXPECT_FALSE(refusing.parse(words({"--no-such-option"})));  // unknown
}

TEST(ConsoleOptions, ModeValuesOutsideTheAcceptedOnesAreRefused) {
    const struct {
        // The arrays behind these lists live as long as the table because the rows are initialised
        // in place. Copying the rows into a std::vector would leave the copies pointing at arrays
        // that are gone.
        std::initializer_list<const char*> args;
        const char* refusal;  // empty: accepted
    } cases[] = {
        {{}, ""},
        {{"--dag-mode", "LIGHT", "--dfs-mode=Full", "--vpn-mode", "exit-point"}, ""},
        {{"--vpn-mode", "proxy"}, ""},
        {{"--dag-mode", "x"}, "Invalid value 'x' for option 'dag-mode'. Accepted values: full, light."},
        {{"--dfs-mode", "weird"}, "Invalid value 'weird' for option 'dfs-mode'. Accepted values: full, light."},
        {{"--dfs-mode="}, "Invalid value '' for option 'dfs-mode'. Accepted values: full, light."},
        {{"--vpn-mode", "bogus"}, "Invalid value 'bogus' for option 'vpn-mode'. Accepted values: exit-point, proxy."},
        // The exit point, which takes on others' traffic, only as written.
        {{"--vpn-mode", "Exit-Point"},
         "Invalid value 'Exit-Point' for option 'vpn-mode'. Accepted values: exit-point, proxy."},
    };
    for (const auto& c : cases) {
        QCommandLineParser parser;
        ConsoleOptions::add_options(parser);
        // Parsing succeeds even for the bad rows, since the parser does not judge values; the
        // refusal has to come from check_values.
        ASSERT_TRUE(parser.parse(words(c.args)));
        const auto refused = ConsoleOptions::check_values(parser);
        // No refusal becomes an empty string, which is how the table marks an accepted row. An
        // absent option passes, but "--dfs-mode=" is refused for its empty value.
        EXPECT_EQ(refused.value_or(QString()).toStdString(), c.refusal);
    }
}

TEST(ConsoleOptions, ThePasswordLeavesTheProcessArguments) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> expected;
    };
    // The value may be the next word or follow the equals sign. Only the exact option name counts,
    // and nothing after a bare "--" is touched. In the last row the first --password blanks the
    // second, so x stays.
    const std::vector<Case> cases = {
        {{"veltrane", "--login", "a", "--password", "secret"}, {"veltrane", "--login", "a", "--password", ""}},
        {{"veltrane", "--password=secret", "--login=a"}, {"veltrane", "--password=", "--login=a"}},
        {{"veltrane", "--passwordx=secret"}, {"veltrane", "--passwordx=secret"}},
        {{"veltrane", "--password"}, {"veltrane", "--password"}},
        {{"veltrane", "--", "--password", "kept"}, {"veltrane", "--", "--password", "kept"}},
        {{"veltrane", "--login", "--password", "--password", "x"}, {"veltrane", "--login", "--password", "", "x"}},
    };
    for (const Case& c : cases) {
        // The scrubbing writes into these copies through the pointers taken below, so the vector
        // must not grow once they are collected.
        std::vector<std::string> storage = c.args;
        std::vector<char*> argv;
        for (std::string& word : storage) argv.push_back(word.data());
        ConsoleOptions::scrub_password(static_cast<int>(argv.size()), argv.data());
        std::vector<std::string> seen;
        for (char* word : argv) seen.emplace_back(word);  // up to the first zero byte
        EXPECT_EQ(seen, c.expected);
        // A scrubbed value's bytes are gone, not only cut short.
        if (std::find(c.expected.begin(), c.expected.end(), "--passwordx=secret") == c.expected.end()) {
            // The strings keep their old length, so this search also covers the bytes behind the
            // first zero, which the comparison above cannot see.
            for (const std::string& word : storage) EXPECT_EQ(word.find("secret"), std::string::npos);
        }
    }
}

TEST(SignalHandling, StopSignalEndsTheEventLoopOnTheMainThread) {
    ASSERT_TRUE(SetupSignals());
    LogCapture log;
    // Raised from inside the running loop, so the handler has a loop to end. Raising it before
    // exec() would test a different order.
    QTimer::singleShot(0, [] { std::raise(SIGTERM); });
    // If the signal does not end the loop, the result is 7 instead of 0 and the test fails rather
    // than hangs.
    QTimer::singleShot(5000, [] { QCoreApplication::exit(7); });  // the deadline
    const int result = QCoreApplication::exec();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(SignalHandling::stop_requested());
    EXPECT_TRUE(log.contains("[Critical] [file:/signal_handler.cpp"));
    EXPECT_TRUE(log.contains("Signal achieved:  Terminated"));
    // Signal handlers belong to the whole process, so the defaults are put back for the tests that
    // run after this one.
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGQUIT, SIG_DFL);
    std::signal(SIGSEGV, SIG_DFL);
    std::signal(SIGABRT, SIG_DFL);
}

TEST(SignalHandling, CrashSignalsWriteTwoLinesAndEndWithStatusOne) {
    // A plain fork: the child writes to the folder this process made.
    GTEST_FLAG_SET(death_test_style, "fast");
    for (const auto& [sig, description] : {std::pair{SIGSEGV, "Segmentation fault"}, std::pair{SIGABRT, "Aborted"}}) {
        TempDir dir;
        const auto path = dir.file("crash.log");
        // The temporary stream closes at the end of this statement, so the line is on disk before
        // the child starts. It also proves that the handler appends and does not truncate.
        std::ofstream(path) << "earlier line\n";
        // The statuses tell the failures apart: 3 means the handlers were not installed, 4 that
        // the process outlived the signal, and 1 is the handler's own exit.
        EXPECT_EXIT(
            {
                if (!SetupSignals()) std::_Exit(3);
                SignalHandling::set_crash_log(path.string());
                // From another thread: the reaction runs on whichever thread
                // receives the signal.
                std::thread([sig = sig] { std::raise(sig); }).join();
                std::_Exit(4);
            },
            ::testing::ExitedWithCode(1), "");
        EXPECT_EQ(read_file(path),
                  std::string("earlier line\nCatch signal:  ") + description + "\nHere should be stacktrace!\n");
    }
}
