// Database-row form of described records: column texts, reading back by the
// members' C++ types, and a round trip through a real SQLite table.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "common/log_capture.h"
#include "core/serial_records.h"
#include "utils/db_row_convert.h"

using namespace serial_test;

namespace {

// Values sit where a conversion could go wrong: quotes in the text, the lowest 16-bit number, and
// two integers that need more than 32 bits. limit stays unset so that a missing column is covered
// too.
RowRecord sample_row_record() {
    RowRecord r;
    r.text = "it's \"text\"";
    r.flag = true;
    r.small = 250;
    r.shortish = -32768;
    r.i64 = -9000000000;
    r.u64 = 9000000000;
    r.colour = Colour::Blue;
    r.tag = Tag("tagged");
    r.sign.fill(0x5a);
    r.note = "n";
    r.extra = Inner{"x", 2};
    r.inner = Inner{"in", 7};
    return r;
}

// A table with the affinities a schema would give these columns; rows are
// written with every value bound as text and read back leaving NULL columns
// out, as the database layer does.
class SqliteTable {
public:
    SqliteTable() {
        EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
        // The in-memory database starts empty for each object, so the table is created here.
        // "limit" is quoted because LIMIT is an SQL keyword.
        exec("CREATE TABLE t (text TEXT, flag INTEGER, small INTEGER, shortish INTEGER, i64 INTEGER, "
             "u64 INTEGER, colour INTEGER, tag TEXT, sign TEXT, note TEXT, \"limit\" INTEGER, extra TEXT, "
             "inner TEXT)");
    }
    // sqlite3_close refuses while a statement is open, so insert and read_one finalize theirs
    // before they return.
    ~SqliteTable() { sqlite3_close(db_); }

    // Walks the row twice in the same order, first to build the names and marks, then to bind, so
    // the nth mark gets the nth column's value. Columns flag and text give ("flag", "text") VALUES
    // (?, ?). The row needs at least one entry, as SQLite takes no empty column list.
    void insert(const DbRow& row) {
        std::string columns, marks;
        for (const auto& [column, value] : row) {
            columns += (columns.empty() ? "\"" : ", \"") + column + "\"";
            marks += marks.empty() ? "?" : ", ?";
        }
        const std::string sql = "INSERT INTO t (" + columns + ") VALUES (" + marks + ")";
        sqlite3_stmt* statement = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
        // Bind positions count from 1, unlike the result columns in read_one, which count from 0.
        int index = 1;
        for (const auto& entry : row) {
            // SQLITE_TRANSIENT makes SQLite take its own copy of the bytes. INTEGER columns turn
            // numeric text into integers on storing, so the round trip also passes through that
            // change.
            sqlite3_bind_text(statement, index++, entry.second.c_str(), static_cast<int>(entry.second.size()),
                              SQLITE_TRANSIENT);
        }
        EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
        sqlite3_finalize(statement);
    }

    // Returns the first row, or an empty DbRow when the table has none. SELECT * also yields the
    // columns that insert did not name, as NULL.
    DbRow read_one() {
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, "SELECT * FROM t", -1, &statement, nullptr), SQLITE_OK);
        DbRow row;
        if (sqlite3_step(statement) == SQLITE_ROW) {
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                // The type has to be asked before the text, because reading the text may convert
                // the value. A skipped column leaves no key, just as to_dbrow leaves none for an
                // empty optional.
                if (sqlite3_column_type(statement, i) == SQLITE_NULL) continue;
                // sqlite3_column_text comes before sqlite3_column_bytes, so that the length is
                // that of the converted text. The pointer dies with the statement, hence the copy
                // into a std::string.
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
                row.emplace(sqlite3_column_name(statement, i),
                            std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement, i))));
            }
        }
        sqlite3_finalize(statement);
        return row;
    }

private:
    void exec(const char* sql) { EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK); }
    sqlite3* db_ = nullptr;
};

}  // namespace

TEST(DbRowConvert, ColumnTexts) {
    const DbRow row = Utils::to_dbrow(sample_row_record());
    EXPECT_EQ(row.at("flag"), "1");
    EXPECT_EQ(row.at("small"), "250");
    EXPECT_EQ(row.at("shortish"), "-32768");
    EXPECT_EQ(row.at("u64"), "9000000000");
    // An enum is stored as its number, not its name.
    EXPECT_EQ(row.at("colour"), "99");
    EXPECT_EQ(row.at("tag"), "tagged");
    EXPECT_EQ(row.at("text"), "it's \"text\"");
    EXPECT_EQ(row.at("inner"), R"({"label":"in","count":7})");
    // 64 bytes take 86 characters in base64 without padding: 21 groups of three give 84 and the
    // last byte adds 2.
    EXPECT_EQ(row.at("sign").size(), 86u);
    EXPECT_FALSE(row.contains("limit"));  // empty optional: no column

    // Empty containers do get a column holding their JSON text, unlike an empty optional.
    const DbRow list_row = Utils::to_dbrow(Everything{});
    EXPECT_EQ(list_row.at("names"), "[]");
    EXPECT_EQ(list_row.at("amounts"), "{}");
    EXPECT_EQ(list_row.at("pair"), R"(["",0])");
}

