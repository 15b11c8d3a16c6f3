#pragma once
// BIP-39 recovery phrases with the English word list: entropy to words and
// back, and the phrase check (known words, a valid word count, and the
// checksum of SHA-256 over the entropy). Words in a phrase are separated by
// white space; leading and trailing white space is ignored.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class Bip39 {
public:
    static constexpr size_t kWordCount = 2048;

    // The 2048 English words in list order (sorted, so a word's index is its
    // position in the list).
    static std::span<const std::string_view, kWordCount> english_words();

    // The words for 16, 20, 24, 28 or 32 bytes of entropy (12 to 24 words);
    // an empty list for any other length.
    static std::vector<std::string> encode_bytes(std::span<const uint8_t> entropy);

    // True for a phrase of 12, 15, 18, 21 or 24 known words whose checksum
    // matches.
    static bool validate_words(std::string_view phrase);

    // The entropy of a valid phrase (16 to 32 bytes); nothing for a phrase
    // that fails validate_words.
    static std::optional<std::vector<uint8_t>> decode_mnemonic(std::string_view phrase);

    // Index of a word in the list, if it is one.
    static std::optional<uint16_t> word_index(std::string_view word);
};
