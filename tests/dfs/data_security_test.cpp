// Data security modes: the three protections of row values, opened by
// python3-nacl, and the cases without a usable protection.
#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "dfs/data_security.h"
#include "dfs_test_support.h"
#include "utils/base64.h"

using namespace dfs_test;
using Dfs::DataSecurity;
using Dfs::DataSecurityData;

namespace {

// Opens a protected value (base64 text) with python3-nacl: "secret KEY",
// "box SECRET64 PUBLIC32" (Ed25519 keys, converted to Curve25519 as
// libsodium does). Prints the plaintext in hex.
std::string nacl_open(const std::string& how, const std::string& text) {
    // The script splits its input at whitespace and takes the last word as the value, so text must
    // not be empty, or a key would be read as the value. It puts back the padding that the values
    // lack: 55 characters give -55 % 4 = 1, so one '='. A wrong key or a changed byte makes
    // decrypt raise, which shows as a non-zero exit code.
    const auto result = Oracle::python(
        "import sys,base64,nacl.secret,nacl.public,nacl.bindings as b\n"
        "args=sys.stdin.read().split()\n"
        "t=args[-1]; data=base64.urlsafe_b64decode(t+'='*(-len(t)%4))\n"
        "if args[0]=='secret':\n"
        "    print(nacl.secret.SecretBox(bytes.fromhex(args[1])).decrypt(data).hex())\n"
        "else:\n"
        "    sk=b.crypto_sign_ed25519_sk_to_curve25519(bytes.fromhex(args[1]))\n"
        "    pk=b.crypto_sign_ed25519_pk_to_curve25519(bytes.fromhex(args[2]))\n"
        "    print(nacl.public.Box(nacl.public.PrivateKey(sk),nacl.public.PublicKey(pk)).decrypt(data).hex())\n",
        how + " " + text);
    // EXPECT rather than ASSERT, which needs a void function; after a failure the empty output
    // falls through to the empty string below.
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const auto lines = Oracle::lines(result.out);
    return lines.empty() ? std::string() : lines.front();
}

// Gives each test a node that holds two actors and a fixed symmetric key, plus one-column helpers
// around the row functions.
class DataSecurityTest : public ::testing::Test {
protected:
    Actor<KeyPrivate> a = new_actor();
    Actor<KeyPrivate> b = new_actor();
    FakeNode node;
    Dfs::DataSecurityKey key;

    void SetUp() override {
        // Both actors are in both lists: own carries the private keys, known the public ones.
        // Tests for a missing key use an actor that is in neither.
        node.own = {a, b};
        node.known = {public_of(a), public_of(b)};
        key.key.fill(0x42);
    }

    // Protects a whole row and returns one column of it. A failure is reported here and yields an
    // empty string, so the caller goes on.
    std::string encrypted(const DbRow& row, DataSecurity mode, const DataSecurityData& data,
                          const std::string& column = "v") {
        const auto sealed = Dfs::encrypt_collection_row(node, row, mode, data);
        EXPECT_TRUE(sealed.has_value());
        return sealed ? sealed->at(column) : std::string();
    }
    // Keeps two outcomes apart: nullopt when the value does not open, "<no column>" when a row
    // comes back without v, as it does when no protection is usable.
    std::optional<std::string> opened(const std::string& text, DataSecurity mode, const DataSecurityData& data) {
        const auto plain = Dfs::decrypt_collection_row(node, {{"v", text}}, mode, data);
        if (!plain) return std::nullopt;
        return plain->contains("v") ? plain->at("v") : "<no column>";
    }
};

}  // namespace

TEST_F(DataSecurityTest, KeyModeIsARandomNonceSecretBox) {
    const std::string text = encrypted({{"v", "x"}}, DataSecurity::Key, key);
    // 24 bytes of nonce, 16 of tag and 1 of plaintext make 41 bytes; unpadded base64 turns them
    // into 13 * 4 + 3 = 55 characters.
    EXPECT_EQ(text.size(), 55u);
    EXPECT_EQ(text.find('='), std::string::npos);
    EXPECT_EQ(nacl_open("secret " + Oracle::hex(key.key), text), Oracle::hex(std::string("x")));
    EXPECT_EQ(opened(text, DataSecurity::Key, key), "x");

    // The same plaintext twice gives two protected values.
    EXPECT_NE(encrypted({{"v", "x"}}, DataSecurity::Key, key), text);
}

TEST_F(DataSecurityTest, ActorModeOpensOnBothSides) {
    const std::string text = encrypted({{"v", "hello"}}, DataSecurity::Actor, Dfs::DataSecurityActor{a.id(), b.id()});
    // The pair may be named in either order: one side's secret key with the other's public key
    // gives the same shared key both ways.
    EXPECT_EQ(opened(text, DataSecurity::Actor, Dfs::DataSecurityActor{b.id(), a.id()}), "hello");
    EXPECT_EQ(opened(text, DataSecurity::Actor, Dfs::DataSecurityActor{a.id(), b.id()}), "hello");
    EXPECT_EQ(nacl_open("box " + Oracle::hex(b.key().secret_key()) + " " + Oracle::hex(a.key().public_key()), text),
              Oracle::hex(std::string("hello")));
    // A third actor's pair does not open it.
    const auto c = new_actor();
    // The node must hold c's keys, so that the failure comes from the box. Without them decryption
    // would return an empty row, and opened() would give "<no column>", which has a value.
    node.own.push_back(c);
    node.known.push_back(public_of(c));
    EXPECT_FALSE(opened(text, DataSecurity::Actor, Dfs::DataSecurityActor{c.id(), a.id()}).has_value());
}

