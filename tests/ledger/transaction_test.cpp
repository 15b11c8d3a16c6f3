// The transaction record: its hash text (checked with b3sum), signing and
// verification, the ledger order, and its MessagePack (checked against
// python3-msgpack), JSON, row and log forms.
#include <gtest/gtest.h>

#include <set>

#include "chain/transaction.h"
#include "ledger_test_support.h"
#include "utils/db_row_convert.h"
#include "utils/json_convert.h"
#include "utils/magic.h"
#include "utils/msgpack_describe.h"

using namespace ledger_test;

namespace {

const std::string kZero40(40, '0');

// A transaction with fixed fields and no signature.
Transaction sample(const BigNumber& section = 26, uint64_t timestamp = 1) {
    Transaction t;
    t.set_sender(id_of('a'));
    t.set_receiver(id_of('b'));
    t.set_token(id_of('c'));
    t.set_amount(100);
    t.set_timestamp(timestamp);
    t.set_section(section);
    return t;
}

// A Python literal of the transaction's MessagePack elements.
std::string python_elements(const Transaction& t, const std::string& hash_literal) {
    // The trailing comma after each hash is valid in a Python list. Texts are quoted without
    // escaping, so no field may contain a single quote.
    std::string prev = "[";
    for (const auto& p : t.prev_hashs()) prev += "'" + p + "',";
    prev += "]";
    const auto sig = t.signature();
    // Section and amount go out as hex text, the type and the timestamp as integers. The hash
    // literal comes from the caller with its quotes, so a test can put in a false one. fromhex
    // yields Python bytes, which are packed as bin and not as str.
    return "['" + t.section().to_string(NumeralBase::Hex) + "', " +
           std::to_string(static_cast<int32_t>(t.type())) + ", '" + t.sender().to_string() + "', '" +
           t.receiver().to_string() + "', '" + t.token().to_string() + "', '" + t.amount().to_string(NumeralBase::Hex) +
           "', " + std::to_string(t.timestamp()) + ", " + (t.meta() ? "'" + *t.meta() + "'" : "None") + ", " +
           prev + ", " + hash_literal + ", bytes.fromhex('" + Oracle::hex(sig) + "')]";
}

// Evaluates the literal in Python and returns its packed bytes as hex. With use_bin_type, str and
// bytes keep separate MessagePack types, which the byte comparison relies on. If Python prints
// nothing, at(0) throws and the test fails there.
std::string python_pack(const std::string& literal) {
    const auto r = Oracle::python("import msgpack\nprint(msgpack.packb(" + literal + ", use_bin_type=True).hex())\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return Oracle::lines(r.out).at(0);
}

}  // namespace

// The hash covers the members written one after another without separators: section, type, sender,
// receiver, token, amount, timestamp, meta, previous hashes.
TEST(Transaction, HashTextOfDefaultsAndOfNumbersMatchesB3sum) {
    const Transaction defaults;
    // Section "0" and type "1" come first, then three ids of 40 zeros, amount "0" and timestamp
    // "0": 120 + 2 = 122 zeros.
    const std::string default_text = "01" + std::string(122, '0');
    EXPECT_EQ(defaults.hash(), b3sum(default_text));
    EXPECT_EQ(defaults.calculate_hash(), defaults.hash());

    // Section 26 is "1a", amount 100 is "64"; previous hashes in set order.
    Transaction t = sample();
    const std::string a(64, 'a'), b(64, 'b');
    // Given as b, a on purpose: the set sorts them, so the hash text has a before b whatever order
    // the caller used.
    t.set_prev_hashs({b, a});
    t.update_hash();
    // The "641" in the middle is amount 100 in hex, "64", followed by timestamp 1.
    const std::string text = "1a1" + std::string(40, 'a') + std::string(40, 'b') + std::string(40, 'c') + "641" + a + b;
    EXPECT_EQ(t.hash(), b3sum(text));

    // 1.5 is "1.5"; a meta text follows the timestamp; the type in decimal.
    t.set_amount(BigNumberFloat(std::string("1.5"), NumeralBase::Dec));
    t.set_type(TransactionType::Balance);
    t.set_meta("m");
    t.set_prev_hashs({});
    t.update_hash();
    // The text starts with section "1a" and type "99" and ends with amount "1.5", timestamp "1"
    // and meta "m". A whole amount is written in hex, but this one with a fraction stays decimal.
    // The emptied previous hashes add nothing.
    EXPECT_EQ(t.hash(), b3sum("1a99" + std::string(40, 'a') + std::string(40, 'b') + std::string(40, 'c') + "1.51m"));
}

// An empty meta adds no characters to the hash text, so the hash alone cannot tell it from an
// absent one. Equality, order and the packed bytes do keep the two apart.
TEST(Transaction, EmptyMetaHashesLikeAbsentMetaButDiffersOtherwise) {
    Transaction absent = sample();
    Transaction empty = sample();
    empty.set_meta("");
    empty.update_hash();
    EXPECT_EQ(absent.hash(), empty.hash());
    EXPECT_FALSE(absent == empty);
    EXPECT_TRUE(absent < empty);  // absent meta sorts first
    EXPECT_NE(MessagePack::serialize(absent), MessagePack::serialize(empty));
}

TEST(Transaction, SigningVerificationAndStaleHashes) {
    const auto alice = actor(1);
    const auto bob = actor(2);
    // The numbers are amount 5, section 3 and timestamp 1000.
    Transaction t = signed_tx(alice, bob.id(), id_of('c'), 5, 3, 1000);
    ASSERT_TRUE(t.is_signed());
    EXPECT_TRUE(t.verify(public_of(alice)));
    EXPECT_FALSE(t.verify(public_of(bob)));

    // A changed amount leaves hash and signature as they were; the signature
    // no longer verifies, and a copy carries the hash of the new amount.
    const std::string hash = t.hash();
    const auto signature = t.signature();
    t.set_amount(6);
    EXPECT_EQ(t.hash(), hash);
    EXPECT_EQ(t.signature(), signature);
    EXPECT_FALSE(t.verify(public_of(alice)));
    // Copying recomputes the hash from the members, so a copy can have another hash than its
    // source. Code that needs the stored hash has to read it before copying.
    const Transaction copy = t;
    EXPECT_NE(copy.hash(), hash);
    EXPECT_EQ(copy.hash(), copy.calculate_hash());

    // Signing by an actor that is not the sender fails and changes nothing.
    EXPECT_FALSE(t.sign(bob));
    EXPECT_EQ(t.hash(), hash);
    EXPECT_EQ(t.signature(), signature);

    // A stale stored hash does not matter to verify: the fresh hash decides.
    Transaction stale = signed_tx(alice, bob.id(), id_of('c'), 5, 3, 1000);
    // Hashing at amount 9 and then going back to 5 leaves the stored hash wrong while the members
    // are again those that were signed.
    stale.set_amount(9);
    stale.update_hash();
    stale.set_amount(5);
    EXPECT_NE(stale.hash(), stale.calculate_hash());
    EXPECT_TRUE(stale.verify(public_of(alice)));

    // A key that cannot sign: false, but the hash was brought up to date.
    const Actor<KeyPrivate> keyless(id_of('d'), ActorType::User, KeyPrivate());
    Transaction unsignable = sample();
    // The sender has to match the id of the keyless actor, or sign would stop at the sender check
    // and leave the hash as it was.
    unsignable.set_sender(id_of('d'));
    EXPECT_FALSE(unsignable.sign(keyless));
    EXPECT_EQ(unsignable.hash(), unsignable.calculate_hash());
    EXPECT_FALSE(unsignable.is_signed());
    // An empty public key makes verify return false as well; it is not an error of another kind.
    EXPECT_FALSE(unsignable.verify(Actor<KeyPublic>(id_of('d'), ActorType::User, KeyPublic())));
}

// Order and equality do not agree here: the order uses the signature as a last tie-break, while ==
// leaves it out. A set can therefore hold two transactions that compare equal, and find on a set
// is not the same test as ==.
TEST(Transaction, LedgerOrderAndEquality) {
    const auto alice = actor(1);
    // Differ only in the signature: both kept; identical: one kept.
    Transaction unsigned_tx = sample();
    Transaction signed_copy = sample();
    signed_copy.set_sender(alice.id());
    unsigned_tx.set_sender(alice.id());
    // Setters leave the hash alone, so it is refreshed by hand here; sign does the same for the
    // other transaction.
    unsigned_tx.update_hash();
    signed_copy.sign(alice);
    std::set<Transaction> set{unsigned_tx, signed_copy, sample(), sample()};
    // The two plain samples collapse into one, and the unsigned and the signed transaction stay
    // apart, which makes three.
    EXPECT_EQ(set.size(), 3u);
    EXPECT_TRUE(unsigned_tx == signed_copy);  // the signature is not compared

    // Section first, then timestamp, then hash.
    std::set<Transaction> ordered;
    // Since 3 and 4 have no common factor, the twelve steps give each pair of section 3 to 5 and
    // timestamp 100 to 103 once. They start at section 5, so insertion order is not the sorted
    // order.
    for (int i = 0; i < 12; ++i) ordered.insert(sample(5 - i % 3, static_cast<uint64_t>(100 + i % 4)));
    ordered.insert(sample(2, 7));
    // Same section and same timestamp as the transaction before it; only the amount, and through
    // it the hash, decides which comes first.
    Transaction sameTime = sample(2, 7);
    sameTime.set_amount(3);
    sameTime.update_hash();
    ordered.insert(sameTime);
    const Transaction* previous = nullptr;
    for (const auto& t : ordered) {
        if (previous != nullptr) {
            // The comparison is strict, so it would also fail if two neighbours had the same
            // section, timestamp and hash.
            const auto key = [](const Transaction& x) { return std::tuple(x.section(), x.timestamp(), x.hash()); };
            EXPECT_LT(key(*previous), key(t));
        }
        previous = &t;
    }

    // Neither test holds for a transaction whose hash is set.
    for (const Transaction& t : {Transaction(), sample(), signed_copy, Transaction(signed_copy)}) {
        EXPECT_FALSE(t.is_empty());
        EXPECT_FALSE(t.is_burn());
    }
}

TEST(Transaction, TypeTextForms) {
    EXPECT_EQ(fmt::format("{}", TransactionType::Regular), "TransactionType::Regular");
    // A value without a name prints the prefix alone, with no number after it.
    EXPECT_EQ(fmt::format("{}", static_cast<TransactionType>(7)), "TransactionType::");
    // The format width applies to the whole text: "TransactionType::Burn" has 21 characters, so a
    // width of 24 puts three spaces in front.
    EXPECT_EQ(fmt::format("[{:>24}]", TransactionType::Burn), "[   TransactionType::Burn]");
    EXPECT_EQ(magic::detail::to_log_string(TransactionType::Balance), "TransactionType::Balance");
}

TEST(TransactionForms, MessagePackBytesMatchPython) {
    const auto alice = actor(1);
    Transaction plain = signed_tx(alice, id_of('b'), id_of('c'), 100, 26, 1'700'000'000'123ULL);
    Transaction rich = plain;
    // The second transaction covers what the first leaves empty: a meta that is present but has no
    // characters, and two previous hashes given out of order. It is signed again at the end
    // because these changes outdate the signature.
    rich.set_meta("");
    rich.set_prev_hashs({std::string(64, 'f'), std::string(64, '1')});
    rich.set_type(TransactionType::Conversion);
    rich.sign(alice);

    for (const Transaction* t : {&plain, &rich}) {
        const std::string ours = to_hex(MessagePack::serialize(*t));
        EXPECT_EQ(ours, python_pack(python_elements(*t, "'" + t->hash() + "'")));
    }
    const std::string bytes = MessagePack::serialize(plain);
    // 0x9b is the MessagePack header of an array of eleven elements.
    EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0x9b);
    // The sender starts at byte 5: one byte of array header, three for the section text "1a" and
    // one for the small integer type.
    EXPECT_EQ(to_hex(bytes.substr(5, 2)), "d928");  // sender: str 8 of 40
    // From the end: signature (bin 8 of 64), hash (str 8 of 64), then no
    // previous hashes and no meta.
    EXPECT_EQ(to_hex(bytes.substr(bytes.size() - 66, 2)), "c440");
    // Signature and hash each take 2 + 64 bytes, so the hash starts 132 bytes before the end. The
    // two single bytes before it, at 134, are nil for meta and an empty array.
    EXPECT_EQ(to_hex(bytes.substr(bytes.size() - 132, 2)), "d940");
    EXPECT_EQ(to_hex(bytes.substr(bytes.size() - 134, 2)), "c090");

