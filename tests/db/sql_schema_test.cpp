/*
 * Checks the SQL text builders in two layers: the validator's rules for names, values and
 * defaults, then the columns and schemas that render a CREATE TABLE statement. Columns and schemas
 * are built through chained calls that give no error at once; the error is kept inside and comes
 * out later from validation_error or to_sql, so the tests build first and ask afterwards. Where
 * SQLite has a rule of its own, the same table is also given to SQLite, through DbConnector or the
 * sqlite3 tool on a database in a temporary folder, and the two verdicts must agree.
 */
#include <gtest/gtest.h>

#include "db_test_support.h"
#include "utils/db_connector.h"
#include "utils/db_schema.h"
#include "utils/sql_validator.h"

using namespace sqlite::literals;

namespace {

// Turns the result round, so that success becomes an empty optional and a case table can state "no
// error" as std::nullopt and compare with one EXPECT_EQ.
std::optional<SqlError> identifier_error(std::string_view text) {
    auto result = SqlValidator::validate_identifier(text);
    if (result) return std::nullopt;
    return result.error();
}

}  // namespace

TEST(SqlValidator, IdentifierCases) {
    struct Case {
        std::string text;
        std::optional<SqlError> error;
    };
    // The name with a NUL inside is built with its length, 3; from a plain literal the string
    // would end at the NUL and become "a", a valid name. Reserved words are matched in upper,
    // lower and mixed case, but only as whole words: "select" is refused while "selected" passes.
    const Case cases[] = {
        {"", SqlError::EmptyIdentifier},
        {"1abc", SqlError::InvalidIdentifier},
        {"a-b", SqlError::InvalidIdentifier},
        {"a b", SqlError::InvalidIdentifier},
        {"a;", SqlError::InvalidIdentifier},
        {"name'", SqlError::InvalidIdentifier},
        {std::string("a\0b", 3), SqlError::InvalidIdentifier},
        {"\xc3\xa9t\xc3\xa9", SqlError::InvalidIdentifier},
        {"select", SqlError::ReservedWord},
        {"Select", SqlError::ReservedWord},
        {"SELECT", SqlError::ReservedWord},
        {"order", SqlError::ReservedWord},
        {"rownum", SqlError::ReservedWord},
        {"selected", std::nullopt},
        {"_x9", std::nullopt},
        {"actor_id", std::nullopt},
        {"Files", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(identifier_error(c.text), c.error) << c.text;
    }
    // Pins the size of the list, so that a word added or dropped is noticed even if no case above
    // names it.
    EXPECT_EQ(SqlValidator::get_reserved_words().size(), 58u);
}

TEST(SqlValidator, HandWrittenChecksAgreeWithThePatterns) {
    const std::string samples[] = {"", "a", "_", "A9_", "9a", "a-b", "a b", "x'", "ok\"", "v;",
                                   "CURRENT_TIMESTAMP", "it's", "\t", "a\nb", "%"};
    for (const auto& s : samples) {
        // A reserved word still has the shape of an identifier, so ReservedWord counts as a match
        // here and only the two errors about shape count as a mismatch. For "9a" the pattern fails
        // and the check gives InvalidIdentifier, so both sides are false.
        EXPECT_EQ(std::regex_match(s, SqlValidator::get_identifier_regex()),
                  !s.empty() && identifier_error(s) != SqlError::InvalidIdentifier &&
                      identifier_error(s) != SqlError::EmptyIdentifier)
            << s;
        // The value check has no second reason to refuse, so it must agree with its pattern
        // directly.
        EXPECT_EQ(std::regex_match(s, SqlValidator::get_value_regex()),
                  SqlValidator::validate_value(s).has_value())
            << s;
    }
    // A long text from a peer is checked without recursion.
    const std::string long_name(1 << 20, 'a');
    // The text is 1,048,576 characters long, and it is accepted: neither check sets a length limit
    // below that. The patterns are not run on it, because common std::regex implementations
    // recurse along the text and can exhaust the stack.
    EXPECT_TRUE(SqlValidator::validate_identifier(long_name));
    EXPECT_TRUE(SqlValidator::validate_value(long_name));
}

TEST(SqlValidator, ValueAndEscape) {
    EXPECT_TRUE(SqlValidator::validate_value("CURRENT_TIMESTAMP"));
    EXPECT_TRUE(SqlValidator::validate_value(""));
    // The samples cover the single quote, the double quote and the semicolon in turn.
    for (const char* bad : {"it's", "say \"x\"", "a; DROP TABLE t"}) {
        EXPECT_EQ(SqlValidator::validate_value(bad).error(), SqlError::ForbiddenCharacter) << bad;
    }
    // The surrounding quotes are part of the result, so a caller must not add its own. The quote
    // inside is doubled, and an empty text still gives a complete literal of two quotes.
    EXPECT_EQ(SqlValidator::escape_string("O'Brien"), "'O''Brien'");
    EXPECT_EQ(SqlValidator::escape_string(""), "''");
}

// A default is written into the statement unchanged, so it must be exactly one
// term. Every accepted term must give SQLite one column whose default is that
// term; everything that could add a clause or a column is refused.
TEST(SqlValidator, DefaultIsOneTermThatSqliteTakesAsIs) {
    // Commas, brackets and semicolons are harmless inside a quoted literal, so they are accepted
    // there and refused outside one. A bare word such as abc is a single term to SQLite too.
    const std::string accepted[] = {"0",    "-1",   "+2.5",   "0x1F",     "-0x10",     "1e10", "2.5E-3",
                                    ".5",   "1.",   "NULL",   "null",     "TRUE",      "false", "CURRENT_TIME",
                                    "CURRENT_DATE", "CURRENT_TIMESTAMP", "abc", "'text'", "'O''Brien'", "''",
                                    "'a, b (c); d'", "'r\u00e9sum\u00e9 \U0001F600'"};
    // Spaces around a term are refused, not trimmed. "1e" and "0x" lack the digits their prefix
    // calls for, and in "'a'b'" the literal ends at the second quote and leaves text behind it.
    // The NUL sample again needs its explicit length, 5, to keep the closing quote.
    const std::string refused[] = {"",       " 0",     "0 ",        "1, 2",  "(1)",      "1;",     "a b",
                                   "'a' 'b'", "'open",  "'a'b'",     "SELECT", "1e",      "0x",     "--",
                                   "1 DEFAULT 2", "x'00'", std::string("'a\0b'", 5), "0, evil TEXT",
                                   "'x') , y TEXT DEFAULT ('z",
                                   // Literals whose text is not UTF-8: a lone byte, a cut sequence, an
                                   // overlong form, a surrogate.
                                   "'\xff'", "'a\xc3'", "'\xc0\xaf'", "'\xed\xa0\x80'"};
    for (const auto& term : refused) {
        EXPECT_EQ(SqlValidator::validate_default(term).error(), SqlError::ForbiddenCharacter) << term;
        // The column has to record the same error by itself, since callers set defaults through it
        // without asking the validator first.
        EXPECT_EQ(DbColumn("c", ColumnType::TEXT).default_value(term).validation_error(),
                  SqlError::ForbiddenCharacter)
            << term;
    }

    dbtest::TempFolder folder;
    DbConnector db(folder.path("defaults.db"));
    ASSERT_TRUE(db.open());
    int index = 0;
    for (const auto& term : accepted) {
        ASSERT_TRUE(SqlValidator::validate_default(term)) << term;
        // Each term gets a table of its own. The statement says IF NOT EXISTS, so with a reused
        // name SQLite would keep the earlier table and the old default would be read back.
        DbSchema schema("t" + std::to_string(index++));
        schema.add_column("c"_text.default_value(term));
        ASSERT_TRUE(db.create_table(schema)) << term;
        // dflt_value is the text of the default as SQLite parsed it, not its evaluated value, so
        // CURRENT_TIME comes back as that word. Exactly one row means that the term added no
        // column.
        const auto info = db.select("SELECT name, dflt_value FROM pragma_table_info('" + schema.table_name() + "')",
                                    "", {});
        ASSERT_EQ(info.size(), 1u) << term;
        EXPECT_EQ(info[0].at("name"), "c");
        EXPECT_EQ(info[0].at("dflt_value"), term);
    }
    db.close();
}

// Two columns of one name are refused as SQLite refuses them: the case of
// ASCII letters aside.
TEST(DbSchema, OneNamePerColumnAsSqliteComparesNames) {
    struct Case {
        std::string first;
        std::string second;
        bool duplicate;
    };
    // Only letter case is ignored: an underscore more makes a different name, and so does the
    // digit one in place of the letter l.
    const Case cases[] = {
        {"name", "name", true}, {"Name", "name", true},   {"x_1", "X_1", true},
        {"a", "b", false},      {"name", "name_", false}, {"n1", "nl", false},
    };
    dbtest::TempFolder folder;
    const std::string file = folder.path("names.db");
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first + " / " + c.second);
        DbSchema schema("t" + std::to_string(index++));
        schema.add_columns(DbColumn(c.first, ColumnType::TEXT), DbColumn(c.second, ColumnType::INTEGER));
        // Written without IF NOT EXISTS and with a new table name for each case, so that a failure
        // can only come from the columns.
        const auto sqlite = dbtest::sqlite3_tool(
            file, "CREATE TABLE " + schema.table_name() + " (" + c.first + " TEXT, " + c.second + " INTEGER);");
        EXPECT_EQ(sqlite.exit_code != 0, c.duplicate) << sqlite.err;
        if (c.duplicate) {
            EXPECT_NE(sqlite.err.find("duplicate column name"), std::string::npos) << sqlite.err;
            EXPECT_EQ(schema.validation_error(), SqlError::DuplicateColumn);
            EXPECT_EQ(schema.to_sql().error(), SqlError::DuplicateColumn);
        } else {
            EXPECT_TRUE(schema.to_sql().has_value());
        }
    }
    // A third column does not make the schema whole again; the statement of a
    // refused schema is never run.
    DbSchema three("three");
    // "a" and "A" clash, and the valid "b" added after them must not clear the error.
    three.add_columns("a"_int, "A"_text, "b"_int);
    EXPECT_EQ(three.to_sql().error(), SqlError::DuplicateColumn);
    DbConnector db(file);
    ASSERT_TRUE(db.open());
    EXPECT_EQ(db.create_table(three).error(), SqlError::DuplicateColumn);
    EXPECT_FALSE(db.table_exists("three"));
    db.close();
}

