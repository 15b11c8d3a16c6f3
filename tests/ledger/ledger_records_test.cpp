// The ledger's wire records: exact bytes against python3-msgpack, strict
// element counts, and the compressed sections answer against Python's zlib,
// with its size caps.
#include <chrono>

#include <gtest/gtest.h>

#include <zlib.h>

#include "common/msgpack_support.h"
#include "common/peak_memory.h"

#include "chain/ledger_records.h"
#include "ledger_test_support.h"
#include "utils/msgpack_describe.h"

using namespace ledger_test;

namespace {

// Evaluates a Python expression and returns its msgpack bytes as hex. With use_bin_type=True a
// Python str packs as msgpack str and a bytes literal as bin, so the b prefix in an expression
// selects the wire kind.
std::string python_hex(const std::string& expression) {
    const auto r = Oracle::python("import msgpack\nprint(msgpack.packb(" + expression + ", use_bin_type=True).hex())\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return Oracle::lines(r.out).at(0);
}

// Receiver, token and amount are fixed; callers vary who, section or ts to get distinct
// transactions.
Transaction tx(uint8_t who, int section, uint64_t ts) {
    return signed_tx(actor(who), id_of('b'), id_of('c'), 3, section, ts);
}

}  // namespace

// The literal in the first check reads: 93 opens an array of three, a2 2d 31 is the two-character
// str "-1", 90 is an empty array and 00 is the integer zero.
TEST(LedgerRecords, BytesOfEachRecordMatchPython) {
    // A node without any section.
    EXPECT_EQ(to_hex(MessagePack::serialize(DagLastInfo{BigNumber(-1), {}, 0})), "93a22d319000");

    // At 64 and 40 characters these exceed the 31 bytes a msgpack fixstr can hold, so the longer
    // str header is compared as well as the short one used for section numbers.
    const std::string h(64, 'e');
    const std::string a(40, 'a'), b(40, 'b'), c(40, 'c');
    struct Case {
        std::string name, ours, python;
    };
    // The expected text for 12.5 is 'c.5': the whole part is written in hex while the fraction
    // digit stays as it was. The negative amount keeps its sign in front.
    Balances balances{{{ActorId(a), ActorId(c)}, BigNumberFloat(std::string("12.5"), NumeralBase::Dec)},
                      {{ActorId(b), ActorId(c)}, BigNumberFloat(-3)}};
    // Section numbers travel as hex text, so 300 becomes '12c' (256 + 32 + 12) and 40 becomes
    // '28', while the error code and the timestamp are plain integers. SectionRange already holds
    // text, so its "64" goes out unchanged. The hashes of DagLastInfo are given as h, "a" but
    // expected as 'a', h, which is sorted order.
    const std::vector<Case> cases = {
        {"TransactionResult", MessagePack::serialize(TransactionResult{h, TransactionProveError::TooSectionDiff}),
         "['" + h + "', 27]"},
        {"SectionRange", MessagePack::serialize(SectionRange{"0", "64", ""}), "['0', '64', '']"},
        {"DagLastInfo", MessagePack::serialize(DagLastInfo{BigNumber(300), {h, "a"}, 1'700'000'000'000ULL}),
         "['12c', ['a', '" + h + "'], 1700000000000]"},
        {"HashInterval", MessagePack::serialize(HashInterval{21, 40, h}), "['15', '28', '" + h + "']"},
        {"DagControl", MessagePack::serialize(DagControl{40, std::nullopt}), "['28', None]"},
        {"DagControl with hash", MessagePack::serialize(DagControl{0, h}), "['0', '" + h + "']"},
        {"DagLightPackage", MessagePack::serialize(DagLightPackage{balances, BigNumber(-1), {}, {{0, h}, {20, h}}}),
         "[{('" + a + "', '" + c + "'): 'c.5', ('" + b + "', '" + c + "'): '-3'}, '-1', [], [['0', '" + h +
             "'], ['14', '" + h + "']]]"},
        {"SectionSync", MessagePack::serialize(SectionSync{9, {}, {{BigNumber(0), h}}}), "['9', [], [['0', '" + h + "']]]"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_hex(c.ours), python_hex(c.python)) << c.name;
}

TEST(LedgerRecords, ReadersTakeExactCountsAndTextAsStrOrBin) {
    const std::string h(64, 'e');
    const auto absent = MessagePack::deserialize<DagControl>(from_hex(python_hex("['28', None]")));
    ASSERT_TRUE(absent.has_value());
    // The text '28' is read as hex: 2 * 16 + 8 = 40.
    EXPECT_EQ(absent->section, BigNumber(40));
    EXPECT_FALSE(absent->hash.has_value());

    // A section number sent as bin reads as the same number.
    const auto bin = MessagePack::deserialize<HashInterval>(from_hex(python_hex("[b'15', '28', b'" + h + "']")));
    ASSERT_TRUE(bin.has_value());
    EXPECT_EQ(bin->from, BigNumber(21));
    EXPECT_EQ(bin->hash, h);

    // One element too many or too few, or a wrong kind, fails the whole record.
    const std::vector<std::pair<std::string, std::function<bool(const std::string&)>>> refused = {
        {"['" + h + "', 0, 1]", [](auto& s) { return MessagePack::deserialize<TransactionResult>(s).has_value(); }},
        {"['" + h + "']", [](auto& s) { return MessagePack::deserialize<TransactionResult>(s).has_value(); }},
        {"['0', '1']", [](auto& s) { return MessagePack::deserialize<SectionRange>(s).has_value(); }},
        {"['0', [], 0, 0]", [](auto& s) { return MessagePack::deserialize<DagLastInfo>(s).has_value(); }},
        {"['0', [], -1]", [](auto& s) { return MessagePack::deserialize<DagLastInfo>(s).has_value(); }},
        {"['1', '2']", [](auto& s) { return MessagePack::deserialize<HashInterval>(s).has_value(); }},
        {"['1', 5]", [](auto& s) { return MessagePack::deserialize<DagControl>(s).has_value(); }},
        {"['xyz', None]", [](auto& s) { return MessagePack::deserialize<DagControl>(s).has_value(); }},
        {"['9', [[1]], []]", [](auto& s) { return MessagePack::deserialize<SectionSync>(s).has_value(); }},
        {"[{}, '0', []]", [](auto& s) { return MessagePack::deserialize<DagLightPackage>(s).has_value(); }},
        {"[{('a', 'b', 'c'): '1'}, '0', [], []]",
         [](auto& s) { return MessagePack::deserialize<DagLightPackage>(s).has_value(); }},
    };
    // Each entry pairs an expression with a reader for its own record type, so a single loop
    // covers them all. Besides wrong counts, the list holds a negative timestamp, a number in
    // place of a hash, a section that is not hex, a transaction that is not a valid record and a
    // balance key of three parts.
    for (const auto& [expression, reads] : refused) EXPECT_FALSE(reads(from_hex(python_hex(expression)))) << expression;
}

TEST(LedgerRecords, SectionSyncRoundTripKeepsTransactionsAndControls) {
    // The first and third transactions share a sender but differ in section and timestamp, so the
    // set holds three entries.
    SectionSync sync{9, {tx(1, 5, 10), tx(2, 7, 11), tx(1, 7, 12)}, {{5, std::string(64, '1')}}};
    const auto back = MessagePack::deserialize<SectionSync>(MessagePack::serialize(sync));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->section, sync.section);
    // The sizes must match before the walk below, which advances an iterator over one set while
    // looping over the other and would otherwise run past the end. Pairing by position works
    // because both sets use the same ordering.
    ASSERT_EQ(back->transactions.size(), 3u);
    auto it = back->transactions.begin();
    for (const auto& t : sync.transactions) {
        EXPECT_EQ(it->hash(), t.hash());
        EXPECT_EQ(it->signature(), t.signature());
        ++it;
    }
    EXPECT_EQ(back->controls, sync.controls);
}

TEST(LedgerRecords, CompressedAnswerIsQtsFormAndOpensInPython) {
    SectionSync sync{100, {tx(1, 99, 10), tx(2, 100, 11)}, {{100, std::string(64, '2')}}};
    // The payload is a msgpack str wrapping a 4-byte big-endian length and a zlib stream. The
    // script unpacks it with raw=True because compressed bytes are not valid UTF-8 text in
    // general. Compressed bytes are not compared between the two sides, only what they open to,
    // since zlib builds may compress the same input differently.
    const std::string payload = LedgerWire::pack_section_sync(sync);
    const std::string plain = MessagePack::serialize(sync);

    // Python takes the str, reads the 4-byte length and decompresses the rest.
    const auto r = Oracle::python(
        "import sys, msgpack, zlib, struct\n"
        "d = msgpack.unpackb(bytes.fromhex(sys.stdin.read().strip()), raw=True)\n"
        "(n,) = struct.unpack('>I', d[:4])\n"
        "p = zlib.decompress(d[4:])\n"
        "assert n == len(p)\n"
        "print(p.hex())\n"
        "q = zlib.compress(p, 9)\n"
        "print(msgpack.packb(struct.pack('>I', len(p)) + q, use_bin_type=True).hex())\n",
        to_hex(payload));
    // The lines read below are printed only if the script's own length assertion held.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto lines = Oracle::lines(r.out);
    EXPECT_EQ(lines.at(0), to_hex(plain));

    // Python's own compression (sent as bin) opens here.
    const auto theirs = MessagePack::deserialize<std::string>(from_hex(lines.at(1)));
    ASSERT_TRUE(theirs.has_value());
    const auto opened = LedgerWire::unpack_section_sync(*theirs);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->transactions.size(), 2u);
    EXPECT_EQ(opened->controls, sync.controls);

