// DFS vectors in real data folders (the table read with the sqlite3 tool):
// one row per writer or per key, the row hash (b3sum) and signatures
// (python3-nacl), tombstones, companions, encrypted values, whole-vector
// packages applied in a second folder, and the rows a writer may not write.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string_view>
#include <thread>

#include "common/log_capture.h"
#include "dfs/actor_dir_file.h"
#include "dfs/dfs_clock.h"
#include "dfs/dfs_path.h"
#include "dfs/dfs_vector.h"
#include "dfs_test_support.h"
#include "utils/json_convert.h"
#include "utils/msgpack_describe.h"

using namespace dfs_test;
using Dfs::CollectionTemplate;
using Dfs::DataSecurity;

namespace {

// Exercises DfsVector on real SQLite files: creating, writing, signing, removing, encrypting,
// packaging and refusing rows. A vector is a table file plus a ".vector" companion that holds its
// template or a link to one; create makes both, load opens them, and load_network starts from
// nothing and is filled by handle_package. Local writes go through store_add and remove, which
// sign for the writer, while local_add and packages bring rows that are already signed. The tests
// read the table with the sqlite3 tool instead of trusting DfsVector's own reads, and one of them
// kills a child process in the middle of a transaction.
const std::string kVector = std::string(64, 'a');
const Dfs::DataSecurityData kPlain{};

// Without a primary field the writer is the key, so each writer has one row.
CollectionTemplate by_writer() {
    return make_template("ByWriter", {field("name", 5), field("note", 5)});
}

// use_id adds the primary field "id", so rows are kept per key. The unique title lets the tests
// provoke a clash between two different keys.
CollectionTemplate by_id() {
    CollectionTemplate t = make_template("ById", {field("text", 5), field("title", 5, true)});
    t.use_id();
    return t;
}

// Copies at most 64 bytes; a shorter signature is filled up with zeros, so it reaches the verifier
// at full length and fails there. A row without "sign" throws.
std::array<uint8_t, 64> signature_of(const DbRow& row) {
    std::array<uint8_t, 64> sign{};
    const std::string& bytes = row.at("sign");
    std::copy_n(bytes.begin(), std::min<size_t>(bytes.size(), 64), sign.begin());
    return sign;
}

// The member order matters. The node's folder must exist before cwd can enter it, and owner is
// read from the node's writer. Destruction runs in reverse, so the working directory is restored
// before the node and its folder go.
class VectorTest : public ::testing::Test {
protected:
    ProfileNode a{"a"};
    testing_support::ScopedCwd cwd = a.enter();
    Actor<KeyPrivate> b = new_actor();
    ActorId owner = a.writer.id();

    // The node has to know b's public key before rows signed by b can be checked, and the owner's
    // folder must exist before a vector is created in it.
    void SetUp() override {
        a.learn(b);
        Dfs::initialize_actor_folder(owner);
    }
    DfsVector make(const Dfs::DfsTemplateVariant& with, const Dfs::DataSecurityData& data = kPlain,
                   const std::string& file = kVector) {
        auto made = DfsVector::create(a.node.get(), a.writer, owner, file, with, DataSecurity::Plain, data);
        EXPECT_TRUE(made.has_value());
        return std::move(*made);
    }
    // Opens the same vector on behalf of another writer, which is how the tests play two users on
    // one table. The vector must have been created first, since load reads its companion.
    DfsVector as(const Actor<KeyPrivate>& writer, const Dfs::DataSecurityData& data = kPlain) {
        auto loaded = DfsVector::load(a.node.get(), writer, owner, kVector, DataSecurity::Plain, data);
        EXPECT_TRUE(loaded.has_value());
        return std::move(*loaded);
    }
    // The path is relative, so it is valid only while the fixture's cwd is in force.
    std::string db() const { return "dfs/" + owner.to_string() + "/" + kVector; }
    std::vector<std::string> table(const std::string& columns) {
        return sqlite_tool(db(), "select " + columns + " from Vector order by rowid");
    }
    // A complete row of the writer at a given time, signed.
    static DbRow signed_row(const DfsVector& vector, const Actor<KeyPrivate>& writer, DbRow row, uint64_t time) {
        // Time and status are part of the hash, so they are set before it is computed. Setting
        // either one afterwards would invalidate the signature.
        row["timestamp"] = std::to_string(time);
        if (!row.contains("status")) row["status"] = "1";
        const auto hash = vector.calculate_hash(row);
        EXPECT_TRUE(hash.has_value());
        const auto sign = writer.key().sign(hash.value_or("x"));
        // The actor does not enter the hash, so it can be added after signing along with the
        // signature itself.
        row["actor"] = writer.id().value();
        row["sign"] = std::string(sign->begin(), sign->end());
        return row;
    }
};

}  // namespace

