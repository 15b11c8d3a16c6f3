#include "chain/dag/section.h"

#include "utils/hashing.h"

std::set<std::string> Section::hashs() const {
    std::set<std::string> result;
    for (const auto& transaction : transactions) result.insert(transaction.hash());
    return result;
}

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
