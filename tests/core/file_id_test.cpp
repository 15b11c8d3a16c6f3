// Dfs::FileId: only non-empty lowercase hexadecimal text makes an id.
#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "dfs/file_id.h"

TEST(FileId, Create) {
    struct Case {
        const char* text;
        std::optional<Dfs::FileIdError> error;
        const char* log;
    };
    // The lowercase `0x` prefix is optional: with digits after it the text passes, alone it fails,
    // and `0X` is refused. `log` stays null where an id is expected, since that branch does not
    // read it.
    const Case cases[] = {
        {"", Dfs::FileIdError::Empty, "Attempt to create FileId with empty string"},
        {"ABC", Dfs::FileIdError::InvalidHex, "Invalid hex string for FileId: ABC"},
        {"0x", Dfs::FileIdError::InvalidHex, "Invalid hex string for FileId: 0x"},
        {"0X1f", Dfs::FileIdError::InvalidHex, "Invalid hex string for FileId: 0X1f"},
        {"0a", std::nullopt, nullptr},
        {"0x1f", std::nullopt, nullptr},
        {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        // One capture per case, so a line logged by an earlier case cannot satisfy this one's
        // search.
        testing_support::LogCapture log;
        const auto id = Dfs::FileId::create(c.text);
        const std::string lines = log.text();
        if (c.error) {
            ASSERT_FALSE(id.has_value()) << c.text;
            EXPECT_EQ(id.error(), *c.error) << c.text;
            EXPECT_NE(lines.find(c.log), std::string::npos) << lines;
        } else {
            ASSERT_TRUE(id.has_value()) << c.text;
            // The text is kept as given, prefix included: `0x1f` comes back as `0x1f`, not `1f`.
            EXPECT_EQ(id->value(), c.text);
            EXPECT_EQ(magic::custom_magic<Dfs::FileId>::read(*id), c.text);
        }
    }
    // Text that is no hex makes `write` throw, where `create` returns an error value.
    EXPECT_THROW(magic::custom_magic<Dfs::FileId>::write("xyz"), std::exception);
}
