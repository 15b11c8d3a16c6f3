/*
 * Checks operations on whole tables: the digest and byte count from hash_size, the JSON dump, full
 * reads, and creating, listing and dropping tables. Expected digests come from running b3sum on
 * bytes written out by hand, so they do not depend on the code under test. The digest test keeps
 * adding tables to one database, and its expected byte string grows with them.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include "db_test_support.h"
#include "utils/db_connector.h"

namespace {

// BLAKE3 of the bytes, by the independent b3sum tool.
std::string b3sum(const std::string& bytes) {
    const auto result = Oracle::run("b3sum", {"--no-names"}, bytes);
    // This text can equal no hex digest, so a failed tool run shows up as a mismatch in the
    // calling test.
    if (result.exit_code != 0) return "b3sum failed";
    return Oracle::lines(result.out).at(0);
}

class DbTablesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(db.open());
    }
    DbConnector open_other(const std::string& name) {
        DbConnector other(folder.path(name));
        // EXPECT and not ASSERT, because ASSERT returns without a value and so needs a void
        // function.
        EXPECT_TRUE(other.open());
        return other;
    }

    dbtest::TempFolder folder;
    DbConnector db{folder.path("tables.db")};
};

}  // namespace

TEST_F(DbTablesTest, DigestOfNothingAndOfKnownBytes) {
    const auto empty = db.hash_size("a");
    EXPECT_EQ(empty.first, b3sum(""));
    EXPECT_EQ(empty.second, 0u);

    // Table name, column names, then every cell in the order column's order,
    // back to back: "T" "a" "b" "1" "x" "2" "y".
    ASSERT_TRUE(db.query("CREATE TABLE T (a INTEGER, b TEXT)"));
    // The row with a = 2 goes in first, so the expected 1x2y holds only if rows are read in the
    // order of a.
    ASSERT_TRUE(db.insert("T", {{"a", "2"}, {"b", "y"}}));
    ASSERT_TRUE(db.insert("T", {{"a", "1"}, {"b", "x"}}));
    const auto digest = db.hash_size("a");
    EXPECT_EQ(digest.first, b3sum("Tab1x2y"));
    EXPECT_EQ(digest.second, 7u);

    // NULL adds nothing, a real adds SQLite's text of it, a blob its bytes.
    ASSERT_TRUE(db.query("CREATE TABLE U (a INTEGER, r REAL, z BLOB)"));
    ASSERT_TRUE(db.query("INSERT INTO U VALUES (5, 2.5, NULL), (6, NULL, x'0001')"));
    const auto mixed = db.hash_size("a");
    // The 18 bytes are 7 from T, 4 for Uarz, 4 for 5 and 2.5, 1 for 6 and 2 for the blob. The
    // length is explicit because the blob contains a zero byte.
    EXPECT_EQ(mixed.first, b3sum(std::string("Tab1x2yUarz52.56\0\1", 18)));
    EXPECT_EQ(mixed.second, 18u);

    // A table without the order column adds its name and column names only;
    // an order column that is not a valid name reads no rows at all.
    ASSERT_TRUE(db.query("CREATE TABLE V (c TEXT)"));
    ASSERT_TRUE(db.query("INSERT INTO V VALUES ('row')"));
    EXPECT_EQ(db.hash_size("a").first, b3sum(std::string("Tab1x2yUarz52.56\0\1Vc", 20)));
    // Names and columns still count here, but the cells of T and U drop out. The next check shows
    // that the DROP in the text was not run.
    EXPECT_EQ(db.hash_size("a; DROP TABLE T").first, b3sum("TabUarzVc"));
    EXPECT_TRUE(db.table_exists("T"));
}

TEST_F(DbTablesTest, EqualContentEqualDigestAndOneCellChangesIt) {
    auto fill = [](DbConnector& target, bool reversed) {
        ASSERT_TRUE(target.query("CREATE TABLE data (actor TEXT, value INTEGER)"));
        // AUTOINCREMENT makes SQLite create sqlite_sequence, which the table list below expects.
        ASSERT_TRUE(target.query("CREATE TABLE seq (id INTEGER PRIMARY KEY AUTOINCREMENT, actor TEXT)"));
        std::vector<std::pair<std::string, std::string>> rows = {{"a1", "10"}, {"b2", "20"}, {"c3", "30"}};
        // The same rows go in backwards, so equal digests show that insertion order has no effect.
        if (reversed) std::reverse(rows.begin(), rows.end());
        for (const auto& [actor, value] : rows) {
            ASSERT_TRUE(target.insert("data", {{"actor", actor}, {"value", value}}));
        }
        ASSERT_TRUE(target.insert("seq", {{"actor", "a1"}}));
    };
    fill(db, false);
    DbConnector other = open_other("other.db");
    fill(other, true);

    const auto first = db.hash_size("actor");
    EXPECT_EQ(first, other.hash_size("actor"));
    // 64 hex digits are the 32 bytes of a BLAKE3 digest.
    EXPECT_EQ(first.first.size(), 64u);

    // sqlite_sequence is a table of the database like any other.
    EXPECT_EQ(db.table_names(), (std::vector<std::string>{"data", "seq", "sqlite_sequence"}));
    EXPECT_TRUE(db.toJsonObject().contains("sqlite_sequence"));

    // 20 becomes 21, a text of the same length: the digest must change while the byte count stays.
    ASSERT_TRUE(other.update("data", {{"value", "21"}}, {{"actor", "b2"}}));
    const auto changed = other.hash_size("actor");
    EXPECT_NE(changed.first, first.first);
    EXPECT_EQ(changed.second, first.second);
}

TEST_F(DbTablesTest, JsonDumpAndWholeTableReads) {
    ASSERT_TRUE(db.create_table("T", {{"a", "INTEGER"}, {"b", "TEXT NOT NULL"}, {"c", "TEXT"}}));
    EXPECT_EQ(db.table_columns("T").size(), 3u);
    // NOT NULL is a constraint and not part of the reported type.
    EXPECT_EQ(db.table_columns("T")[1].type, "TEXT");
    ASSERT_TRUE(db.insert("T", {{"a", "1"}, {"b", "x"}}));
    // Column c was not given, so it is NULL and has no key in the dump; the integer appears as
    // text.
    EXPECT_EQ(QJsonDocument(db.toJsonObject()).toJson(QJsonDocument::Compact), R"({"T":[{"a":"1","b":"x"}]})");
    EXPECT_EQ(db.toJsonDocument().object(), db.toJsonObject());

    ASSERT_TRUE(db.insert("T", {{"a", "2"}, {"b", "y"}}));
    ASSERT_TRUE(db.insert("T", {{"a", "3"}, {"b", "z"}}));
    // A limit of 0 or below means no limit.
    EXPECT_EQ(db.select_all("T", 0).size(), 3u);
    EXPECT_EQ(db.select_all("T", -1).size(), 3u);
    EXPECT_EQ(db.select_all("T", 2).size(), 2u);

    // Dropping a table that does not exist counts as success.
    EXPECT_TRUE(db.drop_table("Missing"));
    EXPECT_FALSE(db.table_exists("Missing"));
    EXPECT_TRUE(db.table_exists("T"));
    EXPECT_TRUE(db.drop_table("T"));
    EXPECT_FALSE(db.table_exists("T"));
    EXPECT_TRUE(db.toJsonObject().isEmpty());

    EXPECT_FALSE(db.create_table("", {{"a", "INTEGER"}}));
    EXPECT_FALSE(db.create_table("E", {}));
}

TEST_F(DbTablesTest, TableNamesSortByteWise) {
    ASSERT_TRUE(db.query("CREATE TABLE b (x INT)"));
    ASSERT_TRUE(db.query("CREATE TABLE Z (x INT)"));
    ASSERT_TRUE(db.query("CREATE TABLE a (x INT)"));
    // Upper case sorts before lower case by byte value: Z is 0x5A, a is 0x61. A sort that ignored
    // case would put Z last.
    EXPECT_EQ(db.table_names(), (std::vector<std::string>{"Z", "a", "b"}));
}
