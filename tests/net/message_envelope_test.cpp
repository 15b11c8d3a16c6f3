// The message envelope: its exact bytes (checked against Python's msgpack),
// its hash (checked against b3sum), its reading rules, make_init_message, the
// signed frame (checked against PyNaCl) and the custom-message payload.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QVariant>
#include <fmt/format.h>

#include "chain/actor.h"
#include "common/log_capture.h"
#include "common/oracle.h"
#include "network/message_body.h"
#include "network/message_frame.h"

namespace {

// 15 lowercase hex digits, the length an id must have. The two actors below have 40 digits each,
// so they are written without padding.
const std::string kId = "0123456789abcde";
const std::string kRelay = "1111111111111111111111111111111111111111";
const std::string kOrigin = "abcdef0123456789abcdef0123456789abcdef01";

std::string bytes_of_hex(const std::string& hex) {
    const auto bytes = Oracle::unhex(hex);
    return std::string(bytes.begin(), bytes.end());
}

// The reached and hop sets and the data stay empty, which gives the smallest full envelope. The
// defaults of EnvelopeHex describe the same message and must change together with it.
MessageBody golden_body() {
    MessageBody body;
    body.mode = SendMode::Broadcast;
    body.type = MessageType::NewActor;
    body.status = MessageStatus::NoStatus;
    body.message_id = kId;
    body.relay_actor = ActorId(kRelay);
    body.origin_actor = ActorId(kOrigin);
    return body;
}

// A str header for a short text, then the text (hex).
std::string str_hex(const std::string& text) {
    // This MessagePack form keeps the length in the low 5 bits of the header byte, so 31 is the
    // limit. The 15 characters of kId give 0xa0 | 15 = af.
    EXPECT_LT(text.size(), 32u);
    return Oracle::hex(std::string(1, static_cast<char>(0xa0 | text.size())) + text);
}
// The longer form: d9, one length byte, then the text. A 40-digit actor starts with d928.
std::string str8_hex(const std::string& text) {
    return "d9" + Oracle::hex(std::string(1, static_cast<char>(text.size()))) + Oracle::hex(text);
}

// The elements of an envelope in hex, to be put together in tests.
struct EnvelopeHex {
    // Each member is one encoded element in wire order, so a test can replace one with a wrong
    // type or length and keep the rest valid. 90 is an empty array and a0 an empty string.
    std::string mode = "03", type = "01", status = "00", id = str_hex(kId), relay = str8_hex(kRelay),
                origin = str8_hex(kOrigin), reached = "90", hop = "90", data = "a0";
    // Writes the array header and the first count elements. The list holds ten, the tenth being a
    // nil that the envelope does not define, so count must not exceed 10. A count of 9 gives the
    // header 99.
    std::string array(std::size_t count) const {
        const std::string all[] = {mode, type, status, id, relay, origin, reached, hop, data, "c0"};
        std::string out = Oracle::hex(std::string(1, static_cast<char>(0x90 | count)));
        for (std::size_t i = 0; i < count; ++i) out += all[i];
        return out;
    }
};

// The script reads its input from stdin, which keeps binary values out of the source text; the
// tests pass them as hex.
Oracle::Result python_msgpack(const std::string& script, const std::string& input = {}) {
    return Oracle::python("import msgpack, sys\n" + script, input);
}

}  // namespace