    // Python's bytes read back; a carried hash is replaced by the members' hash.
    const auto read = MessagePack::deserialize<Transaction>(from_hex(python_pack(python_elements(rich, "'bogus'"))));
    ASSERT_TRUE(read.has_value());
    // Equality ignores the signature, so it is compared on its own below.
    EXPECT_TRUE(*read == rich);
    EXPECT_EQ(read->hash(), rich.hash());
    EXPECT_EQ(read->signature(), rich.signature());
    EXPECT_TRUE(read->verify(public_of(alice)));
}

TEST(TransactionForms, MessagePackReaderRefusesMalformedInput) {
    // Each case is a Python expression for the packed object; base is a
    // well-formed element list.
    const std::string base = "['1a', 1, '" + std::string(40, 'a') + "', '" + std::string(40, 'b') + "', '" +
                             std::string(40, 'c') + "', '64', 5, None, [], 'h', bytes(64)]";
    // Each pair is a label for the failure message and an expression that spoils one thing. Most
    // replace one element by its position: b[:6] + [-1] + b[7:] changes only the timestamp,
    // element 6. The type case uses 2**31 because that is one above the largest 32-bit signed
    // integer.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"ten elements", "b[:10]"},
        {"twelve elements", "b + [1]"},
        {"map", "{'a': 1}"},
        {"negative timestamp", "b[:6] + [-1] + b[7:]"},
        {"string timestamp", "b[:6] + ['5'] + b[7:]"},
        {"65-byte signature", "b[:10] + [bytes(65)]"},
        {"63-byte signature", "b[:10] + [bytes(63)]"},
        {"short str signature", "b[:10] + ['AB']"},
        {"short sender", "b[:2] + ['" + std::string(39, 'a') + "'] + b[3:]"},
        {"long receiver", "b[:3] + ['" + std::string(41, 'b') + "'] + b[4:]"},
        {"uppercase token", "b[:4] + ['" + std::string(40, 'C') + "'] + b[5:]"},
        {"id as integer", "b[:2] + [5] + b[3:]"},
        {"type too large", "b[:1] + [2**31] + b[2:]"},
        {"type as text", "b[:1] + ['1'] + b[2:]"},
        {"section unreadable", "['--1'] + b[1:]"},
        {"amount not text", "b[:5] + [100] + b[6:]"},
        {"meta integer", "b[:7] + [3] + b[8:]"},
        {"prev hash integer", "b[:8] + [[1]] + b[9:]"},
        {"signature integer", "b[:10] + [0]"},
    };
    // One script packs all cases, so Python starts only once. Output line i belongs to refused[i],
    // and the accepted variant is printed last.
    std::string script = "import msgpack\nb = " + base + "\n";
    for (const auto& c : refused) script += "print(msgpack.packb(" + c.second + ", use_bin_type=True).hex())\n";
    // Accepted variants: bin for ids, section and amount; a str signature.
    script += "print(msgpack.packb(['1a'.encode(), 1, b'" + std::string(40, 'a') + "', '" + std::string(40, 'b') +
              "', '" + std::string(40, 'c') + "', b'64', 5, b'', [b'x', 'x'], b'h', 'AB' * 32], use_bin_type=True).hex())\n";
    const auto r = Oracle::python(script);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto lines = Oracle::lines(r.out);
    // The loop below indexes lines by case number, so a missing line has to stop the test here.
    ASSERT_EQ(lines.size(), refused.size() + 1);
    for (size_t i = 0; i < refused.size(); ++i) {
        const auto read = MessagePack::deserialize<Transaction>(from_hex(lines[i]));
        // This has to be an ASSERT: error() may only be read when there is no value.
        ASSERT_FALSE(read.has_value()) << refused[i].first;
        EXPECT_EQ(read.error(), MessagePack::DeserializeError::Invalid) << refused[i].first;
    }
    const auto accepted = MessagePack::deserialize<Transaction>(from_hex(lines.back()));
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(accepted->section(), BigNumber(26));
    EXPECT_EQ(accepted->amount(), BigNumberFloat(100));
    // An empty bin value reads as a meta that is present and empty, not as an absent one; only nil
    // means absent.
    EXPECT_EQ(accepted->meta(), std::optional<std::string>(""));
    // The bin and the str form of "x" read as the same text, and the set keeps one.
    EXPECT_EQ(accepted->prev_hashs(), std::set<std::string>{"x"});
    Transaction::Signature expected{};
    // A signature given as str is taken byte for byte. The 64 characters of 'AB' * 32 are the
    // signature itself and are not decoded as hex, so even positions hold 'A' and odd ones 'B'.
    for (size_t i = 0; i < expected.size(); ++i) expected[i] = i % 2 == 0 ? 'A' : 'B';
    EXPECT_EQ(accepted->signature(), expected);

    // Input of no bytes has its own error, so a caller can tell it from malformed data.
    const auto empty = MessagePack::deserialize<Transaction>(std::string());
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error(), MessagePack::DeserializeError::Empty);
}

