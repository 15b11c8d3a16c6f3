// What the node offers its reward and token managers (RewardNode,
// TokenNode): the current profile's actors, the ledger, the DFS counters, the
// traffic totals, and the sending and storing they ask for.
#include "dfs/dfs_controller.h"
#include "managers/account_controller.h"
#include "managers/halvory_node.h"
#include "network/calculate_traffic.h"
#include "network/network_manager.h"
#include "utils/constants.h"
#include "utils/halvory_settings.h"

// The null check comes first in this and the following methods, so a node without that manager
// gives a plain negative answer: false, nullopt, zero or an empty string.
bool HalvoryNode::has_profile() const { return account_controller_ != nullptr && account_controller_->has_profile(); }

// Hands out a copy of the system actor, private key included, so the caller holds its own object
// and not a reference into the controller.
std::optional<Actor<KeyPrivate>> HalvoryNode::reward_actor() const {
    return account_controller_ != nullptr ? account_controller_->system_actor_copy() : std::nullopt;
}

// Until the node holds a DFS controller, the mode is the one the settings
// name and the node stores nothing.
DfsMode HalvoryNode::dfs_mode() const {
    // With no controller and no mode in the settings, the answer is Full. The settings are read on
    // each such call.
    return dfs_ != nullptr ? dfs_->mode() : Utils::read_settings().dfs_mode.value_or(DfsMode::Full);
}

uint64_t HalvoryNode::dfs_size_taken() const { return dfs_ != nullptr ? dfs_->sizeTaken() : 0; }

uint64_t HalvoryNode::dfs_total_size() const { return dfs_ != nullptr ? dfs_->totalDfsSize() : 0; }

std::pair<uint64_t, uint64_t> HalvoryNode::traffic_totals() const {
    if (network_ == nullptr || network_->getCalculateTraffic() == nullptr) return {0, 0};
    const auto [sent, received] = network_->getCalculateTraffic()->totalBytes();
    // The totals are signed, and a negative one is raised to 0 before the cast. Totals of -5 and
    // 10 give {0, 10}; without the clamp, -5 would wrap to a number near the top of uint64_t.
    return {static_cast<uint64_t>(std::max<int64_t>(sent, 0)), static_cast<uint64_t>(std::max<int64_t>(received, 0))};
}

// Broadcasts the request and returns what send_message gives back. An empty string is the answer
// when there is no network manager.
std::string HalvoryNode::send_reward_request(const Dfs::Reward::RequestReward& request) {
    if (network_ == nullptr) return {};
    return network_->send_message(request, MessageType::CoinReward, SendMode::Broadcast, MessageStatus::Request);
}

bool HalvoryNode::has_active_connection() { return network_ != nullptr && network_->isActiveConnectionExists(); }

std::optional<Actor<KeyPrivate>> HalvoryNode::profile_actor(const ActorId& id) { return own_actor(id); }

// Takes the optional actor by value and moves it on to createService, with a default ActorId as
// the first argument. The controller must exist and hold a profile, otherwise the actor is dropped
// and nullopt comes back.
std::optional<Actor<KeyPrivate>> HalvoryNode::add_service_actor(std::optional<Actor<KeyPrivate>> actor) {
    if (account_controller_ == nullptr || account_controller_->empty()) return std::nullopt;
    auto service = account_controller_->createService(ActorId(), std::move(actor));
    if (!service) return std::nullopt;
    return std::move(*service);
}

// The text is stored byte for byte, without a terminating null, as a Plain file. The owner fills
// both actor arguments.
bool HalvoryNode::store_token_description(const ActorId& owner, const std::string& description) {
    if (dfs_ == nullptr) return false;
    return dfs_
        ->store_data_as_file(owner, owner, std::vector<uint8_t>(description.begin(), description.end()),
                             Dfs::Basic::TEMPLATE_CONTRACTS, "token-description.json", Dfs::DataSecurity::Plain, {})
        .has_value();
}

// The row carries its own destination: owner_id and file_id name the vector it is added to, so
// both must be set before the call. The writer is given separately and may differ from the owner.
bool HalvoryNode::add_subscription_row(const SubscriptionRow& row, const ActorId& writer) {
    if (dfs_ == nullptr) return false;
    return dfs_->add_vector_row<SubscriptionRow>(row.owner_id, row.file_id, row, writer, {});
}
