// ActorId: padding, the checks of create and of the fatal constructor, and
// the MessagePack and text forms.
#include <gtest/gtest.h>

#include <unistd.h>

#include <unordered_set>

#include "chain/actor_id.h"
#include "utils/msgpack_describe.h"

namespace {

// Checks how ActorId turns text into its 40-character form, padding short text with zeros on the
// left, and how each way in reports bad text. create returns an error, the constructor and the
// assignment from a string end the process, and the custom_magic write throws. For MessagePack,
// unpack folds a failed read into nullopt, so accepted and refused bytes can be checked with plain
// comparisons.
const std::string kZero(40, '0');

std::string pack(const ActorId& id) { return MessagePack::serialize(id); }

std::optional<ActorId> unpack(const std::string& bytes) {
    auto id = MessagePack::deserialize<ActorId>(bytes);
    if (!id) return std::nullopt;
    return *id;
}

// The length goes into a single byte, so text may have at most 255 characters; the longest used
// here has 41.
std::string str8(const std::string& text) {
    return std::string("\xD9", 1) + static_cast<char>(text.size()) + text;
}

}  // namespace

TEST(ActorId, ZeroIdsAndPadding) {
    ActorId moved_from("abc");
    const ActorId taken(std::move(moved_from));
    ActorId assigned_from("def");
    ActorId target;
    target = std::move(assigned_from);

    // Reading these after the move is intended: a moved-from id becomes the zero id, with all 40
    // characters, and not an empty text.
    for (const ActorId* id : {&moved_from, &assigned_from}) {
        EXPECT_TRUE(id->is_zero());
        EXPECT_EQ(id->value(), kZero);
    }
    EXPECT_TRUE(ActorId().is_zero());
    EXPECT_TRUE(ActorId(std::string()).is_zero());
    EXPECT_EQ(taken.value(), std::string(37, '0') + "abc");
    EXPECT_EQ(target.value(), std::string(37, '0') + "def");
    EXPECT_FALSE(taken.is_zero());

    target = std::move(target);  // self-move keeps the id
    EXPECT_EQ(target.value(), std::string(37, '0') + "def");
    target = std::string("7");
    EXPECT_EQ(target.value(), std::string(39, '0') + "7");
    EXPECT_EQ(target.toQString(), QString::fromStdString(target.to_string()));
    EXPECT_EQ(target.toQByteArray(), QByteArray::fromStdString(target.to_string()));
}

TEST(ActorId, CreateChecksText) {
    // The prefix and 38 letters make exactly 40 characters, so no padding pushes the "0x" away
    // from the front.
    const std::string prefixed = "0x" + std::string(38, 'a');
    struct Case {
        std::string text;
        std::expected<std::string, ActorError> want;
    };
    const Case cases[] = {
        {"abc", std::string(37, '0') + "abc"},
        {std::string(40, 'f'), std::string(40, 'f')},
        {prefixed, prefixed},  // the "0x" prefix passes the hex test
        {"", std::unexpected(ActorError::NotHex)},
        {std::string(41, 'a'), std::unexpected(ActorError::TooLong)},
        {"ABC", std::unexpected(ActorError::NotHex)},
        {"0x12", std::unexpected(ActorError::NotHex)},  // padded, the 'x' is inside
        {"12/4", std::unexpected(ActorError::NotHex)},
        {std::string("ab\0c", 4), std::unexpected(ActorError::NotHex)},
        {std::string(39, 'a') + "g", std::unexpected(ActorError::NotHex)},
    };
    for (const Case& c : cases) {
        const auto got = ActorId::create(c.text);
        // Once both sides agree on having a value, each branch below can read the value or the
        // error of both.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
        if (got) {
            EXPECT_EQ(got->value(), *c.want);
            // The constructor runs only for accepted text, because refused text would end the
            // whole test program.
            EXPECT_EQ(*got, ActorId(c.text));  // create accepts what the constructor accepts
        } else {
            EXPECT_EQ(got.error(), c.want.error()) << c.text;
        }
    }
}

// EXPECT_DEATH runs its block in a child process, so dup2 redirects the output of that child
// alone. The first message shows the text already padded, so the hex check comes after padding.
TEST(ActorIdDeathTest, ConstructorEndsTheProgramOnBadText) {
    // The fatal path prints on standard output; the death test reads standard error.
    EXPECT_DEATH(
        {
            dup2(2, 1);
            ActorId id(std::string("ABC"));
        },
        "\\[ActorId\\] Not correct hex: 0000000000000000000000000000000000000ABC");
    // The pattern is a regular expression, in which a{41} stands for 41 letters a. Assignment from
    // a string is thus as strict as the constructor.
    EXPECT_DEATH(
        {
            dup2(2, 1);
            ActorId id;
            id = std::string(41, 'a');
        },
        "\\[ActorId\\] Not correct size: 41 / 'a{41}'");
}

TEST(ActorId, OrderEqualityAndHash) {
    const ActorId a = ActorId::create("1f").value();
    const ActorId b(std::string(38, '0') + "1f");
    EXPECT_EQ(a, b);
    // The hash is that of the padded text, so equal ids hash alike however short the text they
    // came from.
    EXPECT_EQ(std::hash<ActorId>{}(a), std::hash<std::string>{}(b.to_string()));
    EXPECT_LT(ActorId("0a"), ActorId("a0"));
    // Digits sort before lower-case letters in ASCII, so comparing text of equal length gives the
    // numeric order.
    EXPECT_LT(ActorId("9f"), ActorId("a0"));
    std::unordered_set<ActorId> set{a, b, ActorId("2")};
    EXPECT_EQ(set.size(), 2u);
}

TEST(ActorId, MessagePackForm) {
    const ActorId id(std::string(40, 'c'));
    const std::string bytes = pack(id);
    ASSERT_EQ(bytes.size(), 42u);
    EXPECT_EQ(bytes.substr(0, 2), "\xD9\x28");
    EXPECT_EQ(bytes.substr(2), id.value());
    EXPECT_EQ(unpack(bytes), id);

    // A bin of the same characters reads as the same id.
    const std::string bin = std::string("\xC4\x28", 2) + id.to_string();
    EXPECT_EQ(unpack(bin), id);
    // A short text is padded.
    EXPECT_EQ(unpack(std::string("\xA2" "1f", 3)), ActorId("1f"));

    // Text the id refuses, and values of other kinds, fail the conversion.
    for (const std::string& bad : {str8("12/4"), str8(std::string(41, 'a')), str8(""),
                                   str8("ABCD"), std::string("\x2A", 1), std::string("\xC0", 1),
                                   std::string("\x91\xA1" "a", 3)}) {
        // Among the refused values is an empty text, although the constructor turns an empty
        // string into the zero id. The last three are an integer, a nil and an array.
        EXPECT_FALSE(unpack(bad)) << bad;
    }
}

TEST(ActorId, TextForm) {
    using Magic = magic::custom_magic<ActorId>;
    static_assert(magic::has_custom_magic<ActorId>);
    const ActorId id("abc");
    EXPECT_EQ(Magic::read(id), id.value());
    EXPECT_EQ(Magic::write("abc"), id);
    EXPECT_THROW(Magic::write("xyz"), std::exception);
    EXPECT_THROW(Magic::write(""), std::exception);
    EXPECT_THROW(Magic::write(std::string(41, '1')), std::exception);
    EXPECT_EQ(fmt::format("[{}]", id), "[" + id.to_string() + "]");
}
