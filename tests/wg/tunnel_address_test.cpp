// Tunnel addresses of the VPN roles and the proxy interface names.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "wireguard/morvathcore.h"

namespace {

// The accepted addresses have a first part from 100 to 102, a second from 100 to 199, a third of 0
// and a last of 1.
TEST(IPLocalInterface, AcceptsTheRoleRange) {
    for (const char* text : {"100.100.0.1", "100.101.0.1", "102.199.0.1", "101.142.0.1"}) {
        // The braces keep this a variable; with parentheses it would be read as a function
        // declaration.
        const morvath::IPLocalInterface address{std::string(text)};
        EXPECT_EQ(address.ToStdString(), text);
        EXPECT_EQ(address.prefix, 24);
    }
    // A third part that is no number reads as 0.
    const morvath::IPLocalInterface odd{std::string("100.100.x.1")};
    EXPECT_EQ(odd.ToStdString(), "100.100.0.1");
    EXPECT_EQ(odd.localIndex, 0);
}

TEST(IPLocalInterface, RefusesTheFirstBrokenRule) {
    const struct {
        const char* text;
        const char* rule;
    } cases[] = {
        {"103.100.0.1", "vpn Type"},     {"99.100.0.1", "vpn Type"},
        {"100.99.0.1", "proxy chain index"}, {"100.200.0.1", "proxy chain index"},
        {"100.100.1.1", "local index"},  {"100.100.0.2", "last number"},
        {"100.100.0.1.5", "format"},     {"100.100.0", "format"},
        {"", "format"},                  {"103.99.1.2", "vpn Type"},
    };
    for (const auto& c : cases) {
        try {
            morvath::IPLocalInterface address{std::string(c.text)};
            // Reached only when the constructor did not throw. An exception of another type is not
            // caught here and fails the test.
            ADD_FAILURE() << c.text << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("IPLocalInterface::IPLocalInterface, Invalid IP address ") + c.rule)
                << c.text;
        }
    }
}

TEST(IPLocalInterface, EmptyAndServerAddress) {
    EXPECT_EQ(morvath::IPLocalInterface().ToStdString(), "");
    EXPECT_TRUE(morvath::IPLocalInterface().ToString().isEmpty());
    EXPECT_EQ(morvath::serverIP.ToStdString() + "/" + std::to_string(morvath::serverIP.prefix), "102.100.0.1/24");
}

// Linux allows 15 characters in an interface name. "MORVATH_PROXY_" takes 14, leaving room for one
// digit, so two-digit indexes drop the last underscore (13 + 2 = 15). Three digits would need 16,
// which is why 100 is refused.
TEST(ProxyInterfaceName, FitsFifteenCharacters) {
    EXPECT_EQ(morvath::proxyInterfaceName(0), "MORVATH_PROXY_0");
    EXPECT_EQ(morvath::proxyInterfaceName(7), "MORVATH_PROXY_7");
    EXPECT_EQ(morvath::proxyInterfaceName(10), "MORVATH_PROXY10");
    EXPECT_EQ(morvath::proxyInterfaceName(42), "MORVATH_PROXY42");
    EXPECT_EQ(morvath::proxyInterfaceName(99), "MORVATH_PROXY99");
    for (int index = 0; index < 100; ++index) EXPECT_LE(morvath::proxyInterfaceName(index).size(), 15u);
    EXPECT_THROW(morvath::proxyInterfaceName(-1), std::invalid_argument);
    EXPECT_THROW(morvath::proxyInterfaceName(100), std::invalid_argument);
}

}  // namespace
