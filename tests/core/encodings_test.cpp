/*
 * Checks the text encodings: base64, hex, bar-joined lists, padded decimals and UTF-8 validation.
 * Base64 has two interfaces with different failure handling: base64_decode throws, while
 * Utils::from_base64 and ByteArray::fromBase64 return an error value. Fixed tables pin the edge
 * cases, and seeded random input is compared with Python's own codecs. Raw bytes travel to the
 * Python script as one hex line per input, so newlines within the data cannot upset the pairing of
 * inputs and answers.
 */
#include <array>
#include <random>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/oracle.h"
#include "utils/base64.h"
#include "utils/byte_array.h"
#include "utils/decimal_text.h"
#include "utils/hex.h"
#include "utils/list_serialization.h"
#include "utils/utf8_text.h"

namespace {

// Builds the string byte by byte, so zero bytes and values above 127 can be listed as plain ints.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// The distribution draws ints because the standard does not allow it a character type. The engine
// is passed by reference, so successive calls continue one sequence.
std::string random_bytes(std::mt19937& engine, size_t n) {
    std::uniform_int_distribution<int> byte(0, 255);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(byte(engine));
    return out;
}

}  // namespace

TEST(Base64, EncodesBothAlphabetsWithTheirPadding) {
    EXPECT_EQ(base64_encode(std::string("abc"), false), "YWJj");
    EXPECT_EQ(base64_encode(std::string("abc"), true), "YWJj");
    // The flag picks the alphabet and its padding sign together. FB FF splits into the 6-bit
    // values 62, 63 and 60: the first two are where the alphabets differ, and 60 is '8' in both.
    EXPECT_EQ(base64_encode(bytes({0xFB, 0xFF}), false), "+/8=");
    EXPECT_EQ(base64_encode(bytes({0xFB, 0xFF}), true), "-_8.");
    EXPECT_EQ(base64_encode(std::string("a"), false), "YQ==");
    EXPECT_EQ(base64_encode(std::string("a"), true), "YQ..");
    EXPECT_EQ(base64_encode(std::string(), false), "");
}

TEST(Base64, DecodesGroupsAsTheyCome) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // In "QR" the values 16 and 17 make 010000 010001: the first eight bits are 'A' and the last
    // four, 0001, are dropped.
    const Case cases[] = {
        {"", ""},
        {"QQ==", "A"},
        {"QQ=A", "A"},       // the character after a padding one is not read
        {"QQ==QQ==", "AA"},  // padding ends a group, not the text
        {"QQ..", "A"},
        {"QUI=", "AB"},
        {"QUJD", "ABC"},
        {"+/8=", bytes({0xFB, 0xFF})},
        {"-_8", bytes({0xFB, 0xFF})},
        {"+_8.", bytes({0xFB, 0xFF})},  // alphabets may be mixed
        {"QR", "A"},                    // unused low bits are not checked
    };
    for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text), c.expected) << c.text;
}

TEST(Base64, RefusesCharactersOutsideBothAlphabets) {
    // A lone character carries only 6 bits, too few for a byte, and padding cannot stand in the
    // first two places of a group. The NUL case passes its length, since a plain literal would end
    // at "QQ", which decodes.
    const std::string invalid[] = {"Q",    "QQQQQ", "=QQQ", "Q=QQ", "QQ Q", "QQ\rQ", "QQ\nQ", std::string("QQ\0Q", 4),
                                   "QQ*Q", "QQQ\xff"};
    for (const std::string& text : invalid) {
        try {
            base64_decode(text);
            // Reached only when nothing was thrown; an exception of another type is not caught
            // below and fails the test as well.
            ADD_FAILURE() << "accepted " << text;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Input is not valid base64-encoded data.");
        }
    }
    EXPECT_THROW(pos_of_char('='), std::runtime_error);
    EXPECT_EQ(pos_of_char('-'), 62u);
    EXPECT_EQ(pos_of_char('/'), 63u);
}

TEST(Base64, LineFormsBreakAndReadBack) {
    const std::string data(200, 'x');
    const std::string pem = base64_encode_pem(data);
    const std::string mime = base64_encode_mime(data);
    // 200 bytes give 268 characters: newlines after 64, 128, 192, 256 encoded ones.
    EXPECT_EQ(pem.size(), 268u + 4);
    // Each newline shifts the following positions by one: the second stands at 64 + 1 + 64 = 129
    // here, and at 76 + 1 + 76 = 153 in the MIME form.
    EXPECT_EQ(pem[64], '\n');
    EXPECT_EQ(pem[129], '\n');
    EXPECT_NE(pem.back(), '\n');
    EXPECT_EQ(mime.size(), 268u + 3);
    EXPECT_EQ(mime[76], '\n');
    EXPECT_EQ(mime[153], '\n');
    // The second argument lets the decoder pass over newlines; without it the same text is
    // refused.
    EXPECT_EQ(base64_decode(pem, true), data);
    EXPECT_EQ(base64_decode(mime, true), data);
    EXPECT_THROW(base64_decode(pem, false), std::runtime_error);
    // Exactly one line: no newline at all.
    EXPECT_EQ(base64_encode_pem(std::string(48, 'x')).find('\n'), std::string::npos);
    // Only the newline is passed over, so a carriage return before it still makes the text
    // invalid.
    std::string crlf = pem;
    crlf.insert(64, "\r");
    EXPECT_THROW(base64_decode(crlf, true), std::runtime_error);
}

