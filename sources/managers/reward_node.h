#pragma once
// RewardNode: what the reward manager needs of the node that owns it: the
// current profile's system actor, the ledger, the DFS controller's mode and
// counters, the traffic totals and the sending of its requests. The node
// implements it; tests give the manager a fake.
//
// Every operation is called on the main thread.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "chain/actor.h"
#include "dfs/reward_request.h"
#include "utils/node_modes.h"

class Dag;

class RewardNode {
public:
    virtual ~RewardNode() = default;

    // Whether a profile is loaded, and its system actor (nullopt without).
    virtual bool has_profile() const = 0;
    virtual std::optional<Actor<KeyPrivate>> reward_actor() const = 0;
    // The ledger; null before the node made it.
    virtual Dag* reward_ledger() = 0;
    // The DFS controller's mode, the bytes of its files held Ready and the
    // size of its storage.
    virtual DfsMode dfs_mode() const = 0;
    virtual uint64_t dfs_size_taken() const = 0;
    virtual uint64_t dfs_total_size() const = 0;
    // Bytes sent to and received from all peers since start.
    virtual std::pair<uint64_t, uint64_t> traffic_totals() const = 0;
    // Broadcasts the request as CoinReward (19), status Request; the sent
    // message id, or empty when nothing was sent.
    virtual std::string send_reward_request(const Dfs::Reward::RequestReward& request) = 0;
};