// At most one column is the primary key, as SQLite takes a table.
TEST(DbSchema, OnePrimaryKeyAsSqliteTakesIt) {
    struct Case {
        std::vector<DbColumn> columns;
        std::string sql;  // the same table, written by hand for sqlite3
        bool refused;
    };
    const auto key = [](const char* name, SqlAutoincrement mode) {
        return DbColumn(name, ColumnType::INTEGER).primary_key(mode);
    };
    // The second key is refused whether or not it stands next to the first, and whatever
    // autoincrement mode either of them has.
    const std::vector<Case> cases = {
        {{key("a", SqlAutoincrement::NoAutoincrement), key("b", SqlAutoincrement::NoAutoincrement)},
         "a INTEGER PRIMARY KEY, b INTEGER PRIMARY KEY",
         true},
        {{key("a", SqlAutoincrement::Autoincrement), "b"_text, key("c", SqlAutoincrement::NoAutoincrement)},
         "a INTEGER PRIMARY KEY AUTOINCREMENT, b TEXT, c INTEGER PRIMARY KEY",
         true},
        {{"a"_text, key("b", SqlAutoincrement::Autoincrement)}, "a TEXT, b INTEGER PRIMARY KEY AUTOINCREMENT", false},
    };
    dbtest::TempFolder folder;
    const std::string file = folder.path("keys.db");
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        DbSchema schema("k" + std::to_string(index++));
        // Added one by one, so the check for a second key must also work across separate
        // add_column calls.
        for (const auto& column : c.columns) schema.add_column(column);
        const auto sqlite = dbtest::sqlite3_tool(file, "CREATE TABLE " + schema.table_name() + " (" + c.sql + ");");
        EXPECT_EQ(sqlite.exit_code != 0, c.refused) << sqlite.err;
        if (c.refused) {
            EXPECT_NE(sqlite.err.find("more than one primary key"), std::string::npos) << sqlite.err;
            EXPECT_EQ(schema.to_sql().error(), SqlError::DuplicatePrimaryKey);
        } else {
            EXPECT_TRUE(schema.to_sql().has_value());
        }
    }
}