TEST(ShortBase64, WritesUrlSafeWithoutPaddingAndReadsEveryForm) {
    EXPECT_EQ(Utils::to_base64(bytes({0xFB, 0xFF})), "-_8");
    for (const std::string text : {"-_8", "+/8=", "+/8", "-_8."})
        EXPECT_EQ(Utils::from_base64(text), bytes({0xFB, 0xFF})) << text;
    EXPECT_EQ(Utils::from_base64(""), "");
    // Here even a newline after complete padding is refused, and failures come back as a value,
    // not as an exception.
    for (const std::string text : {"A", "QQQQQ", "QQ Q", "QQ==\n", "@@@@"})
        EXPECT_EQ(Utils::from_base64(text), std::unexpected(Utils::Base64Error::InvalidBase64)) << text;

    std::array<uint8_t, 32> key{};
    std::array<uint8_t, 64> signature{};
    key.fill(0xAB);
    signature.fill(0xCD);
    // Without padding, 32 bytes are ten groups of three and two left over: 40 + 3 = 43 characters.
    EXPECT_EQ(Utils::to_base64(key).size(), 43u);
    EXPECT_EQ(Utils::to_base64(signature).size(), 86u);
    const std::vector<uint8_t> vector(key.begin(), key.end());
    EXPECT_EQ(Utils::to_base64(vector), Utils::to_base64(key));
    EXPECT_EQ(Utils::from_base64(Utils::to_base64(signature)), std::string(64, '\xCD'));
}

// Python's base64 module is the reference for both alphabets.
TEST(ShortBase64, MatchesPythonOnRandomInput) {
    std::mt19937 engine(20240611);
    std::vector<std::string> inputs;
    // Going through the lengths 0 to 69 in turn meets each remainder modulo 3, and so each padding
    // case, many times; the longer inputs after them have random lengths up to 299.
    for (size_t n = 0; n < 70; ++n) inputs.push_back(random_bytes(engine, n));
    for (int i = 0; i < 100; ++i) inputs.push_back(random_bytes(engine, engine() % 300));
    std::string request;
    for (const auto& input : inputs) request += Utils::to_hex(input) + "\n";

    const auto result = Oracle::python(
        "import sys, base64\n"
        "for line in sys.stdin.read().split('\\n')[:-1]:\n"
        "    b = bytes.fromhex(line)\n"
        "    print(base64.urlsafe_b64encode(b).decode().rstrip('=') or '-', base64.b64encode(b).decode() or '-')\n",
        request);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    std::istringstream lines(result.out);
    for (const auto& input : inputs) {
        std::string url, standard;
        ASSERT_TRUE(lines >> url >> standard);
        // The script prints "-" for an empty result because >> skips white space and would take
        // the next token instead. Real output has at least two characters, so the mark is
        // unambiguous.
        if (url == "-") url.clear();
        if (standard == "-") standard.clear();
        EXPECT_EQ(Utils::to_base64(input), url);
        EXPECT_EQ(base64_encode(input, false), standard);
        EXPECT_EQ(Utils::from_base64(url), input);
        EXPECT_EQ(Utils::from_base64(standard), input);
        EXPECT_EQ(base64_decode(standard), input);
    }
}

TEST(ByteArray, RoundTripsAndReportsBadText) {
    // Three bytes fill one group exactly, so no padding arises, and the closing zero byte shows
    // that the length counts, not a terminator.
    const ByteArray array(std::vector<uint8_t>{0xFB, 0xFF, 0x00});
    EXPECT_EQ(array.toString(), bytes({0xFB, 0xFF, 0x00}));
    EXPECT_EQ(array.toBase64(), "-_8A");
    EXPECT_EQ(ByteArray::fromBase64(std::string("-_8A")), array);
    EXPECT_EQ(ByteArray::fromBase64(QString("+/8A")), array);
    // Text from a peer must not end the process.
    const auto bad = ByteArray::fromBase64(std::string("not base64!"));
    // error() may be called only when no value is held, so the test has to stop here otherwise.
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), Utils::Base64Error::InvalidBase64);
}

TEST(Hex, WritesLowercaseAndReadsUpToTheFirstNonDigit) {
    EXPECT_EQ(Utils::to_hex(bytes({0x00, 0xAB, 0xFF, 0x10})), "00abff10");
    EXPECT_EQ(Utils::to_hex(""), "");
    struct Case {
        std::string text;
        std::string expected;
    };
    // The digits before the stop must be even in number, and the result keeps half the length of
    // the whole text. "abzz" has two digits and gives 4 / 2 = 2 bytes, the second zero; "abcz" has
    // three and gives nothing. An empty result therefore does not tell refused text from empty
    // text.
    const Case cases[] = {
        {"ABff", bytes({0xAB, 0xFF})},
        {"abc", ""},                      // odd number of digits
        {"abzz", bytes({0xAB, 0x00})},    // stopped early: zero-filled
        {"zzzz", bytes({0x00, 0x00})},
        {"abcz", ""},                     // odd number before the stop
        {"", ""},
        {"0001", bytes({0x00, 0x01})},
    };
    for (const auto& c : cases) EXPECT_EQ(Utils::from_hex(c.text), c.expected) << c.text;
}

