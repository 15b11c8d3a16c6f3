#pragma once
// A node with its account managers and a ledger, in a data folder of its own
// that is the current directory while it lives; the ledger's messages are
// recorded instead of sent.
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "chain/dag/dag.h"
#include "common/temp_dir.h"
#include "dfs/dfs_controller.h"
#include "managers/account_controller.h"
#include "managers/halvory_node.h"
#include "managers/token_manager.h"

namespace node_test {

class LedgerOnlyNode : public HalvoryNode {
public:
    LedgerOnlyNode() : HalvoryNode(false, false, false) {
        create_account_managers();
        dag_ = new Dag(this);
    }
    // Adds the DFS controller (its messages recorded as the ledger's are).
    void add_dfs() { dfs_ = new DfsController(*this, this); }
    // Adds the token manager.
    void add_token_manager() { token_manager_ = new TokenManager(this, this); }
    // Whether the node claims a live peer connection.
    bool has_active_connection() override { return connected; }
    bool connected = false;
    std::string send_message(const std::string& payload, MessageType type, SendMode mode, MessageStatus status,
                             const Responder& responder) override {
        sent.emplace_back(type, payload);
        return "sent";
    }
    std::vector<std::pair<MessageType, std::string>> sent;
};

struct Station {
    testing_support::TempDir dir;
    testing_support::ScopedCwd cwd{dir.path()};
    std::unique_ptr<LedgerOnlyNode> node = std::make_unique<LedgerOnlyNode>();
    AccountController& accounts() { return *node->accountController(); }
};

// A station whose node also has its DFS controller.
struct DfsStation : Station {
    DfsStation() {
        std::filesystem::create_directories("tmp");
        node->add_dfs();
    }
};

}  // namespace node_test
