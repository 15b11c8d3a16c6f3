#pragma once
// DbConnector: the node's one gateway to an SQLite database file. A component
// makes one connector per file, opens it, runs statements and closes it (or
// lets the destructor close it).
//
// - Values never enter statement text: the row writes and the reads with
//   values bind them as parameters, each converted to the SQLite type that the
//   table declares for its column ("INT", "INTEGER", "NUMERIC", "REAL",
//   "TEXT", "JSON", "BLOB"). A value that does not convert fails the
//   operation with a log line; nothing throws. A JSON column would turn text
//   that reads as a number into that number ("0123" into 123): such text is
//   bound as its bytes, so it stays as written.
// - Table and column names the connector writes into a statement pass
//   SqlValidator::validate_identifier first (both parts of "schema.table",
//   the name of a table of an attached database). Statement texts handed to query,
//   update(text), create_table(text), select, select_while and the condition
//   of count are the calling component's own SQL and run unchanged.
// - With values, select and select_while bind by placeholder: a named
//   parameter (:name, @name or $name) takes the value under that name; an
//   anonymous "?" is allowed only as the one parameter of a one-value bind.
// - dbmutex (utils/db_mutex.h) is held while statements are prepared and run,
//   and released around typed binding, open, close, a cursor's steps, the
//   digest's row reads and the waits for another connection's lock (at most
//   kBusyTimeoutMs in all, then the statement fails as busy). There are no
//   transactions of its own: every statement runs in autocommit mode unless
//   a DbTransaction (utils/db_transaction.h) or the caller's SQL begins one.
// - Each connector has a lock of its own, taken before dbmutex by every
//   operation that runs a statement or opens or closes it (use_lock()), so
//   several threads may share one connector: a statement that waits for
//   another connection's lock keeps its connector (SQLite holds the
//   connection meanwhile) and gives up only dbmutex, and another thread of
//   that connector waits for the connector without holding dbmutex. Code
//   that runs statements on getDb() itself takes use_lock() before dbmutex
//   too. A cursor's steps take neither: a cursor belongs to one thread.
// - Text and blobs are read back by their byte length, with every byte they
//   were written with; a number reads back in the one text form that
//   canonical_value gives for its column type.
// - Running a statement on a closed connector is a caller's bug and stops the
//   process.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <sqlite3.h>

#include "utils/db_iterator.h"
#include "utils/db_mutex.h"
#include "utils/db_row.h"
#include "utils/db_schema.h"
#include "utils/enum_name.h"
#include "utils/fs_path.h"
#include "utils/sql_validator.h"

enum class DbConnectorType : int {
    Regular = 0,
    // The caller's file holds the whole database compressed (a 4-byte
    // big-endian length, then a zlib stream); SQLite works on a plain working
    // copy named by the caller's name and ".temp", written back at close.
    Compressed = 1,
};

// Logged as "DbConnectorType::Regular" and "DbConnectorType::Compressed".
BOOST_DESCRIBE_ENUM(DbConnectorType, Regular, Compressed)

// What an INSERT OR IGNORE did with its row.
enum class InsertOutcome : int {
    Added = 0,    // the row was added
    Skipped = 1,  // a constraint kept the row out (a taken key or unique value, a NOT NULL or CHECK)
    Failed = 2,   // nothing was written: a refused name, an unknown column, a value that does not bind, an error
};

// What an UPDATE did.
enum class UpdateOutcome : int {
    Updated = 0,  // at least one row changed
    NoMatch = 1,  // the statement completed; no row matched its conditions
    Failed = 2,   // a refused name, an unknown column, a value that does not bind, an error
};

// One column: its name and its type. From table_columns the type is the
// declared type as SQLite reports it (possibly empty); given to create_table
// it is the whole definition that follows the name.
struct DBColumn {
    std::string name;
    std::string type;
};

class DbConnector {
public:
    // An empty file name stops the process. A Compressed connector unpacks
    // the caller's file (when it exists) into its working copy here.
    DbConnector(const std::string& file, DbConnectorType type = DbConnectorType::Regular);
    DbConnector(const std::filesystem::path& file, DbConnectorType type = DbConnectorType::Regular);
    DbConnector(const FsPath& file, DbConnectorType type = DbConnectorType::Regular);
    // A null pointer counts as an empty name.
    DbConnector(const char* file, DbConnectorType type = DbConnectorType::Regular);
    // Takes over the file name, type, open flag and handle; the source is left
    // without a handle and with an empty name, so destroying it closes nothing.
    DbConnector(DbConnector&& other) noexcept;
    // Closes this connector first, then takes over as the move constructor.
    DbConnector& operator=(DbConnector&& other) noexcept;
    DbConnector(const DbConnector&) = delete;
    DbConnector& operator=(const DbConnector&) = delete;
    ~DbConnector();

