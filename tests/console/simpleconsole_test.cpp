// The line editor on a real terminal: a child process of this test program
// runs the console with a pseudo-terminal as its standard input and output,
// and the parent types into the terminal and reads back the exact bytes the
// editor wrote (the terminal adds a carriage return before each line feed).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <gtest/gtest.h>

#include "SRC/simpleconsole.h"
#include "utils/logger.h"

namespace {

constexpr const char* kChildVariable = "HALVORY_CONSOLE_CHILD";
// Descriptors of the child: the terminal again (to become standard output
// once the test body runs), the control pipe from the parent, the report
// pipe to the parent.
constexpr int kTerminalFd = 3;
constexpr int kControlFd = 4;
constexpr int kReportFd = 5;
constexpr int kDeadlineMs = 20000;

void write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Reads what is available on fd within the time left; false at the deadline
// or at the end of the data.
bool read_some(int fd, std::string& into, std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    into.append(buffer, static_cast<size_t>(n));
    return true;
}

std::string printable(const std::string& bytes) {
    std::string out;
    for (const unsigned char c : bytes) {
        if (c >= 32 && c < 127 && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

// This test program, run again in a child with the terminal as its standard
// input: it runs the disabled case that plays the console's side.
class ConsoleOnTerminal {
public:
    explicit ConsoleOnTerminal(bool signal_keys) {
        int slave = -1;
        EXPECT_EQ(::openpty(&master_, &slave, nullptr, nullptr, nullptr), 0);
        termios mode{};
        ::tcgetattr(slave, &mode);
        // Without the signal keys the byte 3 reaches the editor as a byte.
        if (!signal_keys) mode.c_lflag &= ~static_cast<tcflag_t>(ISIG);
        ::tcsetattr(slave, TCSANOW, &mode);
        ::tcgetattr(slave, &before_);
        slave_ = slave;

        int control[2];
        int report[2];
        EXPECT_EQ(::pipe(control), 0);
        EXPECT_EQ(::pipe(report), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(slave, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(slave, kTerminalFd);
            ::dup2(control[0], kControlFd);
            ::dup2(report[1], kReportFd);
            ::setenv(kChildVariable, "1", 1);
            const char* args[] = {"test_console", "--gtest_also_run_disabled_tests",
                                  "--gtest_filter=SimpleConsoleChild.DISABLED_RunsOnTheTerminal", nullptr};
            ::execv("/proc/self/exe", const_cast<char* const*>(args));
            ::_exit(127);
        }
        ::close(control[0]);
        ::close(report[1]);
        control_ = control[1];
        report_ = report[0];
    }

    ~ConsoleOnTerminal() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(master_);
        ::close(slave_);
        ::close(control_);
        ::close(report_);
    }

    void type(const std::string& bytes) { write_all(master_, bytes); }
    void control(char command) { write_all(control_, std::string(1, command)); }

    // The next bytes of the terminal are exactly `expected`.
    void expect_screen(const std::string& expected) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
        while (screen_.size() < expected.size() && read_some(master_, screen_, deadline)) {
        }
        ASSERT_EQ(printable(screen_.substr(0, expected.size())), printable(expected));
        screen_.erase(0, expected.size());
    }

    // The next bytes of the terminal match the pattern.
    void expect_screen_matches(const std::string& pattern) {
        const std::regex regex(pattern);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
        std::smatch match;
        while (!std::regex_search(screen_, match, regex, std::regex_constants::match_continuous) &&
               read_some(master_, screen_, deadline)) {
        }
        ASSERT_TRUE(std::regex_search(screen_, match, regex, std::regex_constants::match_continuous))
            << printable(screen_);
        screen_.erase(0, static_cast<size_t>(match.length(0)));
    }

    // The next line the child reports.
    std::string report() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
        while (reports_.find('\n') == std::string::npos && read_some(report_, reports_, deadline)) {
        }
        const size_t end = reports_.find('\n');
        if (end == std::string::npos) return "(no report)";
        std::string line = reports_.substr(0, end);
        reports_.erase(0, end + 1);
        return line;
    }

    int wait_exit() {
        int status = 0;
        for (int waited = 0; waited < kDeadlineMs; waited += 10) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    termios current_mode() const {
        termios mode{};
        ::tcgetattr(slave_, &mode);
        return mode;
    }
    const termios& mode_before() const { return before_; }

private:
    int master_ = -1;
    int slave_ = -1;
    int control_ = -1;
    int report_ = -1;
    pid_t pid_ = -1;
    bool exited_ = false;
    termios before_{};
    std::string screen_;
    std::string reports_;
};

bool same_mode(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

}  // namespace

// The console's side, run only in the child that ConsoleOnTerminal starts.
// Reports each handed-over line as "line:<text>" and the end as "done <status>".
TEST(SimpleConsoleChild, DISABLED_RunsOnTheTerminal) {
    if (std::getenv(kChildVariable) == nullptr) GTEST_SKIP();
    std::fflush(stdout);
    ::dup2(kTerminalFd, STDOUT_FILENO);
    ::close(kTerminalFd);

    Logger::instance().set_console_aware(true);
    Logger::set_console_hooks(&SimpleConsole::preserveInput, &SimpleConsole::restoreInput);
    // Control commands: 'L' logs a line over whatever is being typed.
    QSocketNotifier control(kControlFd, QSocketNotifier::Read);
    QObject::connect(&control, &QSocketNotifier::activated, [] {
        char command = 0;
        if (::read(kControlFd, &command, 1) == 1 && command == 'L') LOG_INFO("a line from the node");
    });

    SimpleConsole* console =
        SimpleConsole::start([](const std::string& line) { write_all(kReportFd, "line:" + line + "\n"); });
    ASSERT_EQ(SimpleConsole::getInstance(), console);
    // A second start keeps the first console and its handler.
    EXPECT_EQ(SimpleConsole::start([](const std::string&) { write_all(kReportFd, "second handler\n"); }), console);

    const int status = QCoreApplication::exec();
    delete console;
    EXPECT_EQ(SimpleConsole::getInstance(), nullptr);
    Logger::set_console_hooks(nullptr, nullptr);
    write_all(kReportFd, "done " + std::to_string(status) + "\n");
}

TEST(SimpleConsole, EditsTheLineOnATerminalAndHandsItOver) {
    ConsoleOnTerminal terminal(/*signal_keys=*/false);
    terminal.expect_screen("> ");
    // Raw mode while the console runs: no canonical input, no echo, the
    // signal keys as they were.
    {
        const termios mode = terminal.current_mode();
        EXPECT_EQ(mode.c_lflag & (ICANON | ECHO), 0u);
        EXPECT_EQ(mode.c_lflag & ISIG, terminal.mode_before().c_lflag & ISIG);
        EXPECT_EQ(mode.c_cc[VMIN], 0);
        EXPECT_EQ(mode.c_cc[VTIME], 1);
    }

    // A backspace on the empty line prints nothing: the next bytes are the
    // redraw after "a".
    terminal.type("\x7f");
    terminal.type("a");
    terminal.expect_screen("\r\x1b[K> a");
    terminal.type("bc\x7f");
    terminal.expect_screen("\r\x1b[K> ab\r\x1b[K> abc\r\x1b[K> ab");

    // Tab and a lone escape change nothing; a UTF-8 character is inserted
    // whole, once its last byte is in; the up arrow inserts its printable
    // tail.
    terminal.type("\t\x1b\xc3");
    terminal.type("\xa9\x1b[A");
    terminal.expect_screen("\r\x1b[K> ab\xc3\xa9\r\x1b[K> ab\xc3\xa9[\r\x1b[K> ab\xc3\xa9[A");

    // A log line over the half-typed text: the line is cleared, the log line
    // printed, then the prompt and the text drawn again.
    terminal.control('L');
    terminal.expect_screen_matches(
        "\\r\\x1b\\[K\\[\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] a line from the node\\r\\n> ab\xc3\xa9\\[A");

    terminal.type("\r");
    terminal.expect_screen("\r\n");
    EXPECT_EQ(terminal.report(), "line:ab\xc3\xa9[A");

    // A backspace takes a whole character; a sequence cut short, a byte that
    // starts none and a C1 control character never enter the line.
    terminal.type("x\xf0\x9f\x92\xb0\x7f\xe2\x82y\xff\xc2\x85\xc3\xa9\r");
    terminal.expect_screen("\r\x1b[K> x\r\x1b[K> x\xf0\x9f\x92\xb0\r\x1b[K> x\r\x1b[K> xy\r\x1b[K> xy\xc3\xa9\r\n");
    EXPECT_EQ(terminal.report(), "line:xy\xc3\xa9");

    // Enter on the empty line: a new prompt, nothing handed over; a line of
    // blanks is handed over as it is.
    terminal.type("\n");
    terminal.expect_screen("\r\n> ");
    terminal.type("  \n");
    terminal.expect_screen("\r\x1b[K>  \r\x1b[K>   \r\n");
    EXPECT_EQ(terminal.report(), "line:  ");

    // The byte 3 ends the editor and the event loop; the terminal gets its
    // settings back when the console is destroyed.
    terminal.type("\x03");
    terminal.expect_screen("\r\nExiting...\r\n");
    EXPECT_EQ(terminal.report(), "done 0");
    EXPECT_EQ(terminal.wait_exit(), 0);
    EXPECT_TRUE(same_mode(terminal.current_mode(), terminal.mode_before()));
}
