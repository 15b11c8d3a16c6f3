// The payload codec: what each element kind accepts, how strictly record
// lengths are checked, and the table of records per message kind.
#include <gtest/gtest.h>

#include <optional>

#include <boost/describe/class.hpp>
#include <boost/describe/enumerators.hpp>
#include <boost/mp11/algorithm.hpp>

#include "common/log_capture.h"
#include "common/oracle.h"
#include "network/message_payload.h"

namespace codec_probe {

// Shaped like a file link: owner and file id.
struct Link {
    ActorId owner;
    std::string file_id;
    // Equality is needed where the decoded links vector is compared with one built from the
    // decoded link.
    bool operator==(const Link&) const = default;
};
// The order of this list is the wire order: a record is packed as an array by position, so a link
// is 92, then the owner, then the file id, with no member names in the bytes.
BOOST_DESCRIBE_STRUCT(Link, (), (owner, file_id))

// One member of every element kind a record may hold.
struct Probe {
    // The initialisers below give a default Probe definite values, so a member that was not
    // decoded cannot show up as random memory.
    ActorId owner;
    std::string name;
    uint64_t count = 0;
    int32_t small = 0;
    uint32_t width = 0;
    bool flag = false;
    std::array<uint8_t, 64> sign{};
    std::optional<std::string> note;
    DbRow attrs;
    MessageType kind = MessageType::Custom;
    Link link;
    std::vector<Link> links;
};
// Three places follow this order by hand: this list, the strings in probe_elements() and the
// Member enumeration in the first test. Adding or moving a member means changing all three, or a
// table row would replace the wrong element.
BOOST_DESCRIBE_STRUCT(Probe, (), (owner, name, count, small, width, flag, sign, note, attrs, kind, link, links))

}  // namespace codec_probe

namespace {

using codec_probe::Link;
using codec_probe::Probe;

// Built from an iterator range, so zero bytes inside the payload are kept instead of ending the
// string.
std::string bytes_of_hex(const std::string& hex) {
    const auto bytes = Oracle::unhex(hex);
    return std::string(bytes.begin(), bytes.end());
}

// Here byte is two hex digits, so repeat_hex("01", 64) gives 128 characters, standing for 64
// bytes. A count of zero or less gives an empty string.
std::string repeat_hex(const std::string& byte, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += byte;
    return out;
}

// A valid Probe, element by element (hex).
std::vector<std::string> probe_elements() {
    // Each string is one complete MessagePack value, header included: a26162 is a text of length
    // 2, and c440 announces 0x40 = 64 raw bytes. That lets a test swap, drop or append one element
    // without touching its neighbours.
    return {
        "a26162",        // owner "ab"
        "a178",          // name "x"
        "05",            // count
        "fe",            // small -2
        "07",            // width
        "c3",            // flag
        "c440" + repeat_hex("01", 64),  // sign: 64 bytes
        "c0",            // note: absent
        "81a16ba176",    // attrs {k: v}
        "1e",            // kind 30
        "92a26162a178",  // link
        "9192a26162a178",  // links: one link
    };
}

std::string probe_hex(const std::vector<std::string>& elements) {
    // 0x90 is the header of a short MessagePack array, with the length in its low four bits: 12
    // elements give 9c, 11 give 9b. This holds up to 15 elements; 16 would give 0x90 | 0x10 =
    // 0x90, an array announced as empty.
    std::string out = Oracle::hex(std::string(1, static_cast<char>(0x90 | elements.size())));
    for (const auto& element : elements) out += element;
    return out;
}

// Folds success and failure into one int so a table row can state either. Success is -1, which
// keeps it apart from the error values 0 and 1 used in the rows.
int decode_error(const std::expected<Probe, MessagePack::DeserializeError>& read) {
    return read ? -1 : static_cast<int>(read.error());
}

}  // namespace

