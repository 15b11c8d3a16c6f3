#include "utils/hashing.h"

#include <blake3.h>

#include "utils/hex.h"
#include "utils/logger.h"

namespace Utils {

std::string calculate_hash(std::string_view data, HashAlgorithm algorithm) {
    if (algorithm != HashAlgorithm::Blake3) LOG_FATAL("Unknown hash algorithm");
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, data.data(), data.size());
    uint8_t digest[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&hasher, digest, BLAKE3_OUT_LEN);
    return to_hex_impl(digest, BLAKE3_OUT_LEN);
}

std::string merkleFormula(const std::string& left, const std::string& right) {
    std::string joined;
    joined.reserve(left.size() + right.size());
    joined += left;
    joined += right;
    return calculate_hash(joined);
}

void hashingElements(std::vector<std::string>& list) {
    for (auto& element : list) element = calculate_hash(element);
}

std::vector<std::vector<std::string>> splitListIntoPair(std::vector<std::string>& list, bool hash_elements) {
    if (hash_elements) hashingElements(list);
    std::vector<std::vector<std::string>> pairs;
    pairs.reserve((list.size() + 1) / 2);
    for (size_t i = 0; i < list.size(); i += 2) {
        if (i + 1 < list.size())
            pairs.push_back({list[i], list[i + 1]});
        else
            pairs.push_back({list[i]});
    }
    return pairs;
}

void rootMerkleHash(std::vector<std::string>& list, std::vector<std::vector<std::string>>& levels,
                    bool hash_elements, std::string& root) {
    if (list.empty()) LOG_FATAL("Root merkle hash: list is empty");
    // A one-element list is its own top: after hashing, that leaf is the root.
    auto pairs = splitListIntoPair(list, hash_elements);
    while (true) {
        std::vector<std::string> next;
        next.reserve(pairs.size());
        for (auto& pair : pairs)
            next.push_back(pair.size() == 2 ? merkleFormula(pair[0], pair[1]) : std::move(pair[0]));
        levels.push_back(next);
        if (next.size() == 1) {
            root = next.front();
            return;
        }
        pairs = splitListIntoPair(next, false);
    }
}

std::string rootMerkleHash(std::string& text) {
    std::vector<std::string> list{text};
    std::vector<std::vector<std::string>> levels;
    std::string root;
    rootMerkleHash(list, levels, true, root);
    return root;
}

}  // namespace Utils
