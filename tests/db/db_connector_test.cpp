#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "db_test_support.h"
#include "utils/db_connector.h"
#include "utils/db_transaction.h"

namespace {

// Records the text of every statement SQLite starts on a connection.
struct StatementTrace {
    std::vector<std::string> texts;

    void attach(sqlite3* db) {
        sqlite3_trace_v2(
            db, SQLITE_TRACE_STMT,
            [](unsigned, void* self, void* statement, void*) {
                const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
                static_cast<StatementTrace*>(self)->texts.emplace_back(sql == nullptr ? "" : sql);
                return 0;
            },
            this);
    }
    // The statements that are not the connector's column lookups.
    std::vector<std::string> writes() const {
        std::vector<std::string> out;
        for (const auto& t : texts) {
            if (t.rfind("PRAGMA", 0) != 0) out.push_back(t);
        }
        return out;
    }
};

class DbConnectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(db.open());
        ASSERT_TRUE(db.query("CREATE TABLE T (id INTEGER PRIMARY KEY, a TEXT, b INTEGER, i INT, r REAL, "
                             "n NUMERIC, j JSON, blob BLOB, v VARCHAR(20), low int8)"));
    }

    dbtest::TempFolder folder;
    std::string file = folder.path("test.db");
    DbConnector db{file};
};

}  // namespace

TEST_F(DbConnectorTest, RowWriteTextsAndResults) {
    StatementTrace trace;
    trace.attach(db.getDb());

    dbtest::LogCapture quiet;
    EXPECT_TRUE(db.insert("T", {{"id", "1"}, {"a", "x"}}));
    EXPECT_FALSE(db.insert("T", {{"id", "1"}, {"a", "y"}}));  // ignored on the key conflict
    EXPECT_EQ(quiet.text(), "");
    EXPECT_TRUE(db.replace("T", {{"id", "1"}, {"a", "z"}}));
    EXPECT_EQ(db.select("SELECT a FROM T WHERE id = 1", "", {}).at(0).at("a"), "z");

    // Names and placeholders come from one pass over the row, in one order.
    const auto writes = trace.writes();
    ASSERT_GE(writes.size(), 3u);
    const bool id_first = writes[0].find("('id', 'a')") != std::string::npos;
    EXPECT_EQ(writes[0], id_first ? "INSERT OR IGNORE INTO T ('id', 'a') VALUES (?, ?)"
                                   : "INSERT OR IGNORE INTO T ('a', 'id') VALUES (?, ?)");
    EXPECT_EQ(writes[2].substr(0, 24), "INSERT OR REPLACE INTO T");

    trace.texts.clear();
    EXPECT_TRUE(db.update("T", {{"a", "w"}}, {{"id", "1"}}));
    EXPECT_TRUE(db.delete_row("T", {{"id", "1"}}));
    ASSERT_EQ(trace.writes().size(), 2u);
    EXPECT_EQ(trace.writes()[0], "UPDATE T SET a = ? WHERE id = ?");
    EXPECT_EQ(trace.writes()[1], "DELETE FROM T WHERE id= ?");
    EXPECT_EQ(db.count("T", ""), 0);

    dbtest::LogCapture missing;
    EXPECT_FALSE(db.update("T", {{"a", "w"}}, {{"id", "1"}}));
    EXPECT_TRUE(missing.contains("[DbConnector] ImplementationUpdate: No rows affected: "));
    EXPECT_TRUE(missing.contains("(false): UPDATE T SET a = ? WHERE id = ?"));
    EXPECT_TRUE(db.delete_row("T", {{"id", "1"}}));  // nothing matched: still true

    dbtest::LogCapture empty;
    EXPECT_FALSE(db.insert("T", {}));
    EXPECT_FALSE(db.update("T", {}, {{"id", "1"}}));
    EXPECT_FALSE(db.update("T", {{"a", "1"}}, {}));
    EXPECT_FALSE(db.delete_row("T", {}));
    EXPECT_TRUE(empty.contains(file + "(false): [ImplementationInsert] DBRow is empty"));
    EXPECT_TRUE(empty.contains(file + "(false): [ImplementationUpdate] SET data is empty"));
    EXPECT_TRUE(empty.contains(file + "(false): [ImplementationUpdate] WHERE conditions are empty"));
}

TEST_F(DbConnectorTest, InsertOutcomeTellsASkippedRowFromAFailedWrite) {
    EXPECT_EQ(db.insert_outcome("T", {{"id", "1"}, {"a", "x"}}), InsertOutcome::Added);
    dbtest::LogCapture quiet;
    EXPECT_EQ(db.insert_outcome("T", {{"id", "1"}, {"a", "y"}}), InsertOutcome::Skipped);
    EXPECT_EQ(quiet.text(), "");
    EXPECT_EQ(db.insert_outcome("T", {{"id", "2"}, {"missing", "y"}}), InsertOutcome::Failed);
    EXPECT_EQ(db.insert_outcome("T", {{"id", "2"}, {"b", "not a number"}}), InsertOutcome::Failed);
    EXPECT_EQ(db.insert_outcome("T", {}), InsertOutcome::Failed);
    EXPECT_EQ(db.insert_outcome("T; DROP TABLE T", {{"id", "2"}}), InsertOutcome::Failed);
    EXPECT_EQ(db.select("SELECT id, a FROM T", "", {}), (std::vector<DbRow>{{{"id", "1"}, {"a", "x"}}}));
}

