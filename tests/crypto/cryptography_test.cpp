// The libsodium wrappers: byte layouts, error order, and agreement with
// independent implementations (python3-nacl, the argon2 tool).
#include <gtest/gtest.h>

#include <sodium.h>

#include "chain/cryptography.h"
#include "common/oracle.h"

using namespace Cryptography;

namespace {

// Exercises secret-key boxes, password keys, signatures, public-key boxes and seed-derived key
// pairs. Each group checks its own round trips or repeatability and then compares bytes with
// PyNaCl, hashlib or the argon2 tool, so that an error made alike in both directions still shows.
// Inputs travel to Python as hex lines through py, where kPyPrelude decodes them into the list L;
// the script unpacks L in the order in which the C++ call listed the values. Results come back as
// hex lines and are compared by position. The error cases also fix which fault is reported first
// when an input has several.
Bytes random_bytes(size_t n) {
    Bytes b(n);
    randombytes_buf(b.data(), n);
    return b;
}

// A wrong length is recorded as a test failure but does not stop the test: at most N bytes are
// copied, and a short input leaves the rest zero.
template <size_t N>
std::array<uint8_t, N> from_hex(const std::string& text) {
    const auto bytes = Oracle::unhex(text);
    std::array<uint8_t, N> out{};
    EXPECT_EQ(bytes.size(), N) << text;
    std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
    return out;
}

Bytes bytes_of(const std::string& hex) {
    const auto b = Oracle::unhex(hex);
    return Bytes(b.begin(), b.end());
}

// Runs a Python script that reads hex lines and prints hex lines.
std::vector<std::string> py(const std::string& script, const std::vector<std::string>& in) {
    std::string input;
    for (const auto& line : in) input += line + "\n";
    const Oracle::Result r = Oracle::python(script, input);
    // ASSERT macros need a function returning void, so a failed script is only recorded here.
    // Callers must assert the number of lines before they index the result.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return Oracle::lines(r.out);
}

// Scripts are appended to this text, so it must end with a newline. Inside them b names
// nacl.bindings, and L holds one bytes object per input line.
constexpr const char* kPyPrelude =
    "import sys, hashlib, nacl.secret, nacl.public, nacl.signing, nacl.bindings as b, "
    "nacl.pwhash\n"
    "L = [bytes.fromhex(l.strip()) for l in sys.stdin]\n";

}  // namespace

TEST(SecretBox, LayoutSizesAndDeterminism) {
    const SymmetricKey key = keygen();
    const Bytes one{0x5a};

    const auto random1 = symmetric_encrypt(one, key, false);
    const auto random2 = symmetric_encrypt(one, key, false);
    ASSERT_TRUE(random1 && random2);
    // 24 bytes of nonce, 16 of MAC and 1 of data make 41. The fixed form stores no nonce, so the
    // same byte takes 16 + 1 = 17.
    EXPECT_EQ(random1->size(), 41u);
    EXPECT_NE(*random1, *random2);  // fresh nonce each time

    const auto fixed1 = symmetric_encrypt(one, key, true);
    const auto fixed2 = symmetric_encrypt(one, key, true);
    ASSERT_TRUE(fixed1 && fixed2);
    EXPECT_EQ(fixed1->size(), 17u);
    EXPECT_EQ(*fixed1, *fixed2);
    // The fixed form is the random form's MAC and ciphertext under the nonce
    // taken from the key.
    Bytes with_key_nonce(key.begin(), key.begin() + 24);
    // Putting the first 24 key bytes in front gives the layout of the random form, which then
    // opens with the flag set to false.
    with_key_nonce.insert(with_key_nonce.end(), fixed1->begin(), fixed1->end());
    EXPECT_EQ(symmetric_decrypt(with_key_nonce, key, false).value(), one);

    for (bool fixed : {false, true}) {
        const Bytes data = random_bytes(1000);
        const auto box = symmetric_encrypt(data, key, fixed);
        ASSERT_TRUE(box);
        EXPECT_EQ(symmetric_decrypt(*box, key, fixed).value(), data);
    }
}