    // The msgpack wrapper has to come off first, as uncompress expects the length prefix at the
    // very start of its input.
    const auto ours = MessagePack::deserialize<std::string>(payload);
    ASSERT_TRUE(ours.has_value());
    EXPECT_EQ(LedgerWire::uncompress(*ours).value(), plain);
}

TEST(LedgerRecords, UncompressRefusesOversizedAndBrokenStreams) {
    // Puts n in front of the stream as four big-endian bytes without checking it against the real
    // size, so a case can declare a false length. For example, 200u << 20 gives 0c 80 00 00.
    auto with_length = [](uint32_t n, const std::string& stream) {
        std::string out(4, '\0');
        out[0] = static_cast<char>(n >> 24), out[1] = static_cast<char>(n >> 16);
        out[2] = static_cast<char>(n >> 8), out[3] = static_cast<char>(n);
        return out + stream;
    };
    // Makes a bare zlib stream with no length prefix. compressBound gives the worst-case size,
    // compress then writes the actual one into size, and the resize cuts off the unused tail.
    auto zlib_of = [](const std::string& plain) {
        uLongf size = compressBound(static_cast<uLong>(plain.size()));
        std::string out(size, '\0');
        compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(plain.data()),
                 static_cast<uLong>(plain.size()));
        out.resize(size);
        return out;
    };
    using E = LedgerWire::UncompressError;
    const std::string bomb = zlib_of(std::string(16 * 1024 * 1024, 'x'));  // 16 MiB from ~16 KiB
    // The plain text is 11 bytes, which makes 11 the true length in the cases below, 12 one too
    // many and 0 too few.
    const std::string small = zlib_of("hello world");

    struct Case {
        const char* name;
        std::string packed;
        uint32_t cap;
        E error;
    };
    // The error depends on which bound breaks. A declared length above the cap, or output running
    // past the declared length, is TooLarge; a stream that ends early or cannot be inflated is
    // Corrupt. The 200 MiB claim lies below the 256 MiB cap, so it is the 11 bytes of real output
    // that expose it.
    const std::vector<Case> cases = {
        {"no length", "abc", 1000, E::TooShort},
        {"declared above the cap", with_length(0xffffffffu, small), LedgerWire::kMaxSectionSyncBytes, E::TooLarge},
        {"stream longer than declared", with_length(100, bomb), LedgerWire::kMaxSectionSyncBytes, E::TooLarge},
        {"stream longer than the cap", with_length(1024, zlib_of(std::string(4096, 'y'))), 1024, E::TooLarge},
        {"stream shorter than declared", with_length(12, small), 1000, E::Corrupt},
        // Four bytes claim 200 MiB: refused once the stream ends, without
        // making room for the claim first.
        {"small stream declaring 200 MiB", with_length(200u << 20, small), LedgerWire::kMaxSectionSyncBytes,
         E::Corrupt},
        {"truncated stream", with_length(11, small.substr(0, small.size() - 3)), 1000, E::Corrupt},
        {"not zlib", with_length(11, "not a zlib stream"), 1000, E::Corrupt},
    };
    for (const auto& c : cases) {
        const auto result = LedgerWire::uncompress(c.packed, c.cap);
        // This has to be an assertion that stops the test, because error() may only be read from a
        // result that holds no value.
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
    }
    // The cap is inclusive: 11 bytes pass under a cap of 11.
    EXPECT_EQ(LedgerWire::uncompress(with_length(11, small), 11).value(), "hello world");
    // A zero length with no stream after it is accepted as empty output.
    EXPECT_EQ(LedgerWire::uncompress(std::string(4, '\0')).value(), "");
    // Output that grows through several steps arrives whole.
    std::string large(5 * 1024 * 1024 + 17, '\0');
    // Fills the buffer with a repeatable pattern that changes from byte to byte: index 1 gives
    // 7919 >> 5 = 247, and index 2 gives 494, which is 238 once cut to a byte.
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7919) >> 5);
    EXPECT_EQ(LedgerWire::uncompress(LedgerWire::compress(large)).value(), large);
    EXPECT_EQ(LedgerWire::uncompress(with_length(0, zlib_of(""))).value(), "");
    // A declared length of zero is enforced like other lengths, so eleven bytes of output are too
    // many.
    EXPECT_EQ(LedgerWire::uncompress(with_length(0, small)).error(), E::TooLarge);
    // The byte 93 announces three elements and nothing follows. Decompression succeeds and the
    // record reader fails, which gives Undecodable and not Corrupt.
    EXPECT_EQ(LedgerWire::unpack_section_sync(LedgerWire::compress("\x93")).error(), E::Undecodable);
}

