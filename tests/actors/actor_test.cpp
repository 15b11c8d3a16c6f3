// Keys and actors: the id rule (checked with b3sum), seed derivation, key
// operations and the compact JSON array of actor files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QJsonDocument>

#include "chain/actor.h"
#include "common/oracle.h"
#include "utils/base64.h"

namespace {

// Gets the expected hash from the external b3sum program, so the id rule is checked against an
// implementation other than the tested one. With --no-names the output line is the bare hex
// digest. If the program printed nothing, at(0) throws and the test fails instead of comparing
// with an empty string.
std::string b3sum(const std::array<uint8_t, 32>& bytes) {
    const Oracle::Result r = Oracle::run(
        "b3sum", {"--no-names"}, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return Oracle::lines(r.out).at(0);
}

// The type is pasted without quotes so that it becomes a JSON number, and the id and key are not
// escaped, so they must not contain quotes or backslashes. For example, compact("ab", "0", "AQ")
// gives ["ab",0,"AQ"].
QByteArray compact(const std::string& id, const std::string& type, const std::string& key) {
    return QByteArray::fromStdString("[\"" + id + "\"," + type + ",\"" + key + "\"]");
}

std::string b64(const std::string& bytes) { return Utils::to_base64(std::string_view(bytes)); }

}  // namespace

TEST(Actor, IdIsFirst40HexOfBlake3OfPublicKey) {
    Actor<KeyPrivate> random;
    random.create(ActorType::Service);
    Actor<KeyPrivate> seeded;
    seeded.generate_from_seed(Cryptography::generate_seed(), 3, ActorType::User);

    for (const Actor<KeyPrivate>* actor : {&random, &seeded}) {
        const std::string hash = b3sum(actor->key().public_key());
        // A 32-byte digest is 64 hex digits. Checking that first means the 40 digits compared
        // next, the first 20 bytes, are a real prefix.
        ASSERT_EQ(hash.size(), 64u);
        EXPECT_EQ(actor->id().value(), hash.substr(0, 40));
        // Whoever holds just the public key must be able to work out the same id as the owner.
        EXPECT_EQ(Actor<KeyPublic>::id_for_key(actor->key().public_key()), actor->id());
        EXPECT_FALSE(actor->key().empty());
        // The two key halves must belong together: the public one has to follow from the secret
        // one, for random and seeded keys alike.
        EXPECT_EQ(Cryptography::get_public_from_private(actor->key().secret_key()),
                  actor->key().public_key());
    }
    EXPECT_EQ(random.type(), ActorType::Service);
}

TEST(Actor, SeedDerivationIsStablePerIndex) {
    const Cryptography::Seed seed = Cryptography::generate_seed();
    Actor<KeyPrivate> a, b, c;
    a.generate_from_seed(seed, 1, ActorType::User);
    b.generate_from_seed(seed, 1, ActorType::User);
    c.generate_from_seed(seed, 2, ActorType::User);
    EXPECT_EQ(a, b);
    EXPECT_NE(a.id(), c.id());
    // The actor adds nothing to the derivation: its key is the one that the seed and index give
    // directly, so the actor type has no part in it.
    EXPECT_EQ(a.key(), KeyPrivate::generate_seed(seed, 1));
}

TEST(Keys, EmptinessAndRawTextConstructors) {
    EXPECT_TRUE(KeyPrivate().empty());
    EXPECT_TRUE(KeyPublic().empty());
    // A private key counts as empty when either half is all zeros, and one non-zero byte fills a
    // half. The bytes are set at 5 and 31, so a check that looked at the first byte alone would
    // fail here.
    std::array<uint8_t, 64> secret{};
    secret[5] = 1;
    EXPECT_TRUE(KeyPrivate(secret, {}).empty());  // the public half alone is zero
    std::array<uint8_t, 32> pub{};
    pub[31] = 1;
    EXPECT_TRUE(KeyPrivate({}, pub).empty());
    EXPECT_FALSE(KeyPrivate(secret, pub).empty());
    EXPECT_FALSE(KeyPublic(pub).empty());

    // Text of the wrong length is fitted to the key: 70 characters are cut to 64, and "pk" is
    // followed by zeros up to 32 bytes.
    const KeyPrivate from_text(std::string(70, 'S'), std::string("pk"));
    std::array<uint8_t, 64> all_s{};
    all_s.fill('S');
    EXPECT_EQ(from_text.secret_key(), all_s);
    EXPECT_EQ(from_text.public_key()[0], 'p');
    EXPECT_EQ(from_text.public_key()[1], 'k');
    EXPECT_EQ(from_text.public_key()[2], 0);
    EXPECT_EQ(KeyPublic(std::string(40, 'x')).public_key()[31], 'x');
}

TEST(Keys, BoxesAndSignatures) {
    const KeyPrivate a = KeyPrivate::generate_random();
    const KeyPrivate b = KeyPrivate::generate_random();
    const std::string text = "message";

    // The sender uses its own secret key and the receiver's public key. The receiver opens the box
    // with the opposite pair, so decrypt needs the sender's public key.
    const auto box = a.encrypt(text, b.public_key());
    ASSERT_TRUE(box);
    EXPECT_EQ(b.decrypt(*box, a.public_key()).value(), std::vector<uint8_t>(text.begin(), text.end()));
    const auto self_box = a.encrypt_self(text);
    EXPECT_EQ(a.decrypt_self(self_box.value()).value(), std::vector<uint8_t>(text.begin(), text.end()));
    EXPECT_FALSE(b.decrypt_self(self_box.value()));

    // A text is signed as its raw bytes, without a terminator.
    const auto by_text = a.sign("message");
    const auto by_bytes = a.sign(std::vector<uint8_t>(text.begin(), text.end()));
    ASSERT_TRUE(by_text && by_bytes);
    // The signatures can be compared directly because signing is deterministic: the same key and
    // bytes give the same signature.
    EXPECT_EQ(*by_text, *by_bytes);
    EXPECT_TRUE(KeyPublic(a.public_key()).verify(text, *by_text).value());
    EXPECT_TRUE(a.verify(text, *by_text).value());
    // A signature by another key is a completed check with the answer false, not an error, so
    // callers must look at the value inside the result as well.
    EXPECT_FALSE(KeyPublic(b.public_key()).verify(text, *by_text).value());
    EXPECT_EQ(KeyPrivate().sign(text).error(), Cryptography::CryptoError::InvalidKey);
}

TEST(Actor, CompactJsonRoundTrip) {
    Actor<KeyPrivate> owner;
    owner.create(ActorType::DAppMaster);
    const Actor<KeyPublic> actor(owner.id(), owner.type(), KeyPublic(owner.key().public_key()));

    const QByteArray json = actor.toJson();
    const std::string key_text = Utils::to_base64(std::span<const uint8_t>(actor.key().public_key()));
    // The whole text is compared, so added spaces, a quoted type or another member order would
    // fail. DAppMaster is written as the number 1.
    EXPECT_EQ(json.toStdString(), "[\"" + actor.id().to_string() + "\",1,\"" + key_text + "\"]");
    EXPECT_EQ(Actor<KeyPublic>::fromJson(json), actor);
    EXPECT_EQ(Actor<KeyPublic>::create_from_json(json).value(), actor);

    // The private array adds the secret key as a fourth element.
    const std::string secret_text = Utils::to_base64(std::span<const uint8_t>(owner.key().secret_key()));
    const QByteArray private_json = QByteArray::fromStdString(
        "[\"" + owner.id().to_string() + "\",1,\"" + key_text + "\",\"" + secret_text + "\"]");
    EXPECT_EQ(Actor<KeyPrivate>::fromJson(private_json), owner);
    EXPECT_EQ(Actor<KeyPrivate>::create_from_json(private_json).value(), owner);
}

TEST(Actor, CompactJsonKeyLengths) {
    const std::string id(40, 'a');
    // fromJson is the lenient reader: it accepts 31 bytes and leaves the last one zero. Index 30
    // holds the last byte given.
    const auto short_key = Actor<KeyPublic>::fromJson(compact(id, "0", b64(std::string(31, '\x07'))));
    EXPECT_EQ(short_key.key().public_key()[30], 7);
    EXPECT_EQ(short_key.key().public_key()[31], 0);

    std::string long_bytes(40, '\x01');
    // The marked byte tells which end is cut. Keeping the first 32 of the 40 bytes puts the 9 at
    // index 31, while keeping the last 32 would put a 1 there.
    long_bytes[31] = '\x09';
    const auto long_key = Actor<KeyPublic>::fromJson(compact(id, "2", b64(long_bytes)));
    EXPECT_EQ(long_key.key().public_key()[31], 9);
    EXPECT_EQ(long_key.type(), ActorType::Service);
    // Padded standard base64 reads too.
    const std::string padded = base64_encode(std::string(32, '\x05'), false);
    EXPECT_EQ(Actor<KeyPublic>::fromJson(compact(id, "0", padded)).key().public_key()[31], 5);
}

TEST(Actor, CheckedReaderReportsBadArrays) {
    const std::string id(40, 'b');
    const std::string key = b64(std::string(32, '\x01'));
    struct Case {
        const char* name;
        QByteArray json;
        ActorJsonError want;
    };
    // Text that is not JSON and a JSON object get the same error as an array of the wrong length.
    // Four elements are wrong here because the public form has three.
    const Case cases[] = {
        {"empty", QByteArray(), ActorJsonError::Empty},
        {"not json", "not json", ActorJsonError::WrongSize},
        {"object", "{\"id\":1}", ActorJsonError::WrongSize},
        {"two elements", "[\"ab\",0]", ActorJsonError::WrongSize},
        {"four elements", "[\"ab\",0,\"AQ\",\"AQ\"]", ActorJsonError::WrongSize},
        {"upper-case id", compact("ABC", "0", key), ActorJsonError::BadId},
        {"long id", compact(std::string(41, 'a'), "0", key), ActorJsonError::BadId},
        {"id not text", QByteArray::fromStdString("[7,0,\"" + key + "\"]"), ActorJsonError::BadId},
        {"bad base64", compact(id, "0", "a*b"), ActorJsonError::BadKey},
        // A key of another length is refused, not padded or cut.
        {"3-byte key", compact(id, "0", "AAAA"), ActorJsonError::BadKey},
        {"31-byte key", compact(id, "0", b64(std::string(31, '\x01'))), ActorJsonError::BadKey},
        {"33-byte key", compact(id, "0", b64(std::string(33, '\x01'))), ActorJsonError::BadKey},
        {"no key", compact(id, "0", ""), ActorJsonError::BadKey},
    };
    for (const Case& c : cases) {
        const auto got = Actor<KeyPublic>::create_from_json(c.json);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error(), c.want) << c.name;
    }
    // The array is valid for a public actor, but the private reader wants four elements.
    EXPECT_EQ(Actor<KeyPrivate>::create_from_json(compact(id, "0", key)).error(),
              ActorJsonError::WrongSize);
    // The id and public key are good and the secret is one byte short of 64, so its length alone
    // causes the refusal.
    const QByteArray short_secret = QByteArray::fromStdString("[\"" + id + "\",0,\"" + key + "\",\"" +
                                                              b64(std::string(63, '\x02')) + "\"]");
    EXPECT_EQ(Actor<KeyPrivate>::create_from_json(short_secret).error(), ActorJsonError::BadKey);
}

TEST(ActorDeathTest, OwnFilesWithBadArraysAreFatal) {
    const std::string key = b64(std::string(32, '\x01'));
    // The fatal path prints on standard output; the death test reads standard error.
    EXPECT_DEATH({ dup2(2, 1); Actor<KeyPublic>::fromJson(QByteArray()); }, "\\[Actor\\] json is empty");
    // EXPECT_DEATH runs the statement in a child process, so dup2 does not redirect the output of
    // the test run itself. The expected text is a regular expression, hence the escaped question
    // mark.
    EXPECT_DEATH({ dup2(2, 1); Actor<KeyPublic>::fromJson("[\"ab\",0]"); }, "\\?1");
    EXPECT_DEATH({ dup2(2, 1); Actor<KeyPrivate>::fromJson(compact("ab", "0", key)); }, "\\?2");
    EXPECT_DEATH({ dup2(2, 1); Actor<KeyPublic>().toJson(); }, "Why actor empty\\?");
}