// A table of an attached database, named "schema.table", changes with the
// main file's tables in one transaction: dropped, neither file holds the
// rows; committed, both do (read by the sqlite3 tool).
TEST_F(DbConnectorTest, AnAttachedDatabaseChangesInTheSameTransaction) {
    const std::string other = folder.path("other.db");
    ASSERT_EQ(dbtest::sqlite3_tool(other, "CREATE TABLE U (id INTEGER PRIMARY KEY, r REAL);").exit_code, 0);
    ASSERT_TRUE(db.attach(other, "other"));
    ASSERT_EQ(db.table_columns("other.U").size(), 2u);
    EXPECT_EQ(db.table_columns("other.U")[1].type, "REAL");
    const auto counts = [&] {
        return dbtest::sqlite3_tool(file, "SELECT COUNT(*) FROM T;").out +
               dbtest::sqlite3_tool(other, "SELECT COUNT(*) FROM U;").out;
    };
    {
        DbTransaction dropped(db);
        ASSERT_TRUE(dropped.active());
        ASSERT_TRUE(db.insert("T", {{"id", "1"}}));
        ASSERT_TRUE(db.insert("other.U", {{"id", "1"}, {"r", "2.5"}}));
    }
    EXPECT_EQ(counts(), "0\n0\n");
    DbTransaction transaction(db);
    ASSERT_TRUE(db.insert("T", {{"id", "1"}}));
    ASSERT_TRUE(db.insert("other.U", {{"id", "1"}, {"r", "2.5"}}));
    ASSERT_TRUE(transaction.commit());
    EXPECT_EQ(counts(), "1\n1\n");

    // An update tells a row it changed from none matched and a failed write.
    dbtest::LogCapture quiet;
    EXPECT_EQ(db.update_outcome("other.U", {{"r", "3"}}, {{"id", "1"}}), UpdateOutcome::Updated);
    EXPECT_EQ(db.update_outcome("other.U", {{"r", "3"}}, {{"id", "9"}}), UpdateOutcome::NoMatch);
    EXPECT_EQ(quiet.text(), "");
    EXPECT_EQ(db.update_outcome("other.U", {{"r", "x"}}, {{"id", "1"}}), UpdateOutcome::Failed);
    EXPECT_EQ(dbtest::sqlite3_tool(other, "SELECT r FROM U;").out, "3.0\n");
    // Names are checked part by part.
    EXPECT_FALSE(db.attach(other, "a b"));
    EXPECT_EQ(db.insert_outcome("other.U; DROP TABLE U", {{"id", "2"}}), InsertOutcome::Failed);
    EXPECT_EQ(db.insert_outcome("other.x.U", {{"id", "2"}}), InsertOutcome::Failed);
    EXPECT_EQ(counts(), "1\n1\n");
}

TEST_F(DbConnectorTest, UpdateBindsEveryPlaceholderInItsOrder) {
    ASSERT_TRUE(db.insert("T", {{"id", "1"}, {"a", "one"}, {"b", "10"}}));
    ASSERT_TRUE(db.insert("T", {{"id", "2"}, {"a", "two"}, {"b", "20"}}));
    // Several SET and WHERE values: each lands on its own column.
    ASSERT_TRUE(db.update("T", {{"a", "new"}, {"b", "99"}, {"i", "7"}}, {{"id", "2"}, {"a", "two"}}));
    const auto rows = db.select("SELECT id, a, b, i FROM T ORDER BY id", "", {});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (DbRow{{"id", "1"}, {"a", "one"}, {"b", "10"}}));
    EXPECT_EQ(rows[1], (DbRow{{"id", "2"}, {"a", "new"}, {"b", "99"}, {"i", "7"}}));
    // Typed like an insert: the number is stored as an integer.
    EXPECT_EQ(db.select("SELECT typeof(b) AS t FROM T WHERE id = 2", "", {}).at(0).at("t"), "integer");
}

TEST_F(DbConnectorTest, TypedBinding) {
    struct Case {
        std::string column;
        std::string value;
        bool ok;
        std::string stored;  // as select renders it
        std::string type;    // SQLite's typeof
    };
    const Case cases[] = {
        {"b", "12abc", true, "12", "integer"},
        {"b", "  -7", true, "-7", "integer"},
        {"b", "9223372036854775807", true, "9223372036854775807", "integer"},
        {"b", "9223372036854775808", false, "", ""},
        {"b", "abc!@", false, "", ""},
        {"b", "", false, "", ""},
        {"i", "+42", true, "42", "integer"},
        {"i", "3000000000", false, "", ""},
        {"r", "2.5", true, "2.5", "real"},
        {"r", "3.0", true, "3", "real"},
        {"r", "1e-400", false, "", ""},
        {"r", "1e400", false, "", ""},
        {"r", " 1e-310x", true, "1e-310", "real"},  // a subnormal number is a number
        {"r", "x!y", false, "", ""},
        {"r", "nan", false, "", ""},  // SQLite would keep NULL
        {"r", "inf", false, "", ""},
        {"n", "12", true, "12", "integer"},
        {"n", "2.25", true, "2.25", "real"},
        {"a", "plain", true, "plain", "text"},
        {"j", "{\"k\":1}", true, "{\"k\":1}", "text"},
        // Text a JSON column would turn into a number is kept as written.
        {"j", "0123", true, "0123", "blob"},
        {"j", " 5", true, " 5", "blob"},
        {"j", "-x", true, "-x", "blob"},
        {"blob", std::string("\0\1x", 3), true, std::string("\0\1x", 3), "blob"},
    };
    int id = 100;
    for (const auto& c : cases) {
        dbtest::LogCapture log;
        const bool ok = db.insert("T", {{"id", std::to_string(++id)}, {c.column, c.value}});
        EXPECT_EQ(ok, c.ok) << c.column << " " << c.value;
        if (!c.ok) {
            EXPECT_TRUE(log.contains("ImplementationPrepare: Value for column " + c.column)) << log.text();
            EXPECT_TRUE(log.contains("[DbConnector] ImplementationInsert: Bind failed: ")) << log.text();
            // The value itself never reaches the log (the values here cannot
            // occur in a file name or statement text by chance).
            if (!c.value.empty()) {
                EXPECT_FALSE(log.contains(c.value)) << log.text();
            }
            continue;
        }
        const auto rows = db.select(
            "SELECT " + c.column + ", typeof(" + c.column + ") AS t FROM T WHERE id = " + std::to_string(id), "", {});
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].at(c.column), c.stored) << c.column << " " << c.value;
        EXPECT_EQ(rows[0].at("t"), c.type) << c.column << " " << c.value;
    }
}