// A box of nothing is 24 + 16 = 40 bytes, the shortest input the random form accepts. Opening it
// succeeds with an empty result, so callers must tell that from an error by the result state and
// not by the size.
TEST(SecretBox, BoxOfNothingOpensToEmptyButEmptyDataIsRefused) {
    const SymmetricKey key = keygen();
    Bytes box(40);
    // Only the nonce part is filled; the next call writes the 16-byte MAC behind it.
    randombytes_buf(box.data(), 24);
    ASSERT_EQ(crypto_secretbox_easy(box.data() + 24, nullptr, 0, box.data(), key.data()), 0);
    const auto opened = symmetric_decrypt(box, key, false);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->empty());

    // Dropping the nonce leaves 16 bytes, just enough for the fixed form, so the failure comes
    // from the MAC and not from the length check.
    const Bytes fixed_box(box.begin() + 24, box.end());  // MAC of nothing under another nonce
    EXPECT_EQ(symmetric_decrypt(fixed_box, key, true).error(), CryptoError::DecryptFailed);
    EXPECT_EQ(symmetric_encrypt(Bytes{}, key, false).error(), CryptoError::EmptyInput);
}

TEST(SecretBox, Errors) {
    const SymmetricKey key = keygen();
    const SymmetricKey zero{};
    const Bytes data{1, 2, 3};
    Bytes tampered = symmetric_encrypt(data, key, false).value();
    // One flipped bit in the ciphertext is enough to make the MAC check fail.
    tampered.back() ^= 1;

    struct Case {
        const char* name;
        std::expected<Bytes, CryptoError> got;
        CryptoError want;
    };
    // The calls run while the table is built. The first row has two faults, no data and a zero
    // key, and shows that empty data is reported first. 39 and 15 are each one byte below the
    // shortest box of their form, 40 and 16. In the last row the 3 data bytes are too short as
    // well, yet the empty password is what gets reported.
    const Case cases[] = {
        {"encrypt empty", symmetric_encrypt(Bytes{}, zero, false), CryptoError::EmptyInput},
        {"encrypt zero key", symmetric_encrypt(data, zero, true), CryptoError::InvalidKey},
        {"decrypt empty", symmetric_decrypt(Bytes{}, key, true), CryptoError::EmptyInput},
        {"decrypt zero key", symmetric_decrypt(Bytes(40), zero, false), CryptoError::InvalidKey},
        {"39 random-nonce bytes", symmetric_decrypt(Bytes(39), key, false), CryptoError::TooShort},
        {"15 fixed-nonce bytes", symmetric_decrypt(Bytes(15), key, true), CryptoError::TooShort},
        {"tampered", symmetric_decrypt(tampered, key, false), CryptoError::DecryptFailed},
        {"other key", symmetric_decrypt(symmetric_encrypt(data, key, false).value(), keygen(), false),
         CryptoError::DecryptFailed},
        {"password empty data", symmetric_encrypt_password(Bytes{}, "pw", false),
         CryptoError::EmptyInput},
        {"password empty", symmetric_encrypt_password(data, "", false), CryptoError::InvalidKey},
        {"password decrypt empty", symmetric_decrypt_password(data, "", true),
         CryptoError::InvalidKey},
    };
    for (const Case& c : cases) {
        // Reading error() from a result that holds a value is undefined, so the test must stop
        // here first.
        ASSERT_FALSE(c.got.has_value()) << c.name;
        EXPECT_EQ(c.got.error(), c.want) << c.name;
    }
}

TEST(SecretBox, InteroperatesWithPyNaCl) {
    const SymmetricKey key = keygen();
    const Bytes plain = random_bytes(777);
    const Bytes ours_random = symmetric_encrypt(plain, key, false).value();
    const Bytes ours_fixed = symmetric_encrypt(plain, key, true).value();

    // The random form carries its nonce, so PyNaCl needs just the box; for the fixed form the
    // script must pass key[:24]. In the other direction, .ciphertext leaves the nonce out and
    // bytes() of the whole message keeps it in front, matching the two layouts.
    const auto out = py(std::string(kPyPrelude) +
                            "key, plain, ours_random, ours_fixed = L\n"
                            "box = nacl.secret.SecretBox(key)\n"
                            "print(box.decrypt(ours_random).hex())\n"
                            "print(box.decrypt(ours_fixed, key[:24]).hex())\n"
                            "print(box.encrypt(plain, key[:24]).ciphertext.hex())\n"
                            "print(bytes(box.encrypt(plain)).hex())\n",
                        {Oracle::hex(key), Oracle::hex(plain), Oracle::hex(ours_random),
                         Oracle::hex(ours_fixed)});
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0], Oracle::hex(plain));
    EXPECT_EQ(out[1], Oracle::hex(plain));
    EXPECT_EQ(out[2], Oracle::hex(ours_fixed));  // the fixed form is deterministic
    EXPECT_EQ(symmetric_decrypt(bytes_of(out[3]), key, false).value(), plain);
}

