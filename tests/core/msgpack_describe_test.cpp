// MessagePack form of described records: bytes checked against python3-msgpack,
// array-shape and error results, and bounded reading of hostile input.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/log_capture.h"
#include "common/msgpack_support.h"
#include "common/oracle.h"
#include "common/peak_memory.h"
#include "core/serial_records.h"
#include "utils/msgpack_describe.h"

using namespace serial_test;
using testing_support::header32;

namespace {

std::string to_hex(const std::string& bytes) { return Oracle::hex(bytes); }

std::string from_hex(const std::string& hex) {
    const auto bytes = Oracle::unhex(hex);
    return std::string(bytes.begin(), bytes.end());
}

// Python literals for the oracle; texts and bytes go through hex so that no
// quoting can go wrong.
std::string py_text(const std::string& s) { return fmt::format("bytes.fromhex('{}').decode()", to_hex(s)); }
template <size_t N>
std::string py_bytes(const std::array<uint8_t, N>& a) {
    return fmt::format("bytes.fromhex('{}')", to_hex(std::string(a.begin(), a.end())));
}
std::string py_inner(const Inner& i) { return fmt::format("[{}, {}]", py_text(i.label), i.count); }

std::string python_literal(const Everything& e) {
    std::vector<std::string> names, numbers, amounts, inners;
    for (const auto& n : e.names) names.push_back(py_text(n));
    for (auto n : e.numbers) numbers.push_back(std::to_string(n));
    for (const auto& [k, v] : e.amounts) amounts.push_back(fmt::format("{}: {}", py_text(k), v));
    for (const auto& i : e.inners) inners.push_back(py_inner(i));
    return fmt::format(
        "[{}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, [{}], [{}], {{{}}}, [{}, {}], [{}]]",
        py_text(e.m_text), e.flag_ ? "True" : "False", e.small, e.shortish, e.i32, e.u32, e.i64, e.u64,
        static_cast<uint32_t>(e.colour), static_cast<int>(e.level), py_text(e.tag.text()), py_bytes(e.key),
        py_bytes(e.sign), e.note ? py_text(*e.note) : "None", e.limit ? std::to_string(*e.limit) : "None",
        py_inner(e.inner), fmt::join(names, ", "), fmt::join(numbers, ", "), fmt::join(amounts, ", "),
        py_text(e.pair.first), e.pair.second, fmt::join(inners, ", "));
}


}  // namespace

TEST(MessagePack, BytesEqualPythonMsgpack) {
    Everything plain;  // defaults: empty texts, zero arrays, empty optionals and containers
    for (const Everything& e : {sample_everything(), plain}) {
        const std::string bytes = MessagePack::serialize(e);
        const auto oracle = Oracle::python(
            "import msgpack\nprint(msgpack.packb(" + python_literal(e) + ", use_bin_type=True).hex())\n");
        ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
        EXPECT_EQ(to_hex(bytes) + "\n", oracle.out);

        const auto back = MessagePack::deserialize<Everything>(bytes);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, e);
    }
}

TEST(MessagePack, EmptyOptionalIsNil) {
    Inner inner{"l", 1};
    std::optional<Inner> none;
    EXPECT_EQ(to_hex(MessagePack::serialize(none)), "c0");
    EXPECT_EQ(to_hex(MessagePack::serialize(std::optional<Inner>(inner))), "92a16c01");
}

TEST(MessagePack, ReadsWhatPythonWrites) {
    // Python writes the record with a byte array as str and texts as bin:
    // both are accepted.
    const auto oracle = Oracle::python(
        "import msgpack\n"
        "rec = ['t', False, 1, -1, 2, 3, -4, 5, 1, 0, 'tag', 'ab' + 'z' * 30, b'\\x01' + bytes(63), None, 9,"
        " [b'lab', 7],"
        " [], [], {}, ['q', 0], []]\n"
        "print(msgpack.packb(rec, use_bin_type=True).hex())\n");
    ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
    const auto read = MessagePack::deserialize<Everything>(from_hex(Oracle::lines(oracle.out).at(0)));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->key[0], 'a');
    EXPECT_EQ(read->key[1], 'b');
    EXPECT_EQ(read->key[2], 'z');
    EXPECT_EQ(read->sign[0], 1);
    EXPECT_EQ(read->sign[1], 0);
    EXPECT_EQ(read->inner, (Inner{"lab", 7}));
    EXPECT_EQ(read->limit, 9u);
}