TEST(PayloadCodec, ElementKindsAndRecordLengths) {
    // Unscoped, so that the names convert to the int index into probe_elements(). LinkMember is
    // not called Link because an enumerator of that name would hide the struct inside this test.
    enum Member { Owner, Name, Count, Small, Width, Flag, Sign, Note, Attrs, Kind, LinkMember, Links };
    struct Row {
        const char* what;
        int member;  // -1: the whole input is `hex`
        std::string hex;
        int error;  // -1 decodes, 0 empty, 1 refused
    };
    // Most numeric rows sit on either side of a limit: d280000000 is -2^31 and fits int32, while
    // ce80000000 is 2^31 and does not. Length is strict inside the array but not behind it: a 13th
    // element counted in the header is refused, whereas stray bytes after the complete value are
    // ignored. The truncated row keeps 40 hex digits, 20 bytes, which ends after 8 of the 64
    // signature bytes.
    const Row rows[] = {
        {"valid", Count, "05", -1},
        {"u64 max", Count, "cfffffffffffffffff", -1},
        {"u64 given -1", Count, "ff", 1},
        {"u64 given text", Count, "a131", 1},
        {"i32 min", Small, "d280000000", -1},
        {"i32 given 2^31", Small, "ce80000000", 1},
        {"i32 given -2^31-1", Small, "d3ffffffff7fffffff", 1},
        {"u32 max", Width, "ceffffffff", -1},
        {"u32 given 2^32", Width, "cf0000000100000000", 1},
        {"u32 given -1", Width, "ff", 1},
        {"bool false", Flag, "c2", -1},
        {"bool given 0", Flag, "00", 1},
        {"bool given nil", Flag, "c0", 1},
        {"signature of 64", Sign, "c440" + repeat_hex("ab", 64), -1},
        {"signature of 65", Sign, "c441" + repeat_hex("ab", 65), 1},
        {"signature of 63", Sign, "c43f" + repeat_hex("ab", 63), 1},
        {"signature of 10", Sign, "c40a" + repeat_hex("ab", 10), 1},
        {"signature as str", Sign, "d940" + repeat_hex("61", 64), -1},
        {"signature as short str", Sign, "a3616263", 1},
        {"signature as integer", Sign, "01", 1},
        {"text as bin", Name, "c40178", -1},
        {"text given nil", Name, "c0", 1},
        {"text given integer", Name, "01", 1},
        {"actor as bin, padded", Owner, "c40161", -1},
        {"actor in upper case", Owner, "a24142", 1},
        {"actor of 41", Owner, "d929" + repeat_hex("61", 41), 1},
        {"actor empty", Owner, "a0", 1},
        {"actor with a slash", Owner, "a3612f62", 1},
        {"optional present", Note, "a161", -1},
        {"optional of wrong kind", Note, "01", 1},
        {"map of bin", Attrs, "81c4016bc40176", -1},
        {"map with integer value", Attrs, "81a16b01", 1},
        {"map given array", Attrs, "90", 1},
        {"unnamed enumeration", Kind, "05", -1},
        {"enumeration -1", Kind, "ff", -1},
        {"enumeration beyond 32 bits", Kind, "ce80000000", 1},
        {"nested record of 1", LinkMember, "91a26162", 1},
        {"nested record of 3", LinkMember, "93a26162a178c0", 1},
        {"record of 1 in a container", Links, "9191a26162", 1},
        {"empty container", Links, "90", -1},
        {"container given nil", Links, "c0", 1},
        {"empty input", -1, "", 0},
        {"nil", -1, "c0", 1},
        {"one element short", -1, [] { auto e = probe_elements(); e.pop_back(); return probe_hex(e); }(), 1},
        {"one element over", -1, [] { auto e = probe_elements(); e.push_back("c0"); return probe_hex(e); }(), 1},
        {"bytes after the value", -1, probe_hex(probe_elements()) + "c3a1", -1},
        {"truncated", -1, probe_hex(probe_elements()).substr(0, 40), 1},
        {"map instead of array", -1, "81a16ba176", 1},
    };
    // A row with a member replaces that single element in an otherwise valid Probe, so a refusal
    // can only come from the replaced element. Rows with -1 are passed on as they are.
    for (const Row& row : rows) {
        std::string hex = row.hex;
        if (row.member >= 0) {
            // A fresh copy for each row; reusing one vector would carry a bad element over into
            // the following rows.
            auto elements = probe_elements();
            elements[row.member] = row.hex;
            hex = probe_hex(elements);
        }
        EXPECT_EQ(decode_error(MessagePack::deserialize<Probe>(bytes_of_hex(hex))), row.error) << row.what;
    }
}

