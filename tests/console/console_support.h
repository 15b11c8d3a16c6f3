#pragma once
// Shared support of the console tests: a node with its account managers, its
// ledger and its DFS controller in a data folder of its own, the messages
// that one source file logged, read back from the log file, and what a call
// writes on standard output.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "chain/actor_index.h"
#include "chain/dag/dag.h"
#include "dfs/dfs_controller.h"
#include "common/log_capture.h"
#include "common/temp_dir.h"
#include "managers/account_controller.h"
#include "managers/halvory_node.h"

namespace console_test {

// A node holding the actor directory, the account controller, the ledger
// and the DFS controller (every actor saved gets its DFS folder); no
// network, no start-up.
class ConsoleNode : public HalvoryNode {
public:
    ConsoleNode() : HalvoryNode(false, false, false) {
        create_account_managers();
        dag_ = new Dag(this);
        dfs_ = new DfsController(*this, this);
        connect(actor_index_, &ActorIndex::actorSaved, dfs_, [this](ActorId id) { dfs_->actor_saved(id); },
                Qt::DirectConnection);
    }
};

// The messages of the log lines written from source file `file` (its base
// name), in order; a message may span several lines.
inline std::vector<std::string> messages_of(const std::string& log, const std::string& file) {
    std::vector<std::string> records;
    static const std::regex start(R"(^\d{4}\.\d\d\.\d\d \d\d:\d\d:\d\d\.\d{3} )");
    std::string current;
    size_t position = 0;
    while (position < log.size()) {
        size_t end = log.find('\n', position);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(position, end - position);
        if (std::regex_search(line, start) && !current.empty()) {
            records.push_back(current);
            current.clear();
        }
        current += current.empty() ? line : "\n" + line;
        position = end + 1;
    }
    if (!current.empty()) records.push_back(current);

    std::vector<std::string> messages;
    const std::regex from(R"( \[file:/)" + file + R"(:\d+\] \[[^\]]+\] )");
    for (const std::string& record : records) {
        std::smatch match;
        if (std::regex_search(record, match, from)) messages.push_back(match.suffix().str());
    }
    return messages;
}

// What the call writes on standard output (through a pipe, which no file
// size limit applies to).
template <typename Call>
std::string stdout_of(Call call) {
    std::fflush(stdout);
    int ends[2];
    if (::pipe(ends) != 0) return "(no pipe)";
    std::string shown;
    std::thread reader([&] {
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(ends[0], buffer, sizeof buffer)) > 0) shown.append(buffer, static_cast<size_t>(n));
    });
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(ends[1], STDOUT_FILENO);
    ::close(ends[1]);
    call();
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    reader.join();
    ::close(ends[0]);
    return shown;
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace console_test
