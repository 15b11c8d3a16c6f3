#pragma once
// dbmutex: the one process-wide lock of the database layer. Every connector
// holds it while it prepares and runs a statement, for all database files at
// once. It is not recursive: the connector releases it before it calls
// another of its own operations that takes it. Callers never take it.
// A connector's statement that waits for another connection's lock on its
// file (a DbTransaction holds its file between statements) waits without
// it, since that transaction needs it for its next statement.

#include <mutex>

inline std::mutex dbmutex;
