/*
 * Checks BigNumber from reading and writing text, through arithmetic, to the forms it takes in
 * MessagePack, records, logs and Qt variants. Two ways of reading run side by side: the
 * constructor turns a failure into -100000 plus a log line, while create() returns the error. The
 * hex text ties the tests together, since the packed form, the record form and the fmt output are
 * all that text. Rules with many inputs are held in case tables, and the packed bytes are compared
 * with those that Python's msgpack writes for the same text.
 */
#include <functional>

#include <gtest/gtest.h>
#include <QVariant>

#include "common/log_capture.h"
#include "common/msgpack_support.h"
#include "common/oracle.h"
#include "utils/bignumber.h"

using testing_support::LogCapture;
using testing_support::packed;
using testing_support::unpack_as;

// A constructor has no result to report failure with, so unreadable text gives -100000. That is
// also an ordinary value ("-186a0" in hex reads as -100000), so only the log line tells the two
// apart, and each row states both.
TEST(BigNumber, ReadsTextByTheBaseRules) {
    struct Case {
        std::string text;
        NumeralBase base;
        long long value;
        bool logged;  // "Incorrect BigNumber value: <text>"
    };
    // The bases differ in strictness. Dec refuses the whole text for one stray character, so " 5"
    // and "12a" fail. Hex skips leading white space and stops at the first character it cannot
    // use, so "12zz" gives 1 * 16 + 2 = 18. Signs and prefixes do not combine: "0xff" and "-ff"
    // read, "-0xff" does not.
    const Case cases[] = {
        {"", NumeralBase::Dec, 0, false},
        {"", NumeralBase::Hex, 0, false},
        {"000", NumeralBase::Dec, 0, false},
        {"0123", NumeralBase::Dec, 123, false},  // decimal, not octal
        {"-0123", NumeralBase::Dec, -123, false},
        {"-255", NumeralBase::Dec, -255, false},
        {"12a", NumeralBase::Dec, -100000, true},
        {"+5", NumeralBase::Dec, -100000, true},
        {" 5", NumeralBase::Dec, -100000, true},
        {"--5", NumeralBase::Dec, -100000, true},
        {"ff", NumeralBase::Hex, 255, false},
        {"FF", NumeralBase::Hex, 255, false},
        {"0xff", NumeralBase::Hex, 255, false},
        {"-ff", NumeralBase::Hex, -255, false},
        {"  \t-ff", NumeralBase::Hex, -255, false},  // leading white space skipped
        {"12zz", NumeralBase::Hex, 18, false},       // the run stops at the first z
        {"ff gg", NumeralBase::Hex, 255, false},
        {"zz", NumeralBase::Hex, 0, false},  // no usable character: 0 without a message
        {"x", NumeralBase::Hex, -100000, true},
        {"+ff", NumeralBase::Hex, -100000, true},
        {"-0xff", NumeralBase::Hex, -100000, true},
        {"0X1f", NumeralBase::Hex, -100000, true},
        {"f-f", NumeralBase::Hex, -100000, true},
        {"inf", NumeralBase::Hex, -100000, true},
        {"inf", NumeralBase::Dec, -100000, true},
    };
    for (const auto& c : cases) {
        // A new capture for each row keeps one row's message from satisfying or spoiling the check
        // of the next.
        const LogCapture log;
        EXPECT_EQ(BigNumber(c.text, c.base), c.value) << "'" << c.text << "'";
        if (c.logged)
            EXPECT_TRUE(log.contains("] Incorrect BigNumber value: " + c.text + "\n")) << c.text;
        else
            EXPECT_EQ(log.text(), "") << c.text;
    }
}

// The constructor gives the same value and message for "12a" and "inf"; create() tells them apart
// as Unreadable and Infinity.
TEST(BigNumber, CreateReportsWhatTheConstructorHides) {
    {
        const LogCapture log;
        EXPECT_EQ(BigNumber::create("12a", NumeralBase::Dec), std::unexpected(BigNumberError::Unreadable));
        EXPECT_TRUE(log.contains("] Incorrect BigNumber value: 12a\n"));
    }
    // The earlier capture ended with its block, so this one can demand complete silence. Infinity
    // is returned without a message, although the constructor logs one for the same text.
    const LogCapture log;
    EXPECT_EQ(BigNumber::create("inf", NumeralBase::Hex), std::unexpected(BigNumberError::Infinity));
    EXPECT_EQ(BigNumber::create("zz", NumeralBase::Hex), BigNumber(0));
    EXPECT_EQ(BigNumber::create("", NumeralBase::Dec), BigNumber(0));
    EXPECT_EQ(BigNumber::create("-ff", NumeralBase::Hex), BigNumber(-255));
    EXPECT_EQ(log.text(), "");
}