TEST_F(DbConnectorTest, UnsupportedTypesAndUnknownColumns) {
    // Only the exact upper-case names are bound; SQLite keeps other names as
    // written (it upper-cases the standard ones itself).
    for (const char* column : {"v", "low"}) {
        dbtest::LogCapture log;
        EXPECT_FALSE(db.insert("T", {{column, "1"}})) << column;
        EXPECT_TRUE(log.contains("[DbConnector] ImplementationPrepare: Column type not supported")) << column;
    }
    dbtest::LogCapture unknown;
    EXPECT_TRUE(db.select("SELECT id FROM T WHERE id = ?", "T", {{"nope", "1"}}).empty());
    EXPECT_TRUE(unknown.contains("[DbConnector] ImplementationPrepare: Column find error"));
    EXPECT_TRUE(unknown.contains("[DbConnector] Select bind error"));
    dbtest::LogCapture no_such_column;
    EXPECT_FALSE(db.insert("T", {{"nope", "x"}}));
    EXPECT_TRUE(no_such_column.contains("[DbConnector] ImplementationInsert: prepare failed: table T has no column named nope"));
    EXPECT_FALSE(db.delete_row("T", {{"nope", "x"}}));
    EXPECT_EQ(db.count("T", ""), 0);
}

// Each row write names itself in its failure lines: a statement that does not
// prepare, a value that does not bind, a statement that does not complete.
TEST_F(DbConnectorTest, RowWriteFailureLines) {
    ASSERT_TRUE(db.insert("T", {{"id", "1"}, {"b", "5"}}));
    ASSERT_TRUE(db.query("CREATE TRIGGER refuse_insert BEFORE INSERT ON T WHEN NEW.id = 99 "
                         "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END"));
    ASSERT_TRUE(db.query("CREATE TRIGGER refuse_update BEFORE UPDATE ON T WHEN NEW.b = 99 "
                         "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END"));
    ASSERT_TRUE(db.query("CREATE TRIGGER refuse_delete BEFORE DELETE ON T WHEN OLD.id = 1 "
                         "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END"));
    struct Case {
        std::function<bool()> write;
        std::vector<std::string> lines;  // in this order
    };
    const std::string failed = "[DbConnector] " + file + "(false): ";
    const Case cases[] = {
        {[&] { return db.insert("T", {{"nope", "1"}}); },
         {failed + "INSERT OR IGNORE INTO T ('nope') VALUES (?)",
          "[DbConnector] ImplementationInsert: prepare failed: table T has no column named nope"}},
        {[&] { return db.replace("T", {{"b", "x!"}}); },
         {"[DbConnector] ImplementationInsert: Bind failed: ", failed + "INSERT OR REPLACE INTO T ('b') VALUES (?)"}},
        {[&] { return db.insert("T", {{"id", "99"}}); },
         {"[DbConnector] ImplementationInsert: Execution failed: refused by trigger",
          failed + "INSERT OR IGNORE INTO T ('id') VALUES (?)"}},
        {[&] { return db.update("T", {{"nope", "1"}}, {{"id", "1"}}); },
         {failed + "UPDATE T SET nope = ? WHERE id = ?", "[DbConnector] ImplementationUpdate: prepare failed: "}},
        {[&] { return db.update("T", {{"b", "x!"}}, {{"id", "1"}}); },
         {"[DbConnector] ImplementationUpdate: Bind failed: ", failed + "UPDATE T SET b = ? WHERE id = ?"}},
        {[&] { return db.update("T", {{"b", "99"}}, {{"id", "1"}}); },
         {"[DbConnector] ImplementationUpdate: Execution failed: refused by trigger",
          failed + "UPDATE T SET b = ? WHERE id = ?"}},
        {[&] { return db.delete_row("T", {{"nope", "1"}}); },
         {failed + "DELETE FROM T WHERE nope= ?", "[DbConnector] Prepare failed: no such column: nope"}},
        // The second line of a delete's bind failure has no prefix.
        {[&] { return db.delete_row("T", {{"b", "x!"}}); },
         {"[DbConnector] Delete row. Bind failed: ", "] " + file + "(false): DELETE FROM T WHERE b= ?"}},
        {[&] { return db.delete_row("T", {{"id", "1"}}); },
         {"[DbConnector] DeleteRow.Execution failed: refused by trigger", failed + "DELETE FROM T WHERE id= ?"}},
    };
    for (const Case& c : cases) {
        dbtest::LogCapture log;
        EXPECT_FALSE(c.write());
        const std::string text = log.text();
        size_t at = 0;
        for (const std::string& line : c.lines) {
            const size_t found = text.find(line, at);
            EXPECT_NE(found, std::string::npos) << line << "\n" << text;
            if (found != std::string::npos) at = found + line.size();
        }
    }
    EXPECT_EQ(db.count("T", ""), 1);
}

