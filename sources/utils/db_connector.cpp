#include "utils/db_connector.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <locale.h>
#include <optional>
#include <system_error>
#include <thread>

#include <QByteArray>
#include <QJsonArray>
#include <QtGlobal>
#include <blake3.h>
#include <fmt/format.h>

#include "utils/logger.h"
#include "utils/utf8_text.h"

namespace {

namespace fs = std::filesystem;

// Whether this thread holds dbmutex through a DbLock of this file.
thread_local bool holds_dbmutex = false;

// The connector's own lock for the whole operation, and dbmutex while
// statements of this file are prepared and run, as a unique lock (unlock
// and lock again around work that takes it itself), known to the busy
// handler below. The connector's lock is always taken first.
class DbLock {
public:
    explicit DbLock(const DbConnector& db) : use_(db.use_lock()) { lock(); }
    ~DbLock() {
        if (owned_) unlock();
    }
    DbLock(const DbLock&) = delete;
    DbLock& operator=(const DbLock&) = delete;
    void lock() {
        dbmutex.lock();
        holds_dbmutex = true;
        owned_ = true;
    }
    void unlock() {
        owned_ = false;
        holds_dbmutex = false;
        dbmutex.unlock();
    }

private:
    std::unique_lock<std::recursive_mutex> use_;
    bool owned_ = false;
};

// SQLite's busy handler of every connection: called while a statement waits
// for another connection's lock on its file, it pauses (growing pauses, as
// SQLite's own timeout makes them) until the timeout (the user data, in ms)
// has passed in all, then gives up. A transaction of several statements
// (DbTransaction) holds its file between statements without dbmutex and
// needs it for its next one: a statement of this file waits without it.
// SQLite keeps the waiting connection to itself meanwhile; the connector's
// own lock, still held, keeps the connector's other threads waiting for it
// outside dbmutex, so the wait always ends.
int wait_while_busy(void* timeout, int attempt) {
    static constexpr int kPauses[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    static constexpr int kSteps = static_cast<int>(std::size(kPauses));
    const int limit = static_cast<int>(reinterpret_cast<intptr_t>(timeout));
    int waited = 0;
    for (int i = 0; i < std::min(attempt, kSteps); ++i) waited += kPauses[i];
    if (attempt > kSteps) waited += (attempt - kSteps) * kPauses[kSteps - 1];
    const int pause = std::min(attempt < kSteps ? kPauses[attempt] : kPauses[kSteps - 1], limit - waited);
    if (pause <= 0) return 0;
    const bool held = holds_dbmutex;
    if (held) {
        holds_dbmutex = false;
        dbmutex.unlock();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    if (held) {
        dbmutex.lock();
        holds_dbmutex = true;
    }
    return 1;
}

bool file_exists(const std::string& name) {
    std::error_code ec;
    return fs::exists(fs::path(name), ec);
}

std::optional<std::string> read_whole_file(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return data;
}

bool write_whole_file(const std::string& name, const char* data, size_t size) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(data, static_cast<std::streamsize>(size));
    out.close();
    return !out.fail();
}

// The value conversions of typed binding. They read what std::stoi,
// std::stoll and std::stod read (leading white space, an optional sign, the
// longest numeric prefix; the rest ignored) and refuse what those refuse (no
// digits, a value out of range), but report instead of throwing: a row from
// a peer can hold any text.
std::optional<int64_t> to_int64(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE) return std::nullopt;
    return static_cast<int64_t>(value);
}

std::optional<int> to_int32(const std::string& text) {
    const auto value = to_int64(text);
    if (!value || *value < INT_MIN || *value > INT_MAX) return std::nullopt;
    return static_cast<int>(*value);
}

// The one reading of a REAL or NUMERIC value, for typed binding and for
// canonical_value alike: strtod in the "C" locale (the decimal point is '.'
// whatever locale the process runs in), from the start of the text; `end`
// gets where the number ends. Only a finite number is a value (SQLite stores
// NaN as NULL). A subnormal number (5e-324, 1e-310) is a value: strtod
// reports it as out of range, but the double it gives is the number the
// text names, and SQLite stores and reads it back exactly. A number that
// overflows, or underflows to zero, is refused.
std::optional<double> read_real(const char* text, const char** end) {
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    char* stop = nullptr;
    errno = 0;
    const double value = strtod_l(text, &stop, c_locale);
    *end = stop;
    if (stop == text || !std::isfinite(value)) return std::nullopt;
    if (errno == ERANGE && value == 0.0) return std::nullopt;
    return value;
}

// A value for a REAL or NUMERIC column: its longest numeric prefix, as
// std::stod reads it (leading white space skipped, the rest ignored).
std::optional<double> to_double(const std::string& text) {
    const char* end = nullptr;
    return read_real(text.c_str(), &end);
}

// The whole text as a REAL or NUMERIC value: no white space before it,
// nothing after it.
std::optional<double> whole_real(std::string_view text) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front())) != 0) return std::nullopt;
    const std::string copy(text);  // strtod reads up to a NUL
    const char* end = nullptr;
    const auto value = read_real(copy.c_str(), &end);
    if (!value || end != copy.c_str() + copy.size()) return std::nullopt;
    return value;
}