TEST(PasswordKey, MatchesArgon2Tool) {
    const std::string password = "correct horse battery staple";
    // The settings must equal those used by key_from_password, or the keys differ: 2 passes, 65536
    // KiB of memory, 1 lane, 32 bytes of output. The password goes in on standard input, and -r
    // prints the bare hash as hex.
    const auto tool = [&](const std::string& salt) {
        const Oracle::Result r = Oracle::run(
            "argon2", {salt, "-id", "-t", "2", "-k", "65536", "-p", "1", "-l", "32", "-r"}, password);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return Oracle::lines(r.out).at(0);
    };

    // std::copy does no bounds check, so the source must fit into Salt.
    Salt builtin{};
    std::copy(kBuiltInSalt.begin(), kBuiltInSalt.end(), builtin.begin());
    const auto with_builtin = key_from_password(password, builtin);
    const auto with_zero = key_from_password(password, Salt{});
    ASSERT_TRUE(with_builtin && with_zero);
    EXPECT_EQ(Oracle::hex(*with_builtin), tool("7777777777777777"));
    // An all-zero salt stands for the built-in one, so both calls must give the same key.
    EXPECT_EQ(*with_zero, *with_builtin);

    // Sixteen characters fill the 16-byte salt exactly. The tool receives the same characters as
    // its argument, so padding would make the two sides differ.
    const std::string other_salt = "abcdefghijklmnop";
    Salt salt{};
    std::copy(other_salt.begin(), other_salt.end(), salt.begin());
    EXPECT_EQ(Oracle::hex(key_from_password(password, salt).value()), tool(other_salt));

    // Here an empty password is EmptyInput, while the password encryption functions report it as
    // InvalidKey.
    EXPECT_EQ(key_from_password("", builtin).error(), CryptoError::EmptyInput);
}

TEST(PasswordKey, PasswordBoxOpensWithArgon2AndNaClOutside) {
    // The two escaped bytes are one non-ASCII letter in UTF-8. The password is hashed as raw
    // bytes, so Python receives it as hex and not as text.
    const std::string password = "p\xC3\xA4ssword";
    const Bytes plain = random_bytes(64);
    const Bytes random_form = symmetric_encrypt_password(plain, password, false).value();
    const Bytes fixed_form = symmetric_encrypt_password(plain, password, true).value();
    EXPECT_EQ(fixed_form, symmetric_encrypt_password(plain, password, true).value());
    EXPECT_EQ(symmetric_decrypt_password(random_form, password, false).value(), plain);
    // The fixed form of 64 bytes is 64 + 16 = 80 long, above the 40-byte minimum. Its first 24
    // bytes are therefore taken as a nonce, and the MAC check is what fails.
    EXPECT_EQ(symmetric_decrypt_password(fixed_form, password, false).error(),
              CryptoError::DecryptFailed);  // the wrong form
    EXPECT_EQ(symmetric_decrypt_password(random_form, "other", false).error(),
              CryptoError::DecryptFailed);

    // Both forms use the same derived key. Python builds it from the password and the built-in
    // salt; 67108864 bytes is the 65536 KiB given to the argon2 tool. The nonce of the fixed form
    // is the start of that derived key, not of the password.
    const auto out = py(std::string(kPyPrelude) +
                            "pw, random_form, fixed_form = L\n"
                            "key = nacl.pwhash.argon2id.kdf(32, pw, b'7777777777777777', "
                            "opslimit=2, memlimit=67108864)\n"
                            "box = nacl.secret.SecretBox(key)\n"
                            "print(box.decrypt(random_form).hex())\n"
                            "print(box.decrypt(fixed_form, key[:24]).hex())\n",
                        {Oracle::hex(password), Oracle::hex(random_form), Oracle::hex(fixed_form)});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], Oracle::hex(plain));
    EXPECT_EQ(out[1], Oracle::hex(plain));
}

