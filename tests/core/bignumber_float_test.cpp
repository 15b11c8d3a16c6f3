/*
 * Checks BigNumberFloat, a decimal number with two text forms: plain decimal, and a pair form that
 * writes the integer part and the fraction digits each as a hexadecimal integer. Tables of fixed
 * cases cover writing, reading, refusal and size limits, and a last test compares random values
 * with Python's decimal module. Text takes two ways in: the constructor, which logs refused text
 * and gives 0, and create(), which returns an error. The helpers dec(), as_dec() and as_hex()
 * carry most cases from text to value and back. The tests share no state and can run in any order.
 */
#include <chrono>
#include <random>

#include <unistd.h>

#include <gtest/gtest.h>
#include <QVariant>

#include "common/log_capture.h"
#include "common/msgpack_support.h"
#include "common/oracle.h"
#include "utils/bignumber_float.h"

using testing_support::LogCapture;
using testing_support::packed;
using testing_support::unpack_as;

namespace {

// Uses the logging constructor, so a mistyped number in a table turns into 0 instead of stopping
// the test.
BigNumberFloat dec(const std::string& text) { return BigNumberFloat(text, NumeralBase::Dec); }
std::string as_dec(const BigNumberFloat& value) { return value.to_string(NumeralBase::Dec); }
std::string as_hex(const BigNumberFloat& value) { return value.to_string(NumeralBase::Hex); }

// Digits of a decimal text from its first non-zero digit on.
size_t significant(const std::string& text) {
    // Sign and point are skipped and trailing zeros are counted: "-0.0120" gives the digits 00120,
    // the first non-zero at 2, so 5 - 2 = 3. The result can exceed the digits really needed but
    // does not fall below them.
    std::string digits;
    for (char c : text)
        if (c >= '0' && c <= '9') digits.push_back(c);
    const size_t first = digits.find_first_not_of('0');
    // A text of zeros only has no significant digit.
    return first == std::string::npos ? 0 : digits.size() - first;
}

}  // namespace

