// JSON form of described records: key rule, writing, reading rules and the
// failure log line (masked for records holding secrets).
#include <gtest/gtest.h>

#include "dfs/file_id.h"
#include "common/log_capture.h"
#include "core/serial_records.h"
#include "utils/json_convert.h"

using namespace serial_test;

namespace {

// Size and colour have defaults other than zero, so a read can tell a kept default from a zeroed
// member: a text without these keys must still give 7 and Green.
struct Small {
    std::string name;
    std::optional<std::string> folder;
    uint64_t size = 7;
    Colour colour = Colour::Green;
    bool encryption = false;
};
// The expected texts below follow the order of this list. A member added to the struct but not
// here stays unknown to Boost.Describe.
BOOST_DESCRIBE_STRUCT(Small, (), (name, folder, size, colour, encryption))

struct FileRef {
    std::optional<Dfs::FileId> file;
};
BOOST_DESCRIBE_STRUCT(FileRef, (), (file))

}  // namespace

TEST(JsonConvert, MemberKeyRule) {
    // The pairs fit a rule that trims a trailing underscore before it looks for the m_ prefix:
    // "m_" first becomes "m", which has no prefix left to drop, so the key is not empty.
    // Underscores behind the prefix go too: "m__a" gives "a".
    const std::pair<const char*, const char*> cases[] = {
        {"m_required", "required"}, {"prev_hashs_", "prev_hashs"}, {"m_", "m"}, {"__", ""},
        {"section_", "section"},    {"m_name", "name"},           {"_x_", "x"},  {"m__a", "a"},
        {"ma", "ma"},
    };
    for (const auto& [name, key] : cases) EXPECT_EQ(magic::detail::clean_field_name(name), key) << name;
}

TEST(JsonConvert, WritesKeysInMemberOrderAndLeavesEmptyOptionalsOut) {
    Small small;
    small.name = "a";
    EXPECT_EQ(Json::serialize(small), R"({"name":"a","size":7,"colour":1,"encryption":false})");
    // An optional that holds an empty string still holds a value, so its key is written.
    small.folder = "";
    EXPECT_EQ(Json::serialize(small), R"({"name":"a","folder":"","size":7,"colour":1,"encryption":false})");
}

// Spot-checks the written text, then reads it back and compares whole records. The sign value ends
// in "w" because 64 bytes are 512 bits: 85 characters carry 510 of them, and the last two
// one-bits, filled up with four zeros, make 48, which is "w" in the base64 alphabet.
TEST(JsonConvert, EveryMemberKindRoundTrips) {
    const Everything e = sample_everything();
    const std::string text = Json::serialize(e);
    EXPECT_NE(text.find(R"("text":"h)"), std::string::npos);
    EXPECT_NE(text.find(R"("flag":true)"), std::string::npos);
    EXPECT_NE(text.find(R"("colour":99,"level":-2,"tag":"abc")"), std::string::npos);
    EXPECT_NE(text.find(R"("numbers":[1,5,300])"), std::string::npos);
    EXPECT_NE(text.find(R"("pair":["p",-1])"), std::string::npos);
    // The limit member is an optional without a value in this sample, so not even its key may
    // appear.
    EXPECT_EQ(text.find("limit"), std::string::npos);
    // 64 bytes of 0xff: URL-safe alphabet, no padding.
    EXPECT_NE(text.find("\"sign\":\"" + std::string(85, '_') + "w\""), std::string::npos);

    const auto back = Json::deserialize<Everything>(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, e);
}

TEST(JsonConvert, MissingKeysKeepDefaultsAndExtraKeysAreIgnored) {
    const auto read = Json::deserialize<Small>(R"({"name":"n","unknown":[1,2,{"x":null}]})");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->name, "n");
    EXPECT_EQ(read->size, 7u);
    EXPECT_EQ(read->colour, Colour::Green);
    EXPECT_FALSE(read->folder.has_value());
}

