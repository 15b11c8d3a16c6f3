// The actor directory's side of the actor synchronisation: bucket hashes of
// the known ids go to each new peer, a peer's hashes are answered with the
// own actors of the buckets that differ, and the answers are stored.

#include <boost/asio/post.hpp>

#include "chain/actor_index.h"
#include "chain/actor_synchronizer.h"
#include "managers/account_controller.h"
#include "managers/halvory_node.h"
#include "network/responder.h"
#include "utils/logger.h"
#include "utils/thread_pool.h"

namespace {

// Threads of the ledger pool when the synchronisation is the first to ask.
constexpr size_t kLedgerPoolThreads = 4;

}  // namespace

void ActorIndex::request_actors_hash(const Responder& responder) {
    const auto hashes = ActorSynchronizer::create_bucket_hashes(known_);
    responder.with_new_message_id().send_response(std::make_pair(getRecords(), ActorSynchronizer::to_wire(hashes)),
                                                  MessageType::ActorsHash, SendMode::Focused, MessageStatus::Request);
}

void ActorIndex::network_actors_hash_request(uint64_t count, const std::vector<uint8_t>& bytes,
                                             const Responder& responder) {
    peer_records_ = count;
    std::vector<ActorId> ids = ActorSynchronizer::process_sync_request(known_, bytes);
    LOG_UNTAGGED("hhhh actor_ids {}", ids.size());
    if (getRecords() >= count) {
        Q_EMIT firstSyncEnded();
        first_sync_done_ = true;
        if (node_ != nullptr && node_->accountController() != nullptr) node_->accountController()->dogenerate();
    }
    if (ids.empty()) return;
    auto pool = ThreadPoolBoost::instance(kLedgerPoolThreads);
    boost::asio::post(pool->get_executor(), jobs_.wrap([this, responder, ids = std::move(ids)] {
        ActorSynchronizer::send_actors(
            ids,
            [this](const ActorId& id) -> std::optional<Actor<KeyPublic>> {
                auto actor = get_actor(id, ActorGetType::AskNetwork);
                if (!actor) return std::nullopt;
                return std::move(*actor);
            },
            responder);
    }));
}

void ActorIndex::network_actors_response(const std::vector<Actor<KeyPublic>>& actors) {
    // Actors already known, or refused, are passed over.
    for (const auto& actor : actors) (void)save_peer_actor(actor);
    if (!first_sync_done_ && peer_records_ <= getRecords()) {
        Q_EMIT firstSyncEnded();
        first_sync_done_ = true;
        if (node_ != nullptr && node_->accountController() != nullptr) node_->accountController()->dogenerate();
    }
}