TEST_F(VectorTest, OneRowPerWriterWithoutPrimaryField) {
    DfsVector vector = make(by_writer());
    // Columns are position, name, type, not-null, default and primary key. The four service
    // columns refuse null while the template's fields allow it. No column is a primary key, so
    // uniqueness rests on the unique index counted next.
    EXPECT_EQ(sqlite_tool(db(), "pragma table_info(Vector)"),
              (std::vector<std::string>{"0|actor|TEXT|1||0", "1|sign|BLOB|1||0", "2|timestamp|INTEGER|1||0",
                                        "3|status|INTEGER|1||0", "4|name|TEXT|0||0", "5|note|TEXT|0||0"}));
    EXPECT_EQ(sqlite_tool(db(), "select count(*) from pragma_index_list('Vector') where \"unique\""),
              std::vector<std::string>{"1"});
    DbRow first{{"name", "one"}};
    ASSERT_TRUE(vector.store_add(first));
    DbRow second{{"name", "two"}};
    // The second add by the same writer replaces the first row instead of joining it.
    ASSERT_TRUE(vector.store_add(second));
    EXPECT_EQ(table("name, actor"), std::vector<std::string>{"two|" + owner.to_string()});
    DbRow other{{"name", "three"}};
    ASSERT_TRUE(as(b).store_add(other));
    EXPECT_EQ(table("count(*)"), std::vector<std::string>{"2"});
}

TEST_F(VectorTest, RowsPerKeyWithPrimaryField) {
    DfsVector vector = make(by_id());
    const auto columns = sqlite_tool(db(), "select group_concat(name) from pragma_table_info('Vector')");
    EXPECT_EQ(columns, std::vector<std::string>{"id,actor,sign,timestamp,status,text,title"});
    DbRow one{{"id", "k1"}, {"text", "a"}};
    DbRow two{{"id", "k2"}, {"text", "b"}};
    ASSERT_TRUE(vector.store_add(one));
    ASSERT_TRUE(vector.store_add(two));
    EXPECT_EQ(table("id, text"), (std::vector<std::string>{"k1|a", "k2|b"}));
    EXPECT_EQ(vector.read_row("k2")->at("text"), "b");
    EXPECT_EQ(vector.read_rows("where status = '1' ORDER by timestamp")->size(), 2u);
    // store_add fills in the row it is given: two was passed with just an id and a text, and now
    // carries the timestamp, status and signature needed to recompute its hash.
    EXPECT_TRUE(nacl_verifies(a.writer.key().public_key(), *vector.calculate_hash(two), signature_of(two)));
}

TEST_F(VectorTest, RowHash) {
    DfsVector vector = make(by_id());
    const DbRow row{{"status", "1"}, {"timestamp", "1700000000000"}, {"id", "k1"}, {"text", "t"}, {"title", "T"}};
    // The hashed text is status, timestamp, owner id, file id, key and values joined without
    // separators: "1", "1700000000000", the two ids, "k1", "t", "T". Owner and file id bind a row
    // to one vector, so it cannot be moved to another.
    EXPECT_EQ(vector.calculate_hash(row), b3sum("11700000000000" + owner.to_string() + kVector + "k1tT"));
    DbRow short_time = row;
    short_time["timestamp"] = "170000000000";
    DbRow no_key = row;
    no_key.erase("id");
    DbRow empty_values = row;
    empty_values["text"] = "";
    empty_values["title"] = "";
    DbRow no_values{{"status", "1"}, {"timestamp", "1700000000000"}, {"id", "k1"}};
    // No hash exists for a timestamp of 12 digits, a missing key, or values that are all empty or
    // absent. One value that is not empty is enough, as the next check shows.
    for (const DbRow& unhashed : {short_time, no_key, empty_values, no_values}) {
        EXPECT_FALSE(vector.calculate_hash(unhashed).has_value());
    }
    DbRow one_value = empty_values;
    one_value["title"] = "T";
    EXPECT_TRUE(vector.calculate_hash(one_value).has_value());

    // A file id of 63 characters leaves no row a hash.
    DfsVector short_id = make(by_id(), kPlain, std::string(63, 'b'));
    DbRow stored{{"id", "k1"}, {"text", "t"}};
    // Without a hash there is nothing to sign, so the store fails as a whole.
    EXPECT_FALSE(short_id.store_add(stored));
}