TEST_F(DbConnectorTest, ZeroBytesSurviveInsertAndUpdate) {
    const std::string with_zero("ab\0cd", 5);
    ASSERT_TRUE(db.insert("T", {{"id", "1"}, {"a", with_zero}}));
    auto length = [&] {
        return db.select("SELECT length(CAST(a AS BLOB)) AS n FROM T WHERE id = 1", "", {}).at(0).at("n");
    };
    EXPECT_EQ(length(), "5");
    // Text is read by its length: every byte comes back.
    EXPECT_EQ(db.select("SELECT a FROM T WHERE id = 1", "", {}).at(0).at("a"), with_zero);
    ASSERT_TRUE(db.update("T", {{"a", std::string("x\0yz", 4)}}, {{"id", "1"}}));
    EXPECT_EQ(length(), "4");
    auto cursor = db.select_while("SELECT a FROM T WHERE id = 1", "", {});
    ASSERT_TRUE(cursor->next());
    EXPECT_EQ(cursor->getString(0), std::string("x\0yz", 4));
    EXPECT_EQ(cursor->getValue(0), std::string("x\0yz", 4));
    EXPECT_EQ(cursor->dbRow().at("a"), std::string("x\0yz", 4));
}

TEST_F(DbConnectorTest, SelectRendersValuesAndBindsByPlaceholder) {
    ASSERT_TRUE(db.query("INSERT INTO T (id, a, b, r) VALUES (1, NULL, -7, 2.5)"));
    const auto rows = db.select("SELECT * FROM T", "", {});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (DbRow{{"id", "1"}, {"b", "-7"}, {"r", "2.5"}}));  // NULL columns left out

    ASSERT_TRUE(db.insert("T", {{"id", "2"}, {"a", "x"}, {"b", "5"}}));
    ASSERT_TRUE(db.insert("T", {{"id", "3"}, {"a", "5"}, {"b", "2"}}));
    // Named parameters take the value of their name, whatever the map's order.
    for (const char* text : {"SELECT id FROM T WHERE a = @a AND b = @b", "SELECT id FROM T WHERE b = :b AND a = $a"}) {
        const auto found = db.select(text, "T", {{"a", "x"}, {"b", "5"}});
        ASSERT_EQ(found.size(), 1u) << text;
        EXPECT_EQ(found[0].at("id"), "2");
    }
    // One anonymous placeholder with one value.
    EXPECT_EQ(db.select("SELECT id FROM T WHERE b = ?", "T", {{"b", "2"}}).at(0).at("id"), "3");
    // Several anonymous placeholders cannot be matched to a hash map: refused.
    dbtest::LogCapture ambiguous;
    EXPECT_TRUE(db.select("SELECT id FROM T WHERE a = ? AND b = ?", "T", {{"a", "x"}, {"b", "5"}}).empty());
    EXPECT_TRUE(ambiguous.contains("[DbConnector] Select bind error"));
    // A value without its parameter, or a parameter without its value.
    EXPECT_TRUE(db.select("SELECT id FROM T WHERE a = @a", "T", {{"a", "x"}, {"b", "5"}}).empty());
    EXPECT_TRUE(db.select("SELECT id FROM T WHERE a = @a AND b = @b", "T", {{"a", "x"}}).empty());
    // A conversion failure is reported, not thrown.
    EXPECT_TRUE(db.select("SELECT id FROM T WHERE b = @b", "T", {{"b", "zz"}}).empty());
    // count with bound values.
    EXPECT_EQ(db.count("T", "b >= @b", {{"b", "5"}}), 1);
    EXPECT_EQ(db.count("T", ""), 3);
    EXPECT_EQ(db.count("T", "b > 100"), 0);
}

TEST_F(DbConnectorTest, StatementFailuresAreLoggedAndReported) {
    ASSERT_TRUE(db.insert("T", {{"id", "1"}}));
    dbtest::LogCapture select_in_query;
    EXPECT_FALSE(db.query("SELECT * FROM T"));
    EXPECT_TRUE(select_in_query.contains(file + "(false): SELECT * FROM T"));
    EXPECT_TRUE(select_in_query.contains("[DbConnector] Query error: "));

    // Only the first of two statements runs.
    EXPECT_TRUE(db.query("DELETE FROM T WHERE id = 1; INSERT INTO T (id) VALUES (9)"));
    EXPECT_EQ(db.count("T", ""), 0);

    dbtest::LogCapture missing;
    EXPECT_EQ(db.count("Missing", ""), 0);
    EXPECT_TRUE(missing.contains("SELECT COUNT(*) FROM Missing  error: no such table: Missing"));
    EXPECT_TRUE(missing.contains("(DbConnectorType::Regular)"));
    EXPECT_TRUE(db.table_columns("Missing").empty());
    EXPECT_TRUE(db.select("SELEC nothing", "", {}).empty());
    EXPECT_FALSE(db.query(""));

    dbtest::LogCapture spaced;
    EXPECT_TRUE(db.create_table("CREATE TABLE\n  W  (x\tINTEGER,\n\n y TEXT)"));
    EXPECT_TRUE(db.table_exists("W"));
    EXPECT_FALSE(db.create_table("CREATE TABLE\n  W  (x INTEGER)"));
    EXPECT_TRUE(spaced.contains("(false): CREATE TABLE W (x INTEGER)"));
}

