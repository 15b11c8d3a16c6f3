/*
 * Takes over Qt's process-wide message handler and turns each message into log output along one of
 * two paths. The handler that etHandler installs maps the message to a logger level, asks the
 * logger which targets want it and prints one line there. The other path, messageHandler into
 * makeLog, writes to the console, a list model and a file of its own, steered by atomic switches.
 * The on and off functions flip those switches and, where files are concerned, start or stop the
 * logger's file as well.
 */
#include "managers/logs_manager.h"

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string_view>

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <fmt/std.h>

#include "utils/logger.h"

namespace {

// The decimal number of the calling thread's native identifier.
QString thread_number() { return QString::fromStdString(fmt::format("{}", std::this_thread::get_id())); }

LogLevel level_of(QtMsgType type) {
    switch (type) {
        case QtDebugMsg:
        case QtWarningMsg: return LogLevel::Untagged;
        case QtCriticalMsg: return LogLevel::Critical;
        case QtFatalMsg: return LogLevel::Fatal;
        // Covers QtInfoMsg, which has no case of its own.
        default: return LogLevel::Info;
    }
}

}  // namespace

std::atomic<bool> LogsManager::toConsole{true};
std::atomic<bool> LogsManager::toFile{false};
std::atomic<bool> LogsManager::toModel{false};
VariantModel LogsManager::logs{nullptr, {"text", "date", "file", "line", "func"}};
QList<QString> LogsManager::filesFilter;
std::atomic<bool> LogsManager::antiFilter{false};
std::atomic<bool> LogsManager::debugLogs{false};
const QString LogsManager::currentThread = thread_number();

void LogsManager::etHandler() {
    // Belongs before the first output on the standard streams, as a later call has no guaranteed
    // effect. From here on, text written through iostreams and through stdio may appear out of
    // order unless flushed.
    std::ios_base::sync_with_stdio(false);
    qInstallMessageHandler(&LogsManager::anotherMessageHandler);
}

void LogsManager::qtHandler() { qInstallMessageHandler(nullptr); }

void LogsManager::emptyHandler() {
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
}

void LogsManager::anotherMessageHandler(QtMsgType type, const QMessageLogContext& context,
                                        const QString& message) {
    const LogLevel level = level_of(type);
    const bool has_file = context.file != nullptr && context.file[0] != '\0';
    const std::string_view file = has_file ? std::string_view(context.file) : std::string_view("FromQt");
    // A negative line would wrap in the cast: -1 would become 4294967295 with a 32-bit unsigned.
    const unsigned line = context.line > 0 ? static_cast<unsigned>(context.line) : 0;
    // Asked first, so a message that no target wants costs no UTF-8 conversion.
    const detail::LogTargets targets = detail::log_targets(level, file);
    if (!targets.console && !targets.file) return;
    // Needs a name because the view passed below points into its bytes.
    const QByteArray text = message.toUtf8();
    // Printed through "{}", so braces in Qt's text stay as they are.
    detail::println_impl(level, file, line, "{}",
                         std::string_view(text.constData(), static_cast<size_t>(text.size())));
}

void LogsManager::messageHandler(QtMsgType type, const QMessageLogContext& context,
                                 const QString& message) {
    const QString file = QString::fromUtf8(context.file);
    const QString function = QString::fromUtf8(context.function);
    switch (type) {
        case QtWarningMsg:
            makeLog(file, context.line, function, QStringLiteral("[Warning] ") + message);
            return;
        case QtCriticalMsg:
            makeLog(file, context.line, function, QStringLiteral("[Critical] ") + message);
            return;
        case QtInfoMsg:
            makeLog(file, context.line, function, message);
            return;
        case QtFatalMsg: {
            makeLog(file, context.line, function, QStringLiteral("[Fatal Error] ") + message);
            // Qt ends the process once the handler of a fatal message returns, so the record is
            // written and closed right here. Opening does not create the logs directory; without
            // it the record is skipped.
            QFile fatal(QStringLiteral("logs/halvory-fatal.log"));
            if (!fatal.open(QIODevice::WriteOnly | QIODevice::Append)) return;
            const QJsonObject record{
                {QStringLiteral("message"), message},
                {QStringLiteral("time"),
                 QDateTime::currentDateTime().toString(QStringLiteral("yyyy.MM.dd hh:mm:ss ap"))}};
            fatal.write(QJsonDocument(record).toJson(QJsonDocument::Compact) + '\n');
            fatal.close();
            return;
        }
        default:
            if (debugLogs) makeLog(file, context.line, function, message);
            return;
    }
}