// A set is ordered at insertion, so the reader has to replace the carried hash before it inserts
// an element. Otherwise the order would follow whatever the input claims.
TEST(TransactionForms, SetsTakeTheirOrderFromRecomputedHashes) {
    // Two transactions of one section and time whose carried hashes claim the
    // opposite of their real order.
    Transaction one = sample(4, 9);
    Transaction two = sample(4, 9);
    two.set_amount(7);
    two.update_hash();
    const bool one_first = one.hash() < two.hash();
    const std::string low = "'" + std::string(64, '0') + "'";
    const std::string high = "'" + std::string(64, 'f') + "'";
    // The transaction with the lower real hash carries the text of f's and the other the text of
    // zeros, so trusting the carried hashes would reverse the set.
    const std::string packed = python_pack("[" + python_elements(one, one_first ? high : low) + ", " +
                                           python_elements(two, one_first ? low : high) + "]");
    const auto read = MessagePack::deserialize<std::set<Transaction>>(from_hex(packed));
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(read->size(), 2u);
    EXPECT_LT(read->begin()->hash(), std::next(read->begin())->hash());
    EXPECT_EQ(read->begin()->hash(), one_first ? one.hash() : two.hash());

    // The same through JSON: the carried hashes are swapped, the order is not.
    auto json_of = [](const Transaction& t, const std::string& hash) {
        // The object is built by the normal writer and only its hash is overwritten, so nothing
        // else differs from real output.
        auto object = json_convert::detail::to_json_impl(t);
        object.as_object()["hash"] = hash;
        return boost::json::serialize(object);
    };
    const std::string text = "[" + json_of(one, one_first ? std::string(64, 'f') : std::string(64, '0')) + "," +
                             json_of(two, one_first ? std::string(64, '0') : std::string(64, 'f')) + "]";
    const auto from_json = Json::deserialize<std::set<Transaction>>(text);
    ASSERT_TRUE(from_json.has_value());
    EXPECT_EQ(from_json->begin()->hash(), one_first ? one.hash() : two.hash());
}

