#pragma once
// A LedgerNode that records what the ledger asks of the node: the network id,
// a directory of public actors, the emitted ledger signals and the sent
// interval announcements.

#include <map>
#include <mutex>
#include <vector>

#include "chain/dag/ledger_node.h"

namespace ledger_test {

class FakeLedgerNode : public LedgerNode {
public:
    ActorId network_id() const override {
        std::lock_guard lock(mutex_);
        return network_id_;
    }
    void set_network_id(const ActorId& id) override {
        std::lock_guard lock(mutex_);
        ++set_network_id_calls;
        network_id_ = id;
    }
    Actor<KeyPublic> actor(const ActorId& id) override {
        std::lock_guard lock(mutex_);
        const auto found = actors.find(id);
        return found == actors.end() ? Actor<KeyPublic>() : found->second;
    }
    void dag_status(DagStatus status) override {
        std::lock_guard lock(mutex_);
        statuses.push_back(status);
    }
    void dag_timer_start(int interval_ms) override {
        std::lock_guard lock(mutex_);
        timer_starts.push_back(interval_ms);
    }
    void dag_timer_stop() override {
        std::lock_guard lock(mutex_);
        ++timer_stops;
    }
    void dag_control_started() override {
        std::lock_guard lock(mutex_);
        ++controls_started;
    }
    void dag_control_ended() override {
        std::lock_guard lock(mutex_);
        ++controls_ended;
    }
    void self_tx_added(const Transaction& transaction) override {
        std::lock_guard lock(mutex_);
        self_added.push_back(transaction);
    }
    void send_interval_hash(const HashInterval& interval) override {
        std::lock_guard lock(mutex_);
        intervals.push_back(interval);
    }

    void add_actor(const Actor<KeyPublic>& a) {
        std::lock_guard lock(mutex_);
        actors[a.id()] = a;
    }
    std::vector<HashInterval> sent_intervals() const {
        std::lock_guard lock(mutex_);
        return intervals;
    }

    ActorId network_id_;
    int set_network_id_calls = 0;
    std::map<ActorId, Actor<KeyPublic>> actors;
    std::vector<DagStatus> statuses;
    std::vector<int> timer_starts;
    int timer_stops = 0;
    int controls_started = 0;
    int controls_ended = 0;
    std::vector<Transaction> self_added;
    std::vector<HashInterval> intervals;

private:
    mutable std::mutex mutex_;
};

}  // namespace ledger_test
