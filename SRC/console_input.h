#pragma once
// A line-oriented command loop on standard input, the plain alternative to
// the interactive console: nothing in the program starts it.

#include <chrono>
#include <iosfwd>

class HalvoryNode;

// Reads lines from input and hands each non-empty one, announced as
// "Received command: <line>" on standard output, to a command processor of
// its own; pauses after every line. Ends after the line "exit" exactly
// (asking the application to quit through a queued call), or at the end of
// the input, after which no command can come.
void runConsoleMorvathInput(HalvoryNode& node, std::istream& input,
                            std::chrono::milliseconds pause = std::chrono::seconds(3));
// The same on standard input.
void runConsoleMorvathInput(HalvoryNode& node);