TEST_F(DbConnectorTest, NamesFromOutsideNeverReachTheStatement) {
    StatementTrace trace;
    trace.attach(db.getDb());
    ASSERT_TRUE(db.insert("T", {{"id", "1"}}));
    trace.texts.clear();
    const std::string bad_names[] = {"T; DROP TABLE T", "T (id) VALUES (5); --", "", "select", "T'"};
    for (const auto& name : bad_names) {
        EXPECT_FALSE(db.insert(name, {{"id", "2"}}));
        EXPECT_FALSE(db.replace("T", {{name, "2"}}));
        EXPECT_FALSE(db.update(name, {{"a", "x"}}, {{"id", "1"}}));
        EXPECT_FALSE(db.update("T", {{name, "x"}}, {{"id", "1"}}));
        EXPECT_FALSE(db.update("T", {{"a", "x"}}, {{name, "1"}}));
        EXPECT_FALSE(db.delete_row("T", {{name, "1"}}));
        EXPECT_FALSE(db.drop_table(name));
        EXPECT_TRUE(db.select_all(name, -1).empty());
        EXPECT_FALSE(db.create_table(name, {{"x", "INTEGER"}}));
        EXPECT_FALSE(db.create_table("Ok", {{name, "INTEGER"}}));
        EXPECT_FALSE(db.table_exists(name));
    }
    EXPECT_EQ(db.count("T; DROP TABLE T", ""), 0);
    for (const auto& text : trace.texts) {
        EXPECT_EQ(text.find("DROP"), std::string::npos) << text;
        EXPECT_EQ(text.find("select"), std::string::npos) << text;
    }
    EXPECT_EQ(db.count("T", ""), 1);
    EXPECT_FALSE(db.table_exists("Ok"));
}

TEST(DbConnector, OpenAndCloseLifecycle) {
    dbtest::TempFolder folder;
    const std::string name = folder.path("empty.db");
    {
        DbConnector db(name);
        EXPECT_FALSE(db.is_open());
        EXPECT_TRUE(db.close());  // not open: nothing to do
        ASSERT_TRUE(db.open());
        EXPECT_TRUE(std::filesystem::exists(name));
        EXPECT_TRUE(db.close());
        EXPECT_FALSE(std::filesystem::exists(name));  // nothing written: removed
        EXPECT_EQ(db.getDb(), nullptr);
        ASSERT_TRUE(db.open());  // a closed connector opens again
        ASSERT_TRUE(db.query("CREATE TABLE x (a INT)"));
    }  // the destructor closes
    EXPECT_TRUE(std::filesystem::exists(name));

    // SQLite refuses: the handle is released (the leak checker watches).
    dbtest::LogCapture log;
    DbConnector nowhere(folder.path("missing/dir/x.db"));
    EXPECT_FALSE(nowhere.open());
    EXPECT_FALSE(nowhere.is_open());
    EXPECT_TRUE(log.contains("missing/dir/x.db, failed to open database: unable to open database file"));
    // A name SQLite opens without a file is not reported as open.
    DbConnector memory(":memory:");
    EXPECT_FALSE(memory.open());

    // Moving hands over the connection; the source closes nothing.
    DbConnector first(name);
    ASSERT_TRUE(first.open());
    DbConnector second(std::move(first));
    EXPECT_FALSE(first.is_open());
    EXPECT_EQ(first.file(), "");
    EXPECT_TRUE(second.is_open());
    EXPECT_EQ(second.select("SELECT name FROM sqlite_master", "", {}).size(), 1u);
    auto checked = FsPath::create(folder.path("other.db"));
    ASSERT_TRUE(checked);
    DbConnector from_fs_path(*checked);
    EXPECT_EQ(from_fs_path.file(), checked->native());
    DbConnector third(std::filesystem::path(folder.path("other.db")));
    third = std::move(second);
    EXPECT_EQ(third.file(), name);
    EXPECT_TRUE(third.is_open());
    EXPECT_FALSE(DbConnector::sqlite_version().isEmpty());
}

TEST(DbConnector, CompressedFileRoundTrip) {
    dbtest::TempFolder folder;
    const std::string name = folder.path("packed.db");
    {
        DbConnector db(name, DbConnectorType::Compressed);
        EXPECT_EQ(db.file(), name + ".temp");
        EXPECT_FALSE(std::filesystem::exists(name + ".temp"));  // nothing to unpack
        ASSERT_TRUE(db.open());
        ASSERT_TRUE(db.query("CREATE TABLE t (k TEXT)"));
        ASSERT_TRUE(db.insert("t", {{"k", "kept"}}));
        ASSERT_TRUE(db.close());
    }
    EXPECT_FALSE(std::filesystem::exists(name + ".temp"));
    ASSERT_TRUE(std::filesystem::exists(name));

    // The file is a 4-byte big-endian length and a zlib stream: Python's zlib
    // unpacks it, and the sqlite3 tool reads the result.
    const std::string plain = folder.path("plain.db");
    const auto python = Oracle::python(
        "import sys, zlib, struct\n"
        "source, target = sys.stdin.read().split('\\n')[:2]\n"
        "d = open(source, 'rb').read()\n"
        "raw = zlib.decompress(d[4:])\n"
        "assert struct.unpack('>I', d[:4])[0] == len(raw)\n"
        "open(target, 'wb').write(raw)\n",
        name + "\n" + plain + "\n");
    ASSERT_EQ(python.exit_code, 0) << python.err;
    EXPECT_EQ(dbtest::sqlite3_tool(plain, "SELECT k FROM t;").out, "kept\n");

    DbConnector again(name, DbConnectorType::Compressed);
    ASSERT_TRUE(again.open());
    EXPECT_EQ(again.select("SELECT k FROM t", "", {}).at(0).at("k"), "kept");
    DbConnector moved(std::move(again));  // the type moves along
    ASSERT_TRUE(moved.insert("t", {{"k", "more"}}));
    ASSERT_TRUE(moved.close());
    DbConnector third(name, DbConnectorType::Compressed);
    ASSERT_TRUE(third.open());
    EXPECT_EQ(third.count("t", ""), 2);

    // An unused compressed connector leaves no working copy and no file.
    const std::string unused = folder.path("unused.db");
    {
        DbConnector db(unused, DbConnectorType::Compressed);
        ASSERT_TRUE(db.open());
        EXPECT_TRUE(db.close());
    }
    EXPECT_FALSE(std::filesystem::exists(unused));
    EXPECT_FALSE(std::filesystem::exists(unused + ".temp"));
}