TEST(MessagePack, ShapeAndErrorResults) {
    struct Case {
        const char* hex;
        std::optional<MessagePack::DeserializeError> error;
    };
    const Case cases[] = {
        {"92a16c01", std::nullopt},                              // [ "l", 1 ]
        {"92a16c01c0c0", std::nullopt},                          // trailing bytes are ignored
        {"93a16c0101", MessagePack::DeserializeError::Invalid},  // one element too many
        {"91a16c", MessagePack::DeserializeError::Invalid},      // one too few
        {"81a16c01", MessagePack::DeserializeError::Invalid},    // a map, not an array
        {"92a16cff", MessagePack::DeserializeError::Invalid},    // count -1 into uint32
        {"92a16cc3", MessagePack::DeserializeError::Invalid},    // count true
        {"92a16ccb3ff0000000000000", MessagePack::DeserializeError::Invalid},  // count 1.0
        {"92a56c", MessagePack::DeserializeError::Invalid},      // truncated str
        {"c1", MessagePack::DeserializeError::Invalid},          // reserved byte
    };
    for (const auto& c : cases) {
        const auto read = MessagePack::deserialize<Inner>(from_hex(c.hex));
        if (c.error) {
            ASSERT_FALSE(read.has_value()) << c.hex;
            EXPECT_EQ(read.error(), *c.error) << c.hex;
        } else {
            EXPECT_TRUE(read.has_value()) << c.hex;
        }
    }
}

TEST(MessagePack, EmptyInputIsErrorZeroAndLogged) {
    testing_support::LogCapture log;
    const auto read = MessagePack::deserialize<Inner>("");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), MessagePack::DeserializeError::Empty);
    EXPECT_NE(log.text().find(std::string("[MessagePack] Empty deserialize ") + typeid(Inner).name()),
              std::string::npos);
}

TEST(MessagePack, EnumerationsKeepTheirRange) {
    EXPECT_EQ(to_hex(MessagePack::serialize(Colour::Blue)), "63");
    EXPECT_EQ(to_hex(MessagePack::serialize(Level::Low)), "fe");
    EXPECT_EQ(MessagePack::deserialize<Colour>(from_hex("cd1234")).value(), static_cast<Colour>(0x1234));
    // A 32-bit enumeration is a signed 32-bit integer on the wire.
    EXPECT_EQ(MessagePack::deserialize<Colour>(from_hex("ff")).value(), static_cast<Colour>(0xffffffffu));
    EXPECT_EQ(to_hex(MessagePack::serialize(static_cast<Colour>(0xffffffffu))), "ff");
    EXPECT_FALSE(MessagePack::deserialize<Colour>(from_hex("ce80000000")).has_value());  // 2^31
    EXPECT_FALSE(MessagePack::deserialize<Level>(from_hex("cc80")).has_value());   // 128 into int8
}

TEST(MessagePack, ByteArraysTakeExactlyTheirSize) {
    using Key = std::array<uint8_t, 32>;
    const auto bin = MessagePack::deserialize<Key>(from_hex("c420" + std::string(64, 'a')));
    ASSERT_TRUE(bin.has_value());
    EXPECT_EQ((*bin)[31], 0xaa);
    const auto str = MessagePack::deserialize<Key>(from_hex("d920" + std::string(64, 'b')));
    ASSERT_TRUE(str.has_value());
    EXPECT_EQ((*str)[0], 0xbb);
    // Shorter (also a short str at the very end of the input) or longer is
    // another key, not this one padded or cut.
    const std::string wrong[] = {"a3616263", "c41f" + std::string(62, 'a'), "c421" + std::string(66, 'a'), "c400",
                                 "01"};
    for (const std::string& hex : wrong) {
        EXPECT_FALSE(MessagePack::deserialize<Key>(from_hex(hex)).has_value()) << hex;
    }
    using Signature = std::array<uint8_t, 64>;
    EXPECT_FALSE(MessagePack::deserialize<Signature>(from_hex("c420" + std::string(64, 'a'))).has_value());
}

TEST(MessagePack, HostileLengthsAreRefusedWithoutAllocating) {
    // Each claims about four billion elements or bytes in a few input bytes.
    const char* hostile[] = {
        "ddffffffff",          // array 32
        "dfffffffff",          // map 32
        "dbffffffff41",        // str 32
        "c6ffffffff00",        // bin 32
        "c9ffffffff0100",      // ext 32
        "91ddffffffff",        // nested array 32
        "dc0005c0c0",          // array 16 of five with two present
    };
    for (const char* hex : hostile) {
        EXPECT_FALSE(MessagePack::deserialize<Everything>(from_hex(hex)).has_value()) << hex;
        EXPECT_FALSE(MessagePack::deserialize<std::vector<std::string>>(from_hex(hex)).has_value()) << hex;
        EXPECT_FALSE(MessagePack::deserialize<std::string>(from_hex(hex)).has_value()) << hex;
    }
}

