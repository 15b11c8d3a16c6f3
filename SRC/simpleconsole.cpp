#include "SRC/simpleconsole.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <utility>

#include <QCoreApplication>
#include <QMetaObject>

namespace {

// The console that the hooks reach. The hooks hold this mutex for their
// whole output, and the destructor clears the pointer under it, so a hook
// never touches a console that is being destroyed. Order: this mutex, then
// the console mutex.
std::mutex g_instance_mutex;
SimpleConsole* g_instance = nullptr;

void write_out(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}

void flush_out() { std::fflush(stdout); }

}  // namespace

SimpleConsole::SimpleConsole(Handler handler) : m_handler(std::move(handler)) {}

SimpleConsole* SimpleConsole::start(Handler handler) {
    {
        std::lock_guard lock(g_instance_mutex);
        if (g_instance != nullptr) return g_instance;
    }
    auto* console = new SimpleConsole(std::move(handler));
    console->init();
    return console;
}

SimpleConsole* SimpleConsole::getInstance() {
    std::lock_guard lock(g_instance_mutex);
    return g_instance;
}

void SimpleConsole::init() {
    m_termiosSaved = ::tcgetattr(STDIN_FILENO, &m_savedTermios) == 0;
    if (m_termiosSaved) {
        termios raw = m_savedTermios;
        // Byte by byte without echo; ISIG stays on, so Ctrl-C still raises
        // SIGINT, and output processing still ends lines with CR LF.
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 1;
        ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    connect(this, &SimpleConsole::commandEntered, this, &SimpleConsole::handleCommand, Qt::QueuedConnection);
    {
        // The prompt and the publication together: a log line from another
        // thread either comes before both or finds the prompt to redraw.
        std::lock_guard instance_lock(g_instance_mutex);
        QMutexLocker lock(&m_mutex);
        write_out("> ");
        flush_out();
        g_instance = this;
    }
    m_running.store(true);
    m_thread = std::thread([this] { inputLoop(); });
}

SimpleConsole::~SimpleConsole() {
    {
        std::lock_guard lock(g_instance_mutex);
        if (g_instance == this) g_instance = nullptr;
    }
    m_running.store(false);
    if (m_termiosSaved) ::tcsetattr(STDIN_FILENO, TCSANOW, &m_savedTermios);
    if (m_thread.joinable()) m_thread.join();
}

void SimpleConsole::inputLoop() {
    while (m_running.load()) {
        unsigned char byte = 0;
        if (::read(STDIN_FILENO, &byte, 1) != 1) {
            // Nothing within the read timeout, end of input or an error.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        QMutexLocker lock(&m_mutex);
        if (!handleByte(byte)) return;
    }
}

bool SimpleConsole::handleByte(unsigned char byte) {
    switch (byte) {
        case 8:
        case 127:
            if (m_cursor > 0) {
                m_line.erase(m_cursor - 1, 1);
                --m_cursor;
                redraw();
            }
            return true;
        case 10:
        case 13: {
            if (m_line.empty()) {
                write_out("\n> ");
                flush_out();
                return true;
            }
            const std::string line = std::exchange(m_line, std::string());
            m_cursor = 0;
            write_out("\n");
            flush_out();
            Q_EMIT commandEntered(QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())));
            return true;
        }
        case 3:
            write_out("\nExiting...\n");
            flush_out();
            m_running.store(false);
            if (auto* app = QCoreApplication::instance()) {
                QMetaObject::invokeMethod(app, &QCoreApplication::quit, Qt::QueuedConnection);
            }
            return false;
        default:
            if (byte >= 32 && byte <= 126) {
                m_line.insert(m_cursor, 1, static_cast<char>(byte));
                ++m_cursor;
                redraw();
            }
            return true;
    }
}

void SimpleConsole::drawLine() {
    write_out("> ");
    write_out(m_line);
    const int after = static_cast<int>(m_line.size() - m_cursor);
    if (after > 0) {
        char move[32];
        const int size = std::snprintf(move, sizeof move, "\x1b[%dD", after);
        write_out(std::string_view(move, static_cast<size_t>(size)));
    }
}

void SimpleConsole::redraw() {
    write_out("\r\x1b[K");
    drawLine();
    flush_out();
}

void SimpleConsole::handleCommand(QString command) {
    if (!m_handler) return;
    m_handler(command.toStdString());
}

void SimpleConsole::preserveInput() {
    std::lock_guard instance_lock(g_instance_mutex);
    if (g_instance == nullptr) return;
    QMutexLocker lock(&g_instance->m_mutex);
    write_out("\r\x1b[K");
    flush_out();
}

void SimpleConsole::restoreInput() {
    std::lock_guard instance_lock(g_instance_mutex);
    if (g_instance == nullptr) return;
    QMutexLocker lock(&g_instance->m_mutex);
    g_instance->drawLine();
    flush_out();
}
