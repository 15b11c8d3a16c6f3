#include "utils/sql_validator.h"

#include <algorithm>

#include "utils/utf8_text.h"

// The checks below do by hand exactly what the two patterns describe. The
// standard regex engine recurses once per character, so matching a long text
// (a template field from a peer can be any length) could exhaust the stack;
// a plain scan cannot.

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The identifier pattern: a letter or underscore, then letters, digits and
// underscores.
bool matches_identifier_pattern(std::string_view text) {
    if (text.empty()) return false;
    if (!is_ascii_letter(text.front()) && text.front() != '_') return false;
    return std::all_of(text.begin() + 1, text.end(),
                       [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; });
}

bool is_reserved(std::string_view identifier) {
    std::string upper(identifier);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    const auto& words = SqlValidator::get_reserved_words();
    return std::find(words.begin(), words.end(), upper) != words.end();
}

// A numeric literal with an optional sign, as SQLite's tokenizer reads one:
// 0x followed by hex digits, or digits with an optional fraction and an
// optional exponent (".5" and "1." included).
bool is_signed_number(std::string_view text) {
    size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::string_view body = text.substr(i);
    if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
        return std::all_of(body.begin() + 2, body.end(), is_hex_digit);
    }
    size_t j = 0;
    size_t digits = 0;
    while (j < body.size() && is_ascii_digit(body[j])) ++j, ++digits;
    if (j < body.size() && body[j] == '.') {
        ++j;
        while (j < body.size() && is_ascii_digit(body[j])) ++j, ++digits;
    }
    if (digits == 0) return false;
    if (j < body.size() && (body[j] == 'e' || body[j] == 'E')) {
        ++j;
        if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
        size_t exponent_digits = 0;
        while (j < body.size() && is_ascii_digit(body[j])) ++j, ++exponent_digits;
        if (exponent_digits == 0) return false;
    }
    return j == body.size();
}

// One apostrophe-quoted literal and nothing after it; an apostrophe inside
// must be doubled. Its text is UTF-8 without a NUL: a NUL would end the
// statement text early, and neither reads back from the JSON of a template
// as it was written.
bool is_quoted_literal(std::string_view text) {
    if (text.size() < 2 || text.front() != '\'' || text.back() != '\'') return false;
    const std::string_view inner = text.substr(1, text.size() - 2);
    if (!Utils::is_utf8_text(inner)) return false;
    for (size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] == '\'') {
            if (i + 1 >= inner.size() || inner[i + 1] != '\'') return false;
            ++i;
        }
    }
    return true;
}

}  // namespace

const std::vector<std::string>& SqlValidator::get_reserved_words() {
    static const std::vector<std::string> words = {
        "ADD",       "ALL",      "ALTER",   "AND",      "ANY",       "AS",       "ASC",
        "BETWEEN",   "BY",       "CASE",    "CHECK",    "COLUMN",    "CONSTRAINT", "CREATE",
        "DATABASE",  "DEFAULT",  "DELETE",  "DESC",     "DISTINCT",  "DROP",     "EXEC",
        "EXISTS",    "FOREIGN",  "FROM",    "FULL",     "GROUP",     "HAVING",   "IN",
        "INDEX",     "INNER",    "INSERT",  "INTO",     "IS",        "JOIN",     "KEY",
        "LEFT",      "LIKE",     "LIMIT",   "NOT",      "NULL",      "OR",       "ORDER",
        "OUTER",     "PRIMARY",  "PROCEDURE", "RIGHT",  "ROWNUM",    "SELECT",   "SET",
        "TABLE",     "TOP",      "TRUNCATE", "UNION",   "UNIQUE",    "UPDATE",   "VALUES",
        "VIEW",      "WHERE",
    };
    return words;
}

const std::regex& SqlValidator::get_identifier_regex() {
    static const std::regex pattern("^[a-zA-Z_][a-zA-Z0-9_]*$", std::regex::ECMAScript);
    return pattern;
}

const std::regex& SqlValidator::get_value_regex() {
    static const std::regex pattern("^[^'\";]*$", std::regex::ECMAScript);
    return pattern;
}

std::expected<void, SqlError> SqlValidator::validate_identifier(std::string_view identifier) {
    if (identifier.empty()) return std::unexpected(SqlError::EmptyIdentifier);
    if (!matches_identifier_pattern(identifier)) return std::unexpected(SqlError::InvalidIdentifier);
    if (is_reserved(identifier)) return std::unexpected(SqlError::ReservedWord);
    return {};
}

std::expected<void, SqlError> SqlValidator::validate_value(std::string_view value) {
    if (value.find_first_of("'\";") != std::string_view::npos) {
        return std::unexpected(SqlError::ForbiddenCharacter);
    }
    return {};
}

std::expected<void, SqlError> SqlValidator::validate_default(std::string_view value) {
    if (is_signed_number(value) || is_quoted_literal(value)) return {};
    if (matches_identifier_pattern(value)) {
        std::string upper(value);
        for (char& c : upper) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        if (upper == "NULL" || !is_reserved(value)) return {};
    }
    return std::unexpected(SqlError::ForbiddenCharacter);
}

std::string SqlValidator::escape_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('\'');
    for (char c : text) {
        out.push_back(c);
        if (c == '\'') out.push_back('\'');
    }
    out.push_back('\'');
    return out;
}