TEST_F(VectorTest, StatusesAndNewerRows) {
    DfsVector vector = make(by_id());
    // Pairs of given and stored status. Zero is kept, while "2" and a missing status both become
    // "1".
    const std::vector<std::pair<std::optional<std::string>, std::string>> statuses = {
        {"0", "0"}, {"2", "1"}, {std::nullopt, "1"}, {"1", "1"}};
    for (const auto& [given, stored] : statuses) {
        DbRow row{{"id", "s"}, {"text", "x"}};
        if (given) row["status"] = *given;
        ASSERT_TRUE(vector.store_add(row));
        EXPECT_EQ(table("status"), std::vector<std::string>{stored});
    }
    const uint64_t now = Dfs::now_ms();
    // The time is put a second ahead so that this row is newer than those store_add has just
    // written.
    const DbRow current = signed_row(vector, a.writer, {{"id", "s"}, {"text", "current"}}, now + 1000);
    ASSERT_TRUE(vector.local_add(current, true));
    const DbRow older = signed_row(vector, a.writer, {{"id", "s"}, {"text", "older"}}, now);
    // True does not mean that the row was written. An older copy is accepted and dropped, and the
    // table keeps "current".
    EXPECT_TRUE(vector.local_add(older, true));
    EXPECT_EQ(table("text"), std::vector<std::string>{"current"});
    const DbRow equal = signed_row(vector, a.writer, {{"id", "s"}, {"text", "equal"}}, now + 1000);
    // On equal times the later arrival replaces the held row, so the comparison must not be
    // changed to require a strictly newer one.
    EXPECT_TRUE(vector.local_add(equal, true));
    EXPECT_EQ(table("text"), std::vector<std::string>{"equal"});
    // The text still has 13 characters, so a check of the length alone would let it through.
    DbRow not_a_time = equal;
    not_a_time["timestamp"] = "17000000000x0";
    EXPECT_FALSE(vector.local_add(not_a_time, true));
    DbRow bad_writer = equal;
    bad_writer["actor"] = "not an actor";
    EXPECT_FALSE(vector.local_add(bad_writer, true));
}

TEST_F(VectorTest, Tombstones) {
    DfsVector vector = make(by_id());
    DbRow row{{"id", "k1"}, {"text", "x"}, {"title", "T"}};
    ASSERT_TRUE(vector.store_add(row));
    EXPECT_FALSE(as(b).remove("k1").has_value()) << "a writer removes only its own rows";
    EXPECT_EQ(table("status, text"), std::vector<std::string>{"1|x"});

    const auto tombstone = vector.remove("k1");
    ASSERT_TRUE(tombstone.has_value());
    // A removal keeps the row and its key, sets status 0 and overwrites the values with dashes.
    // Empty values would not do, because a row whose values are all empty has no hash and so could
    // not be signed.
    EXPECT_EQ(table("id, text, title, status, actor"),
              std::vector<std::string>{"k1|-|-|0|" + owner.to_string()});
    // A tombstone older than the row it replaces would be dropped as stale wherever that row is
    // held.
    EXPECT_GE(std::stoull(tombstone->at("timestamp")), std::stoull(row.at("timestamp")));
    EXPECT_TRUE(nacl_verifies(a.writer.key().public_key(), *vector.calculate_hash(*tombstone),
                              signature_of(*tombstone)));
    // A removed key behaves as absent, both for another removal and for reading, although its row
    // is still in the table.
    EXPECT_FALSE(vector.remove("k1").has_value());
    EXPECT_EQ(vector.read_row("k1").error(), DfsVectorError::RowNotFound);
}

TEST_F(VectorTest, LinkedCompanion) {
    const std::string template_file = std::string(64, 'e');
    std::ofstream(Dfs::Path::filePath(owner, template_file)) << Json::serialize(by_id());
    // The name given in the link does not matter. The companion below holds "ById", taken from the
    // linked template itself.
    DfsVector vector = make(Dfs::CollectionTemplateLink{owner, template_file, "whatever"});
    const std::string companion = read_file(db() + ".vector");
    EXPECT_EQ(companion, Json::serialize(Dfs::CollectionTemplateLink{owner, template_file, "ById"}));
    const auto read = vector.read_template();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->m_fields, by_id().m_fields);
    EXPECT_EQ(read->primary, by_id().primary);
    const auto hash = vector.calculate_template_file_hash();
    ASSERT_TRUE(hash.has_value());
    // Hash and size describe the companion's own bytes, here the link, and not the template it
    // points to.
    EXPECT_EQ(hash->first, b3sum(companion));
    EXPECT_EQ(hash->second, companion.size());

    // The link carries no copy of the template, so the vector cannot be loaded once the linked
    // file is gone.
    std::filesystem::remove(Dfs::Path::filePath(owner, template_file));
    EXPECT_EQ(DfsVector::load(a.node.get(), a.writer, owner, kVector, DataSecurity::Plain, kPlain).error(),
              DfsVectorError::TemplateUnavailable);
}

