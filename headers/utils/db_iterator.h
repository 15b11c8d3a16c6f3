#pragma once
// DbIterator: a forward cursor over the result of one prepared statement,
// handed out by DbConnector::select_while. The caller steps it with next()
// and reads the current row's columns; nothing beyond the current row is
// held, and dbmutex is not taken while stepping. The cursor owns and
// finalizes its statement; destroy it before closing its connector.
// A cursor is used by one thread at a time.

#include <cstdint>
#include <optional>
#include <string>

#include <sqlite3.h>

#include "utils/db_row.h"

class DbIterator {
public:
    explicit DbIterator(sqlite3_stmt* statement);
    ~DbIterator();
    DbIterator(const DbIterator&) = delete;
    DbIterator& operator=(const DbIterator&) = delete;

    // True when a row is now current. Once it returns false (end of the
    // result, or a step error) it keeps returning false without stepping.
    bool next();

    int columnCount();
    // The result column's name; empty for an index outside the columns.
    std::string columnName(int index);
    // SQLite type code of the current value: 1 INTEGER, 2 FLOAT, 3 TEXT,
    // 4 BLOB, 5 NULL (also when no row is current or the index is outside
    // the columns).
    int columnType(int index);
    // The value's text, all its bytes; empty for NULL.
    std::string getString(int index);
    // SQLite's own conversions: text is parsed, NULL gives 0.
    int64_t getInt64(int index);
    double getDouble(int index);
    // Exactly the value's bytes (a number in SQLite's text rendering).
    std::string getBlob(int index);
    // The value as text by its type: integers in decimal, reals as
    // real_text gives them, text and blobs as all their bytes, NULL as the
    // empty text.
    std::string getValue(int index);
    // The current row by column name; a repeated name keeps the first
    // column's value and NULL columns are left out, as DbConnector::select
    // does.
    DbRow dbRow();

    // The text rendering of column `index` of the statement's current row,
    // shared with DbConnector::select; no value for NULL.
    static std::optional<std::string> value_text(sqlite3_stmt* statement, int index);
    // The statement's current row as dbRow() gives it; shared with
    // DbConnector::select.
    static DbRow row_of(sqlite3_stmt* statement);
    // The text of a REAL value: the shortest text that reads back as the
    // same double ("3", "2.5", "1e+20"), zero without a sign.
    static std::string real_text(double value);

private:
    bool readable(int index) const;
    // All bytes of the value as text.
    static std::string text_of(sqlite3_stmt* statement, int index);

    sqlite3_stmt* statement_ = nullptr;  // owned; null when the text did not prepare
    bool finished_ = false;
    bool has_row_ = false;
};