// Input made of one-byte elements would unpack into objects of 24 bytes
// each. It is refused, and what refusing it costs stays within the tree
// allowance (8 times the input plus 1 MiB), far below those 24 times.
TEST(MessagePack, ElementsBeyondTheTreeAllowanceAreRefused) {
    constexpr uint32_t kCount = 20'000'000;  // 20 MB of input
    struct Case {
        const char* what;
        std::string bytes;
    };
    std::vector<Case> cases;
    cases.push_back({"array of nils", header32(kCount) + std::string(kCount, '\xc0')});
    cases.push_back({"map of nil pairs", header32(kCount / 2, '\xdf') + std::string(kCount, '\xc0')});
    cases.push_back({"nested arrays", std::string(kCount, '\x91') + "\xc0"});
    cases.push_back({"array of empty arrays", header32(kCount) + std::string(kCount, '\x90')});
    for (const auto& c : cases) {
        ASSERT_TRUE(testing_support::reset_peak_memory());
        const std::size_t before = testing_support::peak_memory();
        EXPECT_FALSE(MessagePack::deserialize<std::vector<std::string>>(c.bytes).has_value()) << c.what;
        EXPECT_FALSE(MessagePack::deserialize<Everything>(c.bytes).has_value()) << c.what;
        const std::size_t grown = testing_support::peak_memory() - before;
        EXPECT_LT(grown, MessagePack::detail::tree_allowance(c.bytes.size())) << c.what;
    }

    // At the edge: small numbers (1 byte, 24 in the tree) up to the allowance.
    std::size_t fits = 1000;
    while ((fits + 2) * 24 <= MessagePack::detail::tree_allowance(5 + fits + 1)) ++fits;
    for (const std::size_t count : {fits, fits + 1}) {
        const std::string bytes = header32(static_cast<uint32_t>(count)) + std::string(count, '\x07');
        EXPECT_EQ(MessagePack::deserialize<std::vector<int>>(bytes).has_value(), count == fits) << count;
    }
    // Texts, the make-up of honest records, take less than their bytes.
    std::vector<std::string> hashes(200'000, std::string(64, 'f'));
    const auto read = MessagePack::deserialize<std::vector<std::string>>(MessagePack::serialize(hashes));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->size(), hashes.size());
}

namespace {
// A record of 1 MiB: a vector of them sized by an array's claimed length
// alone would need far more memory than the input could ever fill.
struct Wide {
    std::array<uint64_t, (1u << 17)> words;
};
BOOST_DESCRIBE_STRUCT(Wide, (), (words))
}  // namespace

TEST(MessagePack, VectorOfRecordsIsNotSizedByTheClaimedLength) {
    // An array of 40000 nils (one byte each, few enough to unpack) for a
    // vector of 1 MiB records.
    std::string bytes = from_hex("dd00009c40");
    bytes.append(40000, '\xc0');
    EXPECT_FALSE(MessagePack::deserialize<std::vector<Wide>>(bytes).has_value());

    Inner inner{"a", 1};
    const auto two = MessagePack::deserialize<std::vector<Inner>>(MessagePack::serialize(std::vector{inner, inner}));
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(two->size(), 2u);
}

TEST(MessagePack, ContainersOfRecords) {
    const std::vector<Inner> inners{{"a", 1}, {"b", 2}};
    const auto packed = MessagePack::serialize_container(inners);
    ASSERT_EQ(packed.size(), 2u);
    EXPECT_EQ(to_hex(packed[1]), "92a16202");

    std::vector<std::string> mixed = packed;
    mixed.insert(mixed.begin() + 1, from_hex("93"));
    mixed.push_back("");
    testing_support::LogCapture log;
    const auto read = MessagePack::deserialize_container<Inner>(mixed);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, inners);
    EXPECT_NE(log.text().find("[MessagePack] Empty deserialize"), std::string::npos);
}

TEST(MessagePack, SecretHoldingRecordsUseTheirDescribedForm) {
    // A key record is an ordinary array of its members: [bin 64, bin 32].
    const std::string bytes = MessagePack::serialize(SecretKey(1, 2));
    EXPECT_EQ(to_hex(bytes.substr(0, 3)), "92c440");
    EXPECT_EQ(bytes.size(), 3u + 64 + 2 + 32);
}