TEST(DbConnector, CreateTableFromSchema) {
    using namespace sqlite::literals;
    dbtest::TempFolder folder;
    DbConnector db(folder.path("schema.db"));
    ASSERT_TRUE(db.open());

    DbSchema reserved("select");
    reserved.add_column("a"_int);
    dbtest::LogCapture nothing;
    EXPECT_EQ(db.create_table(reserved).error(), SqlError::ReservedWord);
    EXPECT_EQ(nothing.text(), "");
    EXPECT_TRUE(db.table_names().empty());

    DbSchema good("Good");
    good.add_columns("a"_int.primary_key(SqlAutoincrement::Autoincrement), "b"_text.not_null());
    auto text = db.create_table(good);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, *good.to_sql());
    EXPECT_TRUE(db.table_exists("Good"));

    // A schema without columns makes no statement: SQLite would refuse it.
    DbSchema empty("NoColumns");
    EXPECT_EQ(empty.to_sql().error(), SqlError::NoColumns);
    EXPECT_EQ(db.create_table(empty).error(), SqlError::NoColumns);
    EXPECT_FALSE(db.table_exists("NoColumns"));

    // A schema SQLite refuses still returns its text, and the failure is
    // logged at Critical. (Two columns of one name, or two primary keys, are
    // refused by the schema itself; a check on a column the table lacks only
    // by SQLite.)
    DbSchema twice("Twice");
    twice.add_columns("a"_int.check("missing > 0"));
    dbtest::LogCapture critical;
    auto refused = db.create_table(twice);
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, *twice.to_sql());
    EXPECT_TRUE(critical.contains("[Critical]")) << critical.text();
    EXPECT_TRUE(critical.contains("table Twice was not created"));
}

// Two database files, four threads, two connectors per file: every write lands.
TEST(DbConnector, ConcurrentWritersLoseNothing) {
    dbtest::TempFolder folder;
    const std::string files[] = {folder.path("one.db"), folder.path("two.db")};
    for (const auto& f : files) {
        DbConnector db(f);
        ASSERT_TRUE(db.open());
        ASSERT_TRUE(db.query("CREATE TABLE w (thread INTEGER, n INTEGER, payload TEXT)"));
        ASSERT_TRUE(db.close());
    }
    constexpr int kRows = 200;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            DbConnector db(files[t % 2]);
            // The test is about locking, not durability: no sync per commit.
            if (!db.open() || !db.query("PRAGMA synchronous = OFF")) {
                ++failures;
                return;
            }
            for (int n = 0; n < kRows; ++n) {
                if (!db.insert("w", {{"thread", std::to_string(t)}, {"n", std::to_string(n)}, {"payload", "p"}})) {
                    ++failures;
                }
                if (n % 50 == 0 && db.count("w", "thread = @thread", {{"thread", std::to_string(t)}}) != n + 1) {
                    ++failures;
                }
            }
            db.close();
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    for (const auto& f : files) {
        auto result = dbtest::sqlite3_tool(f, "SELECT thread, COUNT(DISTINCT n) FROM w GROUP BY thread;");
        EXPECT_EQ(result.exit_code, 0) << result.err;
        const bool first = f == files[0];
        EXPECT_EQ(result.out, first ? "0|200\n2|200\n" : "1|200\n3|200\n");
    }
}

// A transaction's rows land together or not at all, unseen by other
// connections until the commit. While it holds the file, another thread's
// write waits for it (and then lands) without holding up the transaction's
// own next statement.
TEST(DbTransaction, CommitsWholeWhileOtherWritersWait) {
    dbtest::TempFolder folder;
    const std::string file = folder.path("t.db");
    DbConnector writer(file);
    ASSERT_TRUE(writer.open());
    ASSERT_TRUE(writer.query("CREATE TABLE t (n INTEGER PRIMARY KEY)"));
    {
        DbTransaction dropped(writer);
        ASSERT_TRUE(dropped.active());
        ASSERT_TRUE(writer.insert("t", {{"n", "1"}}));
    }
    EXPECT_EQ(writer.count("t", ""), 0) << "a transaction without a commit is rolled back";

    DbTransaction transaction(writer);
    ASSERT_TRUE(transaction.active());
    ASSERT_TRUE(writer.insert("t", {{"n", "1"}}));
    std::atomic<bool> started{false};
    std::atomic<bool> other_wrote{false};
    std::thread other([&] {
        DbConnector db(file);
        if (!db.open()) return;
        started = true;
        other_wrote = db.insert("t", {{"n", "2"}});
    });
    while (!started) std::this_thread::yield();
    // Lets the other writer reach its wait; without it the test still holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(writer.insert("t", {{"n", "3"}}));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2))
        << "the transaction's statement waited for the writer that waits for it";
    const auto outside = dbtest::sqlite3_tool(file, "SELECT COUNT(*) FROM t;");
    EXPECT_EQ(outside.out, "0\n") << outside.err;
    ASSERT_TRUE(transaction.commit());
    EXPECT_FALSE(transaction.active());
    other.join();
    EXPECT_TRUE(other_wrote.load());
    EXPECT_EQ(dbtest::sqlite3_tool(file, "SELECT n FROM t ORDER BY n;").out, "1\n2\n3\n");
}