    // Opens (creating the file when missing). False, with the handle released,
    // when SQLite refuses or no file exists afterwards. Opening an open
    // connector, or a moved-from one, stops the process.
    bool open();
    // True when closed (also when it was not open). A file left with size 0
    // is removed; a Compressed connector writes its working copy back.
    bool close();
    bool is_open() const { return open_; }
    std::string file() const { return file_; }
    sqlite3* getDb() const { return db_; }
    // The connector's own lock (recursive), for code that runs statements
    // on getDb() under dbmutex: taken first, dbmutex second.
    [[nodiscard]] std::unique_lock<std::recursive_mutex> use_lock() const {
        return std::unique_lock<std::recursive_mutex>(use_);
    }
    static QString sqlite_version();
    // Whether SQLite takes the text as one statement: prepared, not run, as
    // sqlite3_prepare_v2 prepares it, on an empty in-memory database of its
    // own, with nothing but blanks after it. SQLite's message when it does
    // not. The judge of statement text built from outside input (a table of
    // a peer's template), where a hand-kept list of words would miss some.
    static std::expected<void, std::string> prepares(const std::string& text);

    // The text a value keeps once written into a column of the declared
    // type and read back, and that readers of rows from elsewhere (JSON,
    // MessagePack) keep too:
    //   INTEGER, INT   decimal digits, "-" before a negative value, no
    //                  leading zeros; the whole text must name an integer of
    //                  the column's range ("+1" and "0700" give "1" and
    //                  "700"; "1x" and "" give none)
    //   REAL, NUMERIC  the shortest text that reads back as the same finite
    //                  double ("3.0" gives "3", "2.50" gives "2.5", "-0"
    //                  gives "0"); NUMERIC writes an integral value in the
    //                  64-bit range as an integer, so it is given in decimal.
    //                  The number is read as typed binding reads it (strtod
    //                  in the "C" locale), so a form is given exactly for
    //                  the values a row write takes: subnormal numbers
    //                  ("5e-324") included, numbers that overflow or
    //                  underflow to zero not
    //   TEXT, JSON     the text itself, when it is UTF-8 text without a NUL
    //   BLOB           the bytes themselves
    // None when the value has no such form, or the type is none the row
    // writes take.
    static std::optional<std::string> canonical_value(std::string_view type, std::string_view value);
    // The row with every value in the canonical form of its column, by the
    // declared types of `columns` (table_columns); a key that names no
    // column is left as it is. None when a value has no canonical form.
    static std::optional<DbRow> canonical_row(const std::vector<DBColumn>& columns, const DbRow& row);

    // Runs the first statement of the text once; true when it completed.
    // A statement that yields a row is reported as failed.
    bool query(std::string text);
    bool update(const std::string& text);
    // Runs the text with every run of white space made one blank.
    bool create_table(const std::string& text);
    // Attaches another database file to this connection under the schema
    // name (one SqlValidator::validate_identifier takes): one transaction
    // of this connector then writes both files, atomically, and their
    // tables are named "schema.table" in the row writes, count and
    // table_columns. SQLite creates a missing file. False when the name is
    // refused or SQLite cannot attach the file.
    bool attach(const std::string& file, const std::string& schema);

    // Every result row in order; NULL columns are left out of their row.
    // With values, `table` names the table whose declared column types
    // convert them. The empty list on any failure.
    std::vector<DbRow> select(std::string text, std::string table, DbRow values);
    // SELECT COUNT(*) FROM table [WHERE condition]; 0 on failure.
    int64_t count(const std::string& table, const std::string& condition);
    // The same with the condition's named parameters bound from `values`.
    int64_t count(const std::string& table, const std::string& condition, const DbRow& values);
    // INSERT OR IGNORE: true only when a row was added.
    bool insert(const std::string& table, const DbRow& row);
    // INSERT OR IGNORE, telling a row a constraint kept out from a failed
    // write.
    InsertOutcome insert_outcome(const std::string& table, const DbRow& row);
    // INSERT OR REPLACE: true when the statement completed.
    bool replace(const std::string& table, const DbRow& row);
    // UPDATE table SET ... WHERE ... = ? AND ...: true when a row changed.
    bool update(const std::string& table, const DbRow& values, const DbRow& where);
    // The same, telling an update that matched no row (not logged) from a
    // failed write.
    UpdateOutcome update_outcome(const std::string& table, const DbRow& values, const DbRow& where);
    // DELETE FROM table WHERE ... = ? AND ...: true when the statement
    // completed, also when nothing matched.
    bool delete_row(const std::string& table, const DbRow& where);
    std::vector<DBColumn> table_columns(const std::string& table);