TEST(JsonConvert, ReadingRules) {
    struct Case {
        const char* json;
        bool ok;
        // Left empty in the rows that must be refused, as there is no record to look at.
        std::function<void(const Everything&)> check;
    };
    // Enums are more lenient than plain integers: they also take a string, skipping leading blanks
    // and stopping at the first character that is no digit, so "  99xyz" gives 99, while "x3" has
    // no number to start with. Whole-valued floats such as 3.0 are refused, and so are numbers
    // that do not fit. Booleans go into integers as 0 or 1 but not into enums; null empties a
    // string or an optional but is refused for an integer.
    const Case cases[] = {
        {R"({"colour":3})", true, [](auto& e) { EXPECT_EQ(static_cast<int>(e.colour), 3); }},
        {R"({"colour":"3"})", true, [](auto& e) { EXPECT_EQ(static_cast<int>(e.colour), 3); }},
        {R"({"colour":"  99xyz"})", true, [](auto& e) { EXPECT_EQ(e.colour, Colour::Blue); }},
        {R"({"level":"-2"})", true, [](auto& e) { EXPECT_EQ(e.level, Level::Low); }},
        {R"({"colour":3.0})", false, {}},
        {R"({"colour":"x3"})", false, {}},
        {R"({"colour":"99999999999999999999"})", false, {}},
        {R"({"colour":18446744073709551615})", false, {}},
        {R"({"colour":true})", false, {}},
        {R"({"u64":true,"small":false})", true, [](auto& e) { EXPECT_EQ(e.u64, 1u); EXPECT_EQ(e.small, 0); }},
        {R"({"flag":2})", true, [](auto& e) { EXPECT_TRUE(e.flag_); }},
        {R"({"u32":1.5})", false, {}},
        {R"({"u32":"5"})", false, {}},
        {R"({"i64":null})", false, {}},
        {R"({"text":null})", true, [](auto& e) { EXPECT_EQ(e.m_text, ""); }},
        {R"({"text":"ab\u0000cd"})", true, [](auto& e) { EXPECT_EQ(e.m_text, "ab"); }},
        {R"({"text":5})", false, {}},
        {R"({"key":"AQID"})", true,
         [](auto& e) {
             // "AQID" decodes to the three bytes 1, 2, 3; the other 29 bytes of the array must be
             // zero.
             std::array<uint8_t, 32> expected{};
             expected[0] = 1, expected[1] = 2, expected[2] = 3;
             EXPECT_EQ(e.key, expected);
         }},
        {R"({"key":"+/8="})", true, [](auto& e) { EXPECT_EQ(e.key[0], 0xfb); EXPECT_EQ(e.key[1], 0xff); }},
        {R"({"note":null,"limit":4})", true,
         [](auto& e) { EXPECT_FALSE(e.note); EXPECT_EQ(e.limit, 4u); }},
        {R"({"tag":"ABC"})", false, {}},
        {R"({"tag":7})", false, {}},
        {R"({"numbers":[3,3,1]})", true, [](auto& e) { EXPECT_EQ(e.numbers, (std::set<uint32_t>{1, 3})); }},
        {R"({"numbers":"[1]"})", false, {}},
        {R"({"pair":["x"]})", false, {}},
        {R"({"inner":{"label":"l"},"inners":[{"count":4}]})", true,
         [](auto& e) {
             // The count key is missing here, so the nested record keeps its default of 0.
             EXPECT_EQ(e.inner, (Inner{"l", 0}));
             ASSERT_EQ(e.inners.size(), 1u);
             EXPECT_EQ(e.inners[0].count, 4u);
         }},
        {R"({"inner":[]})", false, {}},
        {R"([])", false, {}},
        {R"({"text":"a",})", false, {}},
        {"", false, {}},
    };
    for (const auto& c : cases) {
        const auto read = Json::deserialize<Everything>(c.json);
        EXPECT_EQ(read.has_value(), c.ok) << c.json;
        // Calling an empty std::function throws, so the check is tested as well as the result.
        if (read && c.check) c.check(*read);
    }
}

TEST(JsonConvert, ByteArrayTakesFirstBytesAndRefusesBadBase64) {
    // 40 bytes of 0x01 into a 32-byte array: cut to 32.
    std::array<uint8_t, 40> long_value;
    long_value.fill(1);
    const auto long_text = Json::serialize(long_value);
    const auto cut = Json::deserialize<std::array<uint8_t, 32>>(long_text);
    ASSERT_TRUE(cut.has_value());
    for (auto byte : *cut) EXPECT_EQ(byte, 1);

    testing_support::LogCapture log;
    // One base64 character carries 6 bits, too few for a byte, so decoding fails. This record type
    // holds no secrets, and the log line therefore quotes the input.
    const auto bad = Json::deserialize<Everything>(R"({"key":"a"})");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "base 64 decode error");
    EXPECT_NE(log.text().find(R"(Json deserialize error: base 64 decode error, data: {"key":"a"})"),
              std::string::npos);
}

TEST(JsonConvert, FailedReadOfSecretHoldingRecordHidesTheInput) {
    testing_support::LogCapture log;
    // The number in public_key makes the read fail while the text also carries a secret_key value,
    // which must not reach the log.
    const std::string secret_text = R"({"key":{"secret_key":"c2VjcmV0","public_key":5}})";
    EXPECT_FALSE(Json::deserialize<Holder>(secret_text).has_value());
    EXPECT_FALSE(Json::deserialize<std::vector<SecretKey>>("{").has_value());
    const std::string lines = log.text();
    EXPECT_EQ(lines.find("c2VjcmV0"), std::string::npos);
    // The reason for the failure is still logged; only the input is held back.
    EXPECT_NE(lines.find("Json deserialize error: expected a base64 string, got an integer"), std::string::npos)
        << lines;
}

TEST(JsonConvert, FileIdTextForm) {
    FileRef ref;
    ref.file = Dfs::FileId::create("0a1b").value();
    EXPECT_EQ(Json::serialize(ref), R"({"file":"0a1b"})");
    // The id comes back exactly as it was written, with its 0x prefix, and is not brought into
    // another form.
    const auto back = Json::deserialize<FileRef>(R"({"file":"0x1f"})");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->file->value(), "0x1f");
    EXPECT_FALSE(Json::deserialize<FileRef>(R"({"file":"ABC"})").has_value());
    EXPECT_FALSE(Json::deserialize<FileRef>(R"({"file":""})").has_value());
    EXPECT_FALSE(Json::deserialize<FileRef>(R"({"file":12})").has_value());
}
