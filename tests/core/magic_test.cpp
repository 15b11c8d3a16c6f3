// Log text of described records and enumerations, and the formatters that
// put them into log lines.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/serial_records.h"
#include "dfs/file_id.h"
#include "utils/magic.h"

using namespace serial_test;

namespace magic_test {

// Covers what the text form must tell apart: a string containing quotes, empty and filled
// containers, and optionals with and without a value.
struct Texts {
    std::string quoted;
    std::vector<uint32_t> list;
    std::unordered_map<std::string, Colour> map;
    std::optional<uint64_t> maybe;
    std::optional<Dfs::FileId> file;
};
// The first list names base classes, of which there are none; the second names the members that
// reflection can see.
BOOST_DESCRIBE_STRUCT(Texts, (), (quoted, list, map, maybe, file))

// A value that is secret as a whole, as a WireGuard private key is.
struct WgKey {
    using secret_material = magic::secret_value;
    std::array<uint8_t, 32> bytes{1};
};

}  // namespace magic_test

using magic_test::Texts;
using magic_test::WgKey;

// The two spaces are the one after the opening brace and the one before the closing brace, with no
// member between them.
TEST(Magic, RecordWithoutMembers) { EXPECT_EQ(magic::magic(Empty{}), "serial_test::Empty {  }"); }

TEST(Magic, EveryMemberKind) {
    // Member names lose their m_ prefix or trailing underscore, so m_text prints as text and flag_
    // as flag.
    Everything e;
    e.m_text = "t";
    e.flag_ = true;
    e.small = 7;
    e.shortish = -2;
    e.u64 = 18446744073709551615u;
    e.colour = Colour::Blue;
    e.tag = Tag("abc");
    // Byte arrays print as unpadded URL-safe Base64. The bytes fb ff 00 split into the six-bit
    // values 62, 63, 60 and 0, which gives "-_8A" at the start of the key.
    e.key[0] = 0xfb;
    e.key[1] = 0xff;
    e.note = "n";
    e.inner = {"in", 3};
    e.names = {"a", "b"};
    // Given as 2, 1 but expected as 1, 2, since the text follows the container's own order.
    e.numbers = {2, 1};
    e.amounts = {{"x", 5}};
    e.pair = {"p", -1};
    e.inners = {{"a", 1}};
    EXPECT_EQ(magic::magic(e),
              "serial_test::Everything { text: \"t\", flag: true, small: 7, shortish: -2, i32: 0, u32: 0, "
              "i64: 0, u64: 18446744073709551615, colour: Colour::Blue, level: Level::Mid, tag: abc, "
              "key: \"-_8AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\", sign: \"empty\", note: \"n\", limit: null, "
              "inner: serial_test::Inner { label: \"in\", count: 3 }, names: [ \"a\", \"b\" ], "
              "numbers: [ 1, 2 ], amounts: { \"x\": 5 }, pair: [ \"p\", -1 ], "
              "inners: [ serial_test::Inner { label: \"a\", count: 1 } ] }");
}

TEST(Magic, TextsContainersAndUnnamedEnumerators) {
    Texts t;
    // The inner quotes are expected unescaped, so this text is for reading and cannot be parsed
    // back reliably.
    t.quoted = "say \"hi\"";
    t.file = Dfs::FileId::create("0a").value();
    EXPECT_EQ(magic::magic(t),
              "magic_test::Texts { quoted: \"say \"hi\"\", list: [], map: {}, maybe: null, file: 0a }");
    // No enumerator has the value 5, so the text stops after "Colour::". The map gets a single
    // entry because an unordered map promises no order for more.
    t.map = {{"k", static_cast<Colour>(5)}};
    t.list = {1};
    EXPECT_EQ(magic::magic(t),
              "magic_test::Texts { quoted: \"say \"hi\"\", list: [ 1 ], map: { \"k\": Colour:: }, maybe: null, file: 0a }");
}

TEST(Magic, SecretsAreHiddenWhereverTheyAre) {
    Holder holder;
    holder.id_ = Tag("id");
    holder.key_ = SecretKey(0, 0xff);  // an all-zero secret is hidden too
    holder.keys = {SecretKey(1, 0), SecretKey(2, 0xff)};
    // 32 bytes are 256 bits: 42 full groups of six ones, each an underscore, then four ones padded
    // with two zeros, which is 60 or "8".
    const std::string open = std::string(42, '_') + "8";  // 32 bytes of 0xff
    EXPECT_EQ(magic::magic(holder),
              "serial_test::Holder { id: id, key: serial_test::SecretKey { secret_key: \"hidden\", public_key: \"" +
                  open + "\" }, keys: [ serial_test::SecretKey { secret_key: \"hidden\", public_key: \"empty\" }, "
                         "serial_test::SecretKey { secret_key: \"hidden\", public_key: \"" +
                  open + "\" } ] }");
}

TEST(Magic, WholeSecretValues) {
    EXPECT_EQ(magic::detail::to_log_string(WgKey{}), "\"hidden\"");
    // Each element is hidden by itself, so the log still shows how many there are.
    EXPECT_EQ(magic::detail::to_log_string(std::vector<WgKey>(2)), "[ \"hidden\", \"hidden\" ]");
}

TEST(Magic, CleanTypeName) {
    // The keywords must also go inside template arguments, and the next case needs a repeated one
    // removed in full.
    EXPECT_EQ(magic::detail::clean_type_name("struct Actor<class KeyPrivate>"), "Actor<KeyPrivate>");
    EXPECT_EQ(magic::detail::clean_type_name("class class Dfs::DirRow"), "Dfs::DirRow");
    EXPECT_EQ(magic::detail::clean_type_name("Transaction"), "Transaction");
}

TEST(Magic, EnumerationText) {
    EXPECT_EQ(magic::enum_text(Colour::Blue), "Colour::Blue");
    // An unnamed value keeps the type prefix with nothing after it.
    EXPECT_EQ(magic::enum_text(static_cast<Colour>(2)), "Colour::");
    EXPECT_EQ(magic::enum_text(Level::Low), "Level::Low");
    EXPECT_EQ(magic::enum_text(Dfs::FileIdError::Empty), "FileIdError::Empty");
    // enum_name gives the bare enumerator, without the type that enum_text puts in front.
    EXPECT_EQ(magic::enum_name(static_cast<Colour>(99)), "Blue");
}

TEST(Magic, Formatters) {
    const Inner inner{"l", 2};
    EXPECT_EQ(fmt::format("[{}]", inner), "[serial_test::Inner { label: \"l\", count: 2 }]");
    // "Colour::Green" has 13 characters, so width 14 adds one space. Precision cuts before the
    // fill applies: "Colour::Blue" becomes "Colou", then four dashes bring it to 9.
    EXPECT_EQ(fmt::format("{:>14}|{:-<9.5}|{}", Colour::Green, Colour::Blue, Colour::Red),
              " Colour::Green|Colou----|Colour::Red");
    // Records accept only the plain form. The runtime wrapper moves the check of the format string
    // to run time, where the error can be caught as an exception.
    EXPECT_THROW((void)fmt::format(fmt::runtime("{:>5}"), inner), fmt::format_error);
    // A type with a text form prints as that text, with a string's width, fill and precision.
    EXPECT_EQ(fmt::format("[{}]|{:*^6}|{:.2}", Tag("ab"), Tag("ab"), Tag("abc")), "[ab]|**ab**|ab");
}