// The size adds up as 1 array header, 3 one-byte integers, 16 for the id, 42 for each actor and 3
// for the empty sets and data: 1 + 3 + 16 + 84 + 3 = 107.
TEST(MessageEnvelope, GoldenBroadcastNewActorIs107BytesAsPythonPacksIt) {
    const std::string bytes = MessagePack::serialize(golden_body());
    ASSERT_EQ(bytes.size(), 107u);
    EXPECT_EQ(Oracle::hex(bytes), EnvelopeHex{}.array(9));
    // Nine elements, mode 3, type 1, status 0, then the header of a 15-character string.
    EXPECT_EQ(Oracle::hex(bytes).substr(0, 10), "99030100af");

    // Python packs the same list to the same bytes, and reads ours back to it.
    const auto packed = python_msgpack(
        "print(msgpack.packb([3, 1, 0, '" + kId + "', '" + kRelay + "', '" + kOrigin + "', [], [], '']).hex())\n"
        "print(msgpack.unpackb(bytes.fromhex(sys.stdin.read()), raw=False))",
        Oracle::hex(bytes));
    ASSERT_EQ(packed.exit_code, 0) << packed.err;
    const auto lines = Oracle::lines(packed.out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], Oracle::hex(bytes));
    EXPECT_EQ(lines[1], "[3, 1, 0, '" + kId + "', '" + kRelay + "', '" + kOrigin + "', [], [], '']");
}

// Unknown is 250, above the 127 that fits in a single byte, so it takes the two-byte form cc fa,
// while mode 5 and status 2 stay at one byte each.
TEST(MessageEnvelope, HeaderIntegersInShortestFormAndSetsSorted) {
    MessageBody body = golden_body();
    body.type = MessageType::Unknown;
    body.mode = SendMode::Focused;
    body.status = MessageStatus::Response;
    // Given out of order on purpose, so that the ascending order seen by Python is a result and
    // not an echo of the input.
    body.reached_identifiers = {"node-c", "node-a", "node-b"};
    body.hop_identifiers = {"z", "a"};
    // The length is explicit because the data ends in a zero byte, which would otherwise be lost.
    // The bytes are not valid UTF-8 either, so the Python side reads with raw=True and decodes the
    // names itself.
    body.data = std::string("\x92\x01\x00", 3);
    const std::string bytes = MessagePack::serialize(body);
    EXPECT_EQ(Oracle::hex(bytes).substr(0, 10), "9905ccfa02");  // Unknown is cc fa

    // Python sees the same members; the sets come in ascending order.
    const auto read = python_msgpack(
        "v = msgpack.unpackb(bytes.fromhex(sys.stdin.read()), raw=True)\n"
        "print(v[:3], [x.decode() for x in v[6]], [x.decode() for x in v[7]], v[8].hex())",
        Oracle::hex(bytes));
    ASSERT_EQ(read.exit_code, 0) << read.err;
    EXPECT_EQ(Oracle::lines(read.out).at(0),
              "[5, 250, 2] ['node-a', 'node-b', 'node-c'] ['a', 'z'] 920100");

    // The round trip must restore every member that the comparison covers, including the binary
    // data.
    const auto back = MessagePack::deserialize<MessageBody>(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, body);
}

// Rebuilds the hash input by hand and lets b3sum hash it, so the test does not depend on the
// project's own hashing code.
TEST(MessageEnvelope, HashIsBlake3OfTheCoveredMembersAsB3sumComputesIt) {
    MessageBody body = golden_body();
    // A negative mode shows the sign handling: -2 as a 32-bit little-endian integer is fe ff ff
    // ff.
    body.mode = static_cast<SendMode>(-2);  // two's complement on the hash
    body.type = MessageType::DagTransaction;
    body.status = MessageStatus::Request;
    body.data = std::string("pay\0load", 8);
    // Three 4-byte little-endian integers (mode -2, type 30, status 1) are followed by id, origin
    // and data with no lengths or separators between them. The relay actor and both sets are
    // absent.
    const std::string covered = bytes_of_hex("feffffff" "1e000000" "01000000") + kId + kOrigin + body.data;
    const auto sum = Oracle::run("b3sum", {"--no-names"}, covered);
    ASSERT_EQ(sum.exit_code, 0) << sum.err;
    EXPECT_EQ(body.calculate_hash(), Oracle::lines(sum.out).at(0));

    // Empty data adds nothing.
    body.data.clear();
    // Cuts the 8 data bytes off the end. If empty data left any marker in the hash input, the two
    // hashes would differ.
    const auto empty = Oracle::run("b3sum", {"--no-names"}, covered.substr(0, covered.size() - 8));
    EXPECT_EQ(body.calculate_hash(), Oracle::lines(empty.out).at(0));
}

