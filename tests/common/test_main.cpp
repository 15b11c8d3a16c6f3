// Test entry: a Qt core application exists for the whole run, so tests can
// use timers, sockets and nested event loops.
#include <csignal>

#include <QCoreApplication>
#include <gtest/gtest.h>

#include "utils/hlv_utils.h"
#include "utils/logger.h"

int main(int argc, char** argv) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // As in the program, the logger is created first, so this thread's lines
    // are labelled "main" whatever a test starts first.
    Logger::instance();
    ::testing::InitGoogleTest(&argc, argv);
    Utils::use_poll_event_dispatcher();
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