TEST(PayloadCodec, DecodedValuesAndFixedArrays) {
    auto elements = probe_elements();
    // d940 is the text header for 64 bytes, and a run of ab bytes is not valid UTF-8. The values
    // still arrive unchanged, so a signature sent as text is checked for its length and not for
    // being readable.
    elements[6] = "d940" + repeat_hex("ab", 64);
    elements[1] = "c40178";
    elements[0] = "c40161";
    const auto read = MessagePack::deserialize<Probe>(bytes_of_hex(probe_hex(elements)));
    ASSERT_TRUE(read.has_value());
    // The owner was sent as the single character "a" and is filled with zeros on the left up to 40
    // characters.
    EXPECT_EQ(read->owner.to_string(), std::string(39, '0') + "a");
    EXPECT_EQ(read->name, "x");
    EXPECT_EQ(read->small, -2);
    for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(read->sign[i], 0xab) << i;
    EXPECT_FALSE(read->note.has_value());
    EXPECT_EQ(read->attrs, (DbRow{{"k", "v"}}));
    EXPECT_EQ(read->kind, MessageType::DagTransaction);
    // Both elements carry the same bytes, 92a26162a178, so the list must equal a vector holding
    // just the single link.
    EXPECT_EQ(read->links, std::vector<Link>{read->link});

    // Written back: shortest integers, str for text, bin for the byte array,
    // nil for the absent optional; Python reads the same members.
    const std::string bytes = MessagePack::serialize(*read);
    EXPECT_EQ(Oracle::hex(bytes).substr(0, 2), "9c");
    // With raw=False Python turns MessagePack text into str and leaves binary as bytes, so the
    // printed type name of v[6] shows that the signature went out as binary although it came in as
    // text.
    const auto python = Oracle::python(
        "import msgpack, sys\n"
        "v = msgpack.unpackb(bytes.fromhex(sys.stdin.read()), raw=False)\n"
        "print(v[1], v[2], v[3], v[5], len(v[6]), type(v[6]).__name__, v[7], v[8], v[9], v[10][1])",
        Oracle::hex(bytes));
    EXPECT_EQ(python.out, "x 5 -2 True 64 bytes None {'k': 'v'} 30 x\n") << python.err;
}

TEST(PayloadCodec, EmptyPayloadIsErrorZeroWithItsLine) {
    // The capture has to exist before the decode, since the line it looks for is logged during
    // that call.
    testing_support::LogCapture log;
    const auto read = decode_payload<MessageType::NewActor, MessageStatus::NoStatus>("");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), MessagePack::DeserializeError::Empty);
    EXPECT_TRUE(log.contains("[MessagePack] Empty deserialize "));
    // One byte, the MessagePack nil, is input that holds no record. It must be reported as Invalid
    // and not as Empty, which is kept for zero bytes.
    const auto nil = decode_payload<MessageType::DagLightData, MessageStatus::Request>("\xc0");
    ASSERT_FALSE(nil.has_value());
    EXPECT_EQ(nil.error(), MessagePack::DeserializeError::Invalid);
}

namespace {

// Calls f.template operator()<Type, Status>() for every named kind and the
// three statuses.
template <typename F>
void for_each_kind_and_status(F&& f) {
    // mp_for_each hands over one descriptor object per enumerator. The value is a static constant
    // of the descriptor's type, so it can be read through decltype and used as a template
    // argument, which an ordinary function parameter could not be.
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<MessageType>>([&](auto kind) {
        f.template operator()<decltype(kind)::value, MessageStatus::NoStatus>();
        f.template operator()<decltype(kind)::value, MessageStatus::Request>();
        f.template operator()<decltype(kind)::value, MessageStatus::Response>();
    });
}

// Moves kind and status out of the signature: each instantiation has the type bool(const
// std::string&), so a table can hold pointers to decoders of different records in one column.
template <MessageType Type, MessageStatus Status>
bool decodes(const std::string& bytes) {
    return decode_payload<Type, Status>(bytes).has_value();
}

}  // namespace

