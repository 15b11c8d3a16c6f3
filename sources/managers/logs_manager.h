#pragma once
// Routes Qt's own diagnostics into the node's logger, and carries a second,
// self-contained log sink (console lines, a list model for a view, its own
// log file and a JSON file of fatal messages) that the node does not install.
// All state is static; no instance is needed. The switches may be read by any
// thread that reports a Qt message.

#include <atomic>
#include <string>

#include <QList>
#include <QObject>
#include <QString>
#include <QtGlobal>

#include "utils/variant_model.h"

class LogsManager : public QObject {
    Q_OBJECT

public:
    LogsManager() = default;

    // Stops syncing the standard streams with stdio and installs
    // anotherMessageHandler as Qt's message handler.
    static void etHandler();
    // Restores Qt's default handler.
    static void qtHandler();
    // Installs a handler that ignores every message.
    static void emptyHandler();

    // The installed handler: one logger line per Qt message, the text printed
    // as it is. debug and warning are untagged, critical is Critical, fatal is
    // Fatal, everything else Info; the file is Qt's source file or "FromQt".
    static void anotherMessageHandler(QtMsgType type, const QMessageLogContext& context,
                                      const QString& message);

    // The second sink's handler (not installed by the node).
    static void messageHandler(QtMsgType type, const QMessageLogContext& context,
                               const QString& message);
    // Writes one message to the second sink's outputs; only the message is used.
    static void makeLog(const QString& file, int line, const QString& function,
                        const QString& message);

    static void on();
    static void off();
    static void onFile();
    static void offFile();
    static void onConsole() { toConsole = true; }
    static void offConsole() { toConsole = false; }
    static void onQml() { toModel = true; }
    static void offQml() { toModel = false; }
    static void setDebugLogs(bool on) { debugLogs = on; }
    static void setAntiFilter(bool on);
    // Keeps the list and adds each entry to the logger's custom patterns.
    static void setFilesFilter(const QList<QString>& files);
    static void print(const std::string& text);
    static QString normalizeFileName(const QString& file);

    static std::atomic<bool> toConsole;  // makeLog prints on standard output
    static std::atomic<bool> toFile;     // makeLog writes its log file
    static std::atomic<bool> toModel;    // makeLog appends rows to logs
    // Rows "text" and "date" of logged messages; written under makeLog's lock.
    static VariantModel logs;
    static QList<QString> filesFilter;  // main thread only
    static std::atomic<bool> antiFilter;
    static std::atomic<bool> debugLogs;  // Qt debug messages reach the second sink
    static const QString currentThread;  // number of the thread that ran static initialisation

Q_SIGNALS:
    void makeLogSignal(QString file, int line, QString function, QString message);
};
