/*
 * Carries text commands from a FIFO to registered handlers and logs one answer for each. A reader
 * thread cuts the byte stream into lines and queues them to the application's event loop, where
 * State::run finds the handler by the first word and hands it a Call. The two threads share the
 * State, whose mutex guards the node wrapper pointer; once that is null, lines are refused instead
 * of run.
 */
#include "driver.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>

#include "managers/halvory_node_wrapper.h"
#include "utils/logger.h"

namespace Driver {

namespace {

// Built on first use, because Command constants in other source files register during static
// initialization, whose order across files is unspecified.
std::map<std::string, Handler>& registry() {
    static std::map<std::string, Handler> commands;
    return commands;
}

// Splits on any whitespace, without quoting, so an argument can't contain a space.
std::vector<std::string> split_words(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream stream(line);
    for (std::string word; stream >> word;) words.push_back(word);
    return words;
}

}  // namespace

Call::Call(std::string name, std::vector<std::string> args, HalvoryNodeWrapper* wrapper)
    : name_(std::move(name)), args_(std::move(args)), wrapper_(wrapper) {}

// A handler may keep its CallPtr and answer later; if the last copy goes away unanswered, the log
// still gets a result.
Call::~Call() {
    if (!answered_) fail("no answer");
}

HalvoryNode* Call::node() const { return wrapper_ ? wrapper_->node() : nullptr; }

// The first answer wins: a later ok or fail is dropped silently.
void Call::ok(std::string_view text) {
    if (answered_) return;
    answered_ = true;
    LOG_INFO("[Driver] {} ok {}", name_, text);
}

void Call::fail(std::string_view error) {
    if (answered_) return;
    answered_ = true;
    LOG_INFO("[Driver] {} failed: {}", name_, error);
}

// Both limits are inclusive. A false return has already answered the call, so the handler just
// returns.
bool Call::expect_args(size_t min, size_t max, std::string_view usage) {
    if (args_.size() >= min && args_.size() <= max) return true;
    fail(fmt::format("usage: {} {}", name_, usage));
    return false;
}

// at() throws for a missing argument, so expect_args has to come first.
std::optional<ActorId> Call::actor_arg(size_t index) {
    auto id = ActorId::create(args_.at(index));
    if (!id) {
        fail(fmt::format("not an actor id: {}", args_.at(index)));
        return std::nullopt;
    }
    return *id;
}

// A second command with the same name replaces the first.
Command::Command(const char* name, Handler handler) { registry()[name] = std::move(handler); }

// Compacts argv in place: {app, --driver-fifo, p, -x} becomes {app, -x} with argc 2. A
// --driver-fifo in last place has no value and stays in argv.
Options take_options(int& argc, char** argv) {
    Options options;
    int kept = argc > 0 ? 1 : 0;
    for (int i = kept; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word == "--driver-fifo" && i + 1 < argc) {
            options.fifo = argv[++i];
        } else if (word == "--driver-no-account") {
            options.skip_account = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    argv[argc] = nullptr;
    return options;
}

// Shared between the main thread and the reader thread.
struct Reader::State {
    std::string fifo;
    int stop_pipe[2] = {-1, -1};
    std::thread thread;
    std::mutex mutex;                      // guards wrapper
    HalvoryNodeWrapper* wrapper = nullptr;  // null before start and after the loop ends

    // Main thread: runs one line.
    void run(const std::string& line) {
        std::vector<std::string> words = split_words(line);
        if (words.empty()) return;
        HalvoryNodeWrapper* current = nullptr;
        {
            // Held only for the copy: the mutex is not recursive, so a handler that led to the
            // quit callback below would deadlock under it.
            std::lock_guard lock(mutex);
            current = wrapper;
        }
        const std::string name = words.front();
        words.erase(words.begin());
        auto call = std::make_shared<Call>(name, std::move(words), current);
        if (current == nullptr) {
            call->fail("the node is gone");
            return;
        }
        const auto found = registry().find(name);
        if (found == registry().end()) {
            call->fail("unknown command");
            return;
        }
        found->second(call);
    }

    void read_loop(const std::shared_ptr<State>& self) {
        // Read and write: the FIFO never reports an end while the test
        // closes and reopens its side.
        const int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            LOG_CRITICAL("[Driver] Can't open control FIFO {}: {}", fifo, std::strerror(errno));
            return;
        }
        std::string pending;
        char buffer[4096];
        for (;;) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            // Checked before reading, so a stop request wins over input still waiting in the FIFO.
            if (fds[1].revents != 0) break;
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            pending.append(buffer, static_cast<size_t>(got));
            // One read may bring several lines or part of one: "a\nb" queues "a" and keeps "b"
            // until its newline arrives.
            for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                // The queued call holds its own reference to the State, so a line that runs after
                // the Reader is destroyed finds a null wrapper, not freed memory.
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(), [self, line] { self->run(line); }, Qt::QueuedConnection);
            }
        }
        ::close(fd);
    }
};

Reader::Reader(std::string fifo) : state_(std::make_shared<State>()) {
    state_->fifo = std::move(fifo);
    if (::pipe2(state_->stop_pipe, O_CLOEXEC) != 0) state_->stop_pipe[0] = state_->stop_pipe[1] = -1;
}

Reader::~Reader() {
    {
        // Order matters: clear the wrapper, wake poll() through the pipe, join, and only then
        // close the descriptors the thread was polling.
        std::lock_guard lock(state_->mutex);
        state_->wrapper = nullptr;
    }
    if (state_->stop_pipe[1] >= 0) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t written = ::write(state_->stop_pipe[1], &byte, 1);
    }
    if (state_->thread.joinable()) state_->thread.join();
    for (const int fd : state_->stop_pipe)
        if (fd >= 0) ::close(fd);
}

void Reader::start(HalvoryNodeWrapper& wrapper) {
    // Does nothing without a FIFO path, without a stop pipe (the thread could not be woken to
    // join), or when already started.
    if (state_->fifo.empty() || state_->stop_pipe[0] < 0 || state_->thread.joinable()) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->wrapper = &wrapper;
    }
    // Once the loop ends the node is torn down: later lines find no node.
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, [state = state_] {
        std::lock_guard lock(state->mutex);
        state->wrapper = nullptr;
    });
    state_->thread = std::thread([state = state_] { state->read_loop(state); });
    LOG_INFO("[Driver] Reading commands from {}", state_->fifo);
}

}  // namespace Driver