TEST(PayloadTable, EveryListedRecordReadsWhatItWrites) {
    int listed = 0;
    for_each_kind_and_status([&]<MessageType Type, MessageStatus Status>() {
        // The branch is discarded for pairs without a record, so payload_t is not instantiated for
        // them.
        if constexpr (has_payload<Type, Status>) {
            ++listed;
            // The default value is enough here: the test is about both directions agreeing on the
            // layout, not about particular contents.
            const payload_t<Type, Status> value{};
            const std::string bytes = MessagePack::serialize(value);
            const auto back = decode_payload<Type, Status>(bytes);
            // ASSERT returns from this lambda call only, so after a failure the remaining kinds
            // and statuses are still tried.
            ASSERT_TRUE(back.has_value()) << fmt::format("{} {}", Type, Status);
            // Compares the bytes of a second write, not the values, so a record needs no equality
            // operator to be covered.
            EXPECT_EQ(MessagePack::serialize(*back), bytes) << fmt::format("{} {}", Type, Status);
        }
    });
    // A lower bound, so new records do not break the test, while a table that came out empty or
    // much shorter would. It counts pairs of kind and status: a kind with the same record for each
    // status adds three.
    EXPECT_GE(listed, 30);

    // Kinds the node never decodes.
    EXPECT_FALSE((has_payload<MessageType::DfsDictionaryAdd, MessageStatus::NoStatus>));
    // The inner parentheses in these checks are required: without them the preprocessor would
    // split the macro argument at the comma between the template arguments.
    EXPECT_FALSE((has_payload<MessageType::Unknown, MessageStatus::Request>));
    EXPECT_FALSE((has_payload<MessageType::ShareConnections, MessageStatus::Request>));
    // Only the request is without a record; the response of the same kind is decoded as a number
    // in PairsTuplesAndContainers.
    EXPECT_FALSE((has_payload<MessageType::DfsSyncDirs, MessageStatus::Request>));
    // Per status where the status decides, the same record for every status otherwise.
    EXPECT_TRUE((std::is_same_v<payload_t<MessageType::Actor, MessageStatus::Request>, std::string>));
    EXPECT_TRUE((std::is_same_v<payload_t<MessageType::Actor, MessageStatus::Response>, Actor<KeyPublic>>));
    EXPECT_TRUE((std::is_same_v<payload_t<MessageType::Custom, MessageStatus::Response>, CustomMessage>));
    EXPECT_TRUE((std::is_same_v<payload_t<MessageType::DagSections, MessageStatus::Request>, SectionRange>));
    EXPECT_TRUE((std::is_same_v<payload_t<MessageType::DagSections, MessageStatus::Response>, std::string>));
    EXPECT_FALSE((has_payload<MessageType::DagSections, MessageStatus::NoStatus>));
    // A status cast from a bare number still finds the record, because for NewActor the status
    // plays no part in the choice.
    EXPECT_TRUE((std::is_same_v<payload_t<MessageType::NewActor, static_cast<MessageStatus>(7)>,
                                Actor<KeyPublic>>));
}

TEST(PayloadTable, NewActorAsPythonPacksIt) {
    Actor<KeyPrivate> actor;
    actor.create(ActorType::DAppMaster);
    const std::string key_hex = Oracle::hex(actor.key().public_key());
    const std::string id = actor.id().to_string();
    // Apart from the first row, each differs from the valid one in a single point: type -7, a key
    // one byte too long, two keys, no key list, a fourth element, an id ending in "G", a key of 5
    // bytes. Type -7 is accepted, so code that uses a decoded type cannot count on it being a
    // named one.
    const auto packed = Oracle::python(
        "import msgpack, sys\n"
        "key = bytes.fromhex(sys.argv[1] if len(sys.argv) > 1 else sys.stdin.readline().strip())\n"
        "rows = [['" + id + "', 1, [key]], ['" + id + "', -7, [key]], ['" + id + "', 1, [key + b'x']],"
        " ['" + id + "', 1, [key, key]], ['" + id + "', 1], ['" + id + "', 1, [key], 0],"
        " ['" + id.substr(0, 39) + "G', 1, [key]], ['" + id + "', 1, [key[:5]]]]\n"
        "for r in rows: print(msgpack.packb(r).hex())",
        key_hex + "\n");
    ASSERT_EQ(packed.exit_code, 0) << packed.err;
    const auto lines = Oracle::lines(packed.out);
    // Has to stop the test on a mismatch, because the loop below indexes expected by line number.
    ASSERT_EQ(lines.size(), 8u);
    // The last row's key of 5 bytes is refused, not padded.
    const bool expected[] = {true, true, false, false, false, false, false, false};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto read =
            decode_payload<MessageType::NewActor, MessageStatus::NoStatus>(bytes_of_hex(lines[i]));
        EXPECT_EQ(read.has_value(), expected[i]) << i;
    }
    const auto read = decode_payload<MessageType::NewActor, MessageStatus::NoStatus>(bytes_of_hex(lines[0]));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->id(), actor.id());
    EXPECT_EQ(read->type(), ActorType::DAppMaster);
    EXPECT_EQ(read->key().public_key(), actor.key().public_key());
    // Writing the actor back must give exactly the bytes Python produced, which a matching id,
    // type and key alone would not show.
    EXPECT_EQ(Oracle::hex(MessagePack::serialize(*read)), lines[0]);
}