TEST(TransactionForms, JsonFormWritesAndReads) {
    Transaction t = sample();
    // 64 zero bytes are 512 bits, which at 6 bits a character take 86 base64 characters, here
    // without '=' padding.
    const std::string zero_sig(86, 'A');
    const std::string expected = "{\"section\":\"1a\",\"type\":1,\"sender\":\"" + std::string(40, 'a') +
                                 "\",\"receiver\":\"" + std::string(40, 'b') + "\",\"token\":\"" +
                                 std::string(40, 'c') + "\",\"amount\":\"64\",\"timestamp\":1,\"prev_hashs\":[]," +
                                 "\"hash\":\"" + t.hash() + "\",\"signature\":\"" + zero_sig + "\"}";
    EXPECT_EQ(Json::serialize(t), expected);
    t.set_meta("");
    // An absent meta is left out of the object, while an empty one is written, between timestamp
    // and prev_hashs.
    EXPECT_NE(Json::serialize(t).find("\"timestamp\":1,\"meta\":\"\",\"prev_hashs\""), std::string::npos);

    // Each call passes only the fields under test. Fields that are missing keep their defaults and
    // do not fail the read.
    auto read = [](const std::string& fields) { return Json::deserialize<Transaction>("{" + fields + "}"); };
    ASSERT_TRUE(read("\"type\":\"4\"").has_value());
    EXPECT_EQ(read("\"type\":\"4\"")->type(), TransactionType::Reward);
    // An integer given as text is accepted for the type, but a floating-point number is refused
    // even when it is whole.
    EXPECT_FALSE(read("\"type\":4.0").has_value());
    EXPECT_EQ(read("\"timestamp\":true")->timestamp(), 1u);
    EXPECT_EQ(read("\"timestamp\":-1")->timestamp(), UINT64_MAX);

    // A short base64 signature fills the front and leaves zeros.
    const auto short_sig = read("\"signature\":\"AQID\"");
    // "AQID" decodes to the bytes 1, 2, 3. The MessagePack reader is stricter and refuses any
    // signature that is not 64 bytes long.
    ASSERT_TRUE(short_sig.has_value());
    Transaction::Signature sig{};
    sig[0] = 1, sig[1] = 2, sig[2] = 3;
    EXPECT_EQ(short_sig->signature(), sig);
    EXPECT_FALSE(read("\"signature\":\"!!\"").has_value());

    // A carried or null hash is replaced; null previous hashes read as empty text.
    const auto rehashed = read("\"section\":\"1a\",\"hash\":null,\"prev_hashs\":[null,\"x\",\"x\"]");
    ASSERT_TRUE(rehashed.has_value());
    // The null becomes an empty text and the repeated "x" is kept once, so three entries leave
    // two.
    EXPECT_EQ(rehashed->prev_hashs(), (std::set<std::string>{"", "x"}));
    EXPECT_EQ(rehashed->hash(), rehashed->calculate_hash());

    // Bad ids fail the read; they never end the process.
    for (const std::string& bad : {std::string(41, 'a'), std::string(40, 'G'), std::string("")}) {
        EXPECT_FALSE(read("\"sender\":\"" + bad + "\"").has_value()) << bad;
    }
    // A short id is padded with zeros on the left, 38 of them here. The MessagePack form refuses
    // an id of 39 characters.
    EXPECT_EQ(read("\"receiver\":\"ab\"")->receiver(), ActorId(std::string(38, '0') + "ab"));
    EXPECT_FALSE(read("\"amount\":\"inf\"").has_value());
    EXPECT_FALSE(Json::deserialize<Transaction>("[1]").has_value());
}

