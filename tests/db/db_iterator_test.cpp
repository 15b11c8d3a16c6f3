/*
 * Checks the cursor returned by select_while, which hands out rows one by one through next() while
 * its getters read the current row as text, number or blob. The fixture fills a new database with
 * two rows in T and one in U, and the expected values trace back to those inserts. Beyond plain
 * reads, the tests cover a finished result, a text that does not prepare, equal column names in a
 * join, and bound values that are temporary or cannot be bound.
 */
#include <gtest/gtest.h>

#include <QtGlobal>

#include "db_test_support.h"
#include "utils/db_connector.h"

namespace {

class DbIteratorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(db.open());
        ASSERT_TRUE(db.query("CREATE TABLE T (id INTEGER, a TEXT, r REAL, b BLOB)"));
        ASSERT_TRUE(db.query("CREATE TABLE U (id INTEGER, t_id INTEGER)"));
        // The blob starts with a zero byte, so a read that stopped at the first zero would lose
        // it. The second row has NULL in a and b.
        ASSERT_TRUE(db.query("INSERT INTO T VALUES (-42, '12', 1.0, x'00ff'), (7, NULL, 2.5, NULL)"));
        ASSERT_TRUE(db.query("INSERT INTO U VALUES (1, -42)"));
    }

    // db takes its path from folder, so folder must be declared first; it is also destroyed last.
    dbtest::TempFolder folder;
    DbConnector db{folder.path("cursor.db")};
};

// Global because a Qt message handler is a plain function pointer and cannot carry state.
QStringList g_debug_messages;
void capture_debug(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtDebugMsg) g_debug_messages.append(message);
}

}  // namespace

TEST_F(DbIteratorTest, ReadsColumnsOfEachRow) {
    auto cursor = db.select_while("SELECT id, a, r, b FROM T ORDER BY id", "", {});
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(cursor->columnCount(), 4);
    EXPECT_EQ(cursor->columnName(1), "a");
    EXPECT_EQ(cursor->columnName(4), "");
    EXPECT_EQ(cursor->columnName(-1), "");

    ASSERT_TRUE(cursor->next());
    EXPECT_EQ(cursor->columnType(0), SQLITE_INTEGER);
    EXPECT_EQ(cursor->getValue(0), "-42");
    EXPECT_EQ(cursor->getValue(2), "1");  // the shortest text of the double
    EXPECT_EQ(cursor->getInt64(1), 12);  // SQLite parses the text 12
    EXPECT_EQ(cursor->getString(1), "12");
    // The length 2 is given because a string built from the bare literal would end at its leading
    // zero.
    EXPECT_EQ(cursor->getBlob(3), std::string("\0\xff", 2));
    EXPECT_EQ(cursor->getBlob(0), "-42");  // a number in SQLite's text form
    EXPECT_DOUBLE_EQ(cursor->getDouble(2), 1.0);
    EXPECT_EQ(cursor->dbRow(), (DbRow{{"id", "-42"}, {"a", "12"}, {"r", "1"}, {"b", std::string("\0\xff", 2)}}));

    ASSERT_TRUE(cursor->next());
    EXPECT_EQ(cursor->columnType(1), SQLITE_NULL);
    // NULL reads as empty text or 0, so columnType is what tells it from a stored empty text or
    // zero.
    EXPECT_EQ(cursor->getValue(1), "");
    EXPECT_EQ(cursor->getString(1), "");
    EXPECT_EQ(cursor->getInt64(1), 0);
    EXPECT_EQ(cursor->dbRow(), (DbRow{{"id", "7"}, {"r", "2.5"}}));  // NULL columns left out
    // Outside the columns nothing is read.
    EXPECT_EQ(cursor->getValue(9), "");
    EXPECT_EQ(cursor->columnType(9), SQLITE_NULL);

    EXPECT_FALSE(cursor->next());
    EXPECT_FALSE(cursor->next());
    EXPECT_EQ(cursor->getValue(0), "");  // no current row
}

TEST_F(DbIteratorTest, EndedCursorDoesNotStepAgain) {
    // sqlite3_step on a finished statement restarts it, which would fire this trace again. One
    // start after three next() calls shows that the cursor remembers its end.
    int starts = 0;
    sqlite3_trace_v2(
        db.getDb(), SQLITE_TRACE_STMT,
        [](unsigned, void* count, void*, void*) {
            ++*static_cast<int*>(count);
            return 0;
        },
        &starts);
    auto cursor = db.select_while("SELECT id FROM T WHERE id > 1000", "", {});
    ASSERT_NE(cursor, nullptr);
    EXPECT_FALSE(cursor->next());
    EXPECT_FALSE(cursor->next());
    EXPECT_FALSE(cursor->next());
    EXPECT_EQ(starts, 1);
    // The fixture's db outlives starts, so the callback is removed before its pointer dangles.
    sqlite3_trace_v2(db.getDb(), 0, nullptr, nullptr);

    // A text that does not prepare gives a cursor that never yields a row.
    auto broken = db.select_while("SELEC x", "", {});
    ASSERT_NE(broken, nullptr);
    EXPECT_FALSE(broken->next());
    EXPECT_EQ(broken->columnCount(), 0);
}

TEST_F(DbIteratorTest, JoinKeepsTheFirstOfTwoEqualNames) {
    auto cursor = db.select_while("SELECT U.id, T.id, T.a FROM U JOIN T ON U.t_id = T.id", "", {});
    ASSERT_TRUE(cursor->next());
    // Both id columns map to one key: U.id gives 1 and T.id gives -42, and 1 stays.
    EXPECT_EQ(cursor->dbRow(), (DbRow{{"id", "1"}, {"a", "12"}}));
}

TEST_F(DbIteratorTest, BoundValuesOutliveTheCall) {
    // The values are a temporary: SQLite must hold its own copy when the
    // cursor steps (the address checker watches the read).
    auto cursor = db.select_while("SELECT id FROM T WHERE a = @a", "T", DbRow{{"a", std::string("12")}});
    ASSERT_NE(cursor, nullptr);
    ASSERT_TRUE(cursor->next());
    EXPECT_EQ(cursor->getValue(0), "-42");

    auto large = db.select_while("SELECT count(*) AS n FROM T WHERE a <> @a", "T",
                                 DbRow{{"a", std::string(4096, 'x')}});
    ASSERT_TRUE(large->next());
    // '12' differs from the long text and counts; NULL <> text is NULL, so the other row does not.
    EXPECT_EQ(large->getValue(0), "1");
}

TEST_F(DbIteratorTest, BindFailureGivesNullAndADebugMessage) {
    g_debug_messages.clear();
    const QtMessageHandler previous = qInstallMessageHandler(capture_debug);
    // The first key names no column of T; the second names an INTEGER column, but its text is no
    // number.
    auto unknown = db.select_while("SELECT id FROM T WHERE id = ?", "T", {{"nope", "1"}});
    auto unconvertible = db.select_while("SELECT id FROM T WHERE id = ?", "T", {{"id", "abc"}});
    // The handler is process-wide, so the previous one goes back before the checks run.
    qInstallMessageHandler(previous);
    EXPECT_EQ(unknown, nullptr);
    EXPECT_EQ(unconvertible, nullptr);
    EXPECT_EQ(g_debug_messages, QStringList({"[DBConnector] Select bind error", "[DBConnector] Select bind error"}));
}