TEST(PayloadTable, PairsTuplesAndContainers) {
    using HashRequest = payload_t<MessageType::ActorsHash, MessageStatus::Request>;
    const HashRequest request{5, std::vector<uint8_t>(2048, 0x11)};
    const std::string bytes = MessagePack::serialize(request);
    // 92 is the array of two for the pair, 05 the count, and c50800 a binary header with a
    // two-byte length, 0x0800 = 2048.
    EXPECT_EQ(Oracle::hex(bytes), "9205c50800" + repeat_hex("11", 2048));
    EXPECT_EQ((decode_payload<MessageType::ActorsHash, MessageStatus::Request>(bytes).value()), request);

    struct Row {
        const char* what;
        std::string hex;
        bool decodes;
        bool (*decode)(const std::string&);
    };
    const auto hash_request = &decodes<MessageType::ActorsHash, MessageStatus::Request>;
    const auto collection_request = &decodes<MessageType::DfsCollectionRequest, MessageStatus::Request>;
    const auto content = &decodes<MessageType::DfsCollectionContent, MessageStatus::NoStatus>;
    const auto ids = &decodes<MessageType::Actors, MessageStatus::Request>;
    const auto last_modified = &decodes<MessageType::DfsSyncDirs, MessageStatus::Response>;
    // Pairs and tuples differ in strictness. A pair is refused with 1 or 3 elements, while the
    // collection content tuple accepts 2 or 4 where it has 3 members. Contents stay strict in
    // both: a row that is not a map, or one bad id in a list, refuses the whole payload.
    const Row rows[] = {
        {"hash request with str bytes", "9205a3616263", true, hash_request},
        {"hash request of 1", "9105", false, hash_request},
        {"hash request of 3", "9305a0c0", false, hash_request},
        {"hash request with negative count", "92ffa0", false, hash_request},
        {"collection request", "92a26162a3636f6c", true, collection_request},
        {"collection request, bytes after it", "92a26162a3636f6cc0", true, collection_request},
        {"collection request array of 3", "93a26162a3636f6cc0", false, collection_request},
        {"collection request of 1", "91a26162", false, collection_request},
        {"collection content", "93a26162a1789181a16ba176", true, content},
        {"collection content of 2", "92a26162a178", true, content},
        {"collection content of 4", "94a26162a17890c0", true, content},
        {"collection content row not a map", "93a26162a1789101", false, content},
        {"collection content given a map", "81a16ba176", false, content},
        {"ids", "92a26162a26364", true, ids},
        {"ids with one bad", "92a26162a2475a", false, ids},
        {"last modified", "cd0400", true, last_modified},
        {"last modified negative", "ff", false, last_modified},
    };
    for (const Row& row : rows) EXPECT_EQ(row.decode(bytes_of_hex(row.hex)), row.decodes) << row.what;

    // Looks at what a tuple cut short leaves behind: the two elements sent are read and the third
    // stays an empty container, so a caller cannot tell it from one that was sent empty.
    const auto short_tuple =
        decode_payload<MessageType::DfsCollectionContent, MessageStatus::NoStatus>(bytes_of_hex("92a26162a178"));
    ASSERT_TRUE(short_tuple.has_value());
    EXPECT_EQ(std::get<1>(*short_tuple), "x");
    EXPECT_TRUE(std::get<2>(*short_tuple).empty());
}

