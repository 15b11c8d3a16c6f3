// The MessagePack, JSON and log-text forms of keys and actors, the wire
// bytes checked against python3-msgpack.
#include <gtest/gtest.h>

#include "chain/actor.h"
#include "common/log_capture.h"
#include "common/oracle.h"
#include "utils/base64.h"
#include "utils/json_convert.h"
#include "utils/logger.h"
#include "utils/magic.h"
#include "utils/msgpack_describe.h"

namespace {

// Pins the serialized forms of actors and keys against fixed bytes, python3-msgpack output and
// exact JSON and log strings. Each test starts from a freshly generated actor, and public_actor
// reduces a private one to its id, type and public key. A packed actor has fixed offsets, so its
// pieces can be cut out and rejoined into damaged inputs, which must come back as errors. The last
// tests search captured log text for the base64 form of the secret key, which must not appear
// there.
Actor<KeyPublic> public_actor(ActorType type) {
    Actor<KeyPrivate> owner;
    owner.create(type);
    return Actor<KeyPublic>(owner.id(), owner.type(), KeyPublic(owner.key().public_key()));
}

std::string b64(const auto& bytes) { return Utils::to_base64(std::span<const uint8_t>(bytes)); }

}  // namespace

TEST(ActorForms, MessagePackBytesMatchPythonMsgpack) {
    const Actor<KeyPublic> user = public_actor(ActorType::User);
    const Actor<KeyPublic> service = public_actor(ActorType::Service);
    const std::string packed = MessagePack::serialize(service);
    const auto& key = service.key().public_key();

    // 79 is 1 byte of array header, 2 of text header, 40 of id, 1 of type, 1 of inner array
    // header, 2 of binary header and 32 of key. The offsets 3, 43 and 47 below follow from this
    // sum.
    ASSERT_EQ(packed.size(), 79u);
    EXPECT_EQ(packed.substr(0, 3), "\x93\xD9\x28");
    EXPECT_EQ(packed.substr(3, 40), service.id().value());
    // The type is a single small integer, 2 for Service. The key sits in an array of its own with
    // one element, and C4 20 announces 32 raw bytes.
    EXPECT_EQ(packed.substr(43, 4), "\x02\x91\xC4\x20");
    EXPECT_EQ(packed.substr(47), std::string(key.begin(), key.end()));
    EXPECT_EQ(MessagePack::serialize(KeyPublic(key)), "\x91\xC4\x20" + packed.substr(47));

    // A list of actors is an array of such arrays.
    const std::vector<Actor<KeyPublic>> list{user, service};
    // Python builds the same rows from plain text, so agreement does not rest on the C++ packer.
    // use_bin_type=True makes it write keys as binary, and the literals 0 and 2 tie the wire
    // numbers to User and Service.
    const Oracle::Result r = Oracle::python(
        "import sys, msgpack\n"
        "rows = [l.split() for l in sys.stdin.read().splitlines()]\n"
        "one = [[i, int(t), [bytes.fromhex(k)]] for i, t, k in rows]\n"
        "print(msgpack.packb(one[1], use_bin_type=True).hex())\n"
        "print(msgpack.packb(one, use_bin_type=True).hex())\n",
        user.id().to_string() + " 0 " + Oracle::hex(user.key().public_key()) + "\n" +
            service.id().to_string() + " 2 " + Oracle::hex(key) + "\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto lines = Oracle::lines(r.out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], Oracle::hex(packed));
    EXPECT_EQ(lines[1], Oracle::hex(MessagePack::serialize(list)));

    EXPECT_EQ(MessagePack::deserialize<Actor<KeyPublic>>(packed).value(), service);
    EXPECT_EQ(MessagePack::deserialize<std::vector<Actor<KeyPublic>>>(MessagePack::serialize(list)).value(),
              list);
}

TEST(ActorForms, MessagePackFromPeersIsCheckedNotFatal) {
    const Actor<KeyPublic> actor = public_actor(ActorType::User);
    const std::string good = MessagePack::serialize(actor);
    // The 42 bytes are the two-byte text header and the 40 characters. The type follows at 43, and
    // from 44 on come the 35 bytes of the wrapped key.
    const std::string id_bytes = good.substr(1, 42);
    const std::string type_byte = good.substr(43, 1);
    const std::string key_bytes = good.substr(44);

    // Each case spoils one part and leaves the others well formed. Literals such as "\xA3" "ABC"
    // are split because a hex escape would otherwise swallow the letters after it.
    const std::string cases[] = {
        "\x92" + id_bytes + type_byte,                       // two elements
        "\x94" + id_bytes + type_byte + key_bytes + "\xC0",  // four elements
        "\x93\xA3" "ABC" + type_byte + key_bytes,            // upper-case id
        "\x93\xA2" "x1" + type_byte + key_bytes,             // not hex
        "\x93" + id_bytes + type_byte + "\x91\xC4\x21" + std::string(33, 'k'),  // 33-byte key
        "\x93" + id_bytes + type_byte + "\x91\xC4\x1F" + std::string(31, 'k'),  // 31-byte key
        "\x93" + id_bytes + type_byte + "\x91\xC4\x02" "ab",                    // 2-byte key
        "\x93" + id_bytes + type_byte + "\x92\xC4\x20" + std::string(32, 'k') + "\xC0",
        "\x93" + id_bytes + "\xA1" "a" + key_bytes,          // type is a text
        good.substr(0, 60),                                  // cut short
    };
    for (const std::string& bad : cases) {
        const auto got = MessagePack::deserialize<Actor<KeyPublic>>(bad);
        // Stops the test here if a bad input is accepted, since error() may only be read when
        // there is no value.
        ASSERT_FALSE(got) << Oracle::hex(bad);
        EXPECT_EQ(got.error(), MessagePack::DeserializeError::Invalid);
    }
    // A short id is padded; a key must have its 32 bytes.
    const auto padded = MessagePack::deserialize<Actor<KeyPublic>>(
        std::string("\x93\xA2" "1f\x01") + key_bytes);
    ASSERT_TRUE(padded);
    EXPECT_EQ(padded->id(), ActorId("1f"));
    // The type byte 1 written above reads back as DAppMaster.
    EXPECT_EQ(padded->type(), ActorType::DAppMaster);
    EXPECT_EQ(padded->key(), actor.key());
}

TEST(ActorForms, JsonObjectOfPrivateActor) {
    Actor<KeyPrivate> owner;
    owner.generate_from_seed(Cryptography::generate_seed(), 1, ActorType::Service);
    const std::string json = Json::serialize(owner);
    // The type appears as a number, and the key object carries both halves in base64. Comparing
    // the whole string also fixes the order of the fields.
    EXPECT_EQ(json, "{\"id\":\"" + owner.id().to_string() + "\",\"type\":2,\"key\":{\"secret_key\":\"" +
                        b64(owner.key().secret_key()) + "\",\"public_key\":\"" +
                        b64(owner.key().public_key()) + "\"}}");
    EXPECT_EQ(Json::deserialize<Actor<KeyPrivate>>(json).value(), owner);
    // Missing keys keep the defaults.
    EXPECT_EQ(Json::deserialize<Actor<KeyPrivate>>("{}").value(), Actor<KeyPrivate>());
}

TEST(ActorForms, BadJsonIsReportedWithoutTheSecretInTheLog) {
    Actor<KeyPrivate> owner;
    owner.create(ActorType::User);
    const std::string secret = b64(owner.key().secret_key());
    const std::string bad_id =
        "{\"id\":\"NOT-HEX\",\"type\":0,\"key\":{\"secret_key\":\"" + secret + "\"}}";
    // The asterisk is outside the base64 alphabet, so the key text fails to decode while still
    // containing the complete secret.
    const std::string bad_key = "{\"id\":\"ab\",\"key\":{\"secret_key\":\"" + secret + "*\"}}";

    testing_support::LogCapture log;
    EXPECT_FALSE(Json::deserialize<Actor<KeyPrivate>>(bad_id));
    EXPECT_FALSE(Json::deserialize<Actor<KeyPrivate>>(bad_key));
    EXPECT_FALSE(Json::deserialize<KeyPrivate>("{\"secret_key\":1}"));
    const std::string text = log.text();
    // An empty log would also contain no secret, so this check and the next first prove that the
    // failure was logged with a masked value.
    EXPECT_NE(text.find("Json deserialize error"), std::string::npos) << text;
    EXPECT_NE(text.find("\"hidden\""), std::string::npos) << text;
    // Searching for the first 20 characters also catches a secret that was logged only in part.
    EXPECT_EQ(text.find(secret.substr(0, 20)), std::string::npos) << text;
}

TEST(ActorForms, LogTextHidesTheSecretKey) {
    Actor<KeyPrivate> owner;
    owner.create(ActorType::DAppMaster);
    const std::string text = magic::magic(owner);
    EXPECT_EQ(text, "Actor<KeyPrivate> { id: " + owner.id().to_string() +
                        ", type: ActorType::DAppMaster, key: KeyPrivate { secret_key: \"hidden\", "
                        "public_key: \"" + b64(owner.key().public_key()) + "\" } }");
    // Even an all-zero secret key is hidden; a public key of zeros reads "empty".
    EXPECT_EQ(magic::magic(KeyPrivate()), "KeyPrivate { secret_key: \"hidden\", public_key: \"empty\" }");
    testing_support::LogCapture log;
    // Sends the text through the logger as well, so the captured output is checked and not just
    // the returned string.
    LOG_INFO("{}", magic::magic(owner));
    EXPECT_EQ(log.text().find(b64(owner.key().secret_key()).substr(0, 20)), std::string::npos);
}
