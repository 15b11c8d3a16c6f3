/*
 * Holds a database transaction for the lifetime of an object: the constructor begins it, commit()
 * ends it, and the destructor rolls back whatever is still open.
 */
#include "utils/db_transaction.h"

#include <sqlite3.h>

#include "utils/db_connector.h"
#include "utils/logger.h"

DbTransaction::DbTransaction(DbConnector& db) : db_(db) {
    if (!db_.is_open()) LOG_FATAL("[DbTransaction] Database not open");
    open_ = db_.query("BEGIN IMMEDIATE");
}

DbTransaction::~DbTransaction() { rollback(); }

// Autocommit is off only inside a transaction; SQLite can end one itself after some errors.
bool DbTransaction::active() const { return open_ && sqlite3_get_autocommit(db_.getDb()) == 0; }

bool DbTransaction::commit() {
    if (!active()) {
        if (open_) LOG_WARNING("[DbTransaction] {}: the transaction ended before its commit", db_.file());
        rollback();
        return false;
    }
    if (db_.query("COMMIT")) {
        open_ = false;
        return true;
    }
    rollback();
    return false;
}

void DbTransaction::rollback() {
    if (!open_) return;
    // Cleared first, so a rollback is tried only once.
    open_ = false;
    // Nothing to roll back when SQLite already ended the transaction.
    if (sqlite3_get_autocommit(db_.getDb()) == 0) db_.query("ROLLBACK");
}
