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

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the UTF-8 sequence that a byte starts, or 0 when it starts
// none (a continuation byte, a lead of an overlong form, or of a code point
// past U+10FFFF).
size_t sequence_length(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Whether the byte may follow the bytes gathered so far. The second byte
// decides what the lead leaves open: it shuts out overlong forms, UTF-16
// surrogates and code points past U+10FFFF.
bool continues(const std::string& gathered, unsigned char byte) {
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (gathered.size() == 1) {
        switch (static_cast<unsigned char>(gathered[0])) {
            case 0xE0: low = 0xA0; break;
            case 0xED: high = 0x9F; break;
            case 0xF0: low = 0x90; break;
            case 0xF4: high = 0x8F; break;
            default: break;
        }
    }
    return byte >= low && byte <= high;
}

// A whole character other than the C1 control characters U+0080 to U+009F
// (C2 80 to C2 9F).
bool is_printable(const std::string& character) {
    return !(character.size() == 2 && static_cast<unsigned char>(character[0]) == 0xC2 &&
             static_cast<unsigned char>(character[1]) < 0xA0);
}

// Where the character before byte index `at` begins (at > 0).
size_t previous_character(const std::string& text, size_t at) {
    do {
        --at;
    } while (at > 0 && is_continuation(static_cast<unsigned char>(text[at])));
    return at;
}

// The number of characters of UTF-8 text.
int character_count(std::string_view text) {
    int count = 0;
    for (const char c : text) {
        if (!is_continuation(static_cast<unsigned char>(c))) ++count;
    }
    return count;
}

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
    if ((byte >= 0x80 || !m_pending.empty()) && gatherUtf8(byte)) return true;
    switch (byte) {
        case 8:
        case 127:
            if (m_cursor > 0) {
                const size_t start = previous_character(m_line, m_cursor);
                m_line.erase(start, m_cursor - start);
                m_cursor = start;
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
            if (byte >= 32 && byte <= 126) insertText(std::string(1, static_cast<char>(byte)));
            return true;
    }
}

bool SimpleConsole::gatherUtf8(unsigned char byte) {
    if (!m_pending.empty()) {
        if (continues(m_pending, byte)) {
            m_pending.push_back(static_cast<char>(byte));
            if (m_pending.size() == m_pendingLength) {
                const std::string character = std::exchange(m_pending, std::string());
                if (is_printable(character)) insertText(character);
            }
            return true;
        }
        // The character was cut short: its bytes are dropped, and this byte
        // counts on its own.
        m_pending.clear();
    }
    if (byte < 0x80) return false;
    if (const size_t length = sequence_length(byte); length != 0) {
        m_pending.assign(1, static_cast<char>(byte));
        m_pendingLength = length;
    }
    // A byte that starts no character is dropped.
    return true;
}

void SimpleConsole::insertText(const std::string& text) {
    m_line.insert(m_cursor, text);
    m_cursor += text.size();
    redraw();
}

void SimpleConsole::drawLine() {
    write_out("> ");
    write_out(m_line);
    const int after = character_count(std::string_view(m_line).substr(m_cursor));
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
