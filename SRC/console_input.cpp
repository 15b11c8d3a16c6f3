/*
 * Feeds a stream line by line to one command processor that lasts for the whole call, blocking the
 * calling thread meanwhile.
 */
#include "SRC/console_input.h"

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include <QCoreApplication>
#include <QMetaObject>

#include "SRC/consolecommandprocessor.h"

void runConsoleMorvathInput(HalvoryNode& node, std::istream& input, std::chrono::milliseconds pause) {
    ConsoleCommandProcessor processor(node);
    std::string line;
    while (std::getline(input, line)) {
        if (!line.empty()) {
            const std::string text = "Received command: " + line + "\n";
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fflush(stdout);
            processor.processInputCommand(line);
        }
        std::this_thread::sleep_for(pause);
        // Tested after the command has run, so "exit" reaches the processor too; "exit " with a
        // trailing space does not end the loop.
        if (line == "exit") {
            if (auto* app = QCoreApplication::instance()) {
                // Queued, so quit runs from the application's event loop, whichever thread reads
                // here.
                QMetaObject::invokeMethod(app, &QCoreApplication::quit, Qt::QueuedConnection);
            }
            return;
        }
    }
}

void runConsoleMorvathInput(HalvoryNode& node) { runConsoleMorvathInput(node, std::cin); }
