// WireGuard keys: X25519 against RFC 7748 and the wg tool, base64 and hex
// forms, the random source and the key commands.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/oracle.h"
#include "wg/wg_test_support.h"
#include "wireguard/curve25519.h"
#include "wireguard/encoding.h"
#include "wireguard/genkey.h"

namespace {

// The vector is returned by value. Callers pass its data() straight into a call, which works
// because the temporary lives until that full expression ends.
std::vector<uint8_t> bytes_of(const std::string& hex) {
    const auto raw = Oracle::unhex(hex);
    return std::vector<uint8_t>(raw.begin(), raw.end());
}

// Building the string from the array reads up to a terminator, so the buffer must have room for
// the 44 characters of a key and the terminator after them.
std::string base64_of(const uint8_t key[32]) {
    char text[WG_KEY_LEN_BASE64];
    key_to_base64(text, key);
    return text;
}

TEST(WgKeys, Rfc7748Vectors) {
    // Section 5.2: scalar, u-coordinate, output.
    const char* vectors[][3] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    };
    for (const auto& v : vectors) {
        uint8_t out[32];
        // The scalars go in as the RFC prints them, so curve25519 has to clamp them itself. The
        // first starts with a5, whose low three bits are not clear, and ends with c4, which
        // clamping turns into 44. The second u-coordinate ends with 93, and its top bit must be
        // ignored.
        curve25519(out, bytes_of(v[0]).data(), bytes_of(v[1]).data());
        EXPECT_EQ(Oracle::hex(out, 32), v[2]);
    }
    // Section 6.1: Alice's and Bob's key pairs.
    const char* pairs[][2] = {
        {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
         "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
        {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
         "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
    };
    for (const auto& p : pairs) {
        uint8_t pub[32];
        // The private keys are not clamped beforehand either: Alice's begins with 77, and 0x77 & 7
        // is 7.
        curve25519_generate_public(pub, bytes_of(p[0]).data());
        EXPECT_EQ(Oracle::hex(pub, 32), p[1]);
    }
}

TEST(WgKeys, PublicKeysMatchTheWgTool) {
    if (!wgtest::have_program("wg")) GTEST_SKIP() << "wg missing";
    std::string ours, privates;
    for (int i = 0; i < 50; ++i) {
        const Oracle::Result key = Oracle::run("wg", {"genkey"});
        ASSERT_EQ(key.exit_code, 0) << key.err;
        // Cuts off the newline that genkey prints after the 44 characters, because the decoder
        // wants exactly 44.
        const std::string text = key.out.substr(0, 44);
        uint8_t secret[32], pub[32];
        ASSERT_TRUE(key_from_base64(secret, text.c_str())) << text;
        curve25519_generate_public(pub, secret);
        // Public and private keys are collected in the same order, one to a line, so a single
        // comparison at the end covers the 50 keys.
        ours += base64_of(pub) + "\n";
        privates += text + "\n";
    }
    // wg pubkey converts one key per run, hence the shell loop. The "exit 1" passes on a failure
    // in the middle, which would otherwise be hidden by the runs after it.
    const Oracle::Result theirs = Oracle::run(
        "/bin/sh", {"-c", "while read k; do echo \"$k\" | wg pubkey || exit 1; done"}, privates);
    ASSERT_EQ(theirs.exit_code, 0) << theirs.err;
    EXPECT_EQ(theirs.out, ours);
}

TEST(WgKeys, GenkeyCommandWritesKeysTheWgToolAccepts) {
    if (!wgtest::have_program("wg")) GTEST_SKIP() << "wg missing";
    for (const char* command : {"genkey", "genpsk"}) {
        SCOPED_TRACE(command);
        const char* argv[] = {command};
        std::string printed;
        // Runs the command inside the test process, with the command's name as argv[0] and no
        // further argument.
        const int status = wgtest::capture_stdout([&] { return genkey_main(1, argv); }, printed);
        ASSERT_EQ(status, 0);
        // 44 characters and the newline. A shorter text would also make the substr below
        // meaningless, so this check is fatal.
        ASSERT_EQ(printed.size(), 45u);
        uint8_t key[32];
        ASSERT_TRUE(key_from_base64(key, printed.substr(0, 44).c_str()));
        // A private key comes out clamped: the low three bits of the first byte are clear, and in
        // the last byte bit 7 is clear and bit 6 set, so ff would become 7f. A preshared key is no
        // curve scalar, so those bits are not checked for genpsk.
        if (std::strcmp(command, "genkey") == 0) {
            EXPECT_EQ(key[0] & 7, 0);
            EXPECT_EQ(key[31] & 0xc0, 0x40);
        }
        const Oracle::Result pub = Oracle::run("wg", {"pubkey"}, printed);
        EXPECT_EQ(pub.exit_code, 0) << pub.err;
    }
    const char* extra[] = {"genkey", "now"};
    std::string message;
    // A surplus argument is refused with status 1 and the usage text, in which the program and
    // command are named.
    EXPECT_EQ(wgtest::capture_stderr([&] { return genkey_main(2, extra); }, message), 1);
    EXPECT_EQ(message, "Usage: veltrane genkey\n");
}

TEST(WgKeys, Base64Form) {
    uint8_t zero[32] = {};
    // 32 bytes are 256 bits. 42 characters carry 252 of them, the 43rd carries the last 4 with two
    // zero bits behind, and "=" fills up to 44.
    EXPECT_EQ(base64_of(zero), std::string(43, 'A') + "=");
    uint8_t key[32];
    EXPECT_TRUE(key_from_base64(key, (std::string(43, 'A') + "=").c_str()));
    EXPECT_TRUE(key_is_zero(key));

    const std::string good = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
    ASSERT_TRUE(key_from_base64(key, good.c_str()));
    EXPECT_EQ(base64_of(key), good);
    // The 43rd character has two spare low bits that must be zero. "B" stands for 1, which sets
    // one of them, so it is refused, while "E", which stands for 4, is fine. Accepting both would
    // give one key several spellings.
    const std::string refused[] = {
        good.substr(0, 43),                     // 43 characters
        good + "A",                             // 45 characters
        good.substr(0, 43) + "A",               // last character is not "="
        "yAnz5TF-lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=",  // URL-safe minus
        "yAnz5TF_lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=",  // URL-safe underscore
        std::string(42, 'A') + "B=",            // bits beyond the key
        std::string(42, 'A') + "*=",
    };
    for (const std::string& text : refused) EXPECT_FALSE(key_from_base64(key, text.c_str())) << text;
    // Every character whose value is a multiple of 4 may end the key.
    for (const char* last = "AEIMQUYcgkosw048"; *last; ++last)
        EXPECT_TRUE(key_from_base64(key, (std::string(42, 'A') + *last + "=").c_str())) << *last;
}

TEST(WgKeys, HexForm) {
    uint8_t key[32];
    // Rising bytes expose a swapped pair or reversed nibbles in the hex text, which equal bytes
    // would not.
    for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
    char hex[WG_KEY_LEN_HEX];
    key_to_hex(hex, key);
    EXPECT_STREQ(hex, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    uint8_t back[32];
    // Reading takes both letter cases, although key_to_hex writes lower case.
    const std::string mixed = "000102030405060708090A0b0C0d0E0F101112131415161718191a1B1c1D1e1F";
    ASSERT_TRUE(key_from_hex(back, mixed.c_str()));
    EXPECT_EQ(std::memcmp(back, key, 32), 0);
    // The length must be exactly 64: 63 and 65 digits are refused, as is a letter outside the hex
    // range.
    EXPECT_FALSE(key_from_hex(back, mixed.substr(0, 63).c_str()));
    EXPECT_FALSE(key_from_hex(back, (mixed + "0").c_str()));
    EXPECT_FALSE(key_from_hex(back, ("g" + mixed.substr(1)).c_str()));
}

TEST(WgKeys, ZeroTestAndRandomSource) {
    uint8_t key[32] = {};
    EXPECT_TRUE(key_is_zero(key));
    // A step of 37 visits bits 0, 37, 74, 111, 148, 185 and 222. They lie in seven different bytes
    // and at seven different positions within a byte; bit 37, for example, is bit 5 of byte 4.
    for (int bit = 0; bit < 256; bit += 37) {
        key[bit / 8] = static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(key_is_zero(key));
        // Clearing the byte again leaves one set bit in each round, so an earlier bit can't make a
        // later check pass.
        key[bit / 8] = 0;
    }
    // One byte over the 256 that a single request may ask for. The call must fail with EOVERFLOW
    // and not return a partly filled buffer as success.
    uint8_t big[257];
    errno = 0;
    EXPECT_FALSE(get_random_bytes(big, sizeof(big)));
    EXPECT_EQ(errno, EOVERFLOW);
    uint8_t a[32], b[32];
    ASSERT_TRUE(get_random_bytes(a, 32));
    ASSERT_TRUE(get_random_bytes(b, 32));
    // Two honest draws of 32 bytes agree with a chance of 1 in 2^256, so equality means the source
    // repeats itself.
    EXPECT_NE(std::memcmp(a, b, 32), 0);
}

}  // namespace
