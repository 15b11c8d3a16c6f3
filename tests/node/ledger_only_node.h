#pragma once
// A node with its account managers and a ledger, in a data folder of its own
// that is the current directory while it lives; the ledger's messages are
// recorded instead of sent.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "chain/dag/dag.h"
#include "common/temp_dir.h"
#include "managers/account_controller.h"
#include "managers/halvory_node.h"

namespace node_test {

class LedgerOnlyNode : public HalvoryNode {
public:
    LedgerOnlyNode() : HalvoryNode(false, false, false) {
        create_account_managers();
        dag_ = new Dag(this);
    }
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

}  // namespace node_test
