// The MessagePack forms of the DFS records, both ways against
// python3-msgpack: exact bytes written, and what is accepted when read.
#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "dfs/dfs_packets.h"
#include "dfs/dirs_file.h"
#include "dfs/historical_collection_row.h"
#include "dfs_test_support.h"
#include "utils/json_convert.h"
#include "utils/msgpack_describe.h"

using namespace dfs_test;

namespace {

// Pins the wire bytes of the DFS records by comparing them with what Python's msgpack packs and
// reads. py_pack turns a Python expression into bytes, py_reads_as goes the other way, and read
// decodes into a record type. The first test compares written bytes, the second covers what is
// accepted or refused on reading, and the last covers a row as JSON. A failure in the first test
// means that the format other nodes see has changed.
const ActorId kOwner(std::string(40, 'a'));
const std::string kOwnerPy = "'" + std::string(40, 'a') + "'";

// The bytes python3-msgpack packs for a Python expression (str as str,
// bytes as bin).
std::string py_pack(const std::string& expression) {
    // The expression goes in on standard input and the bytes come back as hex, since print would
    // not carry raw bytes unchanged. If Python printed nothing, an empty string is returned
    // instead of reading the front of an empty list.
    const auto result = Oracle::python(
        "import sys,msgpack\n"
        "print(msgpack.packb(eval(sys.stdin.read()), use_bin_type=True).hex())\n",
        expression);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const auto lines = Oracle::lines(result.out);
    if (lines.empty()) return {};
    const auto bytes = Oracle::unhex(lines.front());
    return std::string(bytes.begin(), bytes.end());
}

// Whether python3-msgpack reads the bytes as the value of the expression.
bool py_reads_as(const std::string& bytes, const std::string& expression) {
    // The first newline separates data from expression. Hex holds no newline, so the split cannot
    // cut the data, and the expression may contain more of them.
    const auto result = Oracle::python(
        "import sys,msgpack\n"
        "data,expression=sys.stdin.read().split('\\n',1)\n"
        "print(msgpack.unpackb(bytes.fromhex(data),raw=False)==eval(expression))\n",
        Oracle::hex(bytes) + "\n" + expression);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result.out == "True\n";
}

std::string hex_of(const std::string& bytes) { return Oracle::hex(bytes); }

template <typename T>
std::expected<T, MessagePack::DeserializeError> read(const std::string& bytes) {
    return MessagePack::deserialize<T>(bytes);
}

}  // namespace