    // Typed binding of `values` into `statement` by its placeholders (see
    // above). On false the statement has been finalized here.
    bool implementation_prepare(const std::string& table, const DbRow& values, sqlite3_stmt* statement);
    bool implementation_insert(const std::string& table, const DbRow& row, bool replace);

    // A cursor over the result; null when binding failed.
    std::unique_ptr<DbIterator> select_while(std::string text, std::string table, DbRow values);

    // Tables and whole-database operations.

    // The schema's statement text (or its error), run when it could be made;
    // a failed run is logged at Critical.
    std::expected<std::string, SqlError> create_table(const DbSchema& schema);
    // "CREATE TABLE {name} ({column} {type}, ...)".
    bool create_table(const std::string& name, const std::vector<DBColumn>& columns);
    bool drop_table(const std::string& name);
    bool table_exists(const std::string& name);
    // Every table, sorted by name (byte order).
    std::vector<std::string> table_names();
    // Every row of the table, or at most `limit` when it is 1 or more.
    std::vector<DbRow> select_all(std::string table, int limit);
    // { table: [ { column: text, ... }, ... ], ... }
    QJsonObject toJsonObject();
    QJsonDocument toJsonDocument();
    // BLAKE3 over every table name, its column names and every cell of its
    // rows ordered by `order_column`, back to back; and the number of bytes
    // hashed.
    std::pair<std::string, uint64_t> hash_size(const std::string& order_column);

private:
    // How long a statement waits for another connection's write to end.
    static constexpr int kBusyTimeoutMs = 5000;
    using Binding = std::vector<std::pair<std::string, std::string>>;

    // Binds the pairs to parameters 1, 2, ... by the declared column types.
    // On false the statement has been finalized.
    bool bind_typed(const std::string& table, const Binding& binding, sqlite3_stmt* statement);
    // The pairs in placeholder order for a statement the caller wrote.
    bool order_by_placeholders(const DbRow& values, sqlite3_stmt* statement, Binding& binding);
    // The words a row write puts into its failure lines.
    struct RowWriteTexts {
        std::string_view prepare_failed;         // before the SQLite message
        std::string_view bind_failed;            // before the SQLite message
        std::string_view bind_statement_prefix;  // before "{file}(false): {statement}"
        std::string_view execution_failed;       // before the SQLite message
    };
    // Prepares the statement of a row write, binds the values by the table's
    // declared column types and steps it once, logging each failure with the
    // operation's texts. When the statement completed, `done` gets the number
    // of changed rows (still under dbmutex) and gives the result.
    bool run_row_write(const std::string& table, const std::string& text, const Binding& binding,
                       const RowWriteTexts& texts, const std::function<bool(int changes)>& done);
    // The INSERT OR {IGNORE|REPLACE} of the row; `done` as for run_row_write.
    bool write_row(const std::string& table, const DbRow& row, bool replace,
                   const std::function<bool(int changes)>& done);
    // Validates a name the connector is about to write into a statement.
    bool valid_name(const std::string& name, const char* operation);
    // The same for a table name, which may be "schema.table" (a table of an
    // attached database): each part is validated.
    bool valid_table(const std::string& table, const char* operation);
    // The UPDATE of update and update_outcome; `log_no_match` logs an
    // update that matched no row as update does.
    UpdateOutcome run_update(const std::string& table, const DbRow& values, const DbRow& where, bool log_no_match);
    void require_open(const char* message) const;

    std::string file_;
    bool open_ = false;
    sqlite3* db_ = nullptr;  // owned
    DbConnectorType type_ = DbConnectorType::Regular;
    // Held by the thread that uses the connector; not moved with it.
    mutable std::recursive_mutex use_;
};