TEST(DbSchema, HistoricalChainExample) {
    DbSchema schema("historical_chain");
    schema.add_columns("id"_int.primary_key(SqlAutoincrement::NoAutoincrement),
                       "prev_id"_int.unique(),
                       "actor_id"_text.not_null(),
                       "operation"_int.not_null().between<int>(0, 3, SqlInclusiveness::Inclusive,
                                                               SqlInclusiveness::Inclusive),
                       "data"_json.not_null(),
                       "timestamp"_int.not_null(),
                       "sign"_blob.not_null());
    // Compared as a whole, so the indentation, the order of the constraints and the missing comma
    // after the last column are all fixed. Two inclusive bounds give >= and <=.
    const std::string expected =
        "CREATE TABLE IF NOT EXISTS historical_chain (\n"
        "    id INTEGER PRIMARY KEY,\n"
        "    prev_id INTEGER UNIQUE,\n"
        "    actor_id TEXT NOT NULL,\n"
        "    operation INTEGER NOT NULL CHECK (operation >= 0 AND operation <= 3),\n"
        "    data JSON NOT NULL,\n"
        "    timestamp INTEGER NOT NULL,\n"
        "    sign BLOB NOT NULL\n"
        ");";
    ASSERT_TRUE(schema.to_sql());
    EXPECT_EQ(*schema.to_sql(), expected);

    // SQLite takes it and enforces the range.
    dbtest::TempFolder folder;
    const std::string file = folder.path("hc.db");
    auto made = dbtest::sqlite3_tool(file, expected);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // id and prev_id are left out: SQLite assigns an INTEGER PRIMARY KEY itself, and UNIQUE allows
    // NULL. The value 3 is the upper bound and must pass; 4, the first one beyond it, must not.
    auto in_range = dbtest::sqlite3_tool(
        file, "INSERT INTO historical_chain (actor_id, operation, data, timestamp, sign) VALUES ('a', 3, '{}', 1, x'00');");
    EXPECT_EQ(in_range.exit_code, 0) << in_range.err;
    auto out_of_range = dbtest::sqlite3_tool(
        file, "INSERT INTO historical_chain (actor_id, operation, data, timestamp, sign) VALUES ('a', 4, '{}', 1, x'00');");
    EXPECT_NE(out_of_range.exit_code, 0);
    EXPECT_NE(out_of_range.err.find("CHECK constraint failed"), std::string::npos) << out_of_range.err;
}