TEST(Signature, MatchesPyNaClBothWays) {
    const KeyPair pair = asymmetric_create_pair();
    // The public key need not be stored beside the secret key, since it can be obtained from it.
    EXPECT_EQ(get_public_from_private(pair.secret_key), pair.public_key);
    // Signatures in the node are made over the hex text of a hash.
    const std::string text = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";
    // What gets signed is the 64 characters of the text, not the 32 bytes they spell, so a
    // verifier must use the same text.
    const Signature ours = sign(text, pair.secret_key).value();
    EXPECT_TRUE(verify(text, pair.public_key, ours).value());

    // The secret key is 64 bytes, a 32-byte seed followed by the public key, and SigningKey takes
    // just the seed. A signature that does not verify raises an exception, which shows up as a
    // nonzero exit code and missing lines.
    const auto out = py(std::string(kPyPrelude) +
                            "sk, msg, sig = L\n"
                            "key = nacl.signing.SigningKey(sk[:32])\n"
                            "print(key.verify_key.encode().hex())\n"
                            "key.verify_key.verify(msg, sig)\n"
                            "print(key.sign(msg).signature.hex())\n"
                            "print(key.sign(msg + b'!').signature.hex())\n",
                        {Oracle::hex(pair.secret_key), Oracle::hex(text), Oracle::hex(ours)});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], Oracle::hex(pair.public_key));
    EXPECT_EQ(out[1], Oracle::hex(ours));  // Ed25519 signatures are deterministic
    // Covers the other direction: a signature made by Python over a different message must verify
    // here.
    EXPECT_TRUE(verify(text + "!", pair.public_key, from_hex<64>(out[2])).value());
}

TEST(Signature, ErrorsInOrderAndWrongDataIsFalse) {
    const KeyPair pair = asymmetric_create_pair();
    const std::string data = "data";
    const Signature good = sign(data, pair.secret_key).value();

    EXPECT_EQ(sign(std::string{}, pair.secret_key).error(), CryptoError::EmptyInput);
    EXPECT_EQ(sign(data, SecretKey{}).error(), CryptoError::InvalidKey);
    // These three calls remove one fault at a time. With everything bad the empty data is
    // reported; with data present the zero key is; with a real key the zero signature is.
    EXPECT_EQ(verify(std::string{}, PublicKey{}, Signature{}).error(), CryptoError::EmptyInput);
    EXPECT_EQ(verify(data, PublicKey{}, Signature{}).error(), CryptoError::InvalidKey);
    EXPECT_EQ(verify(data, pair.public_key, Signature{}).error(), CryptoError::ZeroSignature);

    // A signature that does not match is a successful call with the value false, not an error.
    // Callers must therefore test both the result and the value in it.
    const auto other = verify("datb", pair.public_key, good);
    ASSERT_TRUE(other);
    EXPECT_FALSE(*other);
    EXPECT_FALSE(verify(data, asymmetric_create_pair().public_key, good).value());
}

TEST(PublicKeyBox, AToBOpensWithBAndA) {
    const KeyPair a = asymmetric_create_pair();
    const KeyPair b = asymmetric_create_pair();
    const Bytes plain = random_bytes(300);

    const Bytes box = asymmetric_encrypt(plain, a.secret_key, b.public_key).value();
    // The added 40 bytes are the 24-byte nonce and the 16-byte MAC.
    EXPECT_EQ(box.size(), plain.size() + 40);
    EXPECT_EQ(asymmetric_decrypt(box, b.secret_key, a.public_key).value(), plain);
    // The box key is shared, so the sender can open its own box too.
    EXPECT_EQ(asymmetric_decrypt(box, a.secret_key, b.public_key).value(), plain);
    // B's secret with B's own public key gives a different shared key, so B must name the sender
    // to open the box.
    EXPECT_EQ(asymmetric_decrypt(box, b.secret_key, b.public_key).error(),
              CryptoError::DecryptFailed);

    // A self box uses both halves of one pair, so its key depends on A's secret alone and B cannot
    // arrive at it from A's public key.
    const Bytes self_box = asymmetric_encrypt_self(plain, a.secret_key, a.public_key).value();
    EXPECT_EQ(asymmetric_decrypt_self(self_box, a.secret_key, a.public_key).value(), plain);
    EXPECT_EQ(asymmetric_decrypt(self_box, b.secret_key, a.public_key).error(),
              CryptoError::DecryptFailed);

    EXPECT_EQ(asymmetric_encrypt(Bytes{}, a.secret_key, b.public_key).error(),
              CryptoError::EmptyInput);
    // 39 bytes cannot hold a nonce and a MAC, so the length is refused before anything is opened.
    EXPECT_EQ(asymmetric_decrypt(Bytes(39), b.secret_key, a.public_key).error(),
              CryptoError::TooShort);
    // The all-zero public key is no curve point a box can be made with.
    EXPECT_EQ(asymmetric_encrypt(plain, a.secret_key, PublicKey{}).error(),
              CryptoError::KeyDerivationFailed);
    EXPECT_EQ(asymmetric_decrypt(box, b.secret_key, PublicKey{}).error(),
              CryptoError::KeyDerivationFailed);
}