TEST(PayloadTable, ShareConnectionsAddressesAreEncodedTwice) {
    const std::vector<std::string> addresses{"10.0.0.1", "10.0.0.2"};
    // The inner call packs each address into its own string, and the outer call packs the list of
    // those strings. An address of 8 characters becomes a8 plus 8 bytes, so each outer element is
    // 9 bytes long.
    const std::string payload = MessagePack::serialize(MessagePack::serialize_container(addresses));
    // Python reads a list of byte strings, each the packed form of one address.
    const auto python = Oracle::python(
        "import msgpack, sys\n"
        "v = msgpack.unpackb(bytes.fromhex(sys.stdin.read()), raw=True)\n"
        "print([msgpack.unpackb(e, raw=False) for e in v])",
        Oracle::hex(payload));
    EXPECT_EQ(python.out, "['10.0.0.1', '10.0.0.2']\n") << python.err;

    // An element that is no packed text is left out.
    std::vector<std::string> received = MessagePack::serialize_container(addresses);
    // The byte 01 is a packed integer, a valid value of the wrong kind; the empty string added
    // next holds no value at all. One sits between the addresses and one at the end, so the final
    // comparison also shows that the order of the remaining ones is kept.
    received.insert(received.begin() + 1, std::string("\x01", 1));
    received.push_back("");
    // The outer list must decode despite the two bad elements, since at this level they are merely
    // strings. The addresses themselves are unpacked by the second step, deserialize_container.
    const auto list = decode_payload<MessageType::ShareConnections, MessageStatus::Response>(
        MessagePack::serialize(received));
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(MessagePack::deserialize_container<std::string>(*list).value(), addresses);
}

TEST(PayloadTable, RewardRequestAsPythonPacksIt) {
    Transaction reward;
    reward.set_type(TransactionType::Reward);
    reward.set_sender(ActorId(std::string(40, 'a')));
    reward.set_receiver(ActorId(std::string(40, 'a')));
    reward.set_amount(BigNumberFloat(std::string("0.014"), NumeralBase::Dec));
    reward.set_section(5);
    const std::string transaction_hex = Oracle::hex(MessagePack::serialize(reward));
    // Python builds requests around the transaction's own array: the sizes
    // in their shortest form, the largest functioning type, then requests of
    // the wrong length or with values out of range.
    const auto packed = Oracle::python(
        "import msgpack, sys\n"
        "tx = msgpack.unpackb(bytes.fromhex(sys.stdin.read().strip()), raw=False)\n"
        "rows = [[300, 4294967295, 2**64 - 1, 0, '5', tx], [300, 0, 1, 2, '5'], [300, 0, 1, 2, '5', tx, 0],\n"
        "        [300, 4294967296, 1, 2, '5', tx], [300, -1, 1, 2, '5', tx], [-1, 0, 1, 2, '5', tx],\n"
        "        [300, 0, 1, 2, 5, tx], [300, 0, 1, 2, '5', tx[:10]]]\n"
        "for r in rows: print(msgpack.packb(r, use_bin_type=True).hex())",
        transaction_hex);
    ASSERT_EQ(packed.exit_code, 0) << packed.err;
    const auto lines = Oracle::lines(packed.out);
    ASSERT_EQ(lines.size(), 8u);
    // Only the first row is valid. The others have 5 or 7 elements, a functioning type of 2^32 or
    // -1, a stored size of -1, the block count as an integer where text is expected, or a
    // transaction cut to 10 elements, which shows that the nested record's length is checked too.
    const bool expected[] = {true, false, false, false, false, false, false, false};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ((decode_payload<MessageType::CoinReward, MessageStatus::Request>(bytes_of_hex(lines[i])))
                      .has_value(),
                  expected[i])
            << i;
    }
    const auto read = decode_payload<MessageType::CoinReward, MessageStatus::Request>(bytes_of_hex(lines[0]));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->DataStoredSize, 300u);
    // The largest 32-bit value survives as it is: the decoder checks the range of this
    // enumeration, not whether the number has a name.
    EXPECT_EQ(read->TypeFunctioningObj, static_cast<Dfs::Reward::TypeFunctioning>(4294967295u));
    EXPECT_EQ(read->BytesSent, UINT64_MAX);
    EXPECT_EQ(read->BytesReceived, 0u);
    // Sent as the text '5' and compared here as a number.
    EXPECT_EQ(read->BlocksStored, 5);
    EXPECT_EQ(read->transaction, reward);
    EXPECT_EQ(read->transaction.hash(), reward.hash());
    // Written back byte for byte.
    EXPECT_EQ(Oracle::hex(MessagePack::serialize(*read)), lines[0]);
    // Its log text shows the functioning type as a number.
    EXPECT_NE(fmt::format("{}", *read).find("Dfs::Reward::RequestReward { DataStoredSize: 300, TypeFunctioningObj: "
                                            "4294967295, BytesSent: 18446744073709551615, BytesReceived: 0, "
                                            "BlocksStored: 5, transaction: Transaction { "),
              std::string::npos)
        << fmt::format("{}", *read);
}
