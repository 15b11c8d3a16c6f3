/*
 * Derives values from a section's transactions afresh on each call: sets of hashes, one digest and
 * a mean time.
 */
#include "chain/dag/section.h"

#include "utils/hashing.h"

std::set<std::string> Section::hashs() const {
    std::set<std::string> result;
    for (const auto& transaction : transactions) result.insert(transaction.hash());
    return result;
}

// The hashes are joined in the container's iteration order, so the digest depends on that order
// too.
std::string Section::calculate_hash() const {
    std::string text;
    text.reserve(64 * transactions.size());
    for (const auto& transaction : transactions) text += transaction.hash();
    return Utils::calculate_hash(text, Utils::HashAlgorithm::Blake3);
}

std::set<std::string> Section::prev_hashs() const {
    std::set<std::string> result;
    for (const auto& transaction : transactions) {
        const auto prev = transaction.prev_hashs();
        result.insert(prev.begin(), prev.end());
    }
    return result;
}

// The arithmetic mean rounded down, not a median: 10, 11 and 13 give 34 / 3 = 11. An empty section
// gives 0, which also avoids dividing by zero.
uint64_t Section::middle() const {
    if (transactions.empty()) return 0;
    // A wide sum: timestamps in milliseconds of many transactions could pass
    // 64 bits.
    unsigned __int128 sum = 0;
    for (const auto& transaction : transactions) sum += transaction.timestamp();
    return static_cast<uint64_t>(sum / transactions.size());
}
