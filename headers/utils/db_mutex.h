#pragma once
// dbmutex: the one process-wide lock of the database layer. Every connector
// holds it while it prepares and runs a statement, for all database files at
// once, so statements on one file never meet another connection's lock in
// this process. It is not recursive: the connector releases it before it
// calls another of its own operations that takes it. Callers never take it.

#include <mutex>

inline std::mutex dbmutex;