// Each record is checked twice: against Python's bytes, and against a literal prefix that depends
// on neither library.
TEST(DfsPackets, WrittenAsPythonPacksThem) {
    struct Case {
        const char* name;
        std::string ours;
        std::string python;
        const char* starts_with;  // hex
    };
    Dfs::FileLink link{kOwner, std::string(64, 'b')};
    // The indices are given out of order on purpose. They are written sorted, as 93 01 02 03, so
    // equal sets give equal bytes.
    Dfs::FileLinkFragment fragments{link, {3, 1, 2}};
    Dfs::FieldBuilder field;
    field.m_name = "n";
    field.m_type = Dfs::FieldType{5};
    HistoricalCollectionRow history;
    history.id = 5;
    history.operation = CollectionOperation::Add;
    history.data = "{}";
    history.timestamp = 1000;
    history.actor_id = kOwner;
    const Dfs::Packets::FileState unheld_state{kOwner, "0a", Dfs::FileState::Unknown, "", false};
    Dfs::CollectionTemplate primary_only;
    primary_only.m_name = "T";
    primary_only.primary = field;
    const std::string link_py = "[" + kOwnerPy + ",'" + std::string(64, 'b') + "']";
    // The prefixes read as MessagePack headers: 92 is an array of two and d9 28 a string of 40
    // bytes, the owner id. 9d and 9f are arrays of 13 and 15, and 15 is the most a one-byte array
    // header can hold.
    const std::vector<Case> cases = {
        {"file link", MessagePack::serialize(link), py_pack(link_py), "92d928"},
        {"current time", MessagePack::serialize(Dfs::DirsFile::DirsRow{kOwner, 1700000000123}),
         py_pack("[" + kOwnerPy + ",1700000000123]"), "92d928"},
        {"time 200", MessagePack::serialize(Dfs::DirsFile::DirsRow{kOwner, 200}), py_pack("[" + kOwnerPy + ",200]"),
         "92"},
        {"unheld file", MessagePack::serialize(unheld_state), py_pack("[" + kOwnerPy + ",'0a',100,'',False]"), "95"},
        {"default row", MessagePack::serialize(Dfs::DirRow()),
         py_pack("['" + std::string(40, '0') + "','',None,'',None,'',0,0,0,10,False,1,bytes(64)]"), "9dd928"},
        {"empty field", MessagePack::serialize(field), py_pack("['n',5]+[None]*13"), "9fa16e05c0"},
        {"fragment set", MessagePack::serialize(fragments), py_pack("[" + link_py + ",[1,2,3]]"), "92"},
        {"history row", MessagePack::serialize(history), py_pack("[5,None,2,'{}',1000," + kOwnerPy + ",bytes(64)]"),
         "9705c002"},
        {"size answer", MessagePack::serialize(Dfs::Packets::ResponseDfsSize{kOwner, 300}),
         py_pack("[" + kOwnerPy + ",300]"), "92"},
        {"template", MessagePack::serialize(primary_only),
         py_pack("['T',[],['n',5]+[None]*13]"), "93a15490"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hex_of(c.ours), hex_of(c.python));
        EXPECT_EQ(hex_of(c.ours).rfind(c.starts_with, 0), 0u) << hex_of(c.ours);
    }
    // 1 byte of array header, 2 + 40 for the owner and 2 + 64 for the file id make 109.
    EXPECT_EQ(MessagePack::serialize(link).size(), 109u);
    // The number begins after 1 + 2 + 40 = 43 bytes, which is hex digit 86. Integers take their
    // shortest form: cf with eight bytes for the time, cc c8 for 200, and a bare 05 for 5.
    EXPECT_EQ(hex_of(MessagePack::serialize(Dfs::DirsFile::DirsRow{kOwner, 1700000000123})).substr(86, 2), "cf");
    EXPECT_EQ(hex_of(MessagePack::serialize(Dfs::DirsFile::DirsRow{kOwner, 200})).substr(86), "ccc8");
    EXPECT_EQ(hex_of(MessagePack::serialize(Dfs::DirsFile::DirsRow{kOwner, 5})).substr(86), "05");
    const std::string unheld = hex_of(MessagePack::serialize(unheld_state));
    // Read in order: the string "0a", the number 100 (0x64) for the unknown state, an empty string
    // and false.
    EXPECT_NE(unheld.find("a2306164a0c2"), std::string::npos) << unheld;
    const std::string row = hex_of(MessagePack::serialize(Dfs::DirRow()));
    EXPECT_NE(row.find("a0c0a0c0a0"), std::string::npos) << row;
    EXPECT_NE(row.find("c440" + std::string(128, '0')), std::string::npos) << row;
    std::string nils;
    // Unset options are written as nil rather than dropped: 2 set fields and 13 nils keep the
    // array at 15 items.
    for (int i = 0; i < 13; ++i) nils += "c0";
    EXPECT_EQ(hex_of(MessagePack::serialize(field)), "9fa16e05" + nils);
    EXPECT_NE(hex_of(MessagePack::serialize(fragments)).find("93010203"), std::string::npos);
}