TEST_F(VectorTest, EmptyVectorAndCompanionFailures) {
    DfsVector vector = make(by_writer());
    // Reading no rows is an error, but packaging no rows is not: an empty vector can still be
    // passed on, with its template.
    EXPECT_EQ(vector.read_rows("").error(), DfsVectorError::RowNotFound);
    const auto package = vector.generate_content_package("");
    ASSERT_TRUE(package.has_value());
    EXPECT_TRUE(package->rows.empty());
    EXPECT_EQ(package->content, Json::serialize(by_writer()));
    EXPECT_EQ(package->collection_template.m_fields, by_writer().m_fields);

    testing_support::LogCapture log;
    const std::string missing = std::string(64, 'd');
    EXPECT_EQ(DfsVector::load(a.node.get(), a.writer, owner, missing, DataSecurity::Plain, kPlain).error(),
              DfsVectorError::TemplateUnavailable);
    EXPECT_TRUE(logged_at(log, "Critical", "[DfsVector] Can't find ")) << log.text();
    EXPECT_TRUE(log.contains("dfs/" + owner.to_string() + "/" + missing + ".vector")) << log.text();
    // The companion is spoiled under a vector that is already open. read_template fails, so it
    // goes back to the file and does not answer from memory.
    std::ofstream(db() + ".vector", std::ios::trunc) << "not json";
    EXPECT_FALSE(vector.read_template().has_value());
    EXPECT_TRUE(logged_at(log, "Critical", "[DfsVector] Can't parse ")) << log.text();
    EXPECT_TRUE(log.contains("dfs/" + owner.to_string() + "/" + kVector + ".vector")) << log.text();
    EXPECT_EQ(DfsVector::load(a.node.get(), a.writer, ActorId(), kVector, DataSecurity::Plain, kPlain).error(),
              DfsVectorError::TemplateUnavailable);
    EXPECT_EQ(DfsVector::load_network(a.node.get(), a.writer, owner, "../x", DataSecurity::Plain, kPlain).error(),
              DfsVectorError::TemplateUnavailable);
}

TEST_F(VectorTest, EncryptedValues) {
    Dfs::DataSecurityKey key;
    key.key.fill(0x21);
    // make passes DataSecurity::Plain throughout, yet the values come out encrypted: the key in
    // the security data is what decides.
    DfsVector vector = make(by_id(), key);
    DbRow row{{"id", "k1"}, {"text", "secret"}, {"title", ""}};
    ASSERT_TRUE(vector.store_add(row));
    // "secret" takes 6 + 40 = 46 bytes once encrypted, while an empty value stays empty. The id
    // and the service columns remain readable text, since rows are found, ordered and verified by
    // them.
    EXPECT_EQ(table("typeof(id), typeof(text), typeof(title), typeof(actor), length(text), length(title)"),
              std::vector<std::string>{"text|blob|blob|text|46|0"});
    EXPECT_EQ(table("actor, timestamp = " + row.at("timestamp") + ", status"),
              std::vector<std::string>{owner.to_string() + "|1|1"});
    EXPECT_EQ(as(a.writer, key).read_row("k1")->at("text"), "secret");
    EXPECT_EQ(as(a.writer).read_row("k1")->at("text").size(), 46u) << "read without the key, as stored";
    Dfs::DataSecurityKey other;
    other.key.fill(0x22);
    // A wrong key does not give an error of its own; the row looks as if it were not there.
    EXPECT_EQ(as(a.writer, other).read_row("k1").error(), DfsVectorError::RowNotFound);
    // The node holds no private key for this fresh actor. Encryption reports the failure, while
    // decryption answers with an empty row, so callers have to check for that.
    EXPECT_EQ(vector.encrypt_data(row, Dfs::DataSecuritySelf{new_actor().id()}).error(), DfsVectorError::CryptoFailed);
    EXPECT_EQ(vector.decrypt_data(row, Dfs::DataSecuritySelf{new_actor().id()}), DbRow{});
}

