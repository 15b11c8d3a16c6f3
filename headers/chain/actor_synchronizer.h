#pragma once
// ActorSynchronizer: the set of actor ids a node knows, cut into 256 buckets
// by the low byte of each id's FNV-1a-64 hash, with one FNV-1a-64 fingerprint
// per bucket. Two nodes exchange their fingerprints and answer each other
// with the actors of every bucket whose fingerprints differ.
//
// Wire form of the fingerprints: 2048 bytes, bucket i at bytes 8i..8i+7,
// least significant byte first.
//
// Threads: the set is read and changed on the main thread only; answering
// jobs get copies of the ids they send.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "chain/actor.h"
#include "chain/actor_id.h"
#include "chain/key_public.h"

struct Responder;

class ActorSynchronizer {
public:
    static constexpr size_t kBuckets = 256;
    static constexpr size_t kWireSize = kBuckets * 8;
    // Actors per answer message.
    static constexpr size_t kBatch = 100;

    using BucketHashes = std::array<uint64_t, kBuckets>;

    // The set becomes exactly these ids.
    void set_actors(const std::vector<ActorId>& ids);
    void insert(const ActorId& id) { ids_.insert(id); }
    const std::set<ActorId>& actors() const { return ids_; }

    BucketHashes create_bucket_hashes() const { return create_bucket_hashes(ids_); }
    static BucketHashes create_bucket_hashes(const std::set<ActorId>& ids);
    // 0 for no ids; else FNV-1a-64 over the sorted, distinct ids joined.
    static uint64_t compute_bucket_hash(const std::vector<std::string>& ids);
    // The bucket of an id text: the low byte of its FNV-1a-64 hash.
    static uint8_t bucket_of(const std::string& id);
    static std::vector<uint8_t> find_different_buckets(const BucketHashes& mine, const BucketHashes& theirs);
    // The ids of the set that fall into the buckets, ascending.
    std::vector<ActorId> get_actors_from_buckets(const std::vector<uint8_t>& buckets) const {
        return get_actors_from_buckets(ids_, buckets);
    }
    static std::vector<ActorId> get_actors_from_buckets(const std::set<ActorId>& ids,
                                                        const std::vector<uint8_t>& buckets);
    // The own ids of every bucket whose fingerprint differs from the peer's
    // (a short payload leaves the missing buckets empty, a longer one is cut).
    std::vector<ActorId> process_sync_request(const std::vector<uint8_t>& bytes) const {
        return process_sync_request(ids_, bytes);
    }
    static std::vector<ActorId> process_sync_request(const std::set<ActorId>& ids, const std::vector<uint8_t>& bytes);

    static std::vector<uint8_t> to_wire(const BucketHashes& hashes);
    static BucketHashes from_wire(const std::vector<uint8_t>& bytes);

    // Sends the actors of the ids, looked up one by one, through a copy of
    // the responder with a fresh message id per message: Actors responses of
    // at most 100 actors, 2 ms apart. Ids the lookup does not find are left
    // out. Runs on a worker thread.
    static void send_actors(const std::vector<ActorId>& ids,
                            const std::function<std::optional<Actor<KeyPublic>>(const ActorId&)>& lookup,
                            const Responder& responder);

private:
    std::set<ActorId> ids_;
};
