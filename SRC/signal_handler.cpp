#include "SRC/signal_handler.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <string>

#include <QCoreApplication>
#include <QSocketNotifier>

#include "utils/logger.h"

namespace {

// Both ends of the self-pipe; -1 until SetupSignals made it. Written once on
// the main thread before any handler is installed, read by the handlers.
std::atomic<int> g_pipe_read{-1};
std::atomic<int> g_pipe_write{-1};
// The log file the crash lines are appended to; -1 when none.
std::atomic<int> g_crash_fd{-1};
std::atomic<bool> g_stop_requested{false};

// The crash lines of SIGSEGV and SIGABRT, made before the handler can run:
// the handler may neither allocate nor call strsignal.
constexpr size_t kCrashTextSize = 256;
char g_segv_text[kCrashTextSize];
char g_abrt_text[kCrashTextSize];
size_t g_segv_size = 0;
size_t g_abrt_size = 0;

size_t make_crash_text(int sig, char* out) {
    const std::string text = std::string("Catch signal:  ") + ::strsignal(sig) + "\nHere should be stacktrace!\n";
    const size_t size = std::min(text.size(), kCrashTextSize);
    std::memcpy(out, text.data(), size);
    return size;
}

void write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
}

[[noreturn]] void crash(int sig) {
    const char* text = sig == SIGSEGV ? g_segv_text : g_abrt_text;
    const size_t size = sig == SIGSEGV ? g_segv_size : g_abrt_size;
    write_all(STDOUT_FILENO, text, size);
    const int fd = g_crash_fd.load(std::memory_order_relaxed);
    if (fd >= 0) write_all(fd, text, size);
    ::_exit(1);
}

// Main thread: takes the signal numbers out of the pipe and acts on them.
void take_stop_signals() {
    const int fd = g_pipe_read.load();
    unsigned char sig = 0;
    while (::read(fd, &sig, 1) == 1) {
        try {
            LOG_CRITICAL("Signal achieved:  {}", ::strsignal(sig));
            g_stop_requested.store(true);
            QCoreApplication::quit();
        } catch (const std::exception& error) {
            LOG_CRITICAL("SignalHandler exception:  {}", error.what());
            ::_exit(1);
        }
    }
}

bool make_pipe() {
    if (g_pipe_read.load() >= 0) return true;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    g_pipe_read.store(fds[0]);
    g_pipe_write.store(fds[1]);
    if (auto* app = QCoreApplication::instance()) {
        auto* notifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, app);
        QObject::connect(notifier, &QSocketNotifier::activated, app, [] { take_stop_signals(); });
    }
    return true;
}

}  // namespace

void HandleSignal(int sig) {
    switch (sig) {
        case SIGSEGV:
        case SIGABRT:
            crash(sig);
        case SIGINT:
        case SIGQUIT:
        case SIGTERM: {
            const int saved = errno;
            const int fd = g_pipe_write.load(std::memory_order_relaxed);
            const auto byte = static_cast<unsigned char>(sig);
            if (fd >= 0) {
                // A full pipe already holds a stop request: dropping this one loses nothing.
                const ssize_t written = ::write(fd, &byte, 1);
                (void)written;
            }
            errno = saved;
            return;
        }
        default:
            return;
    }
}

bool SetupSignals() {
    g_segv_size = make_crash_text(SIGSEGV, g_segv_text);
    g_abrt_size = make_crash_text(SIGABRT, g_abrt_text);
    if (!make_pipe()) {
        // Without the pipe no stop signal can reach the main thread.
        LOG_CRITICAL("{}", std::string("Cannot handle a signal: ") + ::strsignal(SIGINT) + ", reason - " +
                               std::strerror(errno));
        return false;
    }
    for (const int sig : {SIGINT, SIGTERM, SIGSEGV, SIGABRT, SIGQUIT}) {
        // The reaction stays installed after each delivery and interrupted
        // system calls are restarted, as signal() does on this system.
        struct sigaction action {};
        action.sa_handler = HandleSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        if (::sigaction(sig, &action, nullptr) != 0) {
            LOG_CRITICAL("{}", std::string("Cannot handle a signal: ") + ::strsignal(sig) + ", reason - " +
                                   std::strerror(errno));
            return false;
        }
    }
    return true;
}

namespace SignalHandling {

bool stop_requested() { return g_stop_requested.load(); }

void set_crash_log(const std::string& path) {
    if (path.empty()) return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const int previous = g_crash_fd.exchange(fd);
    if (previous >= 0) ::close(previous);
}

}  // namespace SignalHandling