TEST_F(DataSecurityTest, SelfModeIsABoxToTheOwnPair) {
    const std::string text = encrypted({{"v", "mine"}}, DataSecurity::Self, Dfs::DataSecuritySelf{a.id()});
    EXPECT_EQ(nacl_open("box " + Oracle::hex(a.key().secret_key()) + " " + Oracle::hex(a.key().public_key()), text),
              Oracle::hex(std::string("mine")));
    EXPECT_EQ(opened(text, DataSecurity::Self, Dfs::DataSecuritySelf{a.id()}), "mine");
    // The node holds b's keys too, so the lookup succeeds and it is the box that does not open.
    EXPECT_FALSE(opened(text, DataSecurity::Self, Dfs::DataSecuritySelf{b.id()}).has_value());
}

TEST_F(DataSecurityTest, EveryValueOfTheRowAndOnlyNonEmptyOnes) {
    // The explicit length 2 keeps the zero byte; without it the string would end there and be
    // empty. The value also shows that bytes which are not text survive the round trip.
    const DbRow row{{"a", "1"}, {"b", ""}, {"c", std::string("\0\xff", 2)}};
    const auto sealed = Dfs::encrypt_collection_row(node, row, DataSecurity::Key, key);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(sealed->size(), 3u);
    EXPECT_EQ(sealed->at("b"), "");
    EXPECT_NE(sealed->at("a"), "1");
    const auto back = Dfs::decrypt_collection_row(node, *sealed, DataSecurity::Key, key);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, row);

    // All-empty rows come back unchanged in every mode; the key material is
    // looked up all the same.
    const DbRow empty{{"a", ""}};
    const std::vector<std::pair<DataSecurity, DataSecurityData>> modes = {
        {DataSecurity::Key, key},
        {DataSecurity::Self, Dfs::DataSecuritySelf{a.id()}},
        {DataSecurity::Actor, Dfs::DataSecurityActor{a.id(), b.id()}}};
    for (const auto& [mode, data] : modes) {
        EXPECT_EQ(Dfs::encrypt_collection_row(node, empty, mode, data), empty);
        EXPECT_EQ(Dfs::decrypt_collection_row(node, empty, mode, data), empty);
    }
    // Nothing in this row needs encrypting, so the error can only come from looking up the
    // stranger's keys.
    const auto stranger = new_actor().id();
    EXPECT_EQ(Dfs::encrypt_collection_row(node, empty, DataSecurity::Self, Dfs::DataSecuritySelf{stranger}).error(),
              CollectionError::CryptoFailed);
}

TEST_F(DataSecurityTest, NoUsableProtection) {
    const auto stranger = new_actor();
    const DbRow row{{"v", "x"}};
    // In turn: parameters of another mode, none at all, modes that take no key, and actors whose
    // keys the node lacks, on either side of the pair.
    const std::vector<std::pair<DataSecurity, DataSecurityData>> unusable = {
        {DataSecurity::Self, key},
        {DataSecurity::Key, std::monostate{}},
        {DataSecurity::Plain, key},
        {static_cast<DataSecurity>(1), key},
        {DataSecurity::Self, Dfs::DataSecuritySelf{stranger.id()}},
        {DataSecurity::Actor, Dfs::DataSecurityActor{a.id(), stranger.id()}},
        {DataSecurity::Actor, Dfs::DataSecurityActor{stranger.id(), a.id()}},
    };
    for (const auto& [mode, data] : unusable) {
        SCOPED_TRACE(static_cast<int>(mode));
        EXPECT_EQ(Dfs::encrypt_collection_row(node, row, mode, data).error(), CollectionError::CryptoFailed);
        // Decryption answers with an empty row here, not with the missing result that a value
        // sealed under another key gives.
        EXPECT_EQ(Dfs::decrypt_collection_row(node, row, mode, data), DbRow{});
    }
    // The vector's choice by parameters alone.
    EXPECT_TRUE(Dfs::ValueCipher::for_parameters(node, key).has_value());
    EXPECT_FALSE(Dfs::ValueCipher::for_parameters(node, std::monostate{}).has_value());
}

TEST_F(DataSecurityTest, ValuesThatDoNotOpen) {
    // Capture starts before the first use of the key, so the search below covers encryption as
    // well as the three failures.
    testing_support::LogCapture log;
    const std::string text = encrypted({{"v", "x"}}, DataSecurity::Key, key);
    Dfs::DataSecurityKey other;
    other.key.fill(0x43);
    EXPECT_FALSE(opened(text, DataSecurity::Key, other).has_value());
    // 39 bytes is one short of the 24-byte nonce and 16-byte tag, so not even an empty plaintext
    // fits.
    EXPECT_FALSE(opened(Utils::to_base64(std::string(39, 'a')), DataSecurity::Key, key).has_value());
    EXPECT_FALSE(opened("!!not base64!!", DataSecurity::Key, key).has_value());
    const std::string log_text = log.text();
    // The key must not reach the log in either text form, hex or base64, even when opening fails.
    EXPECT_EQ(log_text.find(Oracle::hex(key.key)), std::string::npos);
    EXPECT_EQ(log_text.find(Utils::to_base64(std::span<const uint8_t>(key.key))), std::string::npos);
}