// The one text form of a value per column type: written in that form, every
// value reads back byte for byte through select and a cursor alike. Python
// judges the texts (strict UTF-8 without NUL) and the numbers (the canonical
// form names the same number), the sqlite3 tool reads the stored bytes.
TEST_F(DbConnectorTest, CanonicalValuesReadBackAsWritten) {
    using namespace std::string_literals;
    struct Case {
        const char* column;  // b INTEGER, i INT, r REAL, n NUMERIC, a TEXT, j JSON, blob BLOB
        std::string value;
        std::optional<std::string> canonical;
    };
    const std::string words = "r\u00e9sum\u00e9 \u65e5\u672c \U0001F642";
    const std::vector<Case> cases = {
        {"b", "42", "42"},
        {"b", "-42", "-42"},
        {"b", "0", "0"},
        {"b", "-0", "0"},
        {"b", "+1", "1"},
        {"b", "0700000000001", "700000000001"},
        {"b", "9223372036854775807", "9223372036854775807"},
        {"b", "9223372036854775808", std::nullopt},
        {"b", "1x", std::nullopt},
        {"b", " 1", std::nullopt},
        {"b", "1.5", std::nullopt},
        {"b", "", std::nullopt},
        {"i", "2147483647", "2147483647"},
        {"i", "2147483648", std::nullopt},
        {"r", "3", "3"},
        {"r", "3.0", "3"},
        {"r", "2.50", "2.5"},
        {"r", "+2.5", "2.5"},
        {"r", "0.1", "0.1"},
        {"r", "-0", "0"},
        {"r", "1e20", "1e+20"},
        {"r", "1.5e-7", "1.5e-07"},
        {"r", "123456789.125", "123456789.125"},
        {"r", "nan", std::nullopt},
        {"r", "inf", std::nullopt},
        {"r", "1e400", std::nullopt},
        {"r", "2,5", std::nullopt},
        // Subnormal numbers are numbers: written and read back exactly.
        {"r", "5e-324", "5e-324"},
        {"r", "-1e-310", "-1e-310"},
        {"r", "4.9406564584124654e-324", "5e-324"},
        {"r", "2.225073858507201e-308", "2.225073858507201e-308"},
        // Below the least of them the text names no double but zero.
        {"r", "1e-400", std::nullopt},
        {"r", "2e-324", std::nullopt},
        {"n", "1e-310", "1e-310"},
        {"n", "7.0", "7"},
        {"n", "7.5", "7.5"},
        {"n", "1e20", "1e+20"},
        {"a", "plain", "plain"},
        {"a", words, words},
        {"a", "", ""},
        {"a", "a\0b"s, std::nullopt},
        {"a", "r\xff", std::nullopt},
        {"a", "\xc0\xaf", std::nullopt},          // an overlong '/'
        {"a", "\xed\xa0\x80", std::nullopt},      // a surrogate
        {"a", "\xf4\x90\x80\x80", std::nullopt},  // past U+10FFFF
        {"j", "{\"k\":\"\u00e9\"}", "{\"k\":\"\u00e9\"}"},
        {"j", "0123", "0123"},
        {"j", "1e3", "1e3"},
        {"j", "x\0"s, std::nullopt},
        {"blob", "\0\xff\x01"s, "\0\xff\x01"s},
    };
    const auto type_of = [](const std::string& column) -> std::string {
        if (column == "b") return "INTEGER";
        if (column == "i") return "INT";
        if (column == "r") return "REAL";
        if (column == "n") return "NUMERIC";
        if (column == "a") return "TEXT";
        if (column == "j") return "JSON";
        return "BLOB";
    };
    std::string judged;  // one line per case for Python
    int id = 500;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.column) + " " + Oracle::hex(c.value));
        const std::string type = type_of(c.column);
        const auto canonical = DbConnector::canonical_value(type, c.value);
        EXPECT_EQ(canonical, c.canonical);
        const char* kind = type == "INTEGER" || type == "INT" ? "int" : type == "BLOB" ? "bytes" : "text";
        if (type == "REAL" || type == "NUMERIC") kind = "real";
        judged += fmt::format("{} {} {}\n", kind, Oracle::hex(c.value), Oracle::hex(canonical.value_or("")));
        if (!canonical) continue;
        EXPECT_EQ(DbConnector::canonical_value(type, *canonical), canonical) << "a canonical form is its own";

        const std::string key = std::to_string(++id);
        ASSERT_TRUE(db.insert("T", {{"id", key}, {c.column, *canonical}}));
        const std::string query = fmt::format("SELECT {} FROM T WHERE id = {}", c.column, key);
        EXPECT_EQ(db.select(query, "", {}).at(0).at(c.column), *canonical);
        auto cursor = db.select_while(query, "", {});
        ASSERT_TRUE(cursor->next());
        EXPECT_EQ(cursor->getValue(0), *canonical);
        if (kind == std::string("text") || kind == std::string("bytes")) {
            const auto stored = dbtest::sqlite3_tool(file, fmt::format("SELECT lower(hex(CAST({} AS BLOB))) FROM T "
                                                                       "WHERE id = {};",
                                                                       c.column, key));
            EXPECT_EQ(stored.out, Oracle::hex(*canonical) + "\n") << stored.err;
        } else if (kind == std::string("real")) {
            // The stored number is the one SQLite's own reading of the text
            // names.
            const auto stored =
                dbtest::sqlite3_tool(file, fmt::format("SELECT {0} = {1} FROM T WHERE id = {2};", c.column, c.value, key));
            EXPECT_EQ(stored.out, "1\n") << stored.err;
        }
    }
    // Python: a text is accepted exactly when it decodes as strict UTF-8
    // without NUL; a canonical number names the number of the value.
    const auto python = Oracle::python(
        "import sys\n"
        "for line in sys.stdin.read().splitlines():\n"
        "    kind, value, form = (line.split(' ') + [''])[:3]\n"
        "    value, form = bytes.fromhex(value), bytes.fromhex(form)\n"
        "    if kind == 'text':\n"
        "        try:\n"
        "            ok = b'\\0' not in value and value.decode('utf-8') is not None\n"
        "        except UnicodeDecodeError:\n"
        "            ok = False\n"
        "        print('accepted' if ok else 'refused')\n"
        "    elif kind == 'bytes':\n"
        "        print('accepted')\n"
        "    elif not form:\n"
        "        print('refused')\n"
        "    else:\n"
        "        read = int if kind == 'int' else float\n"
        "        print('accepted' if read(value) == read(form) else 'another number')\n",
        judged);
    ASSERT_EQ(python.exit_code, 0) << python.err;
    const auto verdicts = Oracle::lines(python.out);
    ASSERT_EQ(verdicts.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(std::string(cases[i].column) + " " + Oracle::hex(cases[i].value));
        EXPECT_EQ(verdicts[i], cases[i].canonical ? "accepted" : "refused");
    }

    // A row: every value of a known column in its form; other keys as given.
    const auto row = DbConnector::canonical_row(db.table_columns("T"), {{"b", "+7"}, {"r", "1.50"}, {"x", "?"}});
    EXPECT_EQ(row, (DbRow{{"b", "7"}, {"r", "1.5"}, {"x", "?"}}));
    EXPECT_FALSE(DbConnector::canonical_row(db.table_columns("T"), {{"b", "1"}, {"a", "a\0"s}}));
    EXPECT_FALSE(DbConnector::canonical_value("VARCHAR(20)", "x"));
}

