/*
 * Converts between raw entropy and a phrase of English words with a built-in checksum, as BIP-39
 * defines it. Each word stands for 11 bits, its position in the word list, and the checksum bits
 * from SHA-256 follow the entropy. Encoding appends the checksum and cuts the bits into words;
 * validation and decoding share decode_words and then compare the checksum. Temporary buffers are
 * wiped with sodium_memzero, which the compiler does not optimise away.
 */
#include "chain/bip39.h"

#include <algorithm>

#include <sodium.h>

namespace {

constexpr size_t kBitsPerWord = 11;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The views point into the phrase, so it must outlive them. Runs of whitespace count as one
// separator and never give empty words.
std::vector<std::string_view> split_words(std::string_view phrase) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < phrase.size()) {
        while (i < phrase.size() && is_space(phrase[i])) ++i;
        const size_t start = i;
        while (i < phrase.size() && !is_space(phrase[i])) ++i;
        if (i > start) words.push_back(phrase.substr(start, i - start));
    }
    return words;
}

bool bit_at(std::span<const uint8_t> bytes, size_t bit) {
    return (bytes[bit / 8] >> (7 - bit % 8)) & 1;
}

// Entropy and checksum of a phrase; the checksum is the bits that follow the
// entropy, left-aligned in one byte (at most 8 bits for 32 bytes of entropy).
struct Decoded {
    std::vector<uint8_t> entropy;
    uint8_t checksum = 0;
    size_t checksum_bits = 0;
};

// Unpacks the phrase without judging the checksum; callers must compare it with checksum_of before
// using the entropy.
std::optional<Decoded> decode_words(std::string_view phrase) {
    const std::vector<std::string_view> words = split_words(phrase);
    const size_t count = words.size();
    if (count < 12 || count > 24 || count % 3 != 0) return std::nullopt;

    const size_t total_bits = count * kBitsPerWord;
    std::vector<uint8_t> bits((total_bits + 7) / 8, 0);
    size_t bit = 0;
    for (std::string_view word : words) {
        const std::optional<uint16_t> index = Bip39::word_index(word);
        if (!index) return std::nullopt;
        for (size_t k = 0; k < kBitsPerWord; ++k, ++bit) {
            // Bits are packed highest first, so a word may straddle bytes: the second word fills
            // bits 11 to 21.
            if ((*index >> (kBitsPerWord - 1 - k)) & 1) bits[bit / 8] |= uint8_t(0x80 >> (bit % 8));
        }
    }

    Decoded decoded;
    // One bit in 33 is checksum: 12 words give 132 bits, 4 of checksum and 128 of entropy; 24
    // words give 264, split 8 and 256.
    decoded.checksum_bits = total_bits / 33;
    const size_t entropy_bits = total_bits - decoded.checksum_bits;
    decoded.entropy.assign(bits.begin(), bits.begin() + static_cast<long>(entropy_bits / 8));
    for (size_t k = 0; k < decoded.checksum_bits; ++k) {
        if (bit_at(bits, entropy_bits + k)) decoded.checksum |= uint8_t(0x80 >> k);
    }
    sodium_memzero(bits.data(), bits.size());
    return decoded;
}

uint8_t checksum_of(std::span<const uint8_t> entropy, size_t checksum_bits) {
    std::array<uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), entropy.data(), entropy.size());
    // Keeps the top bits, matching the left-aligned checksum in Decoded: 4 bits give the mask
    // 0xF0, 8 bits give 0xFF.
    const auto mask = static_cast<uint8_t>(0xFF << (8 - checksum_bits));
    const uint8_t result = digest[0] & mask;
    sodium_memzero(digest.data(), digest.size());
    return result;
}

}  // namespace

std::optional<uint16_t> Bip39::word_index(std::string_view word) {
    const auto list = english_words();
    // The binary search needs the word list in ascending byte order, and the match is exact, so
    // "Abandon" is not "abandon".
    const auto it = std::lower_bound(list.begin(), list.end(), word);
    if (it == list.end() || *it != word) return std::nullopt;
    return static_cast<uint16_t>(it - list.begin());
}

std::vector<std::string> Bip39::encode_bytes(std::span<const uint8_t> entropy) {
    const size_t length = entropy.size();
    if (length < 16 || length > 32 || length % 4 != 0) return {};

    const size_t checksum_bits = length / 4;
    // For 16 bytes this is (128 + 4) / 11 = 12 words. The loop below stops after bit 131 and
    // doesn't read the unused low bits of the checksum byte.
    const size_t word_count = (length * 8 + checksum_bits) / kBitsPerWord;
    std::vector<uint8_t> bits(entropy.begin(), entropy.end());
    bits.push_back(checksum_of(entropy, checksum_bits));

    const auto list = english_words();
    std::vector<std::string> words;
    words.reserve(word_count);
    for (size_t w = 0; w < word_count; ++w) {
        uint16_t index = 0;
        for (size_t k = 0; k < kBitsPerWord; ++k) {
            index = static_cast<uint16_t>((index << 1) | bit_at(bits, w * kBitsPerWord + k));
        }
        words.emplace_back(list[index]);
    }
    sodium_memzero(bits.data(), bits.size());
    return words;
}

bool Bip39::validate_words(std::string_view phrase) {
    std::optional<Decoded> decoded = decode_words(phrase);
    if (!decoded) return false;
    const bool valid = checksum_of(decoded->entropy, decoded->checksum_bits) == decoded->checksum;
    sodium_memzero(decoded->entropy.data(), decoded->entropy.size());
    return valid;
}

std::optional<std::vector<uint8_t>> Bip39::decode_mnemonic(std::string_view phrase) {
    std::optional<Decoded> decoded = decode_words(phrase);
    if (!decoded) return std::nullopt;
    if (checksum_of(decoded->entropy, decoded->checksum_bits) != decoded->checksum) {
        sodium_memzero(decoded->entropy.data(), decoded->entropy.size());
        return std::nullopt;
    }
    // The entropy is handed over unwiped, so erasing it is up to the caller.
    return std::move(decoded->entropy);
}
