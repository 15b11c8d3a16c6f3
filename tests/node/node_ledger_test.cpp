// The ledger inside the node: created at start-up, its controls checked when
// the node is ready, its synchronisation timer driven through the node's
// queued slots from any thread, its status line, and the genesis of a new
// network. process() may run once per process, so the case runs in a fresh
// child process (a death test in the "threadsafe" style).
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <QTimer>
#include <gtest/gtest.h>

#include "chain/dag/dag.h"
#include "common/fresh_process.h"
#include "common/log_capture.h"
#include "common/net_namespace.h"
#include "common/temp_dir.h"
#include "managers/account_controller.h"
#include "managers/halvory_node.h"
#include "managers/halvory_node_wrapper.h"

using testing_support::LogCapture;
using testing_support::ScopedCwd;
using testing_support::TempDir;

namespace {

class NodeLedger : public ::testing::Test {
protected:
    NodeLedger() : cwd_(dir_.path()) {}
    TempDir dir_;
    ScopedCwd cwd_;
};

}  // namespace

TEST_F(NodeLedger, LedgerIsWiredIntoTheNodeAndFoundsANetwork) {
    IN_FRESH_PROCESS({
        LogCapture log;
        auto wrapper = std::make_unique<HalvoryNodeWrapper>(nullptr, false, false, true);
        wrapper->Init(false);
        HalvoryNode* node = wrapper->node();
        ASSERT_NE(node->dag(), nullptr);
        // Without a profile there is no system actor to found a network with.
        EXPECT_FALSE(node->create_new_dag());

        // A new profile starts the node: the controls are checked, then the
        // start line.
        ASSERT_TRUE(node->accountController()->create_profile(AccountController::login_hash("founder", "pw"),
                                                              ActorType::DAppMaster));
        ASSERT_TRUE(testnet::waitUntil([&] { return log.contains("Your node successfully started"); }, 5000));
        const std::string text = log.text();
        ASSERT_NE(text.find("[Dag] Check controls..."), std::string::npos);
        EXPECT_LT(text.find("[Dag] Check controls..."), text.find("Your node successfully started"));
        // An empty ledger is a normal state: nothing critical about it.
        EXPECT_EQ(text.find("[Critical] [file:/dag_control.cpp"), std::string::npos) << text;

        // The genesis: one transaction of the system actor to itself in
        // section 0, with its control; Ready; the network id is the founder's.
        const ActorId system = node->accountController()->system_actor().id();
        ASSERT_TRUE(node->create_new_dag());
        Dag& dag = *node->dag();
        EXPECT_EQ(dag.current_section(), 0);
        EXPECT_EQ(dag.first_saved_section(), 0);
        EXPECT_EQ(dag.status(), DagStatus::Ready);
        EXPECT_EQ(node->network_id(), system);
        const auto genesis = dag.read_section(0);
        ASSERT_TRUE(genesis.has_value());
        ASSERT_EQ(genesis->transactions.size(), 1u);
        const Transaction& t = *genesis->transactions.begin();
        EXPECT_EQ(t.type(), TransactionType::Genesis);
        EXPECT_EQ(t.sender(), system);
        EXPECT_EQ(t.receiver(), system);
        EXPECT_TRUE(genesis->control.has_value());
        // A ledger that has a section founds nothing.
        EXPECT_FALSE(node->create_new_dag());
        EXPECT_EQ(dag.read_section(0)->transactions.size(), 1u);

        // The reward and token managers exist, the timers are the actors,
        // reward and status timers, and a reward tick asks for the floor
        // amount (no traffic yet) of the MVTH token.
        ASSERT_NE(node->dataMiningManager(), nullptr);
        ASSERT_NE(node->tokenManager(), nullptr);
        std::vector<int> intervals;
        for (QTimer* timer : node->findChildren<QTimer*>(Qt::FindDirectChildrenOnly)) {
            if (timer->isActive() && !timer->isSingleShot()) intervals.push_back(timer->interval());
        }
        EXPECT_EQ(intervals, (std::vector<int>{30000, 60000, 10000}));
        QMetaObject::invokeMethod(node, "timer_reward_request");
        EXPECT_TRUE(log.contains("[Reward] Sended Dfs::Reward::RequestReward { DataStoredSize: 0, "
                                 "TypeFunctioningObj: 0, BytesSent: 0"));
        EXPECT_TRUE(log.contains("token: 468faf2f1be6504a9a26f7f027f7e43380b0d77d, amount: 0.0e,"));
        EXPECT_EQ(dag.sended_transactions_count(), 1u);

        // The status line.
        QMetaObject::invokeMethod(node, "timer_info_print");
        EXPECT_TRUE(log.contains("[Dag] Last: 0 (0x0) section, status: "));

        // The timer, asked for from another thread, runs on the node's thread
        // and its expiry reaches the ledger.
        std::thread([&] { node->dag_timer_start(20); }).join();
        EXPECT_TRUE(testnet::waitUntil([&] { return log.contains("[Dag] Timer tick"); }, 5000));
        EXPECT_EQ(dag.status(), DagStatus::Sync);  // the tick opened a new poll
        std::thread([&] { node->dag_timer_stop(); }).join();
        EXPECT_TRUE(testnet::waitUntil([&] { return !dag.timer()->isActive(); }, 5000));

        wrapper.reset();
    });
}
