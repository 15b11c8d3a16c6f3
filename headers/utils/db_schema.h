#pragma once
// DbSchema and DbColumn: a table described in code, turned into the text of
// one SQLite CREATE TABLE statement. Names are checked by SqlValidator when
// they are given; a failed check is recorded in the column or schema (the
// last failure wins) and reported by to_sql, so building never throws and a
// refused description never yields statement text.
//
//   DbSchema schema("historical_chain");
//   schema.add_columns("id"_int.primary_key(SqlAutoincrement::NoAutoincrement),
//                      "sign"_blob.not_null());
//   auto text = schema.to_sql();   // CREATE TABLE IF NOT EXISTS historical_chain (...

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "utils/sql_validator.h"

enum class ColumnType : int {
    INTEGER = 0,
    REAL = 1,
    TEXT = 2,
    BLOB = 3,
    JSON = 4,
};

// The type name written into SQL; empty for a value above 4.
std::string column_type_name(ColumnType type);

// Argument of DbColumn::primary_key: 0 asks for AUTOINCREMENT, every other
// value for a plain primary key.
enum class SqlAutoincrement : int {
    Autoincrement = 0,
    NoAutoincrement = 1,
};

// Kind of one bound of a range: 0 inclusive, every other value exclusive.
enum class SqlInclusiveness : int {
    Inclusive = 0,
    Exclusive = 1,
};

// One bound of a range condition on a column.
template <typename T>
struct Bound {
    T value{};
    SqlInclusiveness kind = SqlInclusiveness::Inclusive;

    // "{column} {op} {value}" with >= / > for a lower bound and <= / < for an
    // upper one.
    std::expected<std::string, SqlError> to_sql(std::string_view column, bool upper) const {
        const bool inclusive = kind == SqlInclusiveness::Inclusive;
        const char* op = upper ? (inclusive ? "<=" : "<") : (inclusive ? ">=" : ">");
        return fmt::format("{} {} {}", column, op, value);
    }
};

// A range on a column: "({lower} AND {upper})".
template <typename T>
struct Interval {
    Bound<T> lower;
    Bound<T> upper;

    std::expected<std::string, SqlError> to_sql(std::string_view column) const {
        auto low = lower.to_sql(column, false);
        if (!low) return std::unexpected(low.error());
        auto high = upper.to_sql(column, true);
        if (!high) return std::unexpected(high.error());
        return fmt::format("({} AND {})", *low, *high);
    }
};

class DbColumn {
public:
    DbColumn() = default;
    // The name is validated as an identifier; a refused name is recorded as
    // the column's error and the column is still made.
    DbColumn(std::string_view name, ColumnType type);
    virtual ~DbColumn() = default;
    DbColumn(const DbColumn&) = default;
    DbColumn(DbColumn&&) = default;
    DbColumn& operator=(const DbColumn&) = default;
    DbColumn& operator=(DbColumn&&) = default;

    // Sets the primary-key flag; Autoincrement (0) also sets AUTOINCREMENT
    // on an INTEGER column and records AutoincrementNotInteger on any other.
    DbColumn& primary_key(SqlAutoincrement autoincrement);
    DbColumn& not_null();
    DbColumn& unique();
    // "DEFAULT {value}", replacing an earlier default, when the value is one
    // default term (SqlValidator::validate_default); else records the error.
    DbColumn& default_value(std::string_view value);
    // Appends "CHECK ({condition})" when the condition passes
    // validate_value; else records the error. The condition is the calling
    // component's own SQL.
    DbColumn& check(std::string_view condition);

    // Appends "CHECK {range}" with the interval of the two bounds on this
    // column.
    template <typename T>
    DbColumn& between(const T& low, const T& high, SqlInclusiveness low_kind,
                      SqlInclusiveness high_kind) {
        const Interval<T> interval{Bound<T>{low, low_kind}, Bound<T>{high, high_kind}};
        auto condition = interval.to_sql(name_);
        if (!condition) {
            error_ = condition.error();
        } else {
            checks_.push_back(fmt::format("CHECK {}", *condition));
        }
        return *this;
    }

    const std::string& name() const { return name_; }
    ColumnType type() const { return type_; }
    bool is_primary_key() const { return primary_key_; }
    std::string get_type_name() const;
    // "{name} {type}[ PRIMARY KEY[ AUTOINCREMENT]][ NOT NULL][ UNIQUE]
    // [ DEFAULT ...][ CHECK ...]..." or the recorded error.
    std::expected<std::string, SqlError> to_sql() const;
    std::optional<SqlError> validation_error() const { return error_; }

private:
    std::string name_;
    ColumnType type_ = ColumnType::INTEGER;
    bool primary_key_ = false;
    bool not_null_ = false;
    bool unique_ = false;
    bool autoincrement_ = false;
    std::string default_clause_;
    std::vector<std::string> checks_;
    std::optional<SqlError> error_;
};

class DbSchema {
public:
    // The name is validated as an identifier; a refused name is recorded as
    // the schema's error.
    explicit DbSchema(std::string_view table_name);

    // Appends a copy of the column; a column carrying an error passes it on
    // to the schema, and so does a column whose name an earlier one holds
    // (DuplicateColumn; names compared as SQLite compares them, the case of
    // ASCII letters aside), and a second primary-key column
    // (DuplicatePrimaryKey).
    void add_column(const DbColumn& column);
    void add_column(DbColumn&& column);
    template <typename... Columns>
    void add_columns(Columns&&... columns) {
        columns_.reserve(columns_.size() + sizeof...(Columns));
        (add_column(std::forward<Columns>(columns)), ...);
    }

    std::string table_name() const { return table_name_; }
    // Replaces the name without validating it.
    void set_table_name(std::string name) { table_name_ = std::move(name); }
    const std::vector<DbColumn>& columns() const { return columns_; }

    // "CREATE TABLE IF NOT EXISTS {name} (\n", one line "    {column}" per
    // column (a comma after all but the last), the table constraints the same
    // way, then ");"; or the recorded error, NoColumns for a schema without
    // columns, or the first column error.
    std::expected<std::string, SqlError> to_sql() const;
    std::optional<SqlError> validation_error() const { return error_; }

private:
    std::string table_name_;
    std::vector<DbColumn> columns_;
    std::unordered_set<std::string> folded_names_;  // the column names, ASCII letters in lower case
    std::vector<std::string> constraints_;
    std::optional<SqlError> error_;
};

namespace sqlite::literals {

// "name"_text and friends: a column of that type named by the literal.
DbColumn operator""_int(const char* name, std::size_t length);
DbColumn operator""_real(const char* name, std::size_t length);
DbColumn operator""_text(const char* name, std::size_t length);
DbColumn operator""_blob(const char* name, std::size_t length);
DbColumn operator""_json(const char* name, std::size_t length);

}  // namespace sqlite::literals