TEST(DbSchema, ColumnText) {
    struct Case {
        DbColumn column;
        std::string text;
    };
    // A second default replaces the first, whereas checks add up. Enum values outside the declared
    // ones do not fail: an unknown autoincrement mode gives a plain primary key, an unknown
    // inclusiveness a strict comparison, and the unknown column type here an empty type name,
    // which leaves the space after the column name.
    const Case cases[] = {
        {"seq"_int.primary_key(SqlAutoincrement::Autoincrement), "seq INTEGER PRIMARY KEY AUTOINCREMENT"},
        {"seq"_int.primary_key(static_cast<SqlAutoincrement>(7)), "seq INTEGER PRIMARY KEY"},
        {"n"_text.not_null().unique().default_value("'x'"), "n TEXT NOT NULL UNIQUE DEFAULT 'x'"},
        {"n"_text.default_value("1").default_value("2"), "n TEXT DEFAULT 2"},
        {"type"_int.between<int>(0, 39, SqlInclusiveness::Inclusive, SqlInclusiveness::Inclusive),
         "type INTEGER CHECK (type >= 0 AND type <= 39)"},
        {"type"_int.between<int>(-1, 5, SqlInclusiveness::Exclusive, static_cast<SqlInclusiveness>(9)),
         "type INTEGER CHECK (type > -1 AND type < 5)"},
        {"r"_real.check("r > 0").check("r < 9"), "r REAL CHECK (r > 0) CHECK (r < 9)"},
        {"b"_blob, "b BLOB"},
        {DbColumn("x", static_cast<ColumnType>(5)), "x "},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.column.to_sql()) << c.text;
        EXPECT_EQ(*c.column.to_sql(), c.text);
    }
    const DbColumn plain;
    EXPECT_EQ(plain.get_type_name(), "INTEGER");
}

TEST(DbSchema, ErrorsAreRecordedAndTheLastWins) {
    // SQLite allows AUTOINCREMENT only on an INTEGER PRIMARY KEY, so the text column records the
    // error when the key is set.
    auto text_key = "k"_text.primary_key(SqlAutoincrement::Autoincrement);
    EXPECT_EQ(text_key.to_sql().error(), SqlError::AutoincrementNotInteger);

    auto twice = "order"_int;  // reserved: error 2
    // The name is checked as the column is made, so the error is there before any to_sql call.
    EXPECT_EQ(twice.validation_error(), SqlError::ReservedWord);
    twice.check("a'b");  // forbidden character replaces it
    EXPECT_EQ(twice.to_sql().error(), SqlError::ForbiddenCharacter);

    DbSchema reserved_column("t");
    // The schema takes over the error its second column already carries; the sound first column
    // does not hide it.
    reserved_column.add_columns("a"_int, "order"_text);
    EXPECT_EQ(reserved_column.to_sql().error(), SqlError::ReservedWord);
    EXPECT_EQ(reserved_column.validation_error(), SqlError::ReservedWord);

    DbSchema bad_name("1t");
    bad_name.add_column("a"_int);
    EXPECT_EQ(bad_name.to_sql().error(), SqlError::InvalidIdentifier);
    // set_table_name does not validate, and does not clear the error.
    bad_name.set_table_name("fine");
    EXPECT_EQ(bad_name.table_name(), "fine");
    EXPECT_EQ(bad_name.to_sql().error(), SqlError::InvalidIdentifier);

    DbSchema one("single");
    one.add_column("a"_int);
    EXPECT_EQ(*one.to_sql(), "CREATE TABLE IF NOT EXISTS single (\n    a INTEGER\n);");

    // A copied schema owns its columns.
    DbSchema copy = one;
    one.add_column("b"_int);
    EXPECT_EQ(copy.columns().size(), 1u);
}