void LogsManager::makeLog(const QString&, int, const QString&, const QString& message) {
    // Named once, at the first call.
    static QFile file(QStringLiteral("logs/halvory") +
                      QDateTime::currentDateTime().toString(QStringLiteral("-MM-dd-hh.mm.ss.zzz")) +
                      QStringLiteral(".log"));
    // Separate locks, so a slow file write does not hold up the model.
    static std::mutex model_mutex;
    static std::mutex file_mutex;

    if (toFile) {
        std::lock_guard lock(file_mutex);
        // Opened by the first message that finds toFile on, and left open when the switch goes
        // off, so logging later resumes in the same file. After a failed open the next message
        // tries again.
        if (!file.isOpen()) file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text);
    }
    // Read once, so console, model and file agree on the moment. A line looks like "12:30:05.120
    // [main] text".
    const QDateTime now = QDateTime::currentDateTime();
    const QString number = thread_number();
    const QString tag = number == currentThread ? QStringLiteral("[main] ")
                                                : QStringLiteral("[") + number + QStringLiteral("] ");
    const QString line = now.toString(QStringLiteral("hh:mm:ss.zzz ")) + tag + message;

    if (toConsole) {
        // The console sink escapes control characters in the text.
        Logger::instance().write_console(LogLevel::Untagged, (line + QLatin1Char('\n')).toStdString());
    }
    if (toModel) {
        std::lock_guard lock(model_mutex);
        logs.append({{QStringLiteral("text"), message},
                     {QStringLiteral("date"), QVariant::fromValue<qint64>(now.toMSecsSinceEpoch())}});
    }
    if (toFile) {
        std::lock_guard lock(file_mutex);
        // False after a failed open, and also when toFile was switched on after the first test
        // above; the line is then skipped.
        if (file.isWritable()) {
            // Both placeholders are filled in one pass, so a "%1" inside the message stays as
            // text.
            file.write(QStringLiteral("%1 %2\n").arg(now.toString(QStringLiteral("yyyy-MM-dd")), line).toUtf8());
            file.flush();
        }
    }
}

void LogsManager::on() {
    toConsole = true;
    toFile = true;
    toModel = true;
    Logger::start_file("halvory");
}

void LogsManager::off() {
    toConsole = false;
    toFile = false;
    toModel = false;
    Logger::stop_file();
}

// Two different files are involved: toFile steers the one makeLog writes, start_file the logger's
// own.
void LogsManager::onFile() {
    toFile = true;
    Logger::start_file("halvory");
}

void LogsManager::offFile() {
    toFile = false;
    Logger::stop_file();
}

void LogsManager::setAntiFilter(bool on) {
    antiFilter = on;
    Logger::instance().set_anti_filter(on);
}

// The list is replaced here, but the logger's patterns are only added to: after calls with {a} and
// then {b}, filesFilter holds b while the logger has been given both.
void LogsManager::setFilesFilter(const QList<QString>& files) {
    filesFilter = files;
    for (const QString& entry : files) Logger::instance().add_custom_pattern(entry.toStdString());
}

// Ignores the switches. The length is passed explicitly, so text containing NUL bytes is written
// whole.
void LogsManager::print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

QString LogsManager::normalizeFileName(const QString&) { return {}; }
