#include <gtest/gtest.h>

#include "utils/logger.h"

TEST(Logger, BaseNameCutsAtLastSeparator) {
    EXPECT_EQ(detail::base_name("a/b/network_manager.cpp"), "network_manager.cpp");
    EXPECT_EQ(detail::base_name("a\\b\\x.cpp"), "x.cpp");
    EXPECT_EQ(detail::base_name("plain"), "plain");
    EXPECT_EQ(detail::base_name(""), "");
}
