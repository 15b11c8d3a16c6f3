/*
 * Plays the node's part in ledger tests. The ledger's calls either append their arguments to
 * public vectors, raise counters, or are answered from fields the test can fill in. One mutex
 * covers all of these fields, and the methods hold it only while they touch them. A sent message
 * is recorded first and then offered to on_send, whose answer decides whether the caller gets a
 * message id back. Tests can collect results through the copying accessors or locked(); reading a
 * public field directly bypasses the mutex.
 */
#pragma once
// A LedgerNode that records what the ledger asks of the node: the network id,
// a directory of public actors, the emitted ledger signals and the sent
// interval announcements.

#include <functional>
#include <map>
#include <mutex>
#include <utility>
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
    // An id that was not added yields a default-constructed actor, not an error. The result is a
    // copy, so it stays usable after the lock is released.
    Actor<KeyPublic> actor(const ActorId& id) override {
        std::lock_guard lock(mutex_);
        const auto found = actors.find(id);
        return found == actors.end() ? Actor<KeyPublic>() : found->second;
    }
    std::vector<ActorId> account_ids() override {
        std::lock_guard lock(mutex_);
        return accounts;
    }
    void dag_status(DagStatus status) override {
        std::lock_guard lock(mutex_);
        statuses.push_back(status);
    }
    void dag_sync_start(const BigNumber& from, const BigNumber& target) override {
        std::lock_guard lock(mutex_);
        sync_starts.emplace_back(from, target);
    }
    void dag_sync_progress(const BigNumber& current) override {
        std::lock_guard lock(mutex_);
        progress.push_back(current);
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
    void self_tx_init_contract_added(const Transaction& transaction) override {
        std::lock_guard lock(mutex_);
        init_contracts.push_back(transaction);
    }
    void self_tx_repeatable_added(const Transaction& transaction) override {
        std::lock_guard lock(mutex_);
        repeatables.push_back(transaction);
    }
    int active_connections_count() override {
        std::lock_guard lock(mutex_);
        return connections;
    }
    // Records the message; a hook (the test's network) may deliver it.
    std::string send_message(const std::string& payload, MessageType type, SendMode mode, MessageStatus status,
                             const Responder& responder) override {
        SentMessage message{payload, type, mode, status, responder};
        // An empty id is filled in before recording, so the stored message, the hook and the
        // return value all carry the same one.
        if (message.responder.message_id.empty()) message.responder.message_id = generate_message_id();
        std::function<bool(const SentMessage&)> hook;
        {
            std::lock_guard lock(mutex_);
            sent.push_back(message);
            // The hook is copied under the lock and called after its release, so it may call back
            // into this node; the mutex is not recursive.
            hook = on_send;
        }
        // A refusing hook makes the result an empty id, yet the message stays in sent. Without a
        // hook the message counts as sent.
        if (hook && !hook(message)) return {};
        return message.responder.message_id;
    }
    void send_interval_hash(const HashInterval& interval) override {
        std::lock_guard lock(mutex_);
        intervals.push_back(interval);
    }

    void add_actor(const Actor<KeyPublic>& a) {
        std::lock_guard lock(mutex_);
        // Adding an actor whose id is already present replaces the earlier entry.
        actors[a.id()] = a;
    }
    std::vector<HashInterval> sent_intervals() const {
        std::lock_guard lock(mutex_);
        return intervals;
    }

    struct SentMessage {
        std::string payload;
        MessageType type;
        SendMode mode;
        MessageStatus status;
        Responder responder;  // with the message id it was sent under
    };
    std::vector<SentMessage> sent_messages() const {
        std::lock_guard lock(mutex_);
        return sent;
    }
    std::vector<SentMessage> take_sent() {
        std::lock_guard lock(mutex_);
        // Leaves sent empty, so after two sends the first call returns both messages and a second
        // call returns none.
        return std::exchange(sent, {});
    }
    // Runs f with the mutex held, for reading or changing several fields in one step. f must use
    // the fields directly, because calling a locking method of this class would deadlock. The
    // plain auto return type copies the result before the lock is released, even if f returns a
    // reference.
    template <typename F>
    auto locked(F f) {
        std::lock_guard lock(mutex_);
        return f();
    }

    ActorId network_id_;
    // Counts calls, including those that set the id it already has.
    int set_network_id_calls = 0;
    std::vector<ActorId> accounts;
    int connections = 1;
    std::vector<std::pair<BigNumber, BigNumber>> sync_starts;
    std::vector<BigNumber> progress;
    std::vector<Transaction> init_contracts;
    std::vector<Transaction> repeatables;
    std::vector<SentMessage> sent;
    // Called for every sent message outside the lock; false: not sent.
    std::function<bool(const SentMessage&)> on_send;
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
