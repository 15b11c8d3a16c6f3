// Founding a new network: the first profile and its genesis, and the nodes
// that must not found one (a profile, a ledger or a network id already
// there).
#include <string>

#include <gtest/gtest.h>
#include <sodium.h>

#include "chain/actor_index.h"
#include "common/log_capture.h"
#include "node/ledger_only_node.h"

using node_test::Station;
using testing_support::LogCapture;

namespace {

class NetworkFounding : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

const std::string kLogin = "founder-login";

}  // namespace

TEST_F(NetworkFounding, TheFirstProfileSignsTheGenesisAndNamesTheNetwork) {
    Station s;
    LogCapture log;
    ASSERT_TRUE(s.node->create_new_network(kLogin, "pw"));
    EXPECT_TRUE(log.contains("] [main] [Node] Create network\n")) << log.text();
    EXPECT_TRUE(log.contains("[Success] [file:/halvory_node_network.cpp")) << log.text();
    EXPECT_TRUE(log.contains("[Node] New network created"));
    // The login is half of the profile key's input.
    EXPECT_FALSE(log.contains(kLogin));

    const Actor<KeyPrivate>& system = s.accounts().system_actor();
    EXPECT_EQ(system.type(), ActorType::DAppMaster);
    EXPECT_EQ(s.node->network_id(), system.id());
    EXPECT_EQ(AccountController::profilesList(), std::set<ActorId>{system.id()});
    Dag& dag = *s.node->dag();
    EXPECT_EQ(dag.status(), DagStatus::Ready);
    const auto genesis = dag.read_section(0);
    ASSERT_TRUE(genesis.has_value());
    ASSERT_EQ(genesis->transactions.size(), 1u);
    const Transaction& tx = *genesis->transactions.begin();
    EXPECT_EQ(tx.type(), TransactionType::Genesis);
    EXPECT_EQ(tx.sender(), system.id());
    EXPECT_EQ(tx.receiver(), system.id());

    // A second founding finds the profile and makes nothing.
    LogCapture again;
    EXPECT_FALSE(s.node->create_new_network("other", "pw"));
    EXPECT_TRUE(again.contains("Cannot create a new network: existing profile data found"));
    EXPECT_EQ(AccountController::profilesList().size(), 1u);
    EXPECT_EQ(dag.read_section(0)->transactions.size(), 1u);
}

TEST_F(NetworkFounding, ANodeWithALedgerOrANetworkFoundsNothing) {
    {
        // A ledger synchronised from a network, no profile.
        Station s;
        Section section;
        section.number = 0;
        ASSERT_TRUE(s.node->dag()->write_section(section));
        s.node->dag()->set_current_section(0);
        LogCapture log;
        EXPECT_FALSE(s.node->create_new_network(kLogin, "pw"));
        EXPECT_TRUE(log.contains("Cannot create a new network: the ledger already holds sections"));
        EXPECT_FALSE(log.contains("[Node] Create network"));
        EXPECT_TRUE(AccountController::profilesList().empty());
        EXPECT_TRUE(s.accounts().empty());
    }
    // A network id learnt from a peer.
    Station s;
    const ActorId other(std::string(40, 'a'));
    s.node->actorIndex()->set_network_id(other);
    LogCapture log;
    EXPECT_FALSE(s.node->create_new_network(kLogin, "pw"));
    EXPECT_TRUE(log.contains("Cannot create a new network: the node already knows the network " + other.to_string()));
    EXPECT_TRUE(AccountController::profilesList().empty());
    EXPECT_EQ(s.node->dag()->current_section(), -1);
}
