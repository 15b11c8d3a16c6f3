/*
 * Runs one SQL text with values bound to its parameters in order and returns the rows as text
 * keyed by column name. An empty vector means success without rows, while nullopt means the
 * statement failed. The statement is finalized on every path, and dbmutex is released before a
 * failure is logged.
 */
#include "chain/dag_cache/bound_query.h"

#include <mutex>

#include <sqlite3.h>

#include "utils/db_iterator.h"
#include "utils/db_mutex.h"
#include "utils/logger.h"

namespace BoundQuery {

namespace {
std::mutex trace_mutex;
// Called with trace_mutex held, so the function must not itself call select or set_trace.
std::function<void(const std::string&, size_t)> trace_function;
}  // namespace

void set_trace(std::function<void(const std::string& text, size_t values)> trace) {
    std::lock_guard lock(trace_mutex);
    trace_function = std::move(trace);
}

std::optional<std::vector<DbRow>> select(DbConnector& db, const std::string& text,
                                         const std::vector<Value>& values) {
    if (!db.is_open()) LOG_FATAL("[DbConnector] Database not open");
    {
        std::lock_guard lock(trace_mutex);
        if (trace_function) trace_function(text, values.size());
    }
    sqlite3* handle = db.getDb();
    const auto use = db.use_lock();
    std::unique_lock lock(dbmutex);
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(handle, text.c_str(), static_cast<int>(text.size()), &statement, nullptr);
    // SQLite reports success with a null statement for text that holds no SQL, so both are
    // checked.
    if (rc != SQLITE_OK || statement == nullptr) {
        // Copied before the finalize, because later calls on the handle may overwrite SQLite's
        // message buffer.
        const std::string message = sqlite3_errmsg(handle);
        sqlite3_finalize(statement);
        lock.unlock();
        LOG_WARNING("[DbConnector] {} {} error: {}", db.file(), text, message);
        return std::nullopt;
    }
    const int parameters = sqlite3_bind_parameter_count(statement);
    // SQLite treats an unbound parameter as NULL, so a short list would quietly match the wrong
    // rows instead of failing.
    if (parameters != static_cast<int>(values.size())) {
        sqlite3_finalize(statement);
        lock.unlock();
        LOG_WARNING("[DbConnector] {} {} error: {} values for {} parameters", db.file(), text, values.size(),
                    parameters);
        return std::nullopt;
    }
    for (size_t i = 0; i < values.size() && rc == SQLITE_OK; ++i) {
        // SQLite numbers parameters from 1, so values[0] goes to index 1.
        const int index = static_cast<int>(i) + 1;
        if (const auto* number = std::get_if<int64_t>(&values[i])) {
            rc = sqlite3_bind_int64(statement, index, *number);
        } else {
            const std::string& value = std::get<std::string>(values[i]);
            // SQLITE_TRANSIENT makes SQLite take its own copy; the explicit size keeps text with
            // embedded zero bytes whole.
            rc = sqlite3_bind_text64(statement, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
    }
    std::vector<DbRow> rows;
    if (rc == SQLITE_OK) {
        // A statement without results, such as DELETE, does its work in the first step and ends
        // with SQLITE_DONE, leaving rows empty.
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
            DbRow row;
            const int count = sqlite3_column_count(statement);
            for (int i = 0; i < count; ++i) {
                auto value = DbIterator::value_text(statement, i);
                // A column without a text value is left out of the row, so callers must look it up
                // rather than assume it is there.
                if (!value) continue;
                const char* name = sqlite3_column_name(statement, i);
                // If two columns share a name, the first one is kept.
                row.try_emplace(name == nullptr ? std::string() : std::string(name), std::move(*value));
            }
            rows.push_back(std::move(row));
        }
    }
    // Failed binds arrive here as well, with rc still holding their error. Rows read before a
    // failing step are discarded, so a caller never gets a partial result.
    const std::string message = rc == SQLITE_DONE ? std::string() : sqlite3_errmsg(handle);
    sqlite3_finalize(statement);
    lock.unlock();
    if (rc != SQLITE_DONE) {
        LOG_WARNING("[DbConnector] {} {} error: {}", db.file(), text, message);
        return std::nullopt;
    }
    return rows;
}

}  // namespace BoundQuery
