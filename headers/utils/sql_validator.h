#pragma once
// SqlValidator: the checks that stand between names and values that may come
// from outside the node and the text of an SQL statement. Table and column
// names are written into statements only after validate_identifier accepts
// them; clause texts pass validate_value; a column default passes
// validate_default, which admits exactly one term SQLite takes as a default.
// The word list and the patterns are built once, on first use, and only read
// afterwards, so any thread may validate.

#include <expected>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

// Why a name, a clause value or a table description was refused.
enum class SqlError : int {
    EmptyIdentifier = 0,
    InvalidIdentifier = 1,
    ReservedWord = 2,
    NoColumns = 3,  // a table without columns, which SQLite does not create
    ForbiddenCharacter = 4,
    AutoincrementNotInteger = 5,
    // Two columns of one table with one name. SQLite compares column names
    // without regard to the case of ASCII letters ("Name" and "name" are
    // one name) and refuses the table; the description is refused first.
    DuplicateColumn = 6,
    // A second column declared PRIMARY KEY: SQLite refuses a table with more
    // than one primary key.
    DuplicatePrimaryKey = 7,
    // A statement SQLite does not prepare (DbConnector::prepares), though
    // every check above took it: a keyword where a name stands, say.
    NotPrepared = 8,
};

// The name some components use for the same error.
using SqlCreateError = SqlError;

class SqlValidator {
public:
    // The 58 reserved words, upper case.
    static const std::vector<std::string>& get_reserved_words();
    // "^[a-zA-Z_][a-zA-Z0-9_]*$"
    static const std::regex& get_identifier_regex();
    // "^[^'\";]*$": any text without apostrophe, double quote and semicolon.
    static const std::regex& get_value_regex();

    // Empty -> EmptyIdentifier; not matching the identifier pattern ->
    // InvalidIdentifier; its upper-case form a reserved word -> ReservedWord.
    static std::expected<void, SqlError> validate_identifier(std::string_view identifier);
    // A value holding an apostrophe, a double quote or a semicolon ->
    // ForbiddenCharacter.
    static std::expected<void, SqlError> validate_value(std::string_view value);
    // Accepts one default term as SQLite reads it: a number with an optional
    // sign (decimal, with fraction and exponent, or 0x hexadecimal), a bare
    // identifier that is not a reserved word (NULL, TRUE, FALSE,
    // CURRENT_TIME, CURRENT_DATE and CURRENT_TIMESTAMP are identifiers here,
    // and NULL is admitted although reserved), or one apostrophe-quoted
    // literal with inner apostrophes doubled whose text is UTF-8 without a
    // NUL (the text every JSON form of a template keeps as it is). Anything
    // else (blanks, a comma, a parenthesis, a semicolon, a second term, a NUL
    // or a byte that is not UTF-8) -> ForbiddenCharacter.
    static std::expected<void, SqlError> validate_default(std::string_view value);
    // The text as an SQL string literal: between apostrophes, every inner
    // apostrophe doubled.
    static std::string escape_string(std::string_view text);
};