// Relay, reached and hop may change on the way without touching the hash; a change to any other
// member must show. The frame test below relies on this when it forwards a signed message.
TEST(MessageEnvelope, HashCoversExactlyTheSignedMembers) {
    const MessageBody base = golden_body();
    const std::string hash = base.calculate_hash();
    // One edit per row. The lambdas capture nothing, so they convert to plain function pointers.
    struct Change {
        const char* what;
        void (*apply)(MessageBody&);
        bool changes_hash;
    };
    const Change changes[] = {
        {"relay", [](MessageBody& b) { b.relay_actor = ActorId("22"); }, false},
        {"reached", [](MessageBody& b) { b.reached_identifiers.insert("x"); }, false},
        {"hop", [](MessageBody& b) { b.hop_identifiers.insert("y"); }, false},
        {"mode", [](MessageBody& b) { b.mode = SendMode::Focused; }, true},
        {"type", [](MessageBody& b) { b.type = MessageType::Actors; }, true},
        {"status", [](MessageBody& b) { b.status = MessageStatus::Request; }, true},
        {"id", [](MessageBody& b) { b.message_id[14] = 'f'; }, true},
        {"origin", [](MessageBody& b) { b.origin_actor = ActorId("22"); }, true},
        {"data", [](MessageBody& b) { b.data = "x"; }, true},
    };
    for (const Change& change : changes) {
        // Starts from a fresh copy each time, so the edits do not add up and a failure points to
        // one member.
        MessageBody body = base;
        change.apply(body);
        EXPECT_EQ(body.calculate_hash() != hash, change.changes_hash) << change.what;
    }
}

