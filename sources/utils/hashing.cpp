/*
 * Turns text, sequences of parts and files into BLAKE3 digests written as hex text, and folds a
 * list into one Merkle root. Text and parts go through one routine, while files are streamed
 * through a hasher of their own. In the tree a parent is the digest of its two children's strings
 * joined, so child digests enter as hex characters, not as raw bytes.
 */
#include "utils/hashing.h"

#include <cstdio>
#include <memory>

#include <blake3.h>

#include "utils/hex.h"
#include "utils/logger.h"

namespace Utils {

std::string calculate_hash(std::string_view data, HashAlgorithm algorithm) {
    if (algorithm != HashAlgorithm::Blake3) LOG_FATAL("Unknown hash algorithm");
    return calculate_hash_of_parts({data});
}

// The parts are hashed as one stream with no separator between them, so {"ab", "c"} gives the
// digest of "abc".
std::string calculate_hash_of_parts(std::initializer_list<std::string_view> parts) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    for (const std::string_view part : parts) blake3_hasher_update(&hasher, part.data(), part.size());
    uint8_t digest[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&hasher, digest, BLAKE3_OUT_LEN);
    return to_hex_impl(digest, BLAKE3_OUT_LEN);
}

// Gives the same digest as calculate_hash over the whole content, but holds at most kChunk bytes
// of it in memory. An empty file yields the digest of empty input, not an error.
std::expected<std::string, FileHashError> calculate_hash_file(const FsPath& path) {
    constexpr size_t kChunk = 65536;
    if (!path.exists()) return std::unexpected(FileHashError::NotFound);
    const auto readable = path.has_read_permission();
    if (!readable || !*readable) return std::unexpected(FileHashError::NoReadPermission);
    std::FILE* file = std::fopen(path.native().c_str(), "rb");
    if (!file) return std::unexpected(FileHashError::ReadFailed);

    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kChunk);
    size_t n = 0;
    while ((n = std::fread(buffer.get(), 1, kChunk, file)) > 0) blake3_hasher_update(&hasher, buffer.get(), n);
    // A read that fails ends the loop like the end of the file does (reading
    // a folder fails at once); only the error flag tells them apart.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) return std::unexpected(FileHashError::ReadFailed);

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

// With hash_elements set, the caller's list itself is overwritten with digests. Five elements give
// pairs of 2, 2 and 1.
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

// Five leaves shrink to 3, 2 and then 1 value; the lone fifth one moves up unhashed until it gets
// a partner. Each round's result is appended to levels, which is not cleared first, and the leaves
// are not recorded unless there is only one.
void rootMerkleHash(std::vector<std::string>& list, std::vector<std::vector<std::string>>& levels,
                    bool hash_elements, std::string& root) {
    // With no element the loop below would never reach a round of size one.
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
