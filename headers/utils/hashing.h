#pragma once
// The node's content hash: BLAKE3 with a 32-byte output, handled as 64
// lowercase hexadecimal characters (the hash text), and a small binary
// Merkle-tree helper over hash texts.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "utils/fs_path.h"

namespace Utils {

enum class HashAlgorithm : int {
    Blake3 = 0,
};

enum class FileHashError : int {
    NotFound = 0,          // the file does not exist
    ReadFailed = 1,        // the file cannot be opened or a read fails
    NoReadPermission = 3,  // the owner's read bit is missing or cannot be read
};

// Hash text of the bytes of data (NUL bytes included). An algorithm other
// than Blake3 is a caller bug and ends the process.
std::string calculate_hash(std::string_view data, HashAlgorithm algorithm = HashAlgorithm::Blake3);

// Hash text of a file's content, read in 64 KiB chunks (memory use does not
// grow with the file). Logs nothing.
std::expected<std::string, FileHashError> calculate_hash_file(const FsPath& path);

// Hash text of left + right.
std::string merkleFormula(const std::string& left, const std::string& right);

// Replaces every element by its hash text, in place.
void hashingElements(std::vector<std::string>& list);

// Cuts the list in order into pairs (0 with 1, 2 with 3, ...); an odd count
// leaves a last pair of one. With hash_elements the caller's list is first
// replaced by the hashes of its elements.
std::vector<std::vector<std::string>> splitListIntoPair(std::vector<std::string>& list, bool hash_elements);

// Builds the tree level by level: a pair of two becomes merkleFormula of
// the two, a pair of one is carried up unchanged. Every level above the
// leaves is appended to levels; root gets the single top element. An empty
// list is a caller bug and ends the process.
void rootMerkleHash(std::vector<std::string>& list, std::vector<std::vector<std::string>>& levels,
                    bool hash_elements, std::string& root);

// The root over the one-element list [text]: the hash text of text.
std::string rootMerkleHash(std::string& text);

}  // namespace Utils