// Reading is lenient about the count and string form of trailing parts but strict about types, ids
// and actors. Each row differs from a valid envelope in one respect, named in its first field.
TEST(MessageEnvelope, ReadingRules) {
    struct Row {
        const char* what;
        std::string hex;
        bool decodes;
    };
    // Builds the default envelope, applies the change to it and encodes the first count elements.
    auto with = [](auto change, std::size_t count = 9) {
        EnvelopeHex e;
        change(e);
        return e.array(count);
    };
    const auto same = [](EnvelopeHex&) {};
    // Some of the numbers: c40f announces 15 binary bytes, as long as an id; ce80000000 is
    // 2147483648, one above the largest signed 32-bit value; the truncated row keeps 60 hex
    // digits, which is 30 of the 107 bytes.
    const Row rows[] = {
        {"complete", with(same), true},
        {"a tenth element is ignored", with(same, 10), true},
        {"eight elements leave data empty", with(same, 8), true},
        {"id and data as bin", with([](EnvelopeHex& e) { e.id = "c40f" + Oracle::hex(kId); e.data = "c40101"; }),
         true},
        {"unnamed type 5", with([](EnvelopeHex& e) { e.type = "05"; }), true},
        {"short actor is padded", with([](EnvelopeHex& e) { e.relay = str_hex("ab"); }), true},
        {"sets with members", with([](EnvelopeHex& e) { e.reached = "92a161a162"; }), true},
        {"not an array", str_hex("x"), false},
        {"nil", "c0", false},
        {"truncated", with(same).substr(0, 60), false},
        {"three elements have no id", with(same, 3), false},
        {"id of 14", with([](EnvelopeHex& e) { e.id = str_hex(kId.substr(1)); }), false},
        {"id of 16", with([](EnvelopeHex& e) { e.id = str_hex(kId + "f"); }), false},
        {"id in upper case", with([](EnvelopeHex& e) { e.id = str_hex("0123456789ABCDE"); }), false},
        {"id not hex", with([](EnvelopeHex& e) { e.id = str_hex("0123456789abcdg"); }), false},
        {"id as integer", with([](EnvelopeHex& e) { e.id = "05"; }), false},
        {"actor in upper case", with([](EnvelopeHex& e) { e.origin = str_hex("AB"); }), false},
        {"actor of 41", with([](EnvelopeHex& e) { e.origin = str8_hex("0" + kOrigin); }), false},
        {"actor with a path", with([](EnvelopeHex& e) { e.origin = str_hex("../ab"); }), false},
        {"empty actor", with([](EnvelopeHex& e) { e.origin = "a0"; }), false},
        {"mode beyond 32 bits", with([](EnvelopeHex& e) { e.mode = "ce80000000"; }), false},
        {"status as text", with([](EnvelopeHex& e) { e.status = str_hex("1"); }), false},
        {"set of integers", with([](EnvelopeHex& e) { e.hop = "9101"; }), false},
        {"data as integer", with([](EnvelopeHex& e) { e.data = "01"; }), false},
    };
    for (const Row& row : rows) {
        const auto read = MessagePack::deserialize<MessageBody>(bytes_of_hex(row.hex));
        EXPECT_EQ(read.has_value(), row.decodes) << row.what;
        // error() may only be asked when there is no value. A row that should have decoded has
        // already failed above.
        if (!read && !row.decodes) {
            EXPECT_EQ(read.error(), MessagePack::DeserializeError::Invalid) << row.what;
        }
    }

    // The accepted rows say only that reading succeeds; from here on the values are checked. A
    // missing ninth element gives the same body as an empty one.
    const auto eight = MessagePack::deserialize<MessageBody>(bytes_of_hex(with(same, 8)));
    ASSERT_TRUE(eight.has_value());
    EXPECT_EQ(*eight, golden_body());
    const auto bin = MessagePack::deserialize<MessageBody>(
        bytes_of_hex(with([](EnvelopeHex& e) { e.id = "c40f" + Oracle::hex(kId); e.data = "c40101"; })));
    ASSERT_TRUE(bin.has_value());
    EXPECT_EQ(bin->message_id, kId);
    EXPECT_EQ(bin->data, "\x01");
    const auto padded = MessagePack::deserialize<MessageBody>(
        bytes_of_hex(with([](EnvelopeHex& e) { e.relay = str_hex("ab"); })));
    // Two digits are filled up with 38 leading zeros to the full 40.
    EXPECT_EQ(padded->relay_actor.to_string(), std::string(38, '0') + "ab");
    const auto unnamed = MessagePack::deserialize<MessageBody>(
        bytes_of_hex(with([](EnvelopeHex& e) { e.type = "05"; })));
    // A type number without a name is kept rather than refused, and prints with nothing after the
    // prefix.
    EXPECT_EQ(fmt::format("{}", unnamed->type), "MessageType::");
}

// Empty input has an error of its own, apart from Invalid, and leaves a log line. The capture has
// to exist before the call to catch it.
TEST(MessageEnvelope, EmptyInputIsErrorZeroWithItsLine) {
    testing_support::LogCapture log;
    const auto read = MessagePack::deserialize<MessageBody>("");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), MessagePack::DeserializeError::Empty);
    EXPECT_TRUE(log.contains("[MessagePack] Empty deserialize "));
}

