// The forms of the node's own record types that carry keys, ids and big
// numbers: log text hides secret keys, MessagePack bytes match python3-msgpack,
// and text-form members round-trip through JSON and rows.
#include <gtest/gtest.h>

#include "chain/actor.h"
#include "common/log_capture.h"
#include "common/oracle.h"
#include "utils/bignumber.h"
#include "utils/bignumber_float.h"
#include "utils/db_row_convert.h"
#include "utils/json_convert.h"
#include "utils/magic.h"
#include "utils/msgpack_describe.h"

namespace record_forms {

// Mixes the member types that have a text form of their own, so that one value can be sent through
// JSON, a database row, MessagePack and log text. The describe list below sets the member order in
// the output, so reordering it changes the log text expected in TextFormMembersRoundTrip.
struct Ledgerish {
    ActorId owner;
    BigNumber section;
    BigNumberFloat amount;
    std::optional<ActorId> receiver;
    bool operator==(const Ledgerish&) const = default;
};
BOOST_DESCRIBE_STRUCT(Ledgerish, (), (owner, section, amount, receiver))

struct Wallet {
    // The wallet has no key member of its own: hiding has to reach the secrets through the vector
    // and through Actor.
    std::vector<Actor<KeyPrivate>> actors;
};
BOOST_DESCRIBE_STRUCT(Wallet, (), (actors))

Actor<KeyPrivate> sample_actor(uint8_t secret_fill) {
    std::array<uint8_t, 64> secret;
    secret.fill(secret_fill);
    std::array<uint8_t, 32> open;
    open.fill(0xff);
    return Actor<KeyPrivate>(ActorId::create("ab12").value(), ActorType::Service, KeyPrivate(secret, open));
}

}  // namespace record_forms

using namespace record_forms;

TEST(RecordForms, SecretKeysAreHiddenInLogTextAndFormatters) {
    const std::string id = std::string(36, '0') + "ab12";
    // The public key is 32 bytes of 0xff, or 256 one bits. They give 42 groups of six ones, each
    // '_' in URL-safe base64, and a last group of four ones filled up with two zeros: 111100 is
    // 60, which is '8'. No padding character follows.
    const std::string open = std::string(42, '_') + "8";
    const std::string actor_text = "Actor<KeyPrivate> { id: " + id +
                                   ", type: ActorType::Service, key: KeyPrivate { secret_key: \"hidden\", "
                                   "public_key: \"" + open + "\" } }";
    EXPECT_EQ(magic::magic(sample_actor(7)), actor_text);
    EXPECT_EQ(fmt::format("{}", sample_actor(0)), actor_text);  // all-zero secret: hidden too

    Wallet wallet{{sample_actor(1), Actor<KeyPrivate>()}};
    const std::string text = magic::magic(wallet);
    EXPECT_EQ(text.find("AQEB"), std::string::npos);  // base64 of the 0x01 secret bytes
    // The default-constructed actor shows that an unset public key prints as "empty", while its
    // secret half still prints as "hidden" and so does not tell whether a key is set.
    EXPECT_NE(text.find("KeyPrivate { secret_key: \"hidden\", public_key: \"empty\" }"), std::string::npos);
}

TEST(RecordForms, FailedReadOfPrivateActorHidesTheInput) {
    testing_support::LogCapture log;
    // This input is well-formed JSON whose public_key is a number instead of text, while the next
    // one breaks off after a comma. A read can thus fail on content or on syntax, and neither
    // failure may quote the input in the log.
    EXPECT_FALSE(Json::deserialize<Wallet>(R"({"actors":[{"key":{"secret_key":"c2VjcmV0","public_key":1}}]})"));
    EXPECT_FALSE(Json::deserialize<KeyPrivate>(R"({"secret_key":"c2VjcmV0",)"));
    EXPECT_FALSE(log.contains("c2VjcmV0"));
    EXPECT_TRUE(log.contains("data: \"hidden\""));
}

TEST(RecordForms, PrivateActorJsonRoundTrips) {
    const auto actor = sample_actor(9);
    const std::string text = Json::serialize(actor);
    // JSON writes the actor type as its number, 2, where log text writes ActorType::Service.
    EXPECT_TRUE(text.starts_with("{\"id\":\"" + std::string(36, '0') + "ab12\",\"type\":2,\"key\":{\"secret_key\":\""))
        << text;
    const auto back = Json::deserialize<Actor<KeyPrivate>>(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, actor);
}

TEST(RecordForms, PublicActorBytesMatchPython) {
    std::array<uint8_t, 32> open;
    for (size_t i = 0; i < open.size(); ++i) open[i] = static_cast<uint8_t>(i);
    const Actor<KeyPublic> actor(ActorId::create("ab12").value(), ActorType::Service, KeyPublic(open));
    const std::string bytes = MessagePack::serialize(actor);
    // 1 byte for the outer array header, 2 + 40 for the id (over 31 characters, so a str 8
    // header), 1 for the type, 1 for the inner array header and 2 + 32 for the key as bin 8: 79.
    ASSERT_EQ(bytes.size(), 79u);
    const auto oracle = Oracle::python(
        "import msgpack\nprint(msgpack.packb(['0'*36 + 'ab12', 2, [bytes(range(32))]], use_bin_type=True).hex())\n");
    ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
    // Python's print ends its output with a newline, so one is added to our side before comparing.
    EXPECT_EQ(Oracle::hex(bytes) + "\n", oracle.out);
    const auto back = MessagePack::deserialize<Actor<KeyPublic>>(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, actor);
}

TEST(RecordForms, TextFormMembersRoundTrip) {
    Ledgerish value;
    value.owner = ActorId::create("ff").value();
    value.section = BigNumber(-255);
    value.amount = BigNumberFloat::create("12.5", NumeralBase::Dec).value();
    value.receiver = ActorId::create("1").value();

    const auto json = Json::deserialize<Ledgerish>(Json::serialize(value));
    ASSERT_TRUE(json.has_value());
    EXPECT_EQ(*json, value);

    const DbRow row = Utils::to_dbrow(value);
    EXPECT_EQ(row.at("section"), "-ff");
    // The whole part is written in hexadecimal, 12 as c, while the decimal digit 5 after the point
    // is kept as it was given.
    EXPECT_EQ(row.at("amount"), "c.5");
    const auto from_row = Utils::from_dbrow<Ledgerish>(row);
    ASSERT_TRUE(from_row.has_value());
    EXPECT_EQ(*from_row, value);

    const auto packed = MessagePack::deserialize<Ledgerish>(MessagePack::serialize(value));
    ASSERT_TRUE(packed.has_value());
    EXPECT_EQ(*packed, value);

    EXPECT_EQ(magic::magic(value), "record_forms::Ledgerish { owner: " + std::string(38, '0') +
                                       "ff, section: -ff, amount: c.5, receiver: " + std::string(39, '0') + "1 }");
    // A failed read comes back as an empty result and not as an exception, for JSON and rows
    // alike.
    EXPECT_FALSE(Json::deserialize<Ledgerish>(R"({"owner":"XYZ"})"));
    EXPECT_FALSE(Utils::from_dbrow<Ledgerish>({{"section", "+ff"}}));
}
