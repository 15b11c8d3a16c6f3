/*
 * Walks the rows of a prepared SQLite statement and reads columns as text, numbers, bytes or a
 * whole DbRow. A caller calls next() before each row; the getters read the current row and give an
 * empty or zero value when there is none. The helpers that take a statement do not touch the
 * iterator's own state.
 */
#include "utils/db_iterator.h"

#include <charconv>
#include <iterator>

#include <fmt/format.h>

// Takes ownership: the destructor finalizes the statement, so the caller must not. A null
// statement acts as an empty result.
DbIterator::DbIterator(sqlite3_stmt* statement) : statement_(statement) {}

DbIterator::~DbIterator() {
    if (statement_ != nullptr) sqlite3_finalize(statement_);
}

bool DbIterator::next() {
    // Stepping a finished statement again would make SQLite restart it, so finished_ keeps the end
    // final.
    if (statement_ == nullptr || finished_) return false;
    const int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) {
        has_row_ = true;
        return true;
    }
    // Done or an error: either way the result ends here.
    has_row_ = false;
    finished_ = true;
    return false;
}

int DbIterator::columnCount() {
    return statement_ == nullptr ? 0 : sqlite3_column_count(statement_);
}

bool DbIterator::readable(int index) const {
    // has_row_ is set only after a successful step, so the statement is not null past that test.
    return has_row_ && index >= 0 && index < sqlite3_column_count(statement_);
}

std::string DbIterator::columnName(int index) {
    // Names belong to the statement, not to a row, so this works before the first next().
    if (statement_ == nullptr || index < 0 || index >= sqlite3_column_count(statement_)) return {};
    const char* name = sqlite3_column_name(statement_, index);
    return name == nullptr ? std::string() : std::string(name);
}

int DbIterator::columnType(int index) {
    if (!readable(index)) return SQLITE_NULL;
    return sqlite3_column_type(statement_, index);
}

std::string DbIterator::getString(int index) {
    if (!readable(index)) return {};
    return text_of(statement_, index);
}

int64_t DbIterator::getInt64(int index) {
    if (!readable(index)) return 0;
    return sqlite3_column_int64(statement_, index);
}

double DbIterator::getDouble(int index) {
    if (!readable(index)) return 0.0;
    return sqlite3_column_double(statement_, index);
}

std::string DbIterator::getBlob(int index) {
    if (!readable(index)) return {};
    const int size = sqlite3_column_bytes(statement_, index);
    const void* bytes = sqlite3_column_blob(statement_, index);
    if (bytes == nullptr || size <= 0) return {};
    return std::string(static_cast<const char*>(bytes), static_cast<size_t>(size));
}

std::string DbIterator::getValue(int index) {
    if (!readable(index)) return {};
    // NULL and empty text both come out as an empty string here.
    return value_text(statement_, index).value_or(std::string());
}

DbRow DbIterator::dbRow() {
    if (!has_row_) return {};
    return row_of(statement_);
}

DbRow DbIterator::row_of(sqlite3_stmt* statement) {
    DbRow row;
    const int count = sqlite3_column_count(statement);
    for (int i = 0; i < count; ++i) {
        auto value = value_text(statement, i);
        // A NULL column gets no key in the row, which keeps it distinct from empty text.
        if (!value) continue;
        const char* name = sqlite3_column_name(statement, i);
        // The first non-NULL value wins when two columns share a name, as a join of two tables
        // with an id column can give.
        row.try_emplace(name == nullptr ? std::string() : std::string(name), std::move(*value));
    }
    return row;
}

std::string DbIterator::real_text(double value) {
    // Zero without its sign: SQLite keeps an integral REAL as an integer, so
    // -0.0 comes back as 0.0.
    if (value == 0.0) value = 0.0;
    char text[32];
    // to_chars writes the shortest text that reads back as the same double: 0.1 gives "0.1", 5.0
    // gives "5".
    const auto end = std::to_chars(std::begin(text), std::end(text), value).ptr;
    return std::string(std::begin(text), end);
}

std::string DbIterator::text_of(sqlite3_stmt* statement, int index) {
    // The text first, then its length in bytes: zero bytes inside stay.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
    const int size = sqlite3_column_bytes(statement, index);
    if (text == nullptr || size <= 0) return {};
    return std::string(text, static_cast<size_t>(size));
}

std::optional<std::string> DbIterator::value_text(sqlite3_stmt* statement, int index) {
    // The type is read before the value, since SQLite's text and blob reads may convert the
    // column.
    switch (sqlite3_column_type(statement, index)) {
        case SQLITE_INTEGER:
            return fmt::format("{}", sqlite3_column_int64(statement, index));
        case SQLITE_FLOAT:
            return real_text(sqlite3_column_double(statement, index));
        case SQLITE_TEXT:
            return text_of(statement, index);
        case SQLITE_BLOB: {
            const int size = sqlite3_column_bytes(statement, index);
            const void* bytes = sqlite3_column_blob(statement, index);
            // An empty blob is still a value, so row_of keeps its key.
            if (bytes == nullptr || size <= 0) return std::string();
            return std::string(static_cast<const char*>(bytes), static_cast<size_t>(size));
        }
        default:
            return std::nullopt;
    }
}