TEST_F(VectorTest, Packages) {
    DfsVector vector = make(by_id());
    DbRow one{{"id", "k1"}, {"text", "x"}};
    DbRow two{{"id", "k2"}, {"text", "y"}};
    DbRow three{{"id", "k3"}, {"text", "z"}};
    ASSERT_TRUE(vector.store_add(one));
    ASSERT_TRUE(vector.store_add(two));
    ASSERT_TRUE(vector.store_add(three));
    auto package = *vector.generate_content_package("");
    ASSERT_EQ(package.rows.size(), 3u);
    package.rows[1]["sign"][0] ^= 1;

    // Rows are bound to their vector's owner and file id: the package is
    // applied to the same vector after its files are gone.
    std::filesystem::remove(db());
    std::filesystem::remove(db() + ".vector");
    // load_network succeeds with no files on disk. It writes nothing by itself; table and
    // companion appear with the first package that is accepted.
    auto received = DfsVector::load_network(a.node.get(), a.writer, owner, kVector, DataSecurity::Plain, kPlain);
    ASSERT_TRUE(received.has_value());
    // A package without content has no template text for the companion. It must be refused before
    // anything is written, hence the checks for both files.
    auto empty = package;
    empty.content.clear();
    EXPECT_FALSE(received->handle_package(empty));
    EXPECT_FALSE(std::filesystem::exists(db()));
    EXPECT_FALSE(std::filesystem::exists(db() + ".vector"));

    // One bit of the second signature was flipped, which costs that row alone. The call still
    // reports success, so true does not promise that every row was taken.
    EXPECT_TRUE(received->handle_package(package));
    EXPECT_EQ(table("id"), (std::vector<std::string>{"k1", "k3"}));
    EXPECT_EQ(read_file(db() + ".vector"), package.content);
}

// A vector whose table or companion cannot be written is not made, made or
// received: nothing written for it stays (no companion without its table, no
// table this call made without its companion), and a file that was there
// before is left as it was.
TEST_F(VectorTest, AVectorThatCannotBeWrittenLeavesNothing) {
    // SQLite recognises a database by its first 16 bytes, so this text is rejected on use. It must
    // also survive the refusal unchanged, which is compared below.
    const std::string not_a_database = "not a database, " + std::string(4096, 'x');
    const std::string source_file = std::string(64, 'b');
    // The package comes from a separate vector and is then given the id under test, so that
    // building it leaves no files where the cases plant theirs.
    const auto package = [&] {
        DfsVector source = make(by_id(), kPlain, source_file);
        DbRow row{{"id", "k1"}, {"text", "x"}};
        EXPECT_TRUE(source.store_add(row));
        auto made = *source.generate_content_package("");
        made.file_id = kVector;
        made.rows.clear();  // rows are bound to their file id
        return made;
    }();
    const auto plant_data = [&] { std::ofstream(db(), std::ios::binary) << not_a_database; };
    const auto create = [&] {
        return DfsVector::create(a.node.get(), a.writer, owner, kVector, by_id(), DataSecurity::Plain, kPlain)
            .has_value();
    };
    const auto receive = [&] {
        auto received = DfsVector::load_network(a.node.get(), a.writer, owner, kVector, DataSecurity::Plain, kPlain);
        return received && received->handle_package(package, true);
    };
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::function<bool()> make;
        bool data_planted;  // else no data file after
    };
    // A directory in place of the companion makes writing it fail after the data path was free, so
    // the table made by that call must be gone again. In the other cases the data file was there
    // before, so it has to stay, and no companion may appear beside it.
    const std::vector<Case> cases = {
        {"made over a data file that is no database", plant_data, create, true},
        {"made where its companion cannot be written",
         [&] { std::filesystem::create_directory(db() + ".vector"); }, create, false},
        {"received over a data file that is no database", plant_data, receive, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(db());
        // remove_all rather than remove, as the companion path may hold a directory from the case
        // before.
        std::filesystem::remove_all(db() + ".vector");
        c.plant();
        EXPECT_FALSE(c.make());
        if (c.data_planted) {
            EXPECT_EQ(read_file(db()), not_a_database);
            EXPECT_FALSE(std::filesystem::exists(db() + ".vector"));
        } else {
            EXPECT_FALSE(std::filesystem::exists(db()));
            EXPECT_TRUE(std::filesystem::is_directory(db() + ".vector"));
        }
    }
    // Where both can be written, both are.
    std::filesystem::remove(db());
    std::filesystem::remove_all(db() + ".vector");
    EXPECT_TRUE(receive());
    EXPECT_EQ(read_file(db() + ".vector"), package.content);
    EXPECT_EQ(table("count(*)"), std::vector<std::string>{"0"});
}

