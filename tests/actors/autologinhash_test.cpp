// The auto-login hash reader: only the first 64 bytes of ".auth_hash" count,
// up to a zero byte, and nothing is ever written.
#include <gtest/gtest.h>

#include "chain/autologinhash.h"
#include "common/log_capture.h"
#include "wallet_fixture.h"

using wallet_test::DataFolder;

TEST(AutologinHash, ReadsTheFirst64BytesUpToAZeroByte) {
    // A full hash is 64 characters, so this is the shortest content that counts as available.
    const std::string hash(64, 'a');
    struct Case {
        const char* name;
        std::string content;
        bool available;
        std::string read;
    };
    // The zero byte case is 10 + 1 + 53 = 64 bytes long and still not available: the length up to
    // the zero decides, not the file size.
    const std::vector<Case> cases = {
        {"hash and line end", hash + "\n", true, hash},
        {"longer text", hash + "bbbb", true, hash},
        {"63 characters", std::string(63, 'c'), false, std::string(63, 'c')},
        {"zero byte at 10", std::string(10, 'd') + std::string(1, '\0') + std::string(53, 'd'), false,
         std::string(10, 'd')},
        {"empty", "", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataFolder folder;
        wallet_test::write_text(AutologinHash::kFileName, c.content);
        AutologinHash holder;
        EXPECT_EQ(holder.load(), c.available);
        // A short text stays readable through hash() although load() returned false, so a
        // non-empty hash does not prove that it is usable.
        EXPECT_EQ(holder.hash(), c.read);
        EXPECT_EQ(AutologinHash::isAvailable(), c.available);
    }
}

TEST(AutologinHash, MissingFileReadsNothingAndSaveWritesNothing) {
    DataFolder folder;
    testing_support::LogCapture log;
    AutologinHash holder;
    EXPECT_FALSE(holder.load());
    EXPECT_FALSE(AutologinHash::isAvailable());
    // The text has the full length, so save cannot be ignoring it for being too short.
    holder.save(std::string(64, 'e'));
    EXPECT_TRUE(holder.hash().empty());
    EXPECT_FALSE(std::filesystem::exists(AutologinHash::kFileName));
    // A missing file is a normal state and leaves no log line, unlike the unreadable one below.
    EXPECT_FALSE(log.contains("Autologin"));

    // A folder in its place cannot be read: logged, not available.
    std::filesystem::create_directory(AutologinHash::kFileName);
    EXPECT_FALSE(holder.load());
    EXPECT_TRUE(log.contains("[Autologin Hash] Can't read auth hash file"));
}
