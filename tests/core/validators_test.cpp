/*
 * Checks file name and path validation against tables of inputs, each paired with the exact error
 * expected or with nullopt for a valid input. A name error carries a code and a position in the
 * name. A path error adds the position where the failing component starts and, for a bad
 * component, the name error found inside it. Many inputs break several rules at once, so the
 * tables also pin the order in which the rules are checked.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "utils/name_validator.h"
#include "utils/path_validator.h"

namespace {

// nullopt: the name is valid.
struct NameCase {
    // An owning string, because some cases contain a NUL byte that would end a C string early.
    std::string name;
    std::optional<NameError> expected;
};

TEST(NameValidator, Table) {
    using E = NameError;
    const std::string letters255(255, 'a');
    // For TooLong the position is the limit, 255, not the length: 256 and 4000 bytes give the same
    // error. BoundaryChar reports the last index even when a leading space is at fault, so " a"
    // gives 1. Reserved names match in either case and up to the first dot, as NUL.tar.gz shows.
    // The literal "a\x7f" "b" is split because b would otherwise be read as another hex digit.
    const NameCase cases[] = {
        {"", E{E::Empty, 0}},
        {letters255, std::nullopt},
        {letters255 + "a", E{E::TooLong, 255}},
        {std::string(4000, 'a'), E{E::TooLong, 255}},
        {"con.txt", E{E::ReservedName, 0}},
        {"Lpt3", E{E::ReservedName, 0}},
        {"NUL.tar.gz", E{E::ReservedName, 0}},
        {"aux", E{E::ReservedName, 0}},
        {"com9.x", E{E::ReservedName, 0}},
        {"CONSOLE", std::nullopt},
        {"COM10", std::nullopt},
        {"COM0", std::nullopt},
        {"xcon", std::nullopt},
        {"con_x", std::nullopt},
        {" a", E{E::BoundaryChar, 1}},
        {"a ", E{E::BoundaryChar, 1}},
        {"abc.", E{E::BoundaryChar, 3}},
        {".", E{E::BoundaryChar, 0}},
        {"..", E{E::BoundaryChar, 1}},
        {".hidden", std::nullopt},
        {"a..b", E{E::ConsecutiveDots, 1}},
        {"a\x7f" "b", std::nullopt},
        {"caf\xc3\xa9\xff", std::nullopt},
        {"a\tb", E{E::ControlChar, 1}},
        {std::string("a\0b", 3), E{E::NullByte, 1}},
        // The NUL check runs before the character checks.
        {std::string("*\0", 2), E{E::NullByte, 1}},
        {"a*b", E{E::InvalidChar, 1}},
        {"x\"", E{E::InvalidChar, 1}},
        {"a/b", E{E::InvalidChar, 1}},
        {"a\\b", E{E::InvalidChar, 1}},
        {"a:b|c", E{E::InvalidChar, 1}},
        {"<>?", E{E::InvalidChar, 0}},
        // Order: invalid characters before control characters before boundaries.
        {"\x01:", E{E::InvalidChar, 1}},
        {" \x01", E{E::ControlChar, 1}},
        {"a..", E{E::BoundaryChar, 2}},
        {"con..x", E{E::ConsecutiveDots, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.name));
        const auto result = NameValidator::validate(c.name);
        if (!c.expected) {
            EXPECT_TRUE(result.has_value());
        } else {
            // Has to be an ASSERT, since error() may be read only when the result holds no value.
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().code, c.expected->code);
            EXPECT_EQ(result.error().position, c.expected->position);
        }
    }
}

TEST(NameValidator, SingleChecksPassAnEmptyName) {
    // The braced list compiles only if all these functions have the same signature. Reporting an
    // empty name is left to validate(), so each check has to accept one.
    for (auto check : {NameValidator::check_length, NameValidator::check_null_byte,
                       NameValidator::check_invalid_chars, NameValidator::check_control_chars,
                       NameValidator::check_boundary_chars, NameValidator::check_consecutive_dots,
                       NameValidator::check_reserved_name}) {
        EXPECT_TRUE(check("").has_value());
    }
}

struct PathCase {
    std::string path;
    std::optional<PathError> expected;
};

// `count` bytes made of valid names of at most 100 bytes joined by '/'.
std::string path_of_length(size_t count) {
    // A separator counts towards the length. For 4096, forty names of 100 and 39 separators make
    // 4039 bytes; one more '/' gives 4040 and a last name of 56 fills the rest.
    std::string path;
    while (path.size() < count) {
        if (!path.empty()) path += '/';
        path += std::string(std::min<size_t>(100, count - path.size()), 'n');
    }
    return path;
}

TEST(PathValidator, Table) {
    using P = PathError;
    using N = NameError;
    const std::string p4096 = path_of_length(4096);
    const std::string p4097 = path_of_length(4097);
    // If the helper were off by a byte, the two cases at the length limit would test something
    // else.
    ASSERT_EQ(p4096.size(), 4096u);
    ASSERT_EQ(p4097.size(), 4097u);
    // One leading separator is allowed, so "//a" has its empty component at 1. A trailing one
    // leaves an empty component at the end of the path: "a/" gives 2. A drive letter needs a
    // separator after the colon, whereas "1:" is no drive and fails as a name. In "a/b:c" the
    // component starts at 2 and the colon is at 1 within it, which is byte 3 of the path.
    const PathCase cases[] = {
        {"", P{P::Empty, 0, {}}},
        {p4096, std::nullopt},
        {p4097, P{P::TooLong, 4096, {}}},
        {"/", P{P::EmptyComponent, 1, {}}},
        {"/dfs/a", std::nullopt},
        {"dfs/a/b.txt", std::nullopt},
        {"a", std::nullopt},
        {"a//b", P{P::EmptyComponent, 2, {}}},
        {"a/", P{P::EmptyComponent, 2, {}}},
        {"//a", P{P::EmptyComponent, 1, {}}},
        {"C:", P{P::BadDrive, 2, {}}},
        {"C:x", P{P::BadDrive, 2, {}}},
        {"C:/x", std::nullopt},
        {"c:\\x\\y", std::nullopt},
        {"C:/", P{P::EmptyComponent, 3, {}}},
        {"1:/x", P{P::InvalidName, 0, N{N::InvalidChar, 1}}},
        {"../x", P{P::InvalidName, 0, N{N::BoundaryChar, 1}}},
        {"a/./b", P{P::InvalidName, 2, N{N::BoundaryChar, 0}}},
        {"a/b:c", P{P::InvalidName, 2, N{N::InvalidChar, 1}}},
        {"a\\b", std::nullopt},
        {"dfs\\con.db", P{P::InvalidName, 4, N{N::ReservedName, 0}}},
        {"x/" + std::string(256, 'z'), P{P::InvalidName, 2, N{N::TooLong, 255}}},
    };
    for (const auto& c : cases) {
        // Long paths are shown by their size alone, to keep failure output readable.
        SCOPED_TRACE(c.path.size() > 64 ? "<" + std::to_string(c.path.size()) + " bytes>" : c.path);
        const auto result = PathValidator::validate(c.path);
        if (!c.expected) {
            EXPECT_TRUE(result.has_value());
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().code, c.expected->code);
            EXPECT_EQ(result.error().position, c.expected->position);
            EXPECT_EQ(result.error().name_error, c.expected->name_error);
        }
    }
}

}  // namespace
