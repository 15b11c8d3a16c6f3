// Recovery phrases: the embedded word list and the encoding, decoding and
// checks, compared with Debian's python3-mnemonic.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include <sodium.h>

#include "chain/bip39.h"
#include "chain/cryptography.h"
#include "common/oracle.h"

using namespace Cryptography;

namespace {

// Checks that seeds and phrases convert into each other without loss and that phrase validation
// agrees with an outside implementation. Seeds or phrases are made here and sent as one batch to a
// Python process through Oracle, whose output lines are then compared by position with the C++
// results. Other cases use known answers or deliberately broken phrases, for which
// validate_mnemonic must say false and restore_seed_from_mnemonic must give a particular error.
// Seeds differ from run to run, so the comparisons with Python print the seed or phrase that
// failed.
const char* const kWordListFile = "/usr/lib/python3/dist-packages/mnemonic/wordlist/english.txt";

std::string join(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& w : words) text += (text.empty() ? "" : " ") + w;
    return text;
}

// Runs of spaces, tabs and newlines count as one separator, and white space at either end yields
// no empty word.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

}  // namespace

TEST(Bip39, EmbeddedListIsDebiansEnglishList) {
    std::ifstream file(kWordListFile);
    ASSERT_TRUE(file) << kWordListFile;
    std::vector<std::string> expected;
    for (std::string w; file >> w;) expected.push_back(w);
    // The size must match before the loop, which indexes the embedded list by positions in the
    // file.
    ASSERT_EQ(expected.size(), Bip39::kWordCount);
    const auto list = Bip39::english_words();
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(list[i], expected[i]) << i;
    // Index 0 is a real result, distinct from the empty result that an unknown word gives.
    EXPECT_EQ(Bip39::word_index("abandon"), 0);
    EXPECT_EQ(Bip39::word_index("zoo"), 2047);
    EXPECT_FALSE(Bip39::word_index("zzz"));
    EXPECT_FALSE(Bip39::word_index("Abandon"));
}

// The 256 seed bits and 8 checksum bits make 264 bits, or 24 words of 11. The first 23 words cover
// 253 zero bits, so each has index 0; the last holds the 3 remaining seed bits and the checksum,
// which is why it differs.
TEST(Bip39, ZeroSeedGivesAbandonTimes23ThenArt) {
    const std::vector<std::string> words = create_mnemonic(Seed{});
    ASSERT_EQ(words.size(), 24u);
    for (size_t i = 0; i < 23; ++i) EXPECT_EQ(words[i], "abandon");
    EXPECT_EQ(words[23], "art");
    EXPECT_EQ(restore_seed_from_mnemonic(join(words)).value(), Seed{});
}

TEST(Bip39, ThousandRandomSeedsMatchPythonMnemonicAndReadBack) {
    std::vector<Seed> seeds(1000);
    std::string input;
    for (Seed& seed : seeds) {
        seed = generate_seed();
        input += Oracle::hex(seed) + "\n";
    }
    // One process handles the whole batch and prints one phrase per input line, so output line i
    // belongs to seeds[i].
    const Oracle::Result r = Oracle::python(
        "import sys\nfrom mnemonic import Mnemonic\nm = Mnemonic('english')\n"
        "for line in sys.stdin:\n    print(m.to_mnemonic(bytes.fromhex(line.strip())))\n",
        input);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto expected = Oracle::lines(r.out);
    ASSERT_EQ(expected.size(), seeds.size());
    for (size_t i = 0; i < seeds.size(); ++i) {
        const auto words = create_mnemonic(seeds[i]);
        ASSERT_EQ(join(words), expected[i]) << Oracle::hex(seeds[i]);
        EXPECT_TRUE(validate_mnemonic(expected[i]));
        const auto back = restore_seed_from_mnemonic(expected[i]);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, seeds[i]);
    }
}

