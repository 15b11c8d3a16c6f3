#include <filesystem>
#include <fstream>
#include <random>

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/oracle.h"
#include "common/temp_dir.h"
#include "utils/hashing.h"

namespace {

// BLAKE3 of the input as b3sum prints it.
std::string b3sum_of(const std::string& data) {
    const auto result = Oracle::run("b3sum", {"--no-names"}, data);
    if (result.exit_code != 0) return "b3sum failed: " + result.err;
    return result.out.substr(0, result.out.find('\n'));
}

}  // namespace

TEST(Hashing, TextHashIsBlake3AsLowercaseHex) {
    EXPECT_EQ(Utils::calculate_hash(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
    std::mt19937 engine(7);
    // Sizes around BLAKE3's 64-byte block and 1024-byte chunk boundaries.
    for (size_t n : {1u, 63u, 64u, 65u, 1023u, 1024u, 1025u, 4096u, 100000u}) {
        std::string data(n, '\0');
        for (auto& c : data) c = static_cast<char>(engine());
        data[0] = '\0';  // NUL bytes are hashed like any other
        const std::string hash = Utils::calculate_hash(data);
        EXPECT_EQ(hash.size(), 64u);
        EXPECT_EQ(hash, b3sum_of(data)) << n;
    }
}

// One and two 64 KiB chunks, and sizes around them, against b3sum reading the same file.
TEST(Hashing, FileHashMatchesB3sum) {
    testing_support::TempDir dir;
    std::mt19937 engine(11);
    for (size_t n : {0u, 1u, 65535u, 65536u, 65537u, 131072u, 1048576u}) {
        std::string data(n, '\0');
        for (auto& c : data) c = static_cast<char>(engine());
        const auto file = dir.file("data-" + std::to_string(n));
        std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(n));
        const auto path = FsPath::create(file.string());
        ASSERT_TRUE(path);

        const auto hash = Utils::calculate_hash_file(*path);
        ASSERT_TRUE(hash) << n;
        EXPECT_EQ(*hash, Utils::calculate_hash(data)) << n;
        const auto b3sum = Oracle::run("b3sum", {"--no-names", file.string()});
        EXPECT_EQ(*hash, b3sum.out.substr(0, 64)) << n;
    }
}

TEST(Hashing, FileHashErrors) {
    testing_support::TempDir dir;
    const auto missing = FsPath::create(dir.file("missing").string());
    ASSERT_TRUE(missing);
    EXPECT_EQ(Utils::calculate_hash_file(*missing), std::unexpected(Utils::FileHashError::NotFound));

    // Without the owner's read bit, also for root, who could open it anyway.
    const auto file = dir.file("write-only");
    std::ofstream(file) << "secret";
    std::filesystem::permissions(file, std::filesystem::perms::owner_write);
    const auto write_only = FsPath::create(file.string());
    ASSERT_TRUE(write_only);
    EXPECT_EQ(Utils::calculate_hash_file(*write_only), std::unexpected(Utils::FileHashError::NoReadPermission));

    // A folder opens but cannot be read: a failure, not the hash of nothing.
    const auto folder = FsPath::create(dir.path().string());
    ASSERT_TRUE(folder);
    EXPECT_EQ(Utils::calculate_hash_file(*folder), std::unexpected(Utils::FileHashError::ReadFailed));
}

TEST(Hashing, MerkleRootOverThreeTexts) {
    using Utils::calculate_hash;
    std::vector<std::string> list{"a", "b", "c"};
    std::vector<std::vector<std::string>> levels;
    std::string root;
    Utils::rootMerkleHash(list, levels, true, root);

    const std::string ha = calculate_hash("a"), hb = calculate_hash("b"), hc = calculate_hash("c");
    EXPECT_EQ(list, (std::vector<std::string>{ha, hb, hc}));
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_EQ(levels[0], (std::vector<std::string>{calculate_hash(ha + hb), hc}));
    EXPECT_EQ(levels[1], (std::vector<std::string>{calculate_hash(levels[0][0] + hc)}));
    EXPECT_EQ(root, levels[1][0]);
    EXPECT_EQ(Utils::merkleFormula(ha, hb), calculate_hash(ha + hb));

    std::string text = "only";
    EXPECT_EQ(Utils::rootMerkleHash(text), calculate_hash("only"));

    // Without hashing, four leaves give two levels and the leaves stay as given.
    std::vector<std::string> leaves{"1", "2", "3", "4"};
    levels.clear();
    Utils::rootMerkleHash(leaves, levels, false, root);
    EXPECT_EQ(leaves, (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_EQ(root, calculate_hash(calculate_hash("12") + calculate_hash("34")));
    EXPECT_EQ(levels.size(), 2u);
}

TEST(HashingDeathTest, CallerBugsEndTheProcess) {
    std::vector<std::string> empty;
    std::vector<std::vector<std::string>> levels;
    std::string root;
    // The fatal path prints its summary on standard output; send it where the death test looks.
    EXPECT_DEATH((dup2(2, 1), Utils::rootMerkleHash(empty, levels, true, root)), "list is empty");
    EXPECT_DEATH((dup2(2, 1), Utils::calculate_hash("x", static_cast<Utils::HashAlgorithm>(1))),
                 "Unknown hash algorithm");
}