TEST(VectorExchange, PackageAppliedInAnotherFolder) {
    ProfileNode a("a");
    ProfileNode b("b");
    // b's node can check the rows' signatures only if it knows a's public key.
    b.learn(a.writer);
    const ActorId owner = a.writer.id();
    std::string bytes;
    std::pair<std::string, uint64_t> hash_at_a;
    std::vector<std::string> rows_at_a;
    // Signatures are compared as hex because they are blobs, and the order is by id so that the
    // order of insertion in the two folders does not matter.
    const std::string rows_query =
        "select id, actor, hex(sign), timestamp, status, text, title from Vector order by id";
    {
        // The inner scope ends this stay in a's folder before b's is entered, since the process
        // has just one current directory.
        auto cwd = a.enter();
        Dfs::initialize_actor_folder(owner);
        auto vector = DfsVector::create(a.node.get(), a.writer, owner, kVector, by_id(), DataSecurity::Plain, kPlain);
        ASSERT_TRUE(vector.has_value());
        DbRow one{{"id", "k1"}, {"text", "r\u00e9sum\u00e9 \U0001F642"}, {"title", "T"}};
        DbRow two{{"id", "k2"}, {"text", "y"}};
        ASSERT_TRUE(vector->store_add(one));
        ASSERT_TRUE(vector->store_add(two));
        // The tombstone has to travel with the package; without it, the other folder would not
        // learn that k2 was removed. It is why two rows are expected at the end.
        ASSERT_TRUE(vector->remove("k2"));
        // Going through bytes, and not handing over the object, also tests that accented letters,
        // an emoji and binary signatures survive the encoding.
        bytes = MessagePack::serialize(*vector->generate_content_package(""));
        hash_at_a = *vector->data_hash_size();
        rows_at_a = sqlite_tool("dfs/" + owner.to_string() + "/" + kVector, rows_query);
    }
    auto cwd = b.enter();
    Dfs::initialize_actor_folder(owner);
    const auto package = MessagePack::deserialize<Dfs::Packets::DfsVectorContentPackage>(bytes);
    ASSERT_TRUE(package.has_value());
    auto copy = DfsVector::load_network(b.node.get(), b.writer, owner, kVector, DataSecurity::Plain, kPlain);
    ASSERT_TRUE(copy.has_value());
    ASSERT_TRUE(copy->handle_package(*package));
    EXPECT_EQ(sqlite_tool("dfs/" + owner.to_string() + "/" + kVector, rows_query), rows_at_a);
    EXPECT_EQ(copy->data_hash_size(), hash_at_a);
    EXPECT_EQ(rows_at_a.size(), 2u);
}

namespace {

// In a child process: every new SQLite connection counts the rows inserted
// into Vector, and at the chosen one makes the marker file and waits to be
// killed, inside whatever transaction is open.
int pause_at_row = 0;
std::string pause_marker;

// SQLite calls this while the inserting statement runs, so stopping here leaves the transaction
// open. The counter is per process: the parent does not install the hook, so each forked child
// starts from zero.
void count_vector_inserts(void*, int operation, const char*, const char* table, sqlite3_int64) {
    static int inserted = 0;
    if (operation != SQLITE_INSERT || std::string_view(table) != "Vector" || ++inserted != pause_at_row) return;
    // The temporary stream is closed at the end of this statement, so the marker is on disk before
    // the wait begins. The loop is needed because pause returns after a handled signal.
    std::ofstream(pause_marker).put('x');
    for (;;) ::pause();
}

// Has the form of an extension entry point, so that SQLite runs it for each connection it opens.
// That reaches connections DfsVector opens internally, which the test cannot get at.
int hook_connection(sqlite3* db, char**, const sqlite3_api_routines*) {
    sqlite3_update_hook(db, &count_vector_inserts, nullptr);
    return SQLITE_OK;
}

}  // namespace