// One connector shared by two threads while another connection holds its
// file: the first thread's write waits for that lock inside SQLite (keeping
// the connection) and gives up only dbmutex meanwhile; the second waits for
// the connector, not inside SQLite holding dbmutex, so nobody waits for good
// and the second runs after the first.
TEST(DbConnector, ASharedConnectorWaitsOutAnotherConnectionsLock) {
    dbtest::TempFolder folder;
    const std::string file = folder.path("shared.db");
    DbConnector holder(file);
    ASSERT_TRUE(holder.open());
    ASSERT_TRUE(holder.query("CREATE TABLE t (n INTEGER)"));
    DbConnector shared(file);
    ASSERT_TRUE(shared.open());
    std::atomic<bool> insert_started{false};
    sqlite3_trace_v2(
        shared.getDb(), SQLITE_TRACE_STMT,
        [](unsigned, void* flag, void* statement, void*) {
            const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
            if (sql != nullptr && std::string_view(sql).starts_with("INSERT")) {
                static_cast<std::atomic<bool>*>(flag)->store(true);
            }
            return 0;
        },
        &insert_started);

    auto transaction = std::make_unique<DbTransaction>(holder);
    ASSERT_TRUE(transaction->active());
    auto first = std::async(std::launch::async, [&] { return shared.insert("t", {{"n", "1"}}); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!insert_started && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(insert_started.load());
    auto second = std::async(std::launch::async, [&] { return shared.count("t", ""); });
    // Lets the second reach its wait; without it the test still holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto commit = std::async(std::launch::async, [&] { return transaction->commit(); });

    const auto ends = [](auto& future) { return future.wait_for(std::chrono::seconds(20)) == std::future_status::ready; };
    if (!ends(commit) || !ends(first) || !ends(second)) {
        ADD_FAILURE() << "threads sharing a connector wait for each other for good";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    EXPECT_TRUE(commit.get());
    EXPECT_TRUE(first.get());
    EXPECT_EQ(second.get(), 1) << "the second thread's statement ran after the first's";
    sqlite3_trace_v2(shared.getDb(), 0, nullptr, nullptr);
}

TEST(DbConnectorDeathTest, CallerBugsStopTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    dbtest::TempFolder folder;
    EXPECT_DEATH({ DbConnector db(""); }, "");
    EXPECT_DEATH({ DbConnector db(static_cast<const char*>(nullptr)); }, "");
    EXPECT_DEATH(
        {
            DbConnector db(folder.path("closed.db"));
            db.select("SELECT 1", "", {});
        },
        "");
    EXPECT_DEATH(
        {
            DbConnector db(folder.path("double.db"));
            db.open();
            db.open();
        },
        "");
    EXPECT_DEATH(
        {
            DbConnector db(folder.path("values.db"));
            db.open();
            db.select("SELECT 1 WHERE 1 = ?", "", {{"a", "1"}});
        },
        "");
}
