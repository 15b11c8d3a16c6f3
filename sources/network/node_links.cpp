/*
 * Gives the network code narrow access to the accounts and the actor index of the node. Calls look
 * their target up through node_ at that moment, so node_ must not be null, while a missing
 * controller or index is tolerated and yields an empty, default or false result or no action. The
 * one state kept here is the key cache behind actor_key.
 */
#include "network/node_links.h"

#include "chain/actor_index.h"
#include "chain/private_profile.h"
#include "managers/account_controller.h"
#include "managers/halvory_node.h"
#include "network/responder.h"

bool AccountIdentity::has_profile() const {
    AccountController* accounts = node_->accountController();
    return accounts != nullptr && accounts->has_profile();
}

std::optional<Actor<KeyPrivate>> AccountIdentity::system_actor() const {
    AccountController* accounts = node_->accountController();
    if (accounts == nullptr) return std::nullopt;
    return accounts->system_actor_copy();
}

ActorId ActorIndexLink::network_id() const {
    ActorIndex* index = node_->actorIndex();
    return index != nullptr ? index->network_id() : ActorId();
}

void ActorIndexLink::set_network_id(const ActorId& id) {
    if (ActorIndex* index = node_->actorIndex()) index->set_network_id(id);
}

// Answers with one message per actor of the current profile. Each is rebuilt as a KeyPublic actor
// first, so the private key stays out of the payload. Without a profile nothing is sent.
void ActorIndexLink::send_system_actor(const Responder& responder) {
    AccountController* accounts = node_->accountController();
    if (accounts == nullptr) return;
    const auto profile = accounts->current_profile_copy();
    if (!profile) return;
    for (const auto& actor : profile->actors()) {
        responder.send_response(Actor<KeyPublic>(actor.id(), actor.type(), KeyPublic(actor.key().public_key())),
                                MessageType::Actor, SendMode::Focused, MessageStatus::Response);
    }
}

// Looks in the cache, then in the index with a Local lookup. Misses are not cached, so an actor
// stored later is found on the next call.
std::optional<KeyPublic> ActorIndexLink::actor_key(const ActorId& id) {
    if (const auto found = keys_.find(id); found != keys_.end()) return found->second;
    ActorIndex* index = node_->actorIndex();
    if (index == nullptr || id.is_zero()) return std::nullopt;
    auto actor = index->get_actor(id, ActorGetType::Local);
    if (!actor) return std::nullopt;
    // The cache is emptied as a whole when full; this bounds its size, and dropped keys are read
    // from the index again.
    if (keys_.size() >= kMaxCachedKeys) keys_.clear();
    keys_.emplace(id, actor->key());
    return actor->key();
}

bool ActorIndexLink::network_store_new_actor(const Actor<KeyPublic>& actor) {
    ActorIndex* index = node_->actorIndex();
    return index != nullptr && index->network_store_new_actor(actor).has_value();
}

void ActorIndexLink::network_store_actor(const Actor<KeyPublic>& actor) {
    if (ActorIndex* index = node_->actorIndex()) (void)index->save_peer_actor(actor);
}

void ActorIndexLink::network_actors_response(const std::vector<Actor<KeyPublic>>& actors) {
    if (ActorIndex* index = node_->actorIndex()) index->network_actors_response(actors);
}

void ActorIndexLink::network_actors_hash_request(uint64_t count, const std::vector<uint8_t>& bytes,
                                                 const Responder& responder) {
    if (ActorIndex* index = node_->actorIndex()) index->network_actors_hash_request(count, bytes, responder);
}