TEST(VectorPackageKill, AKilledApplyLeavesWholeTransactionsOnly) {
    // A package within the bound is one transaction: killed half-way, none of
    // it. A larger one is killed in its second transaction: the first stays.
    struct Case {
        const char* name;
        int rows;
        int killed_at;
        int64_t left;
    };
    const int bound = static_cast<int>(Dfs::kRowsPerTransaction);
    // With 300 rows the kill falls at row 150 of a single transaction, so 0 rows remain. With
    // bound + 300 rows it falls 150 rows into the second one, so exactly bound rows remain.
    const std::vector<Case> cases = {
        {"one transaction", 300, 150, 0},
        {"second transaction", bound + 300, bound + 150, bound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataFolder folder;
        FakeNode node;
        const Actor<KeyPrivate> owner = new_actor();
        const std::vector<Actor<KeyPrivate>> writers{new_actor(), new_actor(), new_actor()};
        for (const auto& writer : writers) node.known.push_back(public_of(writer));
        Dfs::initialize_actor_folder(owner.id());
        auto vector = DfsVector::create(&node, owner, owner.id(), kVector, by_id(), DataSecurity::Plain, kPlain);
        ASSERT_TRUE(vector.has_value());
        // The empty vector supplies template and content; the rows are signed by hand below, which
        // spares storing them one by one.
        auto package = *vector->generate_content_package("");
        for (int i = 0; i < c.rows; ++i) {
            const Actor<KeyPrivate>& writer = writers[static_cast<size_t>(i) % writers.size()];
            // Status and timestamp have to be in the row before it is hashed. Starting from
            // 1,700,000,000,000 keeps the time at the 13 digits the hash requires.
            DbRow row{{"id", "k" + std::to_string(i)},
                      {"text", "t"},
                      {"status", "1"},
                      {"timestamp", std::to_string(1'700'000'000'000ULL + static_cast<uint64_t>(i))},
                      {"actor", writer.id().to_string()}};
            const auto sign = writer.key().sign(vector->calculate_hash(row).value());
            ASSERT_TRUE(sign.has_value());
            row["sign"] = std::string(sign->begin(), sign->end());
            package.rows.push_back(std::move(row));
        }
        const std::string db = "dfs/" + owner.id().to_string() + "/" + kVector;
        // The first vector has served its purpose for hashing. Its files go, so the child builds
        // the table from nothing and the row count left by the kill is its work alone.
        std::filesystem::remove(db);
        std::filesystem::remove(db + ".vector");
        // Both globals are set before the fork, because the child gets a copy of memory and would
        // not see a later change.
        pause_marker = (folder.dir.path() / "paused").string();
        pause_at_row = c.killed_at;

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Registered in the child alone and before its first connection. In the parent it
            // would make the second apply below stop as well.
            sqlite3_auto_extension(reinterpret_cast<void (*)()>(&hook_connection));
            auto received = DfsVector::load_network(&node, owner, owner.id(), kVector, DataSecurity::Plain, kPlain);
            ::_exit(received && received->handle_package(package) ? 0 : 1);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Waits for the marker, but also stops if the child has ended by itself or a minute has
        // passed, so a broken apply fails the test and does not hang it.
        while (!std::filesystem::exists(pause_marker) && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(child, &status, WNOHANG) == child) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const bool paused = std::filesystem::exists(pause_marker);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // Checked after the kill and the wait, because a failing ASSERT leaves the function and
        // would otherwise leave a waiting child behind.
        ASSERT_TRUE(paused) << "the child never reached the row it waits at";

        // The table holds whole transactions only; the sqlite3 tool rolls the
        // rest back from the journal the kill left behind.
        EXPECT_TRUE(std::filesystem::exists(db + "-journal"));
        EXPECT_EQ(sqlite_tool(db, "select count(*) from Vector"), std::vector<std::string>{std::to_string(c.left)});

        // Applied again, the package completes the vector.
        auto again = DfsVector::load_network(&node, owner, owner.id(), kVector, DataSecurity::Plain, kPlain);
        ASSERT_TRUE(again.has_value());
        // Rows that survived the kill come again with equal timestamps and are accepted, so the
        // count ends at the full number without duplicates.
        EXPECT_TRUE(again->handle_package(package));
        EXPECT_EQ(sqlite_tool(db, "select count(*) from Vector"), std::vector<std::string>{std::to_string(c.rows)});
    }
}

// --- Rows and packages that are refused ---

TEST_F(VectorTest, WritersKeepToTheirOwnRows) {
    DfsVector vector = make(by_id());
    DbRow mine{{"id", "k1"}, {"text", "a's"}, {"title", "T1"}};
    ASSERT_TRUE(vector.store_add(mine));
    DfsVector theirs = as(b);
    DbRow same_key{{"id", "k1"}, {"text", "b's"}};
    EXPECT_FALSE(theirs.store_add(same_key));
    DbRow same_title{{"id", "k2"}, {"text", "b's"}, {"title", "T1"}};
    // The key is free, but the unique title belongs to a's row. The store must fail and not
    // displace that row.
    EXPECT_FALSE(theirs.store_add(same_title));
    // Properly signed by b and five seconds newer, so neither signature nor age explains the
    // refusal: the key already belongs to another writer.
    const DbRow replayed = signed_row(vector, b, {{"id", "k1"}, {"text", "b's"}}, Dfs::now_ms() + 5000);
    EXPECT_FALSE(vector.local_add(replayed, true));
    EXPECT_EQ(table("id, text, title, actor"), std::vector<std::string>{"k1|a's|T1|" + owner.to_string()});
    DbRow own_key{{"id", "k3"}, {"text", "b's"}, {"title", "T3"}};
    EXPECT_TRUE(theirs.store_add(own_key));

    // The same in a package: the other writer's rows are skipped.
    auto package = *vector.generate_content_package("");
    package.rows.push_back(replayed);
    EXPECT_TRUE(vector.handle_package(package));
    EXPECT_EQ(table("id, actor"), (std::vector<std::string>{"k1|" + owner.to_string(), "k3|" + b.id().to_string()}));
}

TEST_F(VectorTest, StaleCopiesUndoNothing) {
    DfsVector vector = make(by_id());
    DbRow row{{"id", "k1"}, {"text", "first"}};
    ASSERT_TRUE(vector.store_add(row));
    const DbRow first = row;
    const auto stale_package = *vector.generate_content_package("");
    // Ten milliseconds after the first row, by the same writer, so it replaces that row and turns
    // the package made before it into a stale one.
    const DbRow newer = signed_row(vector, a.writer, {{"id", "k1"}, {"text", "second"}},
                                   std::stoull(first.at("timestamp")) + 10);
    ASSERT_TRUE(vector.local_add(newer, true));
    EXPECT_TRUE(vector.handle_package(stale_package));
    EXPECT_EQ(table("text"), std::vector<std::string>{"second"});

    // A removal is not undone by an older live copy.
    const DbRow tombstone = signed_row(vector, a.writer, {{"id", "k1"}, {"text", "-"}, {"title", "-"}, {"status", "0"}},
                                       std::stoull(newer.at("timestamp")) + 10);
    ASSERT_TRUE(vector.local_add(tombstone, true));
    // Unlike an older copy of a live row, which is accepted and dropped, a live copy older than a
    // tombstone is answered with false.
    EXPECT_FALSE(vector.local_add(newer, true));
    EXPECT_FALSE(vector.local_add(first, true));
    EXPECT_EQ(table("text, status"), std::vector<std::string>{"-|0"});
}

TEST_F(VectorTest, ApackageDoesNotRetypeAHeldVector) {
    DfsVector vector = make(by_id());
    DbRow row{{"id", "k1"}, {"text", "x"}};
    ASSERT_TRUE(vector.store_add(row));
    const std::string companion = read_file(db() + ".vector");
    const auto before = table("id, text, hex(sign), timestamp, status");
    auto package = *vector.generate_content_package("");
    package.content = Json::serialize(by_writer());
    package.collection_template = by_writer();
    // Text and template in the package agree with each other and differ only from the vector
    // already held. The whole package is refused, and companion and rows stay as they were.
    EXPECT_FALSE(vector.handle_package(package));
    EXPECT_EQ(read_file(db() + ".vector"), companion);
    EXPECT_EQ(table("id, text, hex(sign), timestamp, status"), before);
}

TEST_F(VectorTest, KeyColumnsFromElsewhereRunNoStatement) {
    CollectionTemplate hostile = by_id();
    // Column names become part of the SQL text and cannot be bound like values, so a name that is
    // no plain identifier must be refused before any statement is built.
    hostile.primary->m_name = "id; DROP TABLE Vector";
    EXPECT_EQ(DfsVector::create(a.node.get(), a.writer, owner, std::string(64, 'c'), hostile, DataSecurity::Plain,
                                kPlain)
                  .error(),
              DfsVectorError::InvalidSchema);
    EXPECT_FALSE(std::filesystem::exists(Dfs::Path::filePath(owner, std::string(64, 'c'))));

    DfsVector vector = make(by_id());
    DbRow row{{"id", "k1"}, {"text", "x"}};
    ASSERT_TRUE(vector.store_add(row));
    // The template is replaced on disk after creation, so the check made by create no longer
    // covers it. Loading still succeeds; the read has to refuse the name by itself, without
    // reaching the database.
    std::ofstream(db() + ".vector", std::ios::trunc) << Json::serialize(hostile);
    DfsVector reopened = as(a.writer);
    testing_support::LogCapture log;
    EXPECT_EQ(reopened.read_row("k1").error(), DfsVectorError::RowNotFound);
    EXPECT_FALSE(log.contains("[DbConnector]")) << "no statement ran: " << log.text();
    auto package = *vector.generate_content_package("");
    package.collection_template = hostile;
    package.content = Json::serialize(hostile);
    // Under a file id that is not held yet there is no earlier template to conflict with, so the
    // refusal must come from the template's own key name.
    auto elsewhere = DfsVector::load_network(a.node.get(), a.writer, owner, std::string(64, 'f'),
                                             DataSecurity::Plain, kPlain);
    EXPECT_FALSE(elsewhere->handle_package(package));
    EXPECT_EQ(table("id"), std::vector<std::string>{"k1"});
}
