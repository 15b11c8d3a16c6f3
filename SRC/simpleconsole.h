#pragma once
// SimpleConsole: the interactive one-line editor of the console client. It
// puts standard input into raw mode (no canonical input, no echo; the signal
// keys stay on), reads the keyboard byte by byte on a thread of its own,
// keeps the line being typed, redraws it after every change and hands each
// finished line to the main thread, where the handler given to start() runs.
//
// The keyboard is read as UTF-8: the bytes of one character are gathered
// until it is whole, and the line is edited by character (a backspace takes
// the whole character before the cursor). Malformed sequences and control
// characters never enter the line.
//
// The logger calls preserveInput() and restoreInput() around every console
// log line, so log lines appear above the line being typed, never inside it.
//
// Threads: the input thread handles bytes under the console mutex; the main
// thread runs the handler; the two static hooks may be called from any
// thread, also while the console is being made or destroyed on the main
// thread. The console mutex is not recursive: nothing that runs while it is
// held logs.

#include <termios.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

#include <QMutex>
#include <QObject>
#include <QString>

class SimpleConsole : public QObject {
    Q_OBJECT

public:
    using Handler = std::function<void(const std::string&)>;

    // The first call makes the console (no Qt parent; it belongs to the
    // calling thread), keeps the handler, sets the terminal mode, starts the
    // input thread and prints the prompt. A later call returns the existing
    // console and drops the handler it was given. The caller owns the
    // console and deletes it at the end of the run.
    static SimpleConsole* start(Handler handler);
    // The console that start() made, or null before that and after it was
    // destroyed. For the main thread; other threads use the two hooks.
    static SimpleConsole* getInstance();

    // Clears the line being typed (back to column 0, erase to the end of
    // the line). Does nothing without a console.
    static void preserveInput();
    // Draws the prompt and the line being typed again, the terminal cursor
    // on the insertion point. Does nothing without a console.
    static void restoreInput();

    // Stops the input thread and writes back the terminal settings that
    // start() found.
    ~SimpleConsole() override;

    SimpleConsole(const SimpleConsole&) = delete;
    SimpleConsole& operator=(const SimpleConsole&) = delete;

Q_SIGNALS:
    // A finished, non-empty line; emitted on the input thread.
    void commandEntered(QString command);

public Q_SLOTS:
    // Main thread: hands the line to the handler, when there is one.
    void handleCommand(QString command);

private:
    explicit SimpleConsole(Handler handler);

    void init();
    void inputLoop();
    // Handles one byte under the console mutex; false once the loop ends.
    bool handleByte(unsigned char byte);
    // A byte of 128 or above: gathers the bytes of one UTF-8 character and
    // inserts it once whole. False when the byte continues no sequence and
    // starts none (it is then handled as a byte of its own, or dropped).
    bool gatherUtf8(unsigned char byte);
    void insertText(const std::string& text);
    void redraw();
    // The prompt, the line and the cursor-left sequence; under the mutex.
    void drawLine();

    std::thread m_thread;
    std::atomic<bool> m_running{false};
    // Guards m_line, m_cursor and every write of the editor to the terminal.
    QMutex m_mutex;
    // UTF-8 text of printable characters only.
    std::string m_line;
    // Insertion point in bytes, 0 to m_line.size(), always at the start of
    // a character.
    size_t m_cursor = 0;
    // The first bytes of a character still being typed, and its length.
    std::string m_pending;
    size_t m_pendingLength = 0;
    Handler m_handler;
    termios m_savedTermios{};
    // Whether m_savedTermios holds what standard input had; only then is it
    // written back.
    bool m_termiosSaved = false;
};