TEST(BigNumber, WritesHexAndDecimalText) {
    struct Case {
        BigNumber value;
        std::string hex;
        std::string dec;
    };
    // The last row lies past the 64-bit range, so it is built with pow: 2^64 is a 1 and sixteen
    // zeros in hex.
    const Case cases[] = {
        {0, "0", "0"},
        {255, "ff", "255"},
        {-255, "-ff", "-255"},
        {10000, "2710", "10000"},
        {1000000000000LL, "e8d4a51000", "1000000000000"},
        {-100000, "-186a0", "-100000"},
        {BigNumber(2).pow(64), "10000000000000000", "18446744073709551616"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.to_string(NumeralBase::Hex), c.hex);
        EXPECT_EQ(c.value.to_string(NumeralBase::Dec), c.dec);
        EXPECT_EQ(BigNumber(c.hex, NumeralBase::Hex), c.value);
        EXPECT_EQ(BigNumber(c.dec, NumeralBase::Dec), c.value);
    }
    // A long value survives both texts.
    const BigNumber big = BigNumber(-3).pow(301) + 12345;
    // The odd power makes the value negative, so the sign has to survive along with the digits.
    EXPECT_EQ(BigNumber(big.to_string(NumeralBase::Hex), NumeralBase::Hex), big);
    EXPECT_EQ(BigNumber(big.to_string(NumeralBase::Dec), NumeralBase::Dec), big);

    // Long hex text (as a peer may send) reads and writes back digit for
    // digit, in linear time: 400,000 digits would take minutes otherwise.
    std::string digits(400'000, '0');
    // The digits come from the index alone, so each run reads the same text without a seed.
    for (size_t i = 0; i < digits.size(); ++i) digits[i] = "0123456789abcdef"[(i * 2654435761u >> 7) % 16];
    // Index 0 yields '0' above, and a leading zero would not be written back: the text would
    // return one digit short.
    digits[0] = '7';
    // value() throws when create() holds an error, so a refused text ends the test here.
    const BigNumber long_value = BigNumber::create(digits, NumeralBase::Hex).value();
    EXPECT_EQ(long_value.to_string(NumeralBase::Hex), digits);
    EXPECT_EQ((-long_value).to_string(NumeralBase::Hex), "-" + digits);
    EXPECT_EQ(BigNumber(1).to_string(NumeralBase::Hex), "1");
    EXPECT_EQ(BigNumber(16).to_string(NumeralBase::Hex), "10");
}

TEST(BigNumber, ArithmeticAndComparisons) {
    // to_int covers exactly the 32-bit signed range, both ends included; one step above it gives
    // an empty optional instead of a wrapped number.
    EXPECT_EQ(BigNumber(2147483647).to_int(), 2147483647);
    EXPECT_EQ(BigNumber(2147483648LL).to_int(), std::nullopt);
    EXPECT_EQ(BigNumber(-2147483648LL).to_int(), -2147483648LL);
    EXPECT_EQ(BigNumber(2).pow(64).to_int(), std::nullopt);

    // Division truncates toward zero; the remainder has the left operand's sign.
    EXPECT_EQ(BigNumber(-7) / BigNumber(2), -3);
    // Quotient and remainder fit together: -3 * 2 + -1 = -7 here, and -3 * -2 + 1 = 7 on the next
    // line. Rounding down would give -4 and 1 for the first pair.
    EXPECT_EQ(BigNumber(-7) % BigNumber(2), -1);
    EXPECT_EQ(BigNumber(7) % -2LL, 1);
    EXPECT_THROW(BigNumber(1) / BigNumber(0), std::exception);

    BigNumber n = 5;
    const BigNumber before = n++;
    EXPECT_EQ(before, 5);
    EXPECT_EQ(n, 6);
    EXPECT_EQ(--n, 5);
    // From 5 the steps give 15, 45 and 44, with an int, a BigNumber and a long long as right
    // operands.
    n += 10;
    n *= BigNumber(3);
    n -= 1LL;
    EXPECT_EQ(n, 44);
    EXPECT_EQ(-n, -44);
    EXPECT_EQ(BigNumber(-44).abs(), 44);
    EXPECT_EQ(BigNumber(0xff0) >> 4u, 0xff);
    EXPECT_EQ(BigNumber(0xf0) & BigNumber(0x3c), 0x30);

    // Comparisons with wide integers are exact, not cut to int.
    EXPECT_NE(BigNumber(5), 5000000005LL);
    EXPECT_LT(BigNumber(5), 5000000005LL);
    EXPECT_GT(BigNumber(2).pow(70), BigNumber(2).pow(69));
    EXPECT_LT(BigNumber(-3), 2);
    EXPECT_EQ(BigNumber(0) <=> BigNumber(0), std::strong_ordering::equal);
}

TEST(BigNumber, MessagePackIsAStrOfTheHexText) {
    // Bytes as the packer writes them, checked against Python's msgpack.
    const BigNumber values[] = {0, -100000, BigNumber(16).pow(40), BigNumber(-16).pow(300)};
    // The texts are 1, 6, 41 and 301 characters long, which makes the packer use three str
    // headers: fixstr up to 31 bytes, str 8 up to 255 and str 16 beyond. Hex text holds no white
    // space, so the script can split on it.
    std::string request;
    for (const auto& v : values) request += v.to_string(NumeralBase::Hex) + "\n";
    const auto result = Oracle::python(
        "import sys, msgpack\n"
        "for t in sys.stdin.read().split():\n"
        "    print(msgpack.packb(t).hex())\n",
        request);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const auto lines = Oracle::lines(result.out);
    // The loop indexes lines by the position in values, so a short answer has to stop the test
    // first.
    ASSERT_EQ(lines.size(), std::size(values));
    for (size_t i = 0; i < std::size(values); ++i) {
        EXPECT_EQ(Oracle::hex(packed(values[i])), lines[i]);
        EXPECT_EQ(unpack_as<BigNumber>(packed(values[i])), values[i]);
    }

    // A bin holding the text reads as well.
    msgpack::sbuffer bin;
    // The header announces two bytes and the body must supply exactly two; 0x1f is 31.
    msgpack::packer<msgpack::sbuffer>(bin).pack_bin(2).pack_bin_body("1f", 2);
    EXPECT_EQ(unpack_as<BigNumber>(std::string(bin.data(), bin.size())), 31);

    // Another kind, and text that create() refuses, fail the record.
    EXPECT_THROW(unpack_as<BigNumber>(packed(31)), msgpack::type_error);
    EXPECT_THROW(unpack_as<BigNumber>(packed(std::string("x"))), msgpack::type_error);
    EXPECT_THROW(unpack_as<BigNumber>(packed(std::string("inf"))), msgpack::type_error);
}

TEST(BigNumber, TextFormForRecordsAndLogs) {
    static_assert(magic::has_custom_magic<BigNumber>);
    // read turns the value into text and write turns text into a value. write keeps the lenient
    // hex reading, so "12zz" is still 18, but it throws where the constructor would settle for
    // -100000.
    EXPECT_EQ(magic::custom_magic<BigNumber>::read(BigNumber(-255)), "-ff");
    EXPECT_EQ(magic::custom_magic<BigNumber>::write("-ff"), -255);
    EXPECT_EQ(magic::custom_magic<BigNumber>::write("12zz"), 18);
    EXPECT_THROW(magic::custom_magic<BigNumber>::write("x"), std::exception);
    EXPECT_THROW(magic::custom_magic<BigNumber>::write("inf"), std::exception);
    EXPECT_EQ(fmt::format("[{}]", BigNumber(1000000000000LL)), "[e8d4a51000]");

    // Carried by queued signals: a meta type with equality.
    const QVariant variant = QVariant::fromValue(BigNumber(77));
    EXPECT_EQ(variant.value<BigNumber>(), 77);
    EXPECT_TRUE(QMetaType::fromType<BigNumber>().isEqualityComparable());
    EXPECT_TRUE(QMetaType::fromType<BigNumber>().isOrdered());
}