TEST(MessageEnvelope, MakeInitMessage) {
    const ActorId actor(kOrigin);
    // An empty id argument asks for a generated one. The single actor passed in becomes both relay
    // and origin.
    const MessageBody fresh =
        make_init_message("payload", SendMode::Broadcast, MessageType::NewActor, MessageStatus::NoStatus, actor, "");
    EXPECT_TRUE(is_message_id(fresh.message_id)) << fresh.message_id;
    EXPECT_EQ(fresh.relay_actor, actor);
    EXPECT_EQ(fresh.origin_actor, actor);
    EXPECT_TRUE(fresh.reached_identifiers.empty());
    EXPECT_TRUE(fresh.hop_identifiers.empty());
    EXPECT_EQ(fresh.data, "payload");
    EXPECT_EQ(fresh.mode, SendMode::Broadcast);
    EXPECT_EQ(fresh.type, MessageType::NewActor);

    // A given id is kept as it is, so a response can carry the id of its request.
    const MessageBody reply =
        make_init_message("", SendMode::Focused, MessageType::Actors, MessageStatus::Response, actor, kId);
    EXPECT_EQ(reply.message_id, kId);
    EXPECT_EQ(reply.relay_actor, reply.origin_actor);

    // The death test matches what the child process writes to stderr. dup2 sends stdout there too,
    // so the message is found on either stream, and since the statement runs in the child, this
    // process keeps its own stdout.
    EXPECT_DEATH(
        {
            dup2(2, 1);
            make_init_message("", SendMode::Focused, MessageType::Actors, MessageStatus::Response, actor, "abc");
        },
        "make message error: incorrect message id size");
}

TEST(MessageEnvelope, GeneratedIdsAreFifteenLowercaseHex) {
    // A set drops repeats, so its final size equals the number of ids made only if all of them
    // differ.
    std::set<std::string> ids;
    // Receivers drop a repeated id, so ids made within one second (file
    // fragments go out by the thousand) must all differ.
    for (int i = 0; i < 20000; ++i) {
        const std::string id = generate_message_id();
        ASSERT_TRUE(is_message_id(id)) << id;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 20000u);
    // Right length and valid hex, yet refused: the check is for lowercase digits.
    EXPECT_FALSE(is_message_id("0123456789ABCDE"));
    EXPECT_FALSE(is_message_id(""));
}

// Follows one message through signing, an outside check, reading, forwarding and tampering.
// verify() has three outcomes: true, false, or no value when the check could not be made.
TEST(MessageFrame, SignedFrameVerifiesWithPyNaCl) {
    Actor<KeyPrivate> origin;
    origin.create(ActorType::Service);
    MessageBody body = make_init_message(std::string("\x91\xc3", 2), SendMode::Broadcast,
                                         MessageType::DagTransaction, MessageStatus::NoStatus, origin.id(), "");
    const auto frame = MessageFrame::sign(body, origin.key());
    ASSERT_TRUE(frame.has_value());
    const std::string envelope = MessagePack::serialize(body);
    // The frame is the envelope followed by 64 raw signature bytes, with no length field between
    // them; a reader finds the split by counting from the end.
    ASSERT_EQ(frame->size(), envelope.size() + 64);
    EXPECT_EQ(frame->substr(0, envelope.size()), envelope);

    // The last 64 bytes are the Ed25519 signature over the 64 hash characters.
    const auto& key = origin.key().public_key();
    // Key and signature travel as hex, but the hash is passed on as text: what was signed are its
    // 64 ASCII characters, not the 32 bytes they stand for. PyNaCl raises an error on a mismatch,
    // so 'ok' is printed only after a successful check.
    const auto checked = Oracle::python(
        "import sys, nacl.signing\n"
        "key, sig, msg = sys.stdin.read().split()\n"
        "nacl.signing.VerifyKey(bytes.fromhex(key)).verify(msg.encode(), bytes.fromhex(sig))\n"
        "print('ok')",
        Oracle::hex(key) + " " + Oracle::hex(frame->substr(envelope.size())) + " " + body.calculate_hash());
    EXPECT_EQ(checked.out, "ok\n") << checked.err;

    const auto read = MessageFrame::read(*frame);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->body, body);
    EXPECT_EQ(read->signature, frame->substr(envelope.size()));
    const KeyPublic public_key(key);
    EXPECT_EQ(MessageFrame::verify(read->body, read->signature, public_key), true);

    // A forwarder changes relay and sets; the signature still holds.
    MessageBody forwarded = read->body;
    // Neither the relay nor the reached set is part of the hash, so the old signature can be
    // attached to the changed envelope without signing again.
    forwarded.relay_actor = ActorId("33");
    forwarded.reached_identifiers.insert("peer");
    const auto reread = MessageFrame::read(MessageFrame::assemble(forwarded, read->signature));
    ASSERT_TRUE(reread.has_value());
    EXPECT_EQ(MessageFrame::verify(reread->body, reread->signature, public_key), true);

    // Changed data, another key, a cut signature: no.
    MessageBody tampered = read->body;
    // Data is hashed, so one added byte breaks the signature.
    tampered.data += "x";
    EXPECT_EQ(MessageFrame::verify(tampered, read->signature, public_key), false);
    Actor<KeyPrivate> other;
    other.create(ActorType::User);
    EXPECT_EQ(MessageFrame::verify(body, read->signature, KeyPublic(other.key().public_key())), false);
    // A signature of 63 bytes counts as a mismatch (false), not as an error.
    EXPECT_EQ(MessageFrame::verify(body, read->signature.substr(1), public_key), false);
    // With an empty key there is nothing to check against or to sign with, so both calls return no
    // value. Callers must tell this apart from false.
    EXPECT_FALSE(MessageFrame::verify(body, read->signature, KeyPublic()).has_value());
    EXPECT_FALSE(MessageFrame::sign(body, KeyPrivate()).has_value());
}

