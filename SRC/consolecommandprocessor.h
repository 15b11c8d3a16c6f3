#pragma once
// ConsoleCommandProcessor: turns one line typed at the console into one
// action on the node. The line is trimmed and its white space outside
// double quotes collapsed, then matched case-sensitively against the command
// table (exact commands first, then command prefixes, then "quit" and
// "exit"); a command's words end at a blank or at the end of the line.
// Every outcome, a refusal with its reason included, is reported as an Info
// log line. Paths typed are read from the folder the program was started
// in, and a leading "~" is the home folder. An argument that holds blanks is
// written in double quotes. The seed commands write to the terminal only, so
// the seed never reaches the log file.
//
// Main thread only: the console hands it each finished line; the calls into
// the node are synchronous.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <QObject>

#include "dfs/dfs_error.h"

class HalvoryNode;

class ConsoleCommandProcessor : public QObject {
    Q_OBJECT

public:
    // Paths typed at the console are read from start_folder, the folder the
    // user started the program in (empty: the current directory).
    explicit ConsoleCommandProcessor(HalvoryNode& node, QObject* parent = nullptr,
                                     std::filesystem::path start_folder = {});

    // Normalises the line and runs at most one command.
    void processInputCommand(const std::string& line);

    // The handlers; each takes the normalised line.
    void showWalletsList(const std::string& line);
    void showSectionsCount(const std::string& line);
    void showDfsSize(const std::string& line);
    void showHelp();
    void sendDfsAdd(const std::string& line);
    void sendDfsRemove(const std::string& line);
    void sendWalletTransfer(const std::string& line);
    void sendWalletAdd(const std::string& line);
    void sendWalletRename(const std::string& line);
    void exportProfileFile(const std::string& line);
    void exportProfilePhrase(const std::string& line);
    void exportProfileHex(const std::string& line);

    // The words after the command (a quoted word may hold blanks) when there
    // are exactly count of them; otherwise an empty list after a line saying
    // what was wrong.
    std::vector<std::string> getExpectedArgument(const std::string& line, const std::string& command,
                                                 std::size_t count);
    // A path as typed, made usable: a leading "~" or "~user" is that home
    // folder, and a relative path lies in the start folder.
    std::filesystem::path typedPath(const std::string& typed) const;
    // The last component of a path (empty for a path ending in a slash).
    static std::string getFileName(const std::string& path);
    // The user's text of a DFS error.
    static std::string getErrorMessage(Dfs::DfsError error);

private:
    HalvoryNode& node_;
    std::filesystem::path start_folder_;
};
