/*
 * Finds out which actors two nodes may not share without exchanging full id lists. Ids are sorted
 * into buckets by a one-byte hash, and each bucket is summarised by a 64-bit hash that travels as
 * little-endian bytes. The receiver compares these with its own hashes and picks its ids from the
 * buckets that differ, and send_actors delivers the actors in batches. Both nodes must compute
 * buckets and hashes identically, or equal sets would look different.
 */
#include "chain/actor_synchronizer.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "network/responder.h"

namespace {

constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

}  // namespace

void ActorSynchronizer::set_actors(const std::vector<ActorId>& ids) { ids_ = std::set<ActorId>(ids.begin(), ids.end()); }

// For the text "a" (0x61): 0x25 ^ 0x61 is 0x44, and 0x44 * 0xb3 is 0x2f8c, so the bucket is 0x8c.
uint8_t ActorSynchronizer::bucket_of(const std::string& id) {
    // Only the low byte of the hash matters, and the low byte of a product
    // depends only on the low bytes of its factors.
    uint8_t hash = static_cast<uint8_t>(kFnvOffset);
    for (const char c : id) {
        hash ^= static_cast<uint8_t>(c);
        hash = static_cast<uint8_t>(hash * static_cast<uint8_t>(kFnvPrime));
    }
    return hash;
}

uint64_t ActorSynchronizer::compute_bucket_hash(const std::vector<std::string>& ids) {
    // Zero marks an empty bucket, which is also what from_wire yields for bytes that did not
    // arrive.
    if (ids.empty()) return 0;
    std::vector<std::string> sorted = ids;
    // Sorting and removing duplicates make the hash depend on the set of ids alone, not on the
    // order they came in.
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    uint64_t hash = kFnvOffset;
    for (const std::string& id : sorted) {
        for (const char c : id) {
            // The character is sign-extended: 0x41 stays 0x41, but 0x80 would flip all upper bits
            // too. Hex ids are unaffected, yet changing the cast changes the hash for other text.
            hash ^= static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(c)));
            hash *= kFnvPrime;
        }
    }
    return hash;
}

ActorSynchronizer::BucketHashes ActorSynchronizer::create_bucket_hashes(const std::set<ActorId>& ids) {
    std::array<std::vector<std::string>, kBuckets> lists;
    for (const ActorId& id : ids) lists[bucket_of(id.to_string())].push_back(id.to_string());
    BucketHashes hashes{};
    for (size_t i = 0; i < kBuckets; ++i) hashes[i] = compute_bucket_hash(lists[i]);
    return hashes;
}

std::vector<uint8_t> ActorSynchronizer::find_different_buckets(const BucketHashes& mine, const BucketHashes& theirs) {
    std::vector<uint8_t> different;
    for (size_t i = 0; i < kBuckets; ++i) {
        if (mine[i] != theirs[i]) different.push_back(static_cast<uint8_t>(i));
    }
    return different;
}

std::vector<ActorId> ActorSynchronizer::get_actors_from_buckets(const std::set<ActorId>& ids,
                                                                const std::vector<uint8_t>& buckets) {
    std::array<bool, kBuckets> wanted{};
    for (uint8_t bucket : buckets) wanted[bucket] = true;
    std::vector<ActorId> found;
    for (const ActorId& id : ids) {
        if (wanted[bucket_of(id.to_string())]) found.push_back(id);
    }
    return found;
}

// Selects whole buckets, so the result can include ids the peer already has.
std::vector<ActorId> ActorSynchronizer::process_sync_request(const std::set<ActorId>& ids,
                                                             const std::vector<uint8_t>& bytes) {
    return get_actors_from_buckets(ids, find_different_buckets(create_bucket_hashes(ids), from_wire(bytes)));
}

std::vector<uint8_t> ActorSynchronizer::to_wire(const BucketHashes& hashes) {
    std::vector<uint8_t> bytes(kWireSize);
    for (size_t i = 0; i < kBuckets; ++i) {
        // Lowest byte first, whatever the host's byte order: 0x0102 in bucket 1 puts 0x02 at byte
        // 8 and 0x01 at byte 9.
        for (size_t b = 0; b < 8; ++b) bytes[8 * i + b] = static_cast<uint8_t>(hashes[i] >> (8 * b));
    }
    return bytes;
}

ActorSynchronizer::BucketHashes ActorSynchronizer::from_wire(const std::vector<uint8_t>& bytes) {
    BucketHashes hashes{};
    // Accepts input of any length: surplus bytes are ignored and missing ones leave zeros.
    const size_t count = std::min(bytes.size(), kWireSize);
    for (size_t i = 0; i < count; ++i) hashes[i / 8] |= static_cast<uint64_t>(bytes[i]) << (8 * (i % 8));
    return hashes;
}

void ActorSynchronizer::send_actors(const std::vector<ActorId>& ids,
                                    const std::function<std::optional<Actor<KeyPublic>>(const ActorId&)>& lookup,
                                    const Responder& responder) {
    std::vector<Actor<KeyPublic>> batch;
    batch.reserve(std::min(ids.size(), kBatch));
    for (const ActorId& id : ids) {
        if (auto actor = lookup(id)) batch.push_back(std::move(*actor));
        // Sending at exactly kBatch and clearing keeps messages bounded; the short pause blocks
        // the calling thread between full batches.
        if (batch.size() == kBatch) {
            responder.with_new_message_id().send_response(batch, MessageType::Actors, SendMode::Focused,
                                                          MessageStatus::Response);
            batch.clear();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    if (!batch.empty()) {
        responder.with_new_message_id().send_response(batch, MessageType::Actors, SendMode::Focused,
                                                      MessageStatus::Response);
    }
}
