#pragma once
// A fake of what the DFS controller needs of its node: profile actors with
// key pairs, directory actors, the network id, the free disk space, and a
// network that records what is sent. Any thread.

#include <atomic>
#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "chain/actor.h"
#include "dfs/controller_node.h"
#include "utils/msgpack_describe.h"

namespace dfs_test {

class FakeControllerNode : public Dfs::ControllerNode {
public:
    struct Sent {
        std::string payload;
        MessageType type = MessageType::Custom;
        SendMode mode = SendMode::Neighbours;
        MessageStatus status = MessageStatus::NoStatus;
        Responder responder;
        std::chrono::steady_clock::time_point at;  // when it was sent
    };

    // The profile: the first is the system actor, the second the main actor.
    std::vector<Actor<KeyPrivate>> own;
    // Public actors of the directory (own actors count as known too).
    std::vector<Actor<KeyPublic>> known;
    ActorId network;
    std::atomic<int64_t> disk_free{int64_t{1} << 40};  // read by pool jobs too
    bool active = true;
    std::set<std::string> connections;

    // A responder of a received message, from the connection `identifier`:
    // it holds a (never used) manager, so handlers answer through it.
    static Responder peer(const std::string& identifier, const std::string& message_id = "0123456789abcde") {
        Responder responder;
        responder.identifiers.insert(identifier);
        responder.message_id = message_id;
        responder.manager = reinterpret_cast<NetworkManager*>(alignof(std::max_align_t));
        return responder;
    }

    std::optional<Actor<KeyPrivate>> own_actor(const ActorId& id) const override {
        std::lock_guard lock(mutex_);
        for (const auto& actor : own) {
            if (actor.id() == id) return actor;
        }
        return std::nullopt;
    }
    std::optional<Actor<KeyPublic>> known_actor(const ActorId& id) override {
        std::lock_guard lock(mutex_);
        asked.push_back(id);
        for (const auto& actor : known) {
            if (actor.id() == id) return actor;
        }
        for (const auto& actor : own) {
            if (actor.id() == id) return Actor<KeyPublic>(actor.id(), actor.type(), KeyPublic(actor.key().public_key()));
        }
        return std::nullopt;
    }
    ActorId network_id() const override { return network; }
    std::vector<ActorId> own_actor_ids() const override {
        std::lock_guard lock(mutex_);
        std::vector<ActorId> ids;
        for (const auto& actor : own) ids.push_back(actor.id());
        return ids;
    }
    std::optional<Actor<KeyPrivate>> own_system_actor() const override {
        std::lock_guard lock(mutex_);
        if (own.empty()) return std::nullopt;
        return own[0];
    }
    std::optional<Actor<KeyPrivate>> own_main_actor() const override {
        std::lock_guard lock(mutex_);
        if (own.size() < 2) return std::nullopt;
        return own[1];
    }
    std::vector<ActorId> directory_actor_ids() override {
        std::lock_guard lock(mutex_);
        std::vector<ActorId> ids;
        for (const auto& actor : own) ids.push_back(actor.id());
        for (const auto& actor : known) ids.push_back(actor.id());
        for (const auto& id : extra_directory) ids.push_back(id);
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        return ids;
    }
    int64_t disk_free_bytes() const override { return disk_free; }
    std::string send_message(const std::string& payload, MessageType type, SendMode mode, MessageStatus status,
                             const Responder& responder) override {
        std::lock_guard lock(mutex_);
        sent.push_back({payload, type, mode, status, responder, std::chrono::steady_clock::now()});
        return "0123456789abcde";
    }
    bool has_active_connection() override { return active; }
    bool connection_active(const std::string& identifier) override {
        std::lock_guard lock(mutex_);
        return connections.contains(identifier);
    }

    // What was sent of one kind, in order.
    std::vector<Sent> sent_of(MessageType type) const {
        std::lock_guard lock(mutex_);
        std::vector<Sent> found;
        for (const auto& message : sent) {
            if (message.type == type) found.push_back(message);
        }
        return found;
    }
    template <typename T>
    static T payload_of(const Sent& message) {
        return MessagePack::deserialize<T>(message.payload).value();
    }
    void learn(const Actor<KeyPrivate>& actor) {
        std::lock_guard lock(mutex_);
        known.emplace_back(actor.id(), actor.type(), KeyPublic(actor.key().public_key()));
    }
    size_t sent_count() const {
        std::lock_guard lock(mutex_);
        return sent.size();
    }

    std::vector<Sent> sent;
    std::vector<ActorId> asked;
    std::vector<ActorId> extra_directory;

private:
    mutable std::recursive_mutex mutex_;
};

}  // namespace dfs_test
