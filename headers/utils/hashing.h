#pragma once
// The node's content hash: BLAKE3 with a 32-byte output, handled as 64
// lowercase hexadecimal characters (the hash text), and a small binary
// Merkle-tree helper over hash texts.

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/custom_magic.h"
#include "utils/described_record.h"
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

// Hash text of the pieces one after the other, the same as calculate_hash of
// their concatenation, without building it.
std::string calculate_hash_of_parts(std::initializer_list<std::string_view> parts);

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

namespace detail {

// The text one member gives to calculate_hash_blake3.
template <typename M>
void append_hash_text(std::string& out, const M& value) {
    if constexpr (magic::detail::is_optional<M>::value) {
        if (value) append_hash_text(out, *value);
    } else if constexpr (std::is_same_v<M, std::string>) {
        out += value;
    } else if constexpr (std::is_same_v<M, bool>) {
        out += value ? '1' : '0';
    } else if constexpr (std::is_enum_v<M>) {
        out += std::to_string(std::to_underlying(value));
    } else if constexpr (std::is_integral_v<M>) {
        out += std::to_string(value);
    } else if constexpr (magic::has_custom_magic<M>) {
        out += magic::custom_magic<M>::read(value);
    } else {
        static_assert(magic::detail::dependent_false<M>, "this member has no hash text");
    }
}

}  // namespace detail

// Hash text of a described record: its members in declaration order, each as
// text and back to back (integers and enumerations in decimal, an optional as
// its value or nothing, texts as their bytes, types with a text form as that
// text), leaving out the members named "sign", "signature" and "hash".
template <magic::described_record T>
std::string calculate_hash_blake3(const T& record) {
    std::string text;
    magic::for_each_member<T>([&](auto member) {
        constexpr std::string_view key = magic::detail::field_key(decltype(member)::name);
        if constexpr (key != "sign" && key != "signature" && key != "hash") {
            detail::append_hash_text(text, record.*member.pointer);
        }
    });
    return calculate_hash(text);
}

}  // namespace Utils
