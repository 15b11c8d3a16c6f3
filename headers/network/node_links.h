#pragma once
// The network manager's links to the node's actor directory and account
// controller: the implementations of NetworkIdentity and ActorNetworkHandler
// that a node uses (tests put fakes in their place).
//
// Threads: AccountIdentity is read from any thread (it uses the controller's
// published copies); ActorIndexLink runs on the main thread, where the
// directory's network handlers and the receive path run.

#include <unordered_map>

#include "network/network_handlers.h"

class HalvoryNode;

class AccountIdentity : public NetworkIdentity {
public:
    explicit AccountIdentity(HalvoryNode* node) : node_(node) {}
    bool has_profile() const override;
    std::optional<Actor<KeyPrivate>> system_actor() const override;

private:
    HalvoryNode* node_;
};

class ActorIndexLink : public ActorNetworkHandler {
public:
    explicit ActorIndexLink(HalvoryNode* node) : node_(node) {}

    ActorId network_id() const override;
    void set_network_id(const ActorId& id) override;
    // The public forms of the current profile's actors, one Actor response
    // each.
    void send_system_actor(const Responder& responder) override;
    std::optional<KeyPublic> actor_key(const ActorId& id) override;
    bool network_store_new_actor(const Actor<KeyPublic>& actor) override;
    void network_store_actor(const Actor<KeyPublic>& actor) override;
    void network_actors_response(const std::vector<Actor<KeyPublic>>& actors) override;
    void network_actors_hash_request(uint64_t count, const std::vector<uint8_t>& bytes,
                                     const Responder& responder) override;

private:
    // Keys of actors looked up before (an actor's key never changes once
    // stored), so a message costs no file read; main thread.
    static constexpr size_t kMaxCachedKeys = 65536;
    std::unordered_map<ActorId, KeyPublic> keys_;
    HalvoryNode* node_;
};
