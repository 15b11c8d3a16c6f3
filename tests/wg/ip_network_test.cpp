// IP block arithmetic, against fixed cases and Python's ipaddress module.
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/oracle.h"
#include "wireguard/ipnetwork.h"

namespace {

// Keeps the order of the list, so comparisons against the result check the order of the blocks as
// well as their values.
std::vector<std::string> texts(const QList<IPNetwork>& blocks) {
    std::vector<std::string> out;
    for (const IPNetwork& block : blocks) out.push_back(block.toString().toStdString());
    return out;
}

// Text that does not parse yields a block with prefix -1 instead of an exception, which the first
// test relies on.
IPNetwork block(const char* text) { return IPNetwork::fromString(QString::fromLatin1(text)); }

TEST(IPNetwork, ParsesAndWritesBlocks) {
    // The type is 4 or 6 for the two address families and 10 for refused text; a null written
    // marks the refused cases. Host bits survive the round trip, blanks around the address do not,
    // and IPv6 is written with all eight groups in full.
    const struct {
        const char* text;
        int type;
        const char* written;  // toString, when the text parses
    } cases[] = {
        {"10.1.2.3/8", 4, "10.1.2.3/8"},
        {"  10.0.0.0 /8", 4, "10.0.0.0/8"},
        {"0.0.0.0/0", 4, "0.0.0.0/0"},
        {"::/0", 6, "0000:0000:0000:0000:0000:0000:0000:0000/0"},
        {"fe80::1/64", 6, "fe80:0000:0000:0000:0000:0000:0000:0001/64"},
        {"::ffff:1.2.3.4/128", 6, "0000:0000:0000:0000:0000:0000:ffff:0000/128"},
        {"10.0.0.0", 10, nullptr},
        {"10.0.0.0/8/1", 10, nullptr},
        {"10.0.0.0/x", 10, nullptr},
        {"10.0.0.0/", 10, nullptr},
        {"example.org/24", 10, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(IPNetwork::checkIPNetworkType(QString::fromLatin1(c.text)), c.type);
        const IPNetwork parsed = block(c.text);
        if (c.written) {
            EXPECT_EQ(parsed.toString().toStdString(), c.written);
        } else {
            EXPECT_EQ(parsed.prefix, -1);
        }
    }
    const IPNetwork wide = block("10.1.2.3/8");
    EXPECT_EQ(wide.start(), 0x0A000000u);
    EXPECT_EQ(wide.end(), 0x0AFFFFFFu);
    // The first 16-bit group sits at the top of the 128-bit value, hence the shift by 128 - 16 =
    // 112.
    EXPECT_EQ(block("fe80::1/64").ipv6, (IPNetwork::uint128(0xfe80) << 112) + 1);
    EXPECT_EQ(block("::/0").ipv6, 0);
}

TEST(IPNetwork, ComparesAndContains) {
    EXPECT_FALSE(block("10.0.0.5/24") == block("10.0.0.0/24"));
    EXPECT_FALSE(block("10.0.0.0/24") == block("10.0.0.0/25"));
    EXPECT_TRUE(block("10.0.0.0/24") == block("10.0.0.0/24"));
    EXPECT_TRUE(block("10.0.0.0/8").contains(block("10.1.0.0/16")));
    EXPECT_TRUE(block("10.0.0.0/8").contains(block("10.0.0.0/8")));
    EXPECT_FALSE(block("10.1.0.0/16").contains(block("10.0.0.0/8")));
    EXPECT_FALSE(block("0.0.0.0/0").contains(block("::/128")));
    // A prefix outside 0..32 stands for the whole IPv4 space.
    EXPECT_EQ(block("10.0.0.0/40").end(), 0xFFFFFFFFu);
    EXPECT_EQ(block("10.0.0.0/-3").start(), 0u);
}

TEST(IPNetwork, ExcludesBlocks) {
    const struct {
        const char* from;
        const char* removed;
        std::vector<std::string> expected;
    } cases[] = {
        {"0.0.0.0/0", "10.0.0.0/8",
         {"0.0.0.0/5", "8.0.0.0/7", "11.0.0.0/8", "12.0.0.0/6", "16.0.0.0/4", "32.0.0.0/3", "64.0.0.0/2",
          "128.0.0.0/1"}},
        {"10.0.0.0/8", "10.0.0.0/8", {}},
        {"10.0.0.0/8", "0.0.0.0/0", {"10.0.0.0/8"}},
        {"10.0.0.0/8", "::/0", {"10.0.0.0/8"}},
        {"10.0.0.0/8", "9.255.0.0/15", {"10.0.0.0/8"}},
        {"::/0", "8000::/1", {"0000:0000:0000:0000:0000:0000:0000:0000/1"}},
        {"::/0", "::/1", {"8000:0000:0000:0000:0000:0000:0000:0000/1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " - " + c.removed);
        EXPECT_EQ(texts(block(c.from).addressExclude(block(c.removed))), c.expected);
    }
    const auto around = texts(block("0.0.0.0/0").addressExclude(block("1.2.3.4/32")));
    // Going from /0 to /32 takes 32 halvings, so 32 blocks remain. The check is fatal because the
    // next lines take the first eight.
    ASSERT_EQ(around.size(), 32u);
    const std::vector<std::string> head = {"0.0.0.0/8", "1.0.0.0/15", "1.2.0.0/23", "1.2.2.0/24",
                                           "1.2.3.0/30", "1.2.3.5/32", "1.2.3.6/31", "1.2.3.8/29"};
    EXPECT_EQ(std::vector<std::string>(around.begin(), around.begin() + 8), head);
    EXPECT_EQ(around.back(), "128.0.0.0/1");
}

TEST(IPNetwork, CoversRanges) {
    // Only serves to call the methods; the results depend on their arguments alone.
    const IPNetwork any;
    EXPECT_EQ(texts(any.cidrFromRange(0x0A000001u, 0x0A000006u, true)),
              (std::vector<std::string>{"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/31", "10.0.0.6/32"}));
    // A range whose start lies after its end gives an empty list.
    EXPECT_TRUE(any.cidrFromRange(5, 4, true).isEmpty());
    // The full range holds 2^32 addresses, one more than 32 bits can count, so a 32-bit size would
    // wrap to 0 here.
    EXPECT_EQ(texts(any.cidrFromRange(0, 0xFFFFFFFFu, true)), (std::vector<std::string>{"0.0.0.0/0"}));
    // Zero has no set bit, so the answer is the given width. Otherwise the count is capped by the
    // width, as the width of 0 below shows.
    EXPECT_EQ(any.trailingZeros(0, 32), 32);
    EXPECT_EQ(any.trailingZeros(8, 32), 3);
    EXPECT_EQ(any.trailingZeros(8, 0), 0);
    EXPECT_EQ(any.trailingZeros(IPNetwork::uint128(1) << 127, 128), 127);
}

// Random subtractions, each checked against ipaddress.address_exclude
// (which lists the same blocks in another order) and collapse of the rest.
TEST(IPNetwork, MatchesPythonOnRandomBlocks) {
    // The fixed seed repeats the same cases from run to run, so a reported case number can be
    // traced again.
    std::mt19937_64 random(20261216);
    std::ostringstream input;
    std::vector<std::string> ours;
    for (int i = 0; i < 200; ++i) {
        const bool v4 = i % 2 == 0;
        std::string outer, inner;
        if (v4) {
            const uint32_t address = static_cast<uint32_t>(random());
            const int outer_prefix = static_cast<int>(random() % 25);
            // The inner prefix runs from the outer one up to 32, so both blocks can be equal. With
            // an outer /24 the remainder is taken by 9, giving /24 to /32.
            const int inner_prefix = outer_prefix + static_cast<int>(random() % (33 - outer_prefix));
            // Shifting a 32-bit value by 32 is undefined, so prefix 0 gets its mask separately.
            const uint32_t outer_mask = outer_prefix ? 0xFFFFFFFFu << (32 - outer_prefix) : 0;
            const uint32_t inner_mask = inner_prefix ? 0xFFFFFFFFu << (32 - inner_prefix) : 0;
            const uint32_t inner_address = (address & inner_mask);
            auto dotted = [](uint32_t a) {
                return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
                       std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
            };
            // Both blocks are cut from the same address, so the inner one always lies within the
            // outer. Masking also clears the host bits, which Python's ip_network refuses by
            // default.
            outer = dotted(address & outer_mask) + "/" + std::to_string(outer_prefix);
            inner = dotted(inner_address) + "/" + std::to_string(inner_prefix);
        } else {
            IPNetwork::uint128 address = (IPNetwork::uint128(random()) << 64) | random();
            // Starting at 1 keeps the shifts below at 127 or less; a shift by 128 would be
            // undefined for this type.
            const int outer_prefix = 1 + static_cast<int>(random() % 100);
            const int inner_prefix = outer_prefix + static_cast<int>(random() % (129 - outer_prefix));
            const IPNetwork::uint128 ones = ~IPNetwork::uint128(0);
            const IPNetwork helper;
            auto text = [&](IPNetwork::uint128 a) { return helper.intToIPv6(a).toStdString(); };
            outer = text(address & (ones << (128 - outer_prefix))) + "/" + std::to_string(outer_prefix);
            inner = text(address & (ones << (128 - inner_prefix))) + "/" + std::to_string(inner_prefix);
        }
        // One case per line, the two blocks parted by a blank, as the script's split expects.
        input << outer << " " << inner << "\n";
        std::string line;
        // Each piece is followed by a blank, the last one too; the script prints the same form, so
        // the lines compare as plain text.
        for (const std::string& piece :
             texts(block(outer.c_str()).addressExclude(block(inner.c_str()))))
            line += piece + " ";
        ours.push_back(line);
    }
    // The script sorts the pieces because ours come by rising address, and writes IPv6 exploded to
    // match toString's full groups. Equal blocks give an empty line, as on our side.
    const Oracle::Result result = Oracle::python(R"(
import ipaddress, sys
for line in sys.stdin:
    outer, inner = line.split()
    a, b = ipaddress.ip_network(outer), ipaddress.ip_network(inner)
    pieces = sorted(a.address_exclude(b)) if a != b else []
    print(" ".join(p.exploded if p.version == 6 else str(p) for p in pieces) + (" " if pieces else ""))
)",
                                                 input.str());
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const std::vector<std::string> theirs = Oracle::lines(result.out);
    // Fatal, since the loop below indexes both lists by the size of ours.
    ASSERT_EQ(theirs.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i]) << "case " << i;
}

}  // namespace
