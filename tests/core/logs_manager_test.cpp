/*
 * Sends messages through two Qt log handlers and checks what reaches each sink: captured stdout,
 * files in the current folder, and an in-memory row model. Lines from anotherMessageHandler are
 * read back from the file opened by Logger::start_file, while messageHandler obeys the static
 * switches on LogsManager. Those switches and rows outlive a test, so the fixture resets them
 * after each one. Since times vary, most lines are compared after mask_times or against a regular
 * expression.
 */
#include <thread>

#include <QDateTime>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include "log_test_support.h"
#include "managers/logs_manager.h"

namespace {

using logtest::mask_times;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Puts the Qt handler and the second sink's switches back as the node has them.
class LogsManagerTest : public logtest::InTempFolder {
protected:
    // The handler goes back before the switches and rows are reset, and the base class runs last,
    // so its own clean-up no longer happens under a test's logging settings.
    void TearDown() override {
        LogsManager::qtHandler();
        LogsManager::toConsole = true;
        LogsManager::toFile = false;
        LogsManager::toModel = false;
        LogsManager::debugLogs = false;
        LogsManager::logs.clear();
        logtest::InTempFolder::TearDown();
    }
};

TEST_F(LogsManagerTest, QtWarningReachesTheFileWithItsBracesIntact) {
    LogsManager::etHandler();
    Logger::start_file("veltrane");
    CaptureStdout();
    // qWarning formats in printf style, so %d becomes 5 and {} stays plain text. A handler that
    // used the message as an fmt format string would take the braces for a placeholder.
    qWarning("a {} b %d", 5);
    EXPECT_EQ(GetCapturedStdout(), "");  // untagged, and debug output is off
    const std::string line = mask_times(last_log_line());
    // Qt names its source file in debug builds and leaves it out otherwise.
    EXPECT_TRUE(std::regex_match(
        line, std::regex(R"(D T T \[file:/(logs_manager_test\.cpp:\d+|FromQt:0)\] \[main\] a \{\} b 5)")))
        << line;
}

TEST_F(LogsManagerTest, QtMessageTypesMapToLevels) {
    // The field text brings its own leading space: an empty one gives "D T T [file:", and the
    // critical one gives "D T T [Critical] [file:".
    struct Case {
        QtMsgType type;
        std::string field;
        bool console_without_debug;
    };
    const Case cases[] = {
        {QtDebugMsg, "", false},
        {QtWarningMsg, "", false},
        {QtCriticalMsg, " [Critical]", false},
        {QtFatalMsg, " [Fatal]", true},  // the handler itself does not end the process
        {QtInfoMsg, " [Info]", true},
    };
    Logger::start_file("veltrane");
    // Only the last path component and the line number are expected in the log, as
    // websocket_service.cpp:77.
    const QMessageLogContext located("src/net/websocket_service.cpp", 77, "f", "default");
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        CaptureStdout();
        LogsManager::anotherMessageHandler(c.type, located, QStringLiteral("m {}"));
        const std::string console = GetCapturedStdout();
        // With debug output off the console depends on the type, but the file line checked next is
        // required for all five.
        EXPECT_EQ(console.empty(), !c.console_without_debug);
        EXPECT_EQ(mask_times(last_log_line()), "D T T" + c.field + " [file:/websocket_service.cpp:77] [main] m {}");
    }
    LogsManager::anotherMessageHandler(QtWarningMsg, QMessageLogContext(), QStringLiteral("bare"));
    EXPECT_EQ(mask_times(last_log_line()), "D T T [file:/FromQt:0] [main] bare");
}