// Whether a JSON column (NUMERIC affinity) may store the text as a number:
// SQLite converts only text that, after white space, begins like a decimal
// number.
bool may_read_as_number(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t\n\v\f\r");
    if (first == std::string_view::npos) return false;
    const char c = text[first];
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The whole text as a number (an optional '+' or '-', no blanks, nothing
// after it), in the "C" form whatever the process locale.
template <typename Number>
std::optional<Number> whole_number(std::string_view text) {
    if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Every run of white space becomes one blank, at the ends too.
std::string collapse_white_space(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    bool in_run = false;
    for (char c : text) {
        const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
        if (space) {
            if (!in_run) out.push_back(' ');
            in_run = true;
        } else {
            out.push_back(c);
            in_run = false;
        }
    }
    return out;
}

std::string error_message(sqlite3* db) {
    const char* message = sqlite3_errmsg(db);
    return message == nullptr ? std::string() : std::string(message);
}

}  // namespace

// ---------------------------------------------------------------------------
// Life cycle

DbConnector::DbConnector(const std::string& file, DbConnectorType type) : type_(type) {
    if (file.empty()) LOG_FATAL("[DbConnector] Empty file name");
    if (type != DbConnectorType::Compressed) {
        file_ = file;
        return;
    }
    file_ = file + ".temp";
    if (!file_exists(file)) return;
    const auto packed = read_whole_file(file);
    if (!packed) LOG_FATAL("[DbConnector] Can't open db file");
    // Data that is not in the compressed form unpacks to nothing.
    const QByteArray plain =
        qUncompress(reinterpret_cast<const uchar*>(packed->data()), static_cast<qsizetype>(packed->size()));
    write_whole_file(file_, plain.constData(), static_cast<size_t>(plain.size()));
}

DbConnector::DbConnector(const std::filesystem::path& file, DbConnectorType type)
    : DbConnector(file.string(), type) {}

DbConnector::DbConnector(const FsPath& file, DbConnectorType type) : DbConnector(file.native(), type) {}

DbConnector::DbConnector(const char* file, DbConnectorType type)
    : DbConnector(std::string(file == nullptr ? "" : file), type) {}

DbConnector::DbConnector(DbConnector&& other) noexcept
    : file_(std::move(other.file_)), open_(other.open_), db_(other.db_), type_(other.type_) {
    other.file_.clear();
    other.open_ = false;
    other.db_ = nullptr;
}

DbConnector& DbConnector::operator=(DbConnector&& other) noexcept {
    if (this == &other) return *this;
    if (db_ != nullptr) close();
    file_ = std::move(other.file_);
    open_ = other.open_;
    db_ = other.db_;
    type_ = other.type_;
    other.file_.clear();
    other.open_ = false;
    other.db_ = nullptr;
    return *this;
}

DbConnector::~DbConnector() {
    if (db_ != nullptr) close();
}

bool DbConnector::open() {
    const auto use = use_lock();
    if (open_) LOG_FATAL("[DbConnector] Double open");
    if (file_.empty()) LOG_FATAL("[DbConnector] File name empty");
    sqlite3* handle = nullptr;
    const int rc = sqlite3_open(file_.c_str(), &handle);
    if (rc != SQLITE_OK) {
        const std::string message = handle != nullptr ? error_message(handle) : sqlite3_errstr(rc);
        LOG_WARNING("[DbConnector] {}, failed to open database: {}", file_, message);
        sqlite3_close(handle);
        return false;
    }
    // A name SQLite opens without a file on disk is not a database file.
    if (!file_exists(file_)) {
        sqlite3_close(handle);
        return false;
    }
    // Several connections (the main thread's and the DFS pool's) write one
    // file: a writer that finds it locked waits for the other's transaction
    // (up to kBusyTimeoutMs) instead of failing at once and losing its row.
    sqlite3_busy_handler(handle, &wait_while_busy, reinterpret_cast<void*>(static_cast<intptr_t>(kBusyTimeoutMs)));
    db_ = handle;
    open_ = true;
    return true;
}

bool DbConnector::close() {
    const auto use = use_lock();
    if (!open_) return true;
    if (sqlite3_close_v2(db_) != SQLITE_OK) {
        LOG_WARNING("[DbConnector] {}", error_message(db_));
        return false;
    }
    db_ = nullptr;
    open_ = false;

    std::error_code ec;
    if (fs::exists(fs::path(file_), ec) && fs::file_size(fs::path(file_), ec) == 0 && !ec) {
        fs::remove(fs::path(file_), ec);
    }
    if (type_ != DbConnectorType::Compressed) return true;

    // Nothing was ever written: the working copy was empty and is gone, and
    // the compressed file stays as it was.
    if (!file_exists(file_)) return true;
    const auto plain = read_whole_file(file_);
    if (!plain) LOG_FATAL("Can't open db file");
    const QByteArray packed =
        qCompress(reinterpret_cast<const uchar*>(plain->data()), static_cast<qsizetype>(plain->size()), -1);
    const std::string target = file_.substr(0, file_.size() - 5);
    // The working copy is the only complete copy until the compressed file
    // is written; it stays when writing fails.
    if (!write_whole_file(target, packed.constData(), static_cast<size_t>(packed.size()))) {
        LOG_WARNING("[DbConnector] {}: failed to write the compressed database, the working copy stays",
                    target);
        return false;
    }
    fs::remove(fs::path(file_), ec);
    return true;
}

QString DbConnector::sqlite_version() { return QString::fromUtf8(sqlite3_libversion()); }

std::expected<void, std::string> DbConnector::prepares(const std::string& text) {
    if (text.size() >= static_cast<size_t>(INT_MAX)) return std::unexpected(std::string("statement too long"));
    // A connection of its own, on no file: nothing is shared with the
    // connectors, so neither their locks nor dbmutex are needed.
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        std::string message = db != nullptr ? error_message(db) : std::string("out of memory");
        sqlite3_close(db);
        return std::unexpected(std::move(message));
    }
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db, text.data(), static_cast<int>(text.size()), &statement, &tail);
    std::expected<void, std::string> result;
    if (rc != SQLITE_OK) {
        result = std::unexpected(error_message(db));
    } else if (statement == nullptr) {
        result = std::unexpected(std::string("no statement"));
    } else if (std::string_view(tail, text.data() + text.size() - tail).find_first_not_of(" \t\r\n\f\v") !=
               std::string_view::npos) {
        // A second statement, or a NUL that ends the text SQLite reads.
        result = std::unexpected(std::string("more than one statement"));
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return result;
}

// ---------------------------------------------------------------------------
// Canonical values

std::optional<std::string> DbConnector::canonical_value(std::string_view type, std::string_view value) {
    if (type == "INTEGER" || type == "INT") {
        const auto number = whole_number<int64_t>(value);
        if (!number || (type == "INT" && (*number < INT_MIN || *number > INT_MAX))) return std::nullopt;
        return fmt::format("{}", *number);
    }
    if (type == "REAL" || type == "NUMERIC") {
        // The reading typed binding makes: a value this gives a form for is
        // one the column takes.
        const auto number = whole_real(value);
        if (!number) return std::nullopt;
        // NUMERIC keeps an integral value inside the 64-bit range (its ends
        // excluded) as an integer.
        constexpr double kTwo63 = 9223372036854775808.0;
        if (type == "NUMERIC" && std::trunc(*number) == *number && *number > -kTwo63 && *number < kTwo63) {
            return fmt::format("{}", static_cast<int64_t>(*number));
        }
        return DbIterator::real_text(*number);
    }
    if (type == "TEXT" || type == "JSON") {
        if (!Utils::is_utf8_text(value)) return std::nullopt;
        return std::string(value);
    }
    if (type == "BLOB") return std::string(value);
    return std::nullopt;
}

std::optional<DbRow> DbConnector::canonical_row(const std::vector<DBColumn>& columns, const DbRow& row) {
    DbRow canonical = row;
    for (auto& [key, value] : canonical) {
        const auto column =
            std::find_if(columns.begin(), columns.end(), [&](const DBColumn& c) { return c.name == key; });
        if (column == columns.end()) continue;
        auto form = canonical_value(column->type, value);
        if (!form) return std::nullopt;
        value = std::move(*form);
    }
    return canonical;
}

// ---------------------------------------------------------------------------
// Statement text run as given

namespace {

// Prepares the statement, binds the file name as its one parameter when one
// is given, and runs it once; a failure is logged with the statement text.
bool run_once(sqlite3* db, const std::string& file, const std::string& text, const std::string* bound) {
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(db, text.c_str(), -1, &statement, nullptr);
    if (rc == SQLITE_OK && statement == nullptr) rc = SQLITE_MISUSE;
    if (rc == SQLITE_OK && bound != nullptr) {
        rc = sqlite3_bind_text64(statement, 1, bound->data(), bound->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc == SQLITE_OK) rc = sqlite3_step(statement);
    const bool done = rc == SQLITE_DONE;
    if (!done) {
        LOG_WARNING("[DbConnector] {}({}): {}", file, "false", text);
        LOG_WARNING("[DbConnector] Query error: {}", error_message(db));
    }
    sqlite3_finalize(statement);
    return done;
}

}  // namespace

bool DbConnector::query(std::string text) {
    if (!open_) LOG_FATAL("[DbConnector] Database not open");
    DbLock lock(*this);
    return run_once(db_, file_, text, nullptr);
}

bool DbConnector::update(const std::string& text) { return query(text); }

bool DbConnector::create_table(const std::string& text) { return query(collapse_white_space(text)); }

bool DbConnector::attach(const std::string& file, const std::string& schema) {
    if (!open_) LOG_FATAL("[DbConnector] Database not open");
    if (!valid_name(schema, "attach")) return false;
    DbLock lock(*this);
    return run_once(db_, file_, fmt::format("ATTACH DATABASE ? AS {}", schema), &file);
}

// ---------------------------------------------------------------------------
// Typed binding

bool DbConnector::valid_name(const std::string& name, const char* operation) {
    const auto valid = SqlValidator::validate_identifier(name);
    if (valid) return true;
    LOG_WARNING("[DbConnector] {}(false): {} refused a table or column name (SqlError {})", file_,
                operation, static_cast<int>(valid.error()));
    return false;
}

bool DbConnector::valid_table(const std::string& table, const char* operation) {
    const size_t dot = table.find('.');
    if (dot == std::string::npos) return valid_name(table, operation);
    return valid_name(table.substr(0, dot), operation) && valid_name(table.substr(dot + 1), operation);
}

bool DbConnector::order_by_placeholders(const DbRow& values, sqlite3_stmt* statement, Binding& binding) {
    const int count = sqlite3_bind_parameter_count(statement);
    binding.clear();
    binding.reserve(static_cast<size_t>(count));
    for (int i = 1; i <= count; ++i) {
        const char* name = sqlite3_bind_parameter_name(statement, i);
        if (name != nullptr && (name[0] == ':' || name[0] == '@' || name[0] == '$')) {
            const auto it = values.find(std::string(name + 1));
            if (it == values.end()) {
                LOG_WARNING("[DbConnector] ImplementationPrepare: No value for parameter {}", i);
                return false;
            }
            binding.emplace_back(it->first, it->second);
        } else if (count == 1 && values.size() == 1) {
            binding.emplace_back(*values.begin());
        } else {
            // The order of a hash map's values says nothing about the order of
            // anonymous placeholders.
            LOG_WARNING("[DbConnector] ImplementationPrepare: Several values need named parameters");
            return false;
        }
    }
    for (const auto& entry : values) {
        const bool used = std::any_of(binding.begin(), binding.end(),
                                      [&](const auto& bound) { return bound.first == entry.first; });
        if (!used) {
            LOG_WARNING("[DbConnector] ImplementationPrepare: A value has no parameter");
            return false;
        }
    }
    return true;
}

bool DbConnector::implementation_prepare(const std::string& table, const DbRow& values,
                                         sqlite3_stmt* statement) {
    if (table.empty()) LOG_FATAL("[DbConnector] Try to get empty table columns");
    if (statement == nullptr) return false;
    Binding binding;
    if (!order_by_placeholders(values, statement, binding)) {
        sqlite3_finalize(statement);
        return false;
    }
    return bind_typed(table, binding, statement);
}

bool DbConnector::bind_typed(const std::string& table, const Binding& binding, sqlite3_stmt* statement) {
    const std::vector<DBColumn> columns = table_columns(table);
    if (statement == nullptr) return false;
    auto fail = [statement] {
        sqlite3_finalize(statement);
        return false;
    };
    int parameter = 1;
    for (const auto& [key, value] : binding) {
        const auto column = std::find_if(columns.begin(), columns.end(),
                                         [&](const DBColumn& c) { return c.name == key; });
        if (column == columns.end()) {
            LOG_WARNING("[DbConnector] ImplementationPrepare: Column find error");
            return fail();
        }
        const std::string& type = column->type;
        bool converted = true;
        int rc = SQLITE_OK;
        if (type == "INT") {
            const auto number = to_int32(value);
            converted = number.has_value();
            if (converted) rc = sqlite3_bind_int(statement, parameter, *number);
        } else if (type == "INTEGER") {
            const auto number = to_int64(value);
            converted = number.has_value();
            if (converted) rc = sqlite3_bind_int64(statement, parameter, *number);
        } else if (type == "NUMERIC" || type == "REAL") {
            const auto number = to_double(value);
            converted = number.has_value();
            if (converted) rc = sqlite3_bind_double(statement, parameter, *number);
        } else if (type == "JSON" && may_read_as_number(value)) {
            // As bytes, which no column type converts: the text reads back
            // as written, not as the number SQLite would make of it.
            rc = sqlite3_bind_blob64(statement, parameter, value.data(), value.size(), SQLITE_TRANSIENT);
        } else if (type == "TEXT" || type == "JSON") {
            // Every byte, zero bytes included; SQLite keeps its own copy, so
            // the value may go before the statement does.
            rc = sqlite3_bind_text64(statement, parameter, value.data(), value.size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
        } else if (type == "BLOB") {
            rc = sqlite3_bind_blob64(statement, parameter, value.data(), value.size(), SQLITE_TRANSIENT);
        } else {
            LOG_WARNING("[DbConnector] ImplementationPrepare: Column type not supported");
            return fail();
        }
        if (!converted) {
            LOG_WARNING("[DbConnector] ImplementationPrepare: Value for column {} is no {} value", key, type);
            return fail();
        }
        if (rc != SQLITE_OK) return fail();
        ++parameter;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Reads

std::vector<DbRow> DbConnector::select(std::string text, std::string table, DbRow values) {
    if (!open_) LOG_FATAL("[DbConnector] Database not open");
    DbLock lock(*this);
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(db_, text.c_str(), -1, &statement, nullptr);
    if (!values.empty()) {
        lock.unlock();
        if (!implementation_prepare(table, values, statement)) {
            LOG_WARNING("[DbConnector] Select bind error");
            return {};
        }
        lock.lock();
    }
    std::vector<DbRow> rows;
    if (rc == SQLITE_OK && statement != nullptr) {
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) rows.push_back(DbIterator::row_of(statement));
    } else if (rc == SQLITE_OK) {
        rc = SQLITE_MISUSE;  // the text held no statement
    }
    const std::string message = rc == SQLITE_DONE ? std::string() : error_message(db_);
    // Finalized under the lock: a finished read must not keep its shared lock
    // on the file while another connection in this process writes.
    sqlite3_finalize(statement);
    lock.unlock();
    if (rc != SQLITE_DONE) {
        LOG_WARNING("[DbConnector] {} ({}) {} {} error: {}", file_, type_, text, table,
                    message);
        return {};
    }
    return rows;
}

int64_t DbConnector::count(const std::string& table, const std::string& condition) {
    return count(table, condition, DbRow{});
}

int64_t DbConnector::count(const std::string& table, const std::string& condition, const DbRow& values) {
    if (!valid_table(table, "count")) return 0;
    std::string text = fmt::format("SELECT COUNT(*) FROM {}", table);
    if (!condition.empty()) text += fmt::format(" WHERE {}", condition);
    const auto rows = values.empty() ? select(text, "", {}) : select(text, table, values);
    if (rows.empty()) return 0;
    const auto it = rows.front().find("COUNT(*)");
    if (it == rows.front().end()) return 0;
    return to_int64(it->second).value_or(0);
}

std::vector<DBColumn> DbConnector::table_columns(const std::string& table) {
    if (table.empty()) LOG_FATAL("[DbConnector] Try to get empty table columns");
    if (!valid_table(table, "table_columns")) return {};
    // A table of an attached database: PRAGMA schema.table_info('table').
    const size_t dot = table.find('.');
    const std::string text = dot == std::string::npos
                                 ? fmt::format("PRAGMA table_info('{}')", table)
                                 : fmt::format("PRAGMA {}.table_info('{}')", table.substr(0, dot), table.substr(dot + 1));
    std::vector<DBColumn> columns;
    for (auto& row : select(text, "", {})) {
        DBColumn column;
        if (auto it = row.find("name"); it != row.end()) column.name = std::move(it->second);
        if (auto it = row.find("type"); it != row.end()) column.type = std::move(it->second);
        columns.push_back(std::move(column));
    }
    return columns;
}

std::unique_ptr<DbIterator> DbConnector::select_while(std::string text, std::string table, DbRow values) {
    if (!open_) LOG_FATAL("[DBConnector] Database {} not open", file_);
    DbLock lock(*this);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db_, text.c_str(), -1, &statement, nullptr);
    lock.unlock();
    if (!values.empty() && !implementation_prepare(table, values, statement)) {
        qDebug("[DBConnector] Select bind error");
        return nullptr;
    }
    return std::make_unique<DbIterator>(statement);
}

// ---------------------------------------------------------------------------
// Row writes

bool DbConnector::implementation_insert(const std::string& table, const DbRow& row, bool replace) {
    return write_row(table, row, replace, [replace](int changes) { return changes != 0 || replace; });
}

InsertOutcome DbConnector::insert_outcome(const std::string& table, const DbRow& row) {
    int changed = 0;
    const bool completed = write_row(table, row, false, [&changed](int changes) {
        changed = changes;
        return true;
    });
    if (!completed) return InsertOutcome::Failed;
    return changed != 0 ? InsertOutcome::Added : InsertOutcome::Skipped;
}

bool DbConnector::write_row(const std::string& table, const DbRow& row, bool replace,
                            const std::function<bool(int changes)>& done) {
    if (!open_) LOG_FATAL("[DbConnector] Database not open");
    if (row.empty()) {
        LOG_WARNING("[DbConnector] {}(false): [ImplementationInsert] DBRow is empty", file_);
        return false;
    }
    if (!valid_table(table, "insert")) return false;
    const Binding binding(row.begin(), row.end());
    std::string names;
    std::string placeholders;
    for (const auto& [key, value] : binding) {
        if (!valid_name(key, "insert")) return false;
        names += fmt::format("'{}', ", key);
        placeholders += "?, ";
    }
    names.resize(names.size() - 2);
    placeholders.resize(placeholders.size() - 2);
    const std::string text = fmt::format("INSERT OR {} INTO {} ", replace ? "REPLACE" : "IGNORE", table) +
                             fmt::format("({}) VALUES ({})", names, placeholders);
    static constexpr RowWriteTexts texts{
        .prepare_failed = "[DbConnector] ImplementationInsert: prepare failed: ",
        .bind_failed = "[DbConnector] ImplementationInsert: Bind failed: ",
        .bind_statement_prefix = "[DbConnector] ",
        .execution_failed = "[DbConnector] ImplementationInsert: Execution failed: ",
    };
    return run_row_write(table, text, binding, texts, done);
}

bool DbConnector::insert(const std::string& table, const DbRow& row) {
    return implementation_insert(table, row, false);
}

bool DbConnector::replace(const std::string& table, const DbRow& row) {
    return implementation_insert(table, row, true);
}

bool DbConnector::update(const std::string& table, const DbRow& values, const DbRow& where) {
    return run_update(table, values, where, true) == UpdateOutcome::Updated;
}

UpdateOutcome DbConnector::update_outcome(const std::string& table, const DbRow& values, const DbRow& where) {
    return run_update(table, values, where, false);
}

UpdateOutcome DbConnector::run_update(const std::string& table, const DbRow& values, const DbRow& where,
                                      bool log_no_match) {
    if (!open_) LOG_FATAL("[DbConnector] Database not open: {}", file_);
    if (values.empty()) {
        LOG_WARNING("[DbConnector] {}(false): [ImplementationUpdate] SET data is empty", file_);
        return UpdateOutcome::Failed;
    }
    if (where.empty()) {
        LOG_WARNING("[DbConnector] {}(false): [ImplementationUpdate] WHERE conditions are empty", file_);
        return UpdateOutcome::Failed;
    }
    if (!valid_table(table, "update")) return UpdateOutcome::Failed;
    Binding binding(values.begin(), values.end());
    binding.insert(binding.end(), where.begin(), where.end());

    std::string text = fmt::format("UPDATE {} SET ", table);
    for (const auto& [key, value] : values) {
        if (!valid_name(key, "update")) return UpdateOutcome::Failed;
        text += fmt::format("{} = ?, ", key);
    }
    text.resize(text.size() - 2);
    text += " WHERE ";
    for (const auto& [key, value] : where) {
        if (!valid_name(key, "update")) return UpdateOutcome::Failed;
        text += fmt::format("{} = ? AND ", key);
    }
    text.resize(text.size() - 5);
    static constexpr RowWriteTexts texts{
        .prepare_failed = "[DbConnector] ImplementationUpdate: prepare failed: ",
        .bind_failed = "[DbConnector] ImplementationUpdate: Bind failed: ",
        .bind_statement_prefix = "[DbConnector] ",
        .execution_failed = "[DbConnector] ImplementationUpdate: Execution failed: ",
    };
    int changed = 0;
    const bool completed = run_row_write(table, text, binding, texts, [&](int changes) {
        changed = changes;
        if (changes == 0 && log_no_match) {
            LOG_WARNING("[DbConnector] ImplementationUpdate: No rows affected: {}", error_message(db_));
            LOG_WARNING("[DbConnector] {}(false): {}", file_, text);
        }
        return true;
    });
    if (!completed) return UpdateOutcome::Failed;
    return changed != 0 ? UpdateOutcome::Updated : UpdateOutcome::NoMatch;
}

bool DbConnector::delete_row(const std::string& table, const DbRow& where) {
    if (!open_) LOG_FATAL("[DbConnector] Database not open");
    if (where.empty()) {
        LOG_WARNING("[DbConnector] {}(false): [ImplementationInsert] DBRow is empty", file_);
        return false;
    }
    if (!valid_table(table, "delete_row")) return false;
    const Binding binding(where.begin(), where.end());
    std::string text = fmt::format("DELETE FROM {} WHERE ", table);
    for (const auto& [key, value] : binding) {
        if (!valid_name(key, "delete_row")) return false;
        text += fmt::format("{}= ? AND ", key);
    }
    text.resize(text.size() - 5);
    static constexpr RowWriteTexts texts{
        .prepare_failed = "[DbConnector] Prepare failed: ",
        .bind_failed = "[DbConnector] Delete row. Bind failed: ",
        .bind_statement_prefix = "",
        .execution_failed = "[DbConnector] DeleteRow.Execution failed: ",
    };
    // Completed is enough, also when nothing matched.
    return run_row_write(table, text, binding, texts, [](int) { return true; });
}

bool DbConnector::run_row_write(const std::string& table, const std::string& text, const Binding& binding,
                                const RowWriteTexts& texts, const std::function<bool(int changes)>& done) {
    DbLock lock(*this);
    sqlite3_stmt* statement = nullptr;
    const int prepared = sqlite3_prepare_v2(db_, text.c_str(), -1, &statement, nullptr);
    const std::string message = prepared == SQLITE_OK ? std::string() : error_message(db_);
    lock.unlock();
    if (prepared != SQLITE_OK || statement == nullptr) {
        LOG_WARNING("[DbConnector] {}(false): {}", file_, text);
        LOG_WARNING("{}{}", texts.prepare_failed, message);
        sqlite3_finalize(statement);
        return false;
    }
    // Binding reads the table's columns through select, which takes dbmutex
    // itself; on failure it has finalized the statement.
    if (!bind_typed(table, binding, statement)) {
        LOG_WARNING("{}{}", texts.bind_failed, error_message(db_));
        LOG_WARNING("{}{}(false): {}", texts.bind_statement_prefix, file_, text);
        return false;
    }
    lock.lock();
    bool result = false;
    if (sqlite3_step(statement) != SQLITE_DONE) {
        LOG_WARNING("{}{}", texts.execution_failed, error_message(db_));
        LOG_WARNING("[DbConnector] {}(false): {}", file_, text);
    } else {
        result = done(sqlite3_changes(db_));
    }
    sqlite3_finalize(statement);
    return result;
}

// ---------------------------------------------------------------------------
// Tables and the whole database

std::expected<std::string, SqlError> DbConnector::create_table(const DbSchema& schema) {
    auto text = schema.to_sql();
    if (text && !create_table(*text)) {
        LOG_CRITICAL("[DbConnector] {}: table {} was not created", file_, schema.table_name());
    }
    return text;
}

bool DbConnector::create_table(const std::string& name, const std::vector<DBColumn>& columns) {
    if (name.empty() || columns.empty()) return false;
    if (!valid_name(name, "create_table")) return false;
    std::string text = fmt::format("CREATE TABLE {} (", name);
    for (size_t i = 0; i < columns.size(); ++i) {
        if (!valid_name(columns[i].name, "create_table")) return false;
        if (i > 0) text += ", ";
        text += fmt::format("{} {}", columns[i].name, columns[i].type);
    }
    text += ")";
    return create_table(text);
}

bool DbConnector::drop_table(const std::string& name) {
    if (!valid_name(name, "drop_table")) return false;
    return query(fmt::format("DROP TABLE IF EXISTS {}", name));
}

bool DbConnector::table_exists(const std::string& name) {
    if (!open_) LOG_FATAL("[DbConnector] Database not open");
    static constexpr const char* text = "SELECT name FROM sqlite_master WHERE type='table' AND name=?";
    DbLock lock(*this);
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(db_, text, -1, &statement, nullptr);
    bool found = false;
    if (rc == SQLITE_OK) {
        rc = sqlite3_bind_text64(statement, 1, name.data(), name.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc == SQLITE_OK) {
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) found = true;
    }
    const std::string message = rc == SQLITE_DONE ? std::string() : error_message(db_);
    sqlite3_finalize(statement);
    lock.unlock();
    if (rc != SQLITE_DONE) {
        LOG_WARNING("[DbConnector] {} ({}) {} {} error: {}", file_, type_, text, "",
                    message);
        return false;
    }
    return found;
}

std::vector<std::string> DbConnector::table_names() {
    std::vector<std::string> names;
    for (auto& row : select("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name;", "", {})) {
        if (auto it = row.find("name"); it != row.end()) names.push_back(std::move(it->second));
    }
    return names;
}

std::vector<DbRow> DbConnector::select_all(std::string table, int limit) {
    if (!valid_name(table, "select_all")) return {};
    const std::string suffix = limit < 1 ? std::string() : fmt::format(" LIMIT {}", limit);
    return select(fmt::format("SELECT * FROM {}{}", table, suffix), "", {});
}

QJsonObject DbConnector::toJsonObject() {
    if (!open_) LOG_FATAL("[DbConnector] Database not open");
    QJsonObject object;
    for (const auto& name : table_names()) {
        QJsonArray rows;
        for (const auto& row : select_all(name, -1)) {
            QJsonObject cells;
            for (const auto& [column, value] : row) {
                cells.insert(QString::fromStdString(column), QString::fromStdString(value));
            }
            rows.append(cells);
        }
        object.insert(QString::fromStdString(name), rows);
    }
    return object;
}

QJsonDocument DbConnector::toJsonDocument() { return QJsonDocument(toJsonObject()); }

std::pair<std::string, uint64_t> DbConnector::hash_size(const std::string& order_column) {
    const auto use = use_lock();
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    uint64_t count = 0;
    auto feed = [&](const void* data, size_t size) {
        if (size == 0) return;
        blake3_hasher_update(&hasher, data, size);
        count += size;
    };
    const bool order_valid = SqlValidator::validate_identifier(order_column).has_value();
    for (const auto& name : table_names()) {
        feed(name.data(), name.size());
        // A name the validator refuses is never written into a statement: its
        // table adds only its name.
        if (!SqlValidator::validate_identifier(name)) continue;
        for (const auto& column : table_columns(name)) feed(column.name.data(), column.name.size());
        if (!order_valid) continue;

        // Rows are read straight from the connection, one at a time.
        const std::string text = fmt::format("SELECT * FROM {} ORDER BY {}", name, order_column);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, text.c_str(), -1, &statement, nullptr) == SQLITE_OK && statement != nullptr) {
            while (sqlite3_step(statement) == SQLITE_ROW) {
                const int columns = sqlite3_column_count(statement);
                for (int i = 0; i < columns; ++i) {
                    const int size = sqlite3_column_bytes(statement, i);
                    const void* bytes = sqlite3_column_blob(statement, i);
                    if (bytes != nullptr && size > 0) feed(bytes, static_cast<size_t>(size));
                }
            }
        }
        sqlite3_finalize(statement);
    }
    uint8_t digest[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&hasher, digest, BLAKE3_OUT_LEN);
    std::string text;
    text.reserve(2 * BLAKE3_OUT_LEN);
    for (uint8_t byte : digest) text += fmt::format("{:02x}", byte);
    return {text, count};
}