TEST(DfsPackets, ReadFromPythonBytes) {
    // Every record reads what python packs, and python reads ours.
    Dfs::Packets::DfsVectorContentPackage package;
    package.owner_id = kOwner;
    package.file_id = "0c";
    package.collection_template.m_name = "T";
    package.content = "{}";
    package.rows = {{{"k", std::string("\xff\x00", 2)}}};
    const std::string ours = MessagePack::serialize(package);
    EXPECT_NE(hex_of(ours).find("a16ba2ff00"), std::string::npos) << "binary values travel as str";

    // Python sends the value as bin here, while ours goes out as str. Both must read to the same
    // row, and writing it again gives the str form.
    const std::string with_bin = py_pack("[" + kOwnerPy + ",'0c',['T',[],None],'{}',[{'k':b'\\xff\\x00'}]]");
    const auto from_bin = read<Dfs::Packets::DfsVectorContentPackage>(with_bin);
    ASSERT_TRUE(from_bin.has_value());
    EXPECT_EQ(from_bin->rows, package.rows);
    EXPECT_EQ(MessagePack::serialize(*from_bin), ours);

    // A key given twice keeps the later value.
    const std::string twice = py_pack("[" + kOwnerPy + ",'0c']") + "\x82\xa1k\xa1" "1\xa1k\xa1" "2";
    std::string vector_add = twice;
    // py_pack wrote the header of a two-item array, 0x92. The appended map is a third item, so the
    // header has to say three.
    vector_add[0] = '\x93';
    const auto add = read<Dfs::Packets::VectorRowAdd>(vector_add);
    ASSERT_TRUE(add.has_value());
    EXPECT_EQ(add->row.at("k"), "2");

    const auto removal = read<Dfs::Packets::RemoveFile>(py_pack("[" + kOwnerPy + ",'0a',b'\\x01'*64,7]"));
    ASSERT_TRUE(removal.has_value());
    std::array<uint8_t, 64> ones{};
    ones.fill(1);
    EXPECT_EQ(removal->sign, ones);
    EXPECT_EQ(removal->last_modified, 7u);
    // A signature of another length is refused, not padded or cut.
    EXPECT_FALSE(read<Dfs::Packets::RemoveFile>(py_pack("[" + kOwnerPy + ",'0a',b'\\x01'*10,7]")).has_value());
    EXPECT_FALSE(read<Dfs::Packets::RemoveFile>(py_pack("[" + kOwnerPy + ",'0a',b'\\x01'*65,7]")).has_value());

    // This record is lenient about length: a missing size stays 0 and an extra item is ignored. A
    // map in place of the array is still refused.
    const auto one = read<Dfs::Packets::ResponseDfsSize>(py_pack("[" + kOwnerPy + "]"));
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->actor_id, kOwner);
    EXPECT_EQ(one->size, 0u);
    EXPECT_EQ(read<Dfs::Packets::ResponseDfsSize>(py_pack("[" + kOwnerPy + ",9,'more']"))->size, 9u);
    EXPECT_FALSE(read<Dfs::Packets::ResponseDfsSize>(py_pack("{'a':1}")).has_value());
    EXPECT_FALSE(read<Dfs::Packets::RequestDfsSize>(py_pack("{'a':1}")).has_value());

    // A directory row inside FileData must have exactly 13 items. This text has 12; cutting its
    // closing bracket lets the signature be appended for the valid form, and one more item for the
    // form that is too long.
    const std::string row12 = "['" + std::string(40, '0') + "','',None,'',None,'',0,0,0,10,False,1]";
    EXPECT_TRUE(read<Dfs::FileData>(py_pack("[" + kOwnerPy + "," + row12.substr(0, row12.size() - 1) +
                                            ",bytes(64)]]"))
                    .has_value());
    EXPECT_FALSE(read<Dfs::FileData>(py_pack("[" + kOwnerPy + "," + row12 + "]")).has_value());
    EXPECT_FALSE(read<Dfs::FileData>(py_pack("[" + kOwnerPy + "," + row12.substr(0, row12.size() - 1) +
                                             ",bytes(64),1]]"))
                     .has_value());

    EXPECT_TRUE(py_reads_as(MessagePack::serialize(Dfs::FileLinkFragment{{kOwner, "0a"}, {2, 1}}),
                            "[[" + kOwnerPy + ",'0a'],[1,2]]"));
    EXPECT_TRUE(py_reads_as(MessagePack::serialize(Dfs::Packets::FragmentData{kOwner, "0a", "abc", 0, 3, 1, 1}),
                            "[" + kOwnerPy + ",'0a','abc',0,3,1,1]"));
}

// A null column reads as an empty string, so the two cannot be told apart afterwards. A number as
// value or an array as row is refused, and the warning carries the offending text.
TEST(DfsPackets, RowAsJsonText) {
    const auto read = Json::deserialize<DbRow>(R"({"a":null,"b":"x"})");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, (DbRow{{"a", ""}, {"b", "x"}}));
    testing_support::LogCapture log;
    EXPECT_FALSE(Json::deserialize<DbRow>(R"({"a":1})").has_value());
    EXPECT_FALSE(Json::deserialize<DbRow>(R"(["a"])").has_value());
    EXPECT_TRUE(logged_at(log, "Warning", "Json deserialize error: ")) << log.text();
    EXPECT_TRUE(log.contains(R"(, data: {"a":1})")) << log.text();
}