namespace {

using testing_support::header32;

}  // namespace

// A sections answer of 78 KB whose plain form is an array of 50 million nils
// would unpack into 1.2 GB of objects: it is refused as undecodable, and
// opening it takes about what its plain bytes take.
TEST(LedgerRecords, NilSectionsAnswerIsRefusedWithinItsSize) {
    constexpr uint32_t kNils = 50'000'000;
    std::string compressed;
    {
        // Builds a well-formed outer record: an array of three, section "0", the huge list, then
        // an empty control list. Only the list's elements are of the wrong kind. The inner scope
        // frees these 50 MB of plain bytes before memory is measured.
        std::string plain = "\x93\xa1\x30" + header32(kNils);
        plain.append(kNils, '\xc0');
        plain += "\x90";
        compressed = LedgerWire::compress(plain);
    }
    EXPECT_LT(compressed.size(), 100'000u);
    // The reset must follow the compression above; otherwise the peak from building the input
    // would already be in the baseline and could hide growth during unpacking.
    ASSERT_TRUE(testing_support::reset_peak_memory());
    const std::size_t before = testing_support::peak_memory();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(LedgerWire::unpack_section_sync(compressed).error(), LedgerWire::UncompressError::Undecodable);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // The bound is four bytes per nil, 200 MB in total, against the 24 bytes per nil that 1.2 GB
    // of objects would mean.
    EXPECT_LT(testing_support::peak_memory() - before, std::size_t{4} * kNils);
}

// Plain bytes of a sections answer for section 7 holding the packed
// transactions over and over, as many as fit in the 256 MiB plain limit.
std::string largest_answer(const std::vector<std::string>& packed) {
    const std::string head = "\x93\xa1\x37";
    // Sets aside the head, the 5-byte array header and the closing byte for the empty control
    // list.
    const std::size_t room = LedgerWire::kMaxSectionSyncBytes - head.size() - 5 - 1;
    // The count is taken from the first record's size, so packed must not be empty and its records
    // should be equally long; longer later ones could push the result over the limit. With
    // 275-byte records, 268435447 bytes of room hold 976128 of them and leave 247 unused.
    const auto count = static_cast<uint32_t>(room / packed[0].size());
    std::string plain = head + header32(count);
    plain.reserve(LedgerWire::kMaxSectionSyncBytes);
    for (uint32_t i = 0; i < count; ++i) plain += packed[i % packed.size()];
    plain += "\x90";
    return plain;
}

// Honest answers at the 256 MiB plain limit still decode. The densest honest
// record is a transaction without previous hashes (12 objects in about 275
// bytes): at the limit its objects fit the allowance. The whole path is run
// with transactions that follow a section of 64, which keeps the test quick;
// a few distinct ones are repeated, and the set keeps one of each.
TEST(LedgerRecords, LargestHonestSectionsAnswerDecodes) {
    std::vector<std::string> densest;
    std::vector<std::string> linked;
    std::set<std::string> previous;
    // Hashes the texts "0" to "63", giving 64 distinct values that look like the hashes of a full
    // previous section.
    for (int i = 0; i < 64; ++i) previous.insert(b3sum(std::to_string(i)));
    for (uint64_t ts = 1; ts <= 8; ++ts) {
        Transaction t = tx(static_cast<uint8_t>(ts), 7, 1'700'000'000'000 + ts);
        // Stored before the previous hashes are set, so the same transaction supplies both the
        // dense and the linked form.
        densest.push_back(MessagePack::serialize(t));
        t.set_prev_hashs(previous);
        // Signed again because the signature made in tx() predates the previous hashes.
        t.sign(actor(static_cast<uint8_t>(ts)));
        linked.push_back(MessagePack::serialize(t));
    }
    {
        const std::string plain = largest_answer(densest);
        // Less than one record of about 275 bytes can be left over, hence the margin of 300.
        ASSERT_GT(plain.size(), LedgerWire::kMaxSectionSyncBytes - 300);
        // Only the bounded unpacking step runs here, to check the object allowance without
        // building the records.
        EXPECT_NO_THROW(MessagePack::detail::unpack_bounded(plain));
    }
    std::string compressed;
    {
        const std::string plain = largest_answer(linked);
        ASSERT_LE(plain.size(), LedgerWire::kMaxSectionSyncBytes);
        // A linked record carries 64 hashes of 64 characters, each with a 2-byte header, so 4224
        // bytes on top of the dense form. The unused remainder therefore stays under 5000.
        ASSERT_GT(plain.size(), LedgerWire::kMaxSectionSyncBytes - 5000);
        compressed = LedgerWire::compress(plain);
    }
    const auto sync = LedgerWire::unpack_section_sync(compressed);
    ASSERT_TRUE(sync.has_value());
    EXPECT_EQ(sync->section, 7);
    // Thousands of repeats collapse to the eight distinct transactions.
    EXPECT_EQ(sync->transactions.size(), linked.size());
}