TEST(Hex, RandomIdentifiersAreLowercaseHex) {
    // The argument counts hex characters, not bytes. At 64 digits a chance match between two calls
    // is out of the question.
    const std::string a = Utils::generate_random_hex(64);
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, Utils::generate_random_hex(64));
    EXPECT_EQ(Utils::generate_random_hex(0), "");
}

// The bar belongs to neither base64 alphabet, so it cannot occur inside a part, and an empty part
// simply leaves two bars side by side.
TEST(ListSerialization, JoinsBase64PartsWithBars) {
    const std::vector<std::string> list{"a", "", bytes({0xFB, 0xFF})};
    EXPECT_EQ(Serialization::serialize(list), "YQ||-_8");
    EXPECT_EQ(Serialization::deserialize("YQ||-_8"), list);
    // An empty list comes back as one empty string, so callers cannot rely on the element count in
    // that case.
    EXPECT_EQ(Serialization::deserialize(Serialization::serialize({})), std::vector<std::string>{""});
}

TEST(DecimalText, PadsOnTheLeftOnlyWhenShort) {
    EXPECT_EQ(Utils::intToStdString(7, 3), "007");
    EXPECT_EQ(Utils::intToStdString(12345, 3), "12345");
    // The width counts the sign, and zeros go in front of it: "-5" has two characters, so three
    // zeros are added.
    EXPECT_EQ(Utils::intToStdString(-5, 5), "000-5");
    EXPECT_EQ(Utils::intToStdString(7, -1), "7");
    EXPECT_EQ(Utils::intToByteArray(7, 3), QByteArray("007"));
    EXPECT_EQ(Utils::intToByteArray(-5, 5), QByteArray("000-5"));
    EXPECT_EQ(Utils::intToByteArray(12345, 3), QByteArray("12345"));
    EXPECT_EQ(Utils::qByteArrayToInt("007"), 7);
    EXPECT_EQ(Utils::qByteArrayToInt("000"), 0);
    // Unreadable text gives 0, the same as "000", so the result alone does not reveal a failure.
    EXPECT_EQ(Utils::qByteArrayToInt("12a"), 0);
    EXPECT_EQ(Utils::qByteArrayToInt("-12"), -12);
}

// Edge forms of UTF-8, then random short byte strings biased toward the
// bytes that start and continue sequences, each against Python's strict
// decoder (which refuses overlong forms, surrogates and values past
// U+10FFFF); a NUL is refused although it is valid UTF-8.
TEST(Utf8Text, MatchesPythonAndRefusesNul) {
    // The first row holds valid text up to U+10FFFF, the last code point; the rest is invalid,
    // including sequences cut off before their end.
    std::vector<std::string> inputs = {
        "", "plain", "caf\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf",
        "\xff\xfe", "\xc0\xaf", "\xc1\xbf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf0\x8f\xbf\xbf", "\xf4\x90\x80\x80",
        "\xf5\x80\x80\x80", "\xc3", "\xe2\x82", "\x80", "a\xc3\xa9\xc3",
    };
    std::mt19937 engine(20240612);
    // NUL is left out because Python accepts it and is_utf8_text does not; it is checked
    // separately at the end.
    const unsigned char alphabet[] = {0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc2,
                                      0xdf, 0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
    for (int i = 0; i < 3000; ++i) {
        std::string bytes;
        // Lengths run from 0 to 5. The 18 is the number of entries in alphabet and has to change
        // with it.
        for (size_t n = engine() % 6; n > 0; --n) bytes.push_back(static_cast<char>(alphabet[engine() % 18]));
        inputs.push_back(bytes);
    }
    std::string request;
    for (const auto& input : inputs) request += Utils::to_hex(input) + "\n";
    const auto result = Oracle::python(
        "import sys\n"
        "for line in sys.stdin.read().split('\\n')[:-1]:\n"
        "    try:\n"
        "        bytes.fromhex(line).decode('utf-8')\n"
        "        print(1)\n"
        "    except UnicodeDecodeError:\n"
        "        print(0)\n",
        request);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const auto verdicts = Oracle::lines(result.out);
    ASSERT_EQ(verdicts.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        // The input is shown as hex on failure, since its bytes may not be printable.
        EXPECT_EQ(Utils::is_utf8_text(inputs[i]), verdicts[i] == "1") << Utils::to_hex(inputs[i]);
    }
    // The explicit length keeps the NUL and what follows; built from the literal alone, the string
    // would be just "a" and pass as valid.
    EXPECT_FALSE(Utils::is_utf8_text(std::string("a\0b", 3)));
    EXPECT_FALSE(Utils::is_utf8_text(std::string(1, '\0')));
}