TEST(TransactionForms, DatabaseRowForm) {
    Transaction t = signed_tx(actor(1), id_of('b'), id_of('c'), 100, 26, 42);
    const DbRow row = Utils::to_dbrow(t);
    EXPECT_EQ(row.size(), 10u);  // no meta column
    EXPECT_EQ(row.at("section"), "1a");
    EXPECT_EQ(row.at("type"), "1");
    EXPECT_EQ(row.at("amount"), "64");
    EXPECT_EQ(row.at("timestamp"), "42");
    EXPECT_EQ(row.at("prev_hashs"), "[]");
    EXPECT_EQ(row.at("signature").size(), 86u);

    DbRow stored = row;
    // A row without this column still reads and leaves the set empty, as it is in t, so the
    // equality below holds.
    stored.erase("prev_hashs");
    const auto back = Utils::from_dbrow<Transaction>(stored);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == t);
    EXPECT_EQ(back->signature(), t.signature());
    EXPECT_FALSE(back->meta().has_value());

    // Changes one column on a fresh copy of the stored row, so the cases do not affect each other.
    auto with = [&](const std::string& column, const std::string& text) {
        DbRow changed = stored;
        changed[column] = text;
        return Utils::from_dbrow<Transaction>(changed);
    };
    // An empty meta column reads as no meta. The row form cannot carry a present but empty meta,
    // unlike JSON and MessagePack.
    EXPECT_FALSE(with("meta", "")->meta().has_value());
    EXPECT_EQ(with("meta", "x")->meta(), std::optional<std::string>("x"));
    // An empty hash column does no harm because the hash is computed from the other members.
    EXPECT_EQ(with("hash", "")->hash(), t.hash());
    for (const char* column : {"section", "amount", "signature"}) {
        EXPECT_FALSE(with(column, "").has_value()) << column;
    }
    EXPECT_FALSE(with("timestamp", "soon").has_value());
    EXPECT_FALSE(with("sender", std::string(40, 'Z')).has_value());
}

TEST(TransactionForms, LogText) {
    const Transaction t;
    // A transaction without a signature prints the word "empty" in its place, and an absent meta
    // prints null without quotes.
    EXPECT_EQ(fmt::format("{}", t), "Transaction { section: 0, type: TransactionType::Regular, sender: " + kZero40 +
                                        ", receiver: " + kZero40 + ", token: " + kZero40 +
                                        ", amount: 0, timestamp: 0, meta: null, prev_hashs: [], hash: \"" +
                                        t.hash() + "\", signature: \"empty\" }");
    Transaction rich = sample();
    rich.set_meta("a \"b\"");
    rich.set_prev_hashs({"y", "x"});
    const std::string text = magic::magic(rich);
    // Amount 100 is logged in hex as 64. Quotes inside the meta are not escaped, and the previous
    // hashes come out sorted although they were given as y, x.
    EXPECT_NE(text.find("amount: 64, timestamp: 1, meta: \"a \"b\"\", prev_hashs: [ \"x\", \"y\" ], hash: \""),
              std::string::npos)
        << text;
}