TEST_F(LogsManagerTest, SecondSinkLinesAndModelRows) {
    LogsManager::toModel = true;
    const QMessageLogContext context;
    CaptureStdout();
    // Dropped because debugLogs is still false; the warning after it passes regardless.
    LogsManager::messageHandler(QtDebugMsg, context, QStringLiteral("dropped"));
    LogsManager::messageHandler(QtWarningMsg, context, QStringLiteral("careful"));
    LogsManager::setDebugLogs(true);
    LogsManager::messageHandler(QtDebugMsg, context, QStringLiteral("detail"));
    // A second thread shows a numeric id where the main one shows its name, and the escape byte
    // comes out as the visible text \x1B. Joining at once puts the line out before the capture is
    // read and keeps context valid for the lambda.
    std::thread([&context] { LogsManager::messageHandler(QtInfoMsg, context, QStringLiteral("\x1b[2J")); })
        .join();
    const std::string out = mask_times(GetCapturedStdout());
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(T \[main\] \[Warning\] careful
T \[main\] detail
T \[\d+\] \\x1B\[2J
)"))) << out;

    // Four messages were sent, and the dropped one leaves no row.
    ASSERT_EQ(LogsManager::logs.count(), 3);
    const QVariantMap first = LogsManager::logs.get(0);
    EXPECT_EQ(first.value("text"), "[Warning] careful");
    EXPECT_EQ(first.value("date").typeId(), QMetaType::LongLong);
    EXPECT_LE(std::abs(first.value("date").toLongLong() - QDateTime::currentMSecsSinceEpoch()), 5000);
    EXPECT_EQ(LogsManager::logs.roleNames().values().size(), 5);
}

TEST_F(LogsManagerTest, SecondSinkFileAndFatalRecords) {
    ASSERT_TRUE(QDir().mkdir("logs"));
    LogsManager::toConsole = false;
    LogsManager::toFile = true;
    const QMessageLogContext context;
    LogsManager::messageHandler(QtCriticalMsg, context, QStringLiteral("c"));
    LogsManager::messageHandler(QtFatalMsg, context, QStringLiteral("first \"quoted\""));
    LogsManager::messageHandler(QtFatalMsg, context, QStringLiteral("second"));

    QStringList logs = QDir("logs").entryList({"halvory-*.log"}, QDir::Files);
    // The wildcard also matches the fatal file, so that name is removed before checking that all
    // three messages shared one log.
    logs.removeAll("halvory-fatal.log");
    ASSERT_EQ(logs.size(), 1);
    EXPECT_TRUE(QRegularExpression(R"(^halvory-\d\d-\d\d-\d\d\.\d\d\.\d\d\.\d{3}\.log$)").match(logs[0]).hasMatch());
    const auto lines = logtest::read_lines(("logs/" + logs[0]).toStdString());
    // Fatal messages go here as well as to the fatal file: one critical and two fatal make three
    // lines.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[main\] \[Critical\] c)")))
        << lines[0];
    EXPECT_TRUE(lines[1].ends_with("[main] [Fatal Error] first \"quoted\""));

    const auto records = logtest::read_lines("logs/halvory-fatal.log");
    ASSERT_EQ(records.size(), 2u);
    // The pattern has a closing parenthesis directly before a quote, after am|pm, which would end
    // a raw string without the re delimiter.
    const std::regex shape(R"re(\{"message":".*","time":"\d{4}\.\d\d\.\d\d \d\d:\d\d:\d\d (am|pm)"\})re");
    for (const auto& record : records) EXPECT_TRUE(std::regex_match(record, shape)) << record;
    const QJsonObject parsed = QJsonDocument::fromJson(QByteArray::fromStdString(records[0])).object();
    EXPECT_EQ(parsed.value("message").toString(), "first \"quoted\"");
}

TEST_F(LogsManagerTest, SwitchesAndFilters) {
    LogsManager::on();
    EXPECT_TRUE(LogsManager::toConsole && LogsManager::toFile && LogsManager::toModel);
    EXPECT_TRUE(Logger::instance().file_output());
    EXPECT_TRUE(Logger::instance().log_path().starts_with("logs/halvory-"));
    LogsManager::off();
    EXPECT_FALSE(LogsManager::toConsole || LogsManager::toFile || LogsManager::toModel);
    EXPECT_FALSE(Logger::instance().file_output());
    LogsManager::onFile();
    EXPECT_TRUE(LogsManager::toFile && Logger::instance().file_output());
    LogsManager::offFile();
    EXPECT_FALSE(LogsManager::toFile || Logger::instance().file_output());

    const FileFilter& filter = Logger::instance().filter();
    // Logger is a shared instance that may already hold patterns, so growth by two is checked, not
    // an absolute size.
    const size_t before = filter.customPatterns.size();
    LogsManager::setFilesFilter({"network_manager", "websocket_service"});
    EXPECT_EQ(LogsManager::filesFilter, QList<QString>({"network_manager", "websocket_service"}));
    ASSERT_EQ(filter.customPatterns.size(), before + 2);
    EXPECT_EQ(filter.customPatterns.back(), "websocket_service");
    LogsManager::setAntiFilter(true);
    EXPECT_TRUE(LogsManager::antiFilter && filter.antiFilter);
    LogsManager::setAntiFilter(false);
    EXPECT_FALSE(filter.antiFilter);

    EXPECT_TRUE(LogsManager::normalizeFileName("a/b.cpp").isEmpty());
    CaptureStdout();
    LogsManager::print("plain");
    EXPECT_EQ(GetCapturedStdout(), "plain\n");
}

}  // namespace