TEST(PublicKeyBox, InteroperatesWithPyNaCl) {
    const KeyPair a = asymmetric_create_pair();
    const KeyPair b = asymmetric_create_pair();
    const Bytes plain = random_bytes(123);
    const Bytes ours = asymmetric_encrypt(plain, a.secret_key, b.public_key).value();

    // The pairs are Ed25519 signing keys, while Box works on Curve25519, so the script converts
    // both halves before use. It acts as B throughout: it opens A's box and then makes one for A.
    const auto out = py(std::string(kPyPrelude) +
                            "a_sk, a_pk, b_sk, b_pk, ours, plain = L\n"
                            "def box(sk, pk):\n"
                            "    return nacl.public.Box(\n"
                            "        nacl.public.PrivateKey(b.crypto_sign_ed25519_sk_to_curve25519(sk)),\n"
                            "        nacl.public.PublicKey(b.crypto_sign_ed25519_pk_to_curve25519(pk)))\n"
                            "print(box(b_sk, a_pk).decrypt(ours).hex())\n"
                            "print(bytes(box(b_sk, a_pk).encrypt(plain)).hex())\n",
                        {Oracle::hex(a.secret_key), Oracle::hex(a.public_key),
                         Oracle::hex(b.secret_key), Oracle::hex(b.public_key), Oracle::hex(ours),
                         Oracle::hex(plain)});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], Oracle::hex(plain));
    // A opens B's box with its own secret and B's public key, the mirror of the call that made the
    // first box.
    EXPECT_EQ(asymmetric_decrypt(bytes_of(out[1]), a.secret_key, b.public_key).value(), plain);
}

TEST(SeedKeys, EqualSeedKeyPairOfBlake2bOfSeedAndBigEndianIndex) {
    const Seed seed = generate_seed();
    // The script repeats this list, and the results are matched by position, so both must change
    // together. 0x01020304 has four different bytes and exposes a wrong byte order: big-endian
    // gives 01 02 03 04, little-endian 04 03 02 01. Zero would look the same either way. The last
    // value is the largest a uint32_t holds.
    const uint32_t indexes[] = {0, 1, 2, 0x01020304, 0xFFFFFFFF};
    std::string script = std::string(kPyPrelude) +
                         "seed = L[0]\n"
                         "for i in (0, 1, 2, 0x01020304, 0xFFFFFFFF):\n"
                         "    d = hashlib.blake2b(seed + i.to_bytes(4, 'big'), digest_size=32).digest()\n"
                         "    k = nacl.signing.SigningKey(d)\n"
                         "    print((d + k.verify_key.encode()).hex(), k.verify_key.encode().hex())\n";
    const auto out = py(script, {Oracle::hex(seed)});
    ASSERT_EQ(out.size(), std::size(indexes));
    for (size_t n = 0; n < std::size(indexes); ++n) {
        const KeyPair pair = asymmetric_from_seed(seed, indexes[n]);
        // The secret key is the 32-byte digest followed by the 32-byte public key. The digest is
        // BLAKE2b computed for 32 bytes, which differs from a 64-byte digest cut in half.
        EXPECT_EQ(out[n], Oracle::hex(pair.secret_key) + " " + Oracle::hex(pair.public_key))
            << "index " << indexes[n];
    }
    // Keys can be recovered from the seed and an index only if the same input gives the same pair
    // each time.
    EXPECT_EQ(asymmetric_from_seed(seed, 7).secret_key, asymmetric_from_seed(seed, 7).secret_key);
    EXPECT_NE(asymmetric_from_seed(seed, 0).public_key, asymmetric_from_seed(seed, 1).public_key);
}