// The last 64 bytes are taken as the signature, so 63 bytes are too few. Exactly 64 leave an empty
// envelope, which fails one step later with a different error.
TEST(MessageFrame, ShortOrBrokenFramesAreRefused) {
    EXPECT_EQ(MessageFrame::read("").error(), FrameError::NoSignature);
    EXPECT_EQ(MessageFrame::read(std::string(63, 'x')).error(), FrameError::NoSignature);
    EXPECT_EQ(MessageFrame::read(std::string(64, 'x')).error(), FrameError::BadEnvelope);
    // Leaves 36 envelope bytes. dd starts an array with a 4-byte count, here 0xdddddddd or about
    // 3.7 billion elements, with only 31 bytes to follow; the reader must refuse it.
    EXPECT_EQ(MessageFrame::read(std::string(100, '\xdd')).error(), FrameError::BadEnvelope);
    // An envelope whose id could not be answered never gets through.
    MessageBody body = golden_body();
    // assemble() does not check the id, so the bad frame can be built here and it is read() that
    // has to reject it.
    body.message_id = "short";
    EXPECT_EQ(MessageFrame::read(MessageFrame::assemble(body, std::string(64, 's'))).error(),
              FrameError::BadEnvelope);
}

// The payload is an array of two, actor then data. Reading accepts missing or extra elements,
// while a wrong type or an actor that is not hex still fails.
TEST(CustomMessage, WireFormAndLenientReading) {
    // The explicit length keeps the zero byte and what follows it. 8 bytes give the string header
    // a8 expected below.
    const CustomMessage message{ActorId(kOrigin), std::string("vpn\0data", 8)};
    const std::string bytes = MessagePack::serialize(message);
    EXPECT_EQ(Oracle::hex(bytes), "92" + str8_hex(kOrigin) + "a8" + Oracle::hex(message.data));
    const auto python = python_msgpack(
        "v = msgpack.unpackb(bytes.fromhex(sys.stdin.read()), raw=True)\nprint(v[0].decode(), v[1].hex())",
        Oracle::hex(bytes));
    EXPECT_EQ(python.out, kOrigin + " " + Oracle::hex(message.data) + "\n") << python.err;

    struct Row {
        const char* what;
        std::string hex;
        bool decodes;
    };
    // In these rows a26162 is the two-letter text "ab", a valid short actor, and 7a7a is "zz",
    // which is not hex. The first byte holds the element count: 90 none, 91 one, 93 three.
    const Row rows[] = {
        {"data as bin", "92a26162c4020102", true},
        {"one element", "91a26162", true},
        {"no element", "90", true},
        {"three elements", "93a26162a0c0", true},
        {"not an array", "a26162", false},
        {"actor not hex", "92a27a7aa0", false},
        {"actor as integer", "9201a0", false},
        {"data as integer", "92a2616201", false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(MessagePack::deserialize<CustomMessage>(bytes_of_hex(row.hex)).has_value(), row.decodes)
            << row.what;
    }
    // The table shows only that these rows decode. The lines below pin the values: the short actor
    // is padded, missing data is empty and a missing actor is zero.
    const auto bin = MessagePack::deserialize<CustomMessage>(bytes_of_hex("92a26162c4020102"));
    ASSERT_TRUE(bin.has_value());
    EXPECT_EQ(bin->actor.to_string(), std::string(38, '0') + "ab");
    EXPECT_EQ(bin->data, "\x01\x02");
    const auto one = MessagePack::deserialize<CustomMessage>(bytes_of_hex("91a26162"));
    ASSERT_TRUE(one.has_value());
    EXPECT_TRUE(one->data.empty());
    EXPECT_TRUE(MessagePack::deserialize<CustomMessage>(bytes_of_hex("90"))->actor.is_zero());
}

// Holds both the log text and the numbers in place. The numbers go into the envelope and the hash,
// so changing one would break exchange with peers that use the old value.
TEST(MessageEnums, LogTextAndNumbers) {
    EXPECT_EQ(fmt::format("{}", MessageType::DagTransaction), "MessageType::DagTransaction");
    EXPECT_EQ(fmt::format("{}", SendMode::Focused), "SendMode::Focused");
    EXPECT_EQ(fmt::format("{}", MessageStatus::Request), "MessageStatus::Request");
    EXPECT_EQ(fmt::format("{}", static_cast<MessageType>(5)), "MessageType::");
    // Width and precision apply to the whole text, prefix included: 23 characters in a field of 24
    // get one space, and a precision of 9 leaves "SendMode:".
    EXPECT_EQ(fmt::format("[{:>24}]", MessageStatus::NoStatus), "[ MessageStatus::NoStatus]");
    EXPECT_EQ(fmt::format("[{:.9}]", SendMode::Except), "[SendMode:]");

    // Fails when an enumerator is added or removed, as a reminder that the set of types has
    // changed.
    EXPECT_EQ(boost::mp11::mp_size<boost::describe::describe_enumerators<MessageType>>::value, 46u);
    EXPECT_EQ(std::to_underlying(MessageType::ShareConnections), 113);
    EXPECT_EQ(std::to_underlying(MessageType::Unknown), 250);
    EXPECT_EQ(std::to_underlying(MessageType::DfsFileRequestContinueUpload), 63);
    EXPECT_EQ(std::to_underlying(SendMode::Focused), 5);
    EXPECT_EQ(std::to_underlying(MessageStatus::Response), 2);
}

TEST(MessageEnvelope, PackageStorageCarriesTheFrameParts) {
    const NetworkPackageStorage storage(golden_body(), "peer-1", std::string(64, 's'));
    EXPECT_EQ(storage.body, golden_body());
    EXPECT_EQ(storage.identifier, "peer-1");
    EXPECT_EQ(storage.signature.size(), 64u);
    // Both travel by value in a queued signal.
    EXPECT_TRUE(QMetaType::fromType<NetworkPackageStorage>().isValid());
    // Putting the value into a QVariant and taking it out again needs a type that Qt can register
    // and copy, as a queued signal does.
    const QVariant copy = QVariant::fromValue(CustomMessage{ActorId("ab"), "x"});
    EXPECT_EQ(copy.value<CustomMessage>().data, "x");
}