TEST(BigNumberFloat, WritesDecimalAndHexPairText) {
    struct Case {
        BigNumberFloat value;
        std::string dec;
        std::string hex;
    };
    // The fraction is converted as an integer after its leading zeros, which are kept: 0.014 has
    // one zero and 14, giving 0.0e, while 0.16 gives 0.10. It is thus no hexadecimal fraction.
    // Thirds show the limit of 60 digits: 2/3 ends in a rounded 7, and those 60 digits are then
    // converted as one integer.
    const Case cases[] = {
        {0, "0", "0"},
        {dec("1.5"), "1.5", "1.5"},
        {dec("12.5"), "12.5", "c.5"},
        {dec("0.014"), "0.014", "0.0e"},
        {dec("0.16"), "0.16", "0.10"},
        {dec("255.255"), "255.255", "ff.ff"},
        {dec("1234.5678"), "1234.5678", "4d2.162e"},
        {dec("10.0001"), "10.0001", "a.0001"},
        {dec("123.45"), "123.45", "7b.2d"},
        {100, "100", "64"},
        {1000000000000LL, "1000000000000", "e8d4a51000"},
        {dec("-2.05"), "-2.05", "-2.05"},
        {dec("-1.239"), "-1.239", "-1.ef"},
        {dec("-0.5"), "-0.5", "-0.5"},
        {BigNumberFloat(1) / BigNumberFloat(3), "0." + std::string(60, '3'),
         "0.351a626207de0b6c55f276160edc21daf30555555555555555"},
        {BigNumberFloat(2) / BigNumberFloat(3), "0." + std::string(59, '6') + "7",
         "0.6a34c4c40fbc16d8abe4ec2c1db843b5e60aaaaaaaaaaaaaab"},
        {18446744073709551615UL, "18446744073709551615", "ffffffffffffffff"},  // exact
        {BigNumber(-255), "-255", "-ff"},
        {dec("1e-60"), "0." + std::string(59, '0') + "1", "0." + std::string(59, '0') + "1"},
        // Rounded away at the 60th digit: "0", never "-0".
        {dec("4e-61"), "0", "0"},
        {dec("-4e-61"), "0", "0"},
        {-BigNumberFloat(0), "0", "0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(as_dec(c.value), c.dec);
        EXPECT_EQ(as_hex(c.value), c.hex) << c.dec;
    }
    // A base forced in from outside the enumeration is refused with an exception, not treated as
    // one of the two forms.
    EXPECT_THROW(BigNumberFloat(1).to_string(static_cast<NumeralBase>(8)), std::invalid_argument);
}

TEST(BigNumberFloat, ReadsHexPairText) {
    struct Case {
        std::string hex;
        std::string dec;
    };
    // Either side of the point may be empty and counts as zero, and so does empty text. In "0.10"
    // the piece 10 is hexadecimal, 16, hence 0.16.
    const Case cases[] = {
        {"0.0e", "0.014"}, {"0.10", "0.16"}, {"c.5", "12.5"}, {"ff", "255"}, {"5.", "5"},
        {".8", "0.8"},     {"-0.5", "-0.5"}, {"-.5", "-0.5"}, {"-ff.ff", "-255.255"}, {"", "0"},
        {"0.", "0"},       {"a.0001", "10.0001"},
    };
    for (const auto& c : cases) {
        // All three ways of reading must agree on well-formed text; they differ only on text that
        // create() refuses.
        EXPECT_EQ(as_dec(BigNumberFloat(c.hex, NumeralBase::Hex)), c.dec) << c.hex;
        EXPECT_EQ(as_dec(BigNumberFloat::from_hex(c.hex)), c.dec) << c.hex;
        const auto checked = BigNumberFloat::create(c.hex, NumeralBase::Hex);
        ASSERT_TRUE(checked) << c.hex;
        EXPECT_EQ(as_dec(*checked), c.dec) << c.hex;
    }
}

// The constructor keeps its fixed answers for the node's own text; create()
// refuses what it cannot read, and nothing reads a non-finite value.
TEST(BigNumberFloat, RefusesUnreadableAndNonFiniteText) {
    // Unchecked pair reading: a bad piece counts as -100000, as the integer reader says.
    EXPECT_EQ(as_dec(BigNumberFloat::from_hex("x.5")), "-100000.5");
    // Here create() refuses what from_hex() turned into -100000.5. A sign is accepted only in
    // front of the whole text, and in pair form only a minus: "+ff" fails although "+1.5" reads as
    // decimal.
    EXPECT_EQ(BigNumberFloat::create("x.5", NumeralBase::Hex), std::unexpected(BigNumberError::Unreadable));
    EXPECT_EQ(BigNumberFloat::create("1.x", NumeralBase::Hex), std::unexpected(BigNumberError::Unreadable));
    EXPECT_EQ(BigNumberFloat::create("1.-5", NumeralBase::Hex), std::unexpected(BigNumberError::Unreadable));
    EXPECT_EQ(BigNumberFloat::create("+ff", NumeralBase::Hex), std::unexpected(BigNumberError::Unreadable));
    // Exactly "inf" has an error value of its own; "-inf", "INF" and "Infinity" are reported below
    // as Unreadable.
    EXPECT_EQ(BigNumberFloat::create("inf", NumeralBase::Hex), std::unexpected(BigNumberError::Infinity));
    EXPECT_EQ(BigNumberFloat::create("inf", NumeralBase::Dec), std::unexpected(BigNumberError::Infinity));
    // Outside text long enough to stall the decimal conversion is refused
    // before it is converted; the longest accepted text still reads.
    EXPECT_EQ(BigNumberFloat::create("1." + std::string(200000, 'f'), NumeralBase::Hex),
              std::unexpected(BigNumberError::Unreadable));
    // 511 digits, the point and 512 digits make 1024 characters.
    EXPECT_TRUE(BigNumberFloat::create(std::string(511, 'f') + "." + std::string(512, 'f'), NumeralBase::Hex));

    // Decimal text the library would read as something unrelated, and every
    // name of infinity or NaN: logged by the constructor, which gives 0.
    for (const std::string text : {"1.-5", "--1", "1,5", "1.5.5", " 1", "1 ", ".", "-", "1e", "e5", "0x10", "-inf",
                                   "INF", "nan", "Infinity", "1e99999999999999999999", "1e999999999"}) {
        // A fresh capture for each text, so a line logged for an earlier one cannot satisfy the
        // check.
        const LogCapture log;
        EXPECT_EQ(as_dec(dec(text)), "0") << text;
        // The bracket before and the newline after pin the logged text exactly, which matters for
        // " 1" and "1 ".
        EXPECT_TRUE(log.contains("] Incorrect BigNumberFloat value: " + text + "\n")) << text;
        EXPECT_EQ(BigNumberFloat::create(text, NumeralBase::Dec), std::unexpected(BigNumberError::Unreadable))
            << text;
    }
    for (const std::string text : {"+1.5", "1.", ".5", "1e5", "1E-5", "1e+3", "-0", "007.50"})
        EXPECT_TRUE(BigNumberFloat::create(text, NumeralBase::Dec)) << text;
    // Output has no exponent and no padding zeros, whatever the input looked like.
    EXPECT_EQ(as_dec(dec("1e5")), "100000");
    EXPECT_EQ(as_dec(dec("007.50")), "7.5");
}

// A value beyond the places the type holds (1234 digits before the point,
// the first digit no further than the 61st after it) is refused from its
// characters, exponent included, before the decimal library works on it.
TEST(BigNumberFloat, DecimalTextBeyondItsPlacesIsRefusedAtOnce) {
    // The time covers all ten refusals. Some texts are short but stand for huge numbers, so the
    // size must be worked out from digit count and exponent. In the second, 150 digits plus
    // 2147483610 pass the largest 32-bit integer, so that sum needs a wider type or a check.
    // "0.0001e1238" equals 1e1234, one digit too many.
    const auto start = std::chrono::steady_clock::now();
    const std::string refused[] = {
        "123456789e+23456789",
        std::string(150, '1') + "e2147483610",
        "1e1234",
        "-1e1234",
        std::string(1235, '9'),
        "0.0001e1238",
        "1e-62",
        "0." + std::string(61, '0') + "1",
        "1e-99999999999999999999",
        "1" + std::string(2000, '0') + "e-700",
    };
    for (const auto& text : refused) {
        EXPECT_EQ(BigNumberFloat::create(text, NumeralBase::Dec), std::unexpected(BigNumberError::Unreadable))
            << text.substr(0, 40);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

    // The accepted side of the limit: 1e1233 has 1234 digits. The pair form's 1024 f digits are
    // 2^4096 - 1, which also has 1234 decimal digits.
    EXPECT_TRUE(BigNumberFloat::create(std::string(1234, '9'), NumeralBase::Dec));
    // The largest integer of the pair form still reads.
    EXPECT_TRUE(BigNumberFloat::create(std::string(1024, 'f'), NumeralBase::Hex));
    EXPECT_TRUE(BigNumberFloat::create("1e1233", NumeralBase::Dec));
    EXPECT_TRUE(BigNumberFloat::create("0.00001e1237", NumeralBase::Dec));
    // The first digit stands at the 61st place and still counts, because it rounds up into the
    // 60th; 4e-61 rounds to 0.
    EXPECT_EQ(as_dec(dec("6e-61")), "0." + std::string(59, '0') + "1");
    // Zero with any exponent is zero.
    for (const std::string zero : {"0e99999999999", "-0.000e-99999999999", "000"}) {
        // With no non-zero digit the exponent moves nothing, so the limits do not apply, and the
        // minus sign is dropped.
        EXPECT_EQ(as_dec(dec(zero)), "0") << zero;
    }
}

TEST(BigNumberFloat, ArithmeticComparisonsAndTruncation) {
    struct Truncation {
        std::string value;
        int digits;
        std::string expected;
    };
    // Truncation cuts towards zero without rounding: -1.239 becomes -1.23, not -1.24, and -0.5
    // becomes 0 without a sign. Asking for more digits than there are adds none.
    const Truncation truncations[] = {
        {"1.23456", 2, "1.23"}, {"-1.239", 2, "-1.23"}, {"1.5", 3, "1.5"},
        {"7.9", 0, "7"},        {"-0.5", 0, "0"},       {"42", 3, "42"},
    };
    for (const auto& t : truncations) {
        BigNumberFloat value = dec(t.value);
        value.truncate(t.digits);
        EXPECT_EQ(as_dec(value), t.expected) << t.value;
    }

    // Step by step: 10.5 + 0.25 = 10.75, minus 1 is 9.75, times 2 is 19.5; divided by 4 that gives
    // 4.875.
    BigNumberFloat amount = dec("10.5");
    amount += dec("0.25");
    amount -= 1LL;
    amount *= 2LL;
    EXPECT_EQ(as_dec(amount), "19.5");
    EXPECT_EQ(as_dec(amount / 4LL), "4.875");
    EXPECT_EQ(as_dec(dec("1.5").pow(3)), "3.375");
    EXPECT_EQ(as_dec(dec("-2.5").abs()), "2.5");
    EXPECT_EQ(as_dec(-dec("2.5")), "-2.5");
    BigNumberFloat counter = 1;
    // The postfix form returns the value from before the increment.
    EXPECT_EQ(as_dec(counter++), "1");
    EXPECT_EQ(as_dec(counter), "2");

    EXPECT_EQ(dec("0.1") + dec("0.2"), dec("0.3"));  // decimal, not binary
    EXPECT_LT(dec("0.014"), dec("0.016"));
    EXPECT_GT(dec("-1"), -2);
    EXPECT_EQ(dec("3"), 3);
    EXPECT_NE(dec("3.0000001"), 3);

    // Unchecked divisions follow the library: NaN is unequal to itself under
    // == and equivalent under <=>, and prints as refused text.
    const BigNumberFloat nan = BigNumberFloat(0) / 0LL;
    EXPECT_FALSE(nan == nan);
    EXPECT_TRUE(nan != nan);
    // Equality is therefore not derived from the ordering: code that sorts or tests with <=> sees
    // two NaNs as the same, code that uses == does not.
    EXPECT_EQ(nan <=> nan, std::weak_ordering::equivalent);
    EXPECT_EQ(as_hex(nan), "nan");
    // The type of the divisor decides: an integer zero gives inf or nan, while a BigNumberFloat
    // zero ends the process, as the death test shows.
    const BigNumberFloat infinite = BigNumberFloat(1) / 0LL;
    EXPECT_EQ(as_dec(infinite), "inf");
    EXPECT_EQ(as_hex(infinite), "inf");
    EXPECT_EQ(as_hex(-infinite), "-inf");
    // Non-finite values can be written but not read back: their text is refused by create(), and
    // the constructor logs it and gives 0.
    for (const BigNumberFloat& value : {infinite, -infinite, nan}) {
        const std::string text = as_hex(value);
        EXPECT_FALSE(BigNumberFloat::create(text, NumeralBase::Hex)) << text;
        const LogCapture log;
        EXPECT_EQ(as_dec(BigNumberFloat(text, NumeralBase::Hex)), "0") << text;
        EXPECT_TRUE(log.contains("] Incorrect BigNumberFloat value: " + text + "\n")) << text;
    }
}

// The statement runs in a child process, so redirecting standard output there leaves the test
// program's own output alone. The comma joins both steps into the single statement.
TEST(BigNumberFloatDeathTest, DivisionByZeroEndsTheProcess) {
    // The fatal path prints its summary on standard output; send it where the death test looks.
    EXPECT_DEATH((dup2(2, 1), BigNumberFloat(1) / BigNumberFloat(0)), "BigNumberFloat: Division by zero");
}

TEST(BigNumberFloat, MessagePackAndTextForms) {
    // Packed as a string in pair form, so the bytes equal those of the packed text "-1.ef" (239 is
    // ef).
    const BigNumberFloat value = dec("-1.239");
    const std::string bytes = packed(value);
    EXPECT_EQ(bytes, packed(std::string("-1.ef")));
    EXPECT_EQ(unpack_as<BigNumberFloat>(bytes), value);
    // A binary body with the same text is read too, but a MessagePack integer is refused even
    // though 12 would be a valid value.
    msgpack::sbuffer bin;
    msgpack::packer<msgpack::sbuffer>(bin).pack_bin(4).pack_bin_body("0.0e", 4);
    EXPECT_EQ(unpack_as<BigNumberFloat>(std::string(bin.data(), bin.size())), dec("0.014"));
    EXPECT_THROW(unpack_as<BigNumberFloat>(packed(12)), msgpack::type_error);
    for (const std::string text : {"x.5", "inf", "nan", "1.-5"})
        EXPECT_THROW(unpack_as<BigNumberFloat>(packed(text)), msgpack::type_error) << text;

    static_assert(magic::has_custom_magic<BigNumberFloat>);
    // read() turns a value into its pair text and write() turns text into a value; write() throws
    // on bad text instead of giving -100000 or 0.
    EXPECT_EQ(magic::custom_magic<BigNumberFloat>::read(dec("0.014")), "0.0e");
    EXPECT_EQ(magic::custom_magic<BigNumberFloat>::write("c.5"), dec("12.5"));
    EXPECT_THROW(magic::custom_magic<BigNumberFloat>::write("x.5"), std::exception);
    EXPECT_THROW(magic::custom_magic<BigNumberFloat>::write("inf"), std::exception);
    // Formatting gives the pair form, so a formatted 255.255 appears as ff.ff.
    EXPECT_EQ(fmt::format("{}", dec("255.255")), "ff.ff");

    const QVariant variant = QVariant::fromValue(dec("1.5"));
    EXPECT_EQ(variant.value<BigNumberFloat>(), dec("1.5"));
    EXPECT_TRUE(QMetaType::fromType<BigNumberFloat>().isEqualityComparable());
}

// Python's decimal module and its own hex digits are the reference for the
// pair form and for exact arithmetic on amounts.
TEST(BigNumberFloat, MatchesPythonOnRandomDecimals) {
    // A fixed seed makes a failure repeatable.
    std::mt19937_64 engine(424242);
    auto digits = [&](size_t n) {
        std::string text;
        for (size_t i = 0; i < n; ++i) text.push_back(static_cast<char>('0' + engine() % 10));
        return text;
    };
    std::vector<std::string> inputs;
    for (int i = 0; i < 300; ++i) {
        // At most 20 integer and 37 fraction digits: sums stay within 60 digits.
        std::string text = (engine() % 3 == 0 ? "-" : "") + digits(1 + engine() % 20);
        // Up to 7 zeros in front of up to 29 digits exercise the zeros that the pair form keeps.
        // digits(0) gives nothing, so a text may end in its point, which both readers accept.
        if (engine() % 5 != 0) text += "." + std::string(engine() % 4 == 0 ? engine() % 8 : 0, '0') + digits(engine() % 30);
        inputs.push_back(text);
    }
    std::string request;
    // Each line pairs an input with its successor, so 300 inputs give 299 lines.
    for (size_t i = 0; i + 1 < inputs.size(); ++i) request += inputs[i] + " " + inputs[i + 1] + "\n";

    // A precision of 200 keeps Python's results exact, since a product here has at most 112
    // digits. The script strips trailing zeros and turns "-0" into "0" to match to_string(), and
    // builds the pair form independently from the decimal text.
    const auto result = Oracle::python(
        "import sys\n"
        "from decimal import Decimal, getcontext\n"
        "getcontext().prec = 200\n"
        "def text(d):\n"
        "    s = format(d, 'f')\n"
        "    if '.' in s: s = s.rstrip('0').rstrip('.')\n"
        "    return '0' if s in ('-0', '') else s\n"
        "def pair(s):\n"
        "    neg = s.startswith('-'); s = s.lstrip('-')\n"
        "    i, _, f = s.partition('.')\n"
        "    out = format(int(i), 'x')\n"
        "    if f:\n"
        "        z = len(f) - len(f.lstrip('0'))\n"
        "        out += '.' + '0' * z + format(int(f[z:]), 'x')\n"
        "    return ('-' if neg else '') + out\n"
        "for line in sys.stdin.read().split('\\n')[:-1]:\n"
        "    a, b = (Decimal(x) for x in line.split())\n"
        "    print(text(a), pair(text(a)), text(a + b), text(a - b), text(a * b))\n",
        request);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const auto lines = Oracle::lines(result.out);
    // Has to hold before the loop indexes lines by input number.
    ASSERT_EQ(lines.size(), inputs.size() - 1);
    for (size_t i = 0; i + 1 < inputs.size(); ++i) {
        std::istringstream fields(lines[i]);
        std::string text, pair, sum, difference, product;
        fields >> text >> pair >> sum >> difference >> product;
        const BigNumberFloat a = dec(inputs[i]), b = dec(inputs[i + 1]);
        EXPECT_EQ(as_dec(a), text) << inputs[i];
        EXPECT_EQ(as_hex(a), pair) << inputs[i];
        // Reading the reference's pair text back must give the same decimal, so writing and
        // reading are checked separately.
        EXPECT_EQ(as_dec(BigNumberFloat(pair, NumeralBase::Hex)), text) << pair;
        EXPECT_EQ(as_dec(a + b), sum);
        EXPECT_EQ(as_dec(a - b), difference);
        // Products are exact only while both factors together have at most 60 digits.
        if (significant(inputs[i]) + significant(inputs[i + 1]) <= 60) {
            // A product has at most as many digits as its factors together, as in 99 * 99 = 9801.
            // Since significant() counts trailing zeros, the condition skips some exact products
            // but lets no inexact one through.
            EXPECT_EQ(as_dec(a * b), product);
        }
    }
}