TEST(Bip39, ValidationAgreesWithPythonMnemonic) {
    // Random 24-word phrases mostly fail the checksum; valid phrases with one
    // word replaced mostly fail too. Both kinds are judged by the oracle.
    std::mt19937 rng(12345);
    const auto list = Bip39::english_words();
    std::vector<std::string> phrases;
    for (int i = 0; i < 300; ++i) {
        std::vector<std::string> words;
        // The remainder keeps the index within 0..2047, the range of the list.
        for (int w = 0; w < 24; ++w) words.emplace_back(list[rng() % 2048]);
        phrases.push_back(join(words));
    }
    for (int i = 0; i < 300; ++i) {
        auto words = create_mnemonic(generate_seed());
        // The new word may equal the old one or happen to fit the checksum, so the phrase cannot
        // be assumed invalid here.
        words[rng() % 24] = std::string(list[rng() % 2048]);
        phrases.push_back(join(words));
    }
    // Three words hold 33 bits: 32 of entropy and 1 of checksum. So n words need n * 4 / 3 bytes:
    // 12 gives 16, 15 gives 20, 18 gives 24 and 21 gives 28, with no remainder.
    for (int n : {12, 15, 18, 21}) {
        std::vector<uint8_t> entropy(static_cast<size_t>(n) * 4 / 3);
        randombytes_buf(entropy.data(), entropy.size());
        phrases.push_back(join(Bip39::encode_bytes(entropy)));
    }
    std::string input;
    for (const auto& p : phrases) input += p + "\n";
    const Oracle::Result r = Oracle::python(
        "import sys\nfrom mnemonic import Mnemonic\nm = Mnemonic('english')\n"
        "for line in sys.stdin:\n    print(1 if m.check(line.strip()) else 0)\n",
        input);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto verdicts = Oracle::lines(r.out);
    ASSERT_EQ(verdicts.size(), phrases.size());
    int valid = 0;
    for (size_t i = 0; i < phrases.size(); ++i) {
        EXPECT_EQ(validate_mnemonic(phrases[i]), verdicts[i] == "1") << phrases[i];
        valid += verdicts[i] == "1";
    }
    // Without this, a run in which both sides rejected everything would pass.
    EXPECT_GE(valid, 4);  // at least the shorter phrases
}

TEST(Bip39, RefusedPhrases) {
    const Seed seed = generate_seed();
    const auto words = create_mnemonic(seed);

    // The last word carries the 8 checksum bits: any other word whose first
    // 3 bits match keeps the entropy and breaks the checksum.
    auto wrong_checksum = words;
    const uint16_t last = Bip39::word_index(words[23]).value();
    // Flipping bit 0 touches just the checksum part and stays within the list: index 1000 becomes
    // 1001, and 1001 becomes 1000.
    wrong_checksum[23] = std::string(Bip39::english_words()[last ^ 1]);

    auto unknown = words;
    unknown[5] = "bitcoinx";
    auto upper = words;
    upper[0][0] = static_cast<char>(std::toupper(upper[0][0]));
    const std::vector<std::string> short_by_one(words.begin(), words.end() - 1);

    struct Case {
        const char* name;
        std::string phrase;
        CryptoError error;
    };
    // Blank text is not treated as empty: a phrase of spaces has no words and gives InvalidKey,
    // while a zero-length string gives EmptyInput.
    const Case cases[] = {
        {"empty", "", CryptoError::EmptyInput},
        {"only spaces", "   ", CryptoError::InvalidKey},
        {"wrong checksum word", join(wrong_checksum), CryptoError::InvalidKey},
        {"unknown word", join(unknown), CryptoError::InvalidKey},
        {"upper-case word", join(upper), CryptoError::InvalidKey},
        {"23 words", join(short_by_one), CryptoError::InvalidKey},
        {"25 words", join(words) + " abandon", CryptoError::InvalidKey},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(validate_mnemonic(c.phrase)) << c.name;
        const auto restored = restore_seed_from_mnemonic(c.phrase);
        ASSERT_FALSE(restored) << c.name;
        EXPECT_EQ(restored.error(), c.error) << c.name;
    }

    // Surrounding and repeated white space (a pasted phrase) is accepted.
    std::string spaced = "  " + join(words) + "\n";
    // The search starts at 3 to pass the two leading spaces. Each replacement fills pos to pos +
    // 2, so going on from pos + 3 skips the space just inserted; a smaller step would find it
    // again and never end.
    for (size_t pos = spaced.find(' ', 3); pos != std::string::npos; pos = spaced.find(' ', pos + 3))
        spaced.replace(pos, 1, " \t ");
    // Confirms that the rewriting kept the words themselves, so a failure on the next line
    // concerns white space handling.
    EXPECT_EQ(split(spaced), words);
    EXPECT_EQ(restore_seed_from_mnemonic(spaced).value(), seed);
}

// 16 bytes give 128 bits plus 4 checksum bits, or 12 words of 11. They fill half of the 32-byte
// seed and the rest must be zero.
TEST(Bip39, ShorterValidPhraseFillsTheSeedFromTheStart) {
    std::vector<uint8_t> entropy(16);
    randombytes_buf(entropy.data(), entropy.size());
    const auto words = Bip39::encode_bytes(entropy);
    ASSERT_EQ(words.size(), 12u);
    const Seed seed = restore_seed_from_mnemonic(join(words)).value();
    EXPECT_TRUE(std::equal(entropy.begin(), entropy.end(), seed.begin()));
    EXPECT_TRUE(std::all_of(seed.begin() + 16, seed.end(), [](uint8_t b) { return b == 0; }));
    // 15 bytes is not a valid entropy length, and encode_bytes reports that with an empty vector.
    EXPECT_TRUE(Bip39::encode_bytes(std::vector<uint8_t>(15)).empty());
}
