#pragma once
// DbTransaction: one write transaction on an open DbConnector, so that many
// rows reach the file with one flush and a failure leaves none of them.
//
// The constructor runs BEGIN IMMEDIATE: the file's write lock is taken at
// once (waiting for another writer as every statement does, up to the
// connector's busy timeout), so the transaction never fails half-way for a
// lock. commit() makes the rows durable. Without a successful commit the
// destructor rolls the transaction back: an error or an early return leaves
// the file as it was before begin.
//
// SQLite ends a transaction by itself on some errors (a full disk, an I/O
// error); active() tells it, and a writer that goes on after a failed
// statement checks it, or its later rows would be written one by one.
//
// Other connections wait while the transaction holds the lock: keep it to a
// bounded number of rows and do no slow work (signatures, files) inside.
// Used by the thread that owns the connector.

class DbConnector;

class DbTransaction {
public:
    explicit DbTransaction(DbConnector& db);
    ~DbTransaction();
    DbTransaction(const DbTransaction&) = delete;
    DbTransaction& operator=(const DbTransaction&) = delete;

    // Whether BEGIN succeeded and the transaction is neither committed nor
    // ended by SQLite.
    bool active() const;
    // COMMIT; false (and rolled back) when the transaction is not active or
    // the commit fails.
    bool commit();

private:
    void rollback();

    DbConnector& db_;
    bool open_ = false;  // begun, and neither committed nor rolled back here
};
