/*
 * Builds a CREATE TABLE statement from column descriptions. DbColumn's setters return the column
 * so that calls can be chained, and DbSchema gathers the finished columns. A failed check throws
 * nothing: it is stored in error_, a later one replaces an earlier one, and to_sql() returns it in
 * place of any SQL.
 */
#include "utils/db_schema.h"

#include <algorithm>

std::string column_type_name(ColumnType type) {
    switch (type) {
        case ColumnType::INTEGER: return "INTEGER";
        case ColumnType::REAL: return "REAL";
        case ColumnType::TEXT: return "TEXT";
        case ColumnType::BLOB: return "BLOB";
        case ColumnType::JSON: return "JSON";
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return {};
}

DbColumn::DbColumn(std::string_view name, ColumnType type) : name_(name), type_(type) {
    // The name is stored even when refused, but the error keeps it out of the SQL.
    if (auto valid = SqlValidator::validate_identifier(name); !valid) error_ = valid.error();
}

DbColumn& DbColumn::primary_key(SqlAutoincrement autoincrement) {
    primary_key_ = true;
    if (autoincrement == SqlAutoincrement::Autoincrement) {
        // SQLite accepts AUTOINCREMENT only on an INTEGER PRIMARY KEY.
        if (type_ == ColumnType::INTEGER) {
            autoincrement_ = true;
        } else {
            error_ = SqlError::AutoincrementNotInteger;
        }
    }
    return *this;
}

DbColumn& DbColumn::not_null() {
    not_null_ = true;
    return *this;
}

DbColumn& DbColumn::unique() {
    unique_ = true;
    return *this;
}

DbColumn& DbColumn::default_value(std::string_view value) {
    if (auto valid = SqlValidator::validate_default(value); !valid) {
        error_ = valid.error();
    } else {
        // A second call replaces the clause, whereas check() adds one clause per call.
        default_clause_ = fmt::format("DEFAULT {}", value);
    }
    return *this;
}

DbColumn& DbColumn::check(std::string_view condition) {
    if (auto valid = SqlValidator::validate_value(condition); !valid) {
        error_ = valid.error();
    } else {
        checks_.push_back(fmt::format("CHECK ({})", condition));
    }
    return *this;
}

std::string DbColumn::get_type_name() const { return column_type_name(type_); }

std::expected<std::string, SqlError> DbColumn::to_sql() const {
    if (error_) return std::unexpected(*error_);
    std::string text = fmt::format("{} {}", name_, get_type_name());
    if (primary_key_) {
        text += " PRIMARY KEY";
        // SQLite's grammar wants AUTOINCREMENT within the PRIMARY KEY clause, so it comes before
        // NOT NULL and the rest.
        if (autoincrement_) text += " AUTOINCREMENT";
    }
    if (not_null_) text += " NOT NULL";
    if (unique_) text += " UNIQUE";
    if (!default_clause_.empty()) {
        text += ' ';
        text += default_clause_;
    }
    for (const auto& clause : checks_) {
        text += ' ';
        text += clause;
    }
    return text;
}

DbSchema::DbSchema(std::string_view table_name) : table_name_(table_name) {
    if (auto valid = SqlValidator::validate_identifier(table_name); !valid) error_ = valid.error();
}

// Copies the column and hands it to the other overload, so the checks stand in one place.
void DbSchema::add_column(const DbColumn& column) { add_column(DbColumn(column)); }

void DbSchema::add_column(DbColumn&& column) {
    // SQLite folds only ASCII letters when it compares column names.
    std::string folded = column.name();
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // insert reports false for a name already present: "ID" after "Id" folds to the same "id" and
    // is a duplicate.
    if (!folded_names_.insert(std::move(folded)).second) error_ = SqlError::DuplicateColumn;
    // Must run before the push_back below, or the new column would be compared with itself and
    // every primary key would count as a second one.
    if (column.is_primary_key() &&
        std::any_of(columns_.begin(), columns_.end(), [](const DbColumn& c) { return c.is_primary_key(); })) {
        error_ = SqlError::DuplicatePrimaryKey;
    }
    if (auto error = column.validation_error()) error_ = *error;
    // Moved last, because the checks above still read the column. It is added even after an error,
    // which blocks to_sql() anyway.
    columns_.push_back(std::move(column));
}

std::expected<std::string, SqlError> DbSchema::to_sql() const {
    if (error_) return std::unexpected(*error_);
    if (columns_.empty()) return std::unexpected(SqlError::NoColumns);
    std::string text = fmt::format("CREATE TABLE IF NOT EXISTS {} (\n", table_name_);
    for (size_t i = 0; i < columns_.size(); ++i) {
        auto column = columns_[i].to_sql();
        if (!column) return std::unexpected(column.error());
        text += "    ";
        text += *column;
        // A comma follows whenever another entry does. Two columns and one constraint give commas
        // after both columns and none after the constraint.
        if (i + 1 < columns_.size() || !constraints_.empty()) text += ',';
        text += '\n';
    }
    for (size_t i = 0; i < constraints_.size(); ++i) {
        text += "    ";
        text += constraints_[i];
        if (i + 1 < constraints_.size()) text += ',';
        text += '\n';
    }
    text += ");";
    return text;
}

namespace sqlite::literals {

// The length is ignored in these literals, so the name ends at its first zero byte.
DbColumn operator""_int(const char* name, std::size_t) { return {std::string_view(name), ColumnType::INTEGER}; }
DbColumn operator""_real(const char* name, std::size_t) { return {std::string_view(name), ColumnType::REAL}; }
DbColumn operator""_text(const char* name, std::size_t) { return {std::string_view(name), ColumnType::TEXT}; }
DbColumn operator""_blob(const char* name, std::size_t) { return {std::string_view(name), ColumnType::BLOB}; }
DbColumn operator""_json(const char* name, std::size_t) { return {std::string_view(name), ColumnType::JSON}; }

}  // namespace sqlite::literals