TEST(DbRowConvert, RoundTripThroughSqlite) {
    // The default record adds empty and zero values to the round trip. Each record gets its own
    // table, so read_one can find no other row.
    for (RowRecord record : {sample_row_record(), RowRecord{}}) {
        SqliteTable table;
        table.insert(Utils::to_dbrow(record));
        const DbRow stored = table.read_one();
        const auto back = Utils::from_dbrow<RowRecord>(stored);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, record);
    }
}

TEST(DbRowConvert, ColumnTextReadByMemberType) {
    struct Case {
        DbRow row;
        bool ok;
        // Left empty where there is nothing to look at after the read, so it is tested before the
        // call.
        std::function<void(const RowRecord&)> check;
    };
    // Numbers skip leading blanks and stop at the first non-digit, so " 12abc" is 12, but text
    // without digits fails. 2^64 - 1 fits u64 and one more fails, as does a minus sign. A bool
    // never fails here: "yes" reads as false. Empty text is a real value for text, yet leaves the
    // optionals note and limit unset. Unknown columns are ignored.
    const Case cases[] = {
        {{{"flag", "1"}, {"u64", "5"}}, true, [](auto& r) { EXPECT_TRUE(r.flag); EXPECT_EQ(r.u64, 5u); }},
        {{{"flag", "true"}}, true, [](auto& r) { EXPECT_TRUE(r.flag); }},
        {{{"flag", "yes"}}, true, [](auto& r) { EXPECT_FALSE(r.flag); }},
        {{{"small", "200"}, {"shortish", "-3"}}, true,
         [](auto& r) { EXPECT_EQ(r.small, 200); EXPECT_EQ(r.shortish, -3); }},
        {{{"u64", " 12abc"}, {"i64", "+7"}}, true, [](auto& r) { EXPECT_EQ(r.u64, 12u); EXPECT_EQ(r.i64, 7); }},
        {{{"u64", "18446744073709551615"}}, true, [](auto& r) { EXPECT_EQ(r.u64, UINT64_MAX); }},
        {{{"u64", "18446744073709551616"}}, false, {}},
        {{{"u64", "-1"}}, false, {}},
        {{{"i64", "abc"}}, false, {}},
        {{{"i64", ""}}, false, {}},
        {{{"text", ""}, {"note", ""}, {"limit", ""}}, true,
         [](auto& r) { EXPECT_EQ(r.text, ""); EXPECT_FALSE(r.note); EXPECT_FALSE(r.limit); }},
        {{{"limit", "42"}, {"colour", "1"}}, true,
         [](auto& r) { EXPECT_EQ(r.limit, 42u); EXPECT_EQ(r.colour, Colour::Green); }},
        {{{"text", "123"}, {"tag", "int"}}, true, [](auto& r) { EXPECT_EQ(r.text, "123"); EXPECT_EQ(r.tag, Tag("int")); }},
        {{{"tag", "Bad"}}, false, {}},
        {{{"inner", "not json"}}, false, {}},
        {{{"extra", R"({"count":3})"}}, true, [](auto& r) { EXPECT_EQ(r.extra->count, 3u); }},
        {{{"unknown", "x"}}, true, {}},
    };
    for (const auto& c : cases) {
        const auto read = Utils::from_dbrow<RowRecord>(c.row);
        // The message names a row by its first column, so each case must have at least one.
        EXPECT_EQ(read.has_value(), c.ok) << c.row.begin()->first << "=" << c.row.begin()->second;
        if (read && c.check) c.check(*read);
        if (!read) {
            // A bad number, a bad tag and bad JSON all end in this one error.
            EXPECT_EQ(read.error(), Utils::ParseError::InvalidRow);
        }
    }
}

// Containers go one way only: to_dbrow writes names as JSON text, but from_dbrow hands that text
// on as a string, where an array is wanted. One such column fails the whole record.
TEST(DbRowConvert, ContainerMemberFromRowFailsAndIsLogged) {
    const DbRow row{{"names", R"(["a","b"])"}, {"text", "t"}};
    testing_support::LogCapture log;
    const auto read = Utils::from_dbrow<Everything>(row);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), Utils::ParseError::InvalidRow);
    EXPECT_NE(log.text().find("Json parse error: expected an array, got a string"), std::string::npos);
}
