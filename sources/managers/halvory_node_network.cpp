// Founding a new network: the first profile, whose system actor becomes the
// network id, and the genesis it signs.
#include "chain/actor_index.h"
#include "chain/dag/dag.h"
#include "managers/account_controller.h"
#include "managers/halvory_node.h"
#include "utils/logger.h"

bool HalvoryNode::create_new_network(const std::string& login, const std::string& password) {
    if (!AccountController::profilesList().empty()) {
        LOG_UNTAGGED("Cannot create a new network: existing profile data found");
        return false;
    }
    // Nothing is made unless this node can sign the genesis of the network
    // it names.
    if (dag_->current_section() >= 0) {
        LOG_UNTAGGED("Cannot create a new network: the ledger already holds sections");
        return false;
    }
    if (const ActorId known = network_id(); !known.is_zero()) {
        LOG_UNTAGGED("Cannot create a new network: the node already knows the network {}", known);
        return false;
    }
    // The login is half of what the profile key is made from: it never
    // reaches the log.
    LOG_UNTAGGED("[Node] Create network");
    const auto profile =
        account_controller_->create_profile(AccountController::login_hash(login, password), ActorType::DAppMaster);
    if (!profile) {
        LOG_CRITICAL("[Node] Cannot create a new network: the profile was not made: {}", profile.error());
        return false;
    }
    actor_index_->set_network_id(account_controller_->system_actor().id());
    if (!create_new_dag()) {
        LOG_CRITICAL("[Node] Cannot create a new network: the genesis was not made");
        return false;
    }
    LOG_SUCCESS("[Node] New network created");
    return true;
}
