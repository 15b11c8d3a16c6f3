#pragma once
// PendingVectorRows: rows of vectors (76) that arrived before the vector
// could take them, kept a short while and handed back once a package of the
// vector has been applied. A vector's creation package (74) is applied on the
// DFS worker pool while its first rows arrive on the main thread; a row that
// comes before the package has been written, or for a vector not held yet,
// would otherwise be lost: the package was made before the row.
//
// A row is checked only under the vector's template, so nothing here is
// verified; rows are bounded in count, bytes and age, and the caller checks
// each row it gets back as it checks any received row.
//
// Threads: any; one mutex guards everything.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "dfs/file_link.h"
#include "utils/db_row.h"

namespace Dfs {

class PendingVectorRows {
public:
    // Rows and bytes (names and values) kept over all vectors.
    static constexpr size_t kMaxRows = 2'000;
    static constexpr size_t kMaxBytes = 8 * 1024 * 1024;
    // How long a row waits for its vector's package: 2 minutes.
    static constexpr uint64_t kKeepMs = 120'000;

    // What offer() did with the row.
    enum class Offer {
        TakeNow,    // the vector may take it now: the caller applies it
        Kept,       // kept until a package of the vector is applied
        KeptFirst,  // kept, the first row waiting for that vector
        Dropped,    // it had to wait, but the bounds are reached: dropped
    };

    // Under the lock: the row waits when a package of the vector is being
    // applied, or when `held` (called under the lock) says the vector cannot
    // take rows yet. Rows older than kKeepMs are forgotten first.
    Offer offer(const FileLink& link, const DbRow& row, uint64_t now, const std::function<bool()>& held);

    // A package of the vector is being applied (calls nest); rows offered
    // meanwhile wait.
    void begin_package(const FileLink& link);
    // The package is done. When it was applied, the rows waiting for the
    // vector are handed back in the order they came (and forgotten);
    // otherwise they keep waiting.
    std::vector<DbRow> end_package(const FileLink& link, bool applied, uint64_t now);

    // Whether a package of the vector is being applied.
    bool applying(const FileLink& link) const;
    // Rows waiting over all vectors (for inspection).
    size_t size() const;

private:
    struct Waiting {
        DbRow row;
        uint64_t since = 0;
        size_t bytes = 0;
    };
    struct Entry {
        std::vector<Waiting> rows;
        int applying = 0;
    };

    void forget_old(uint64_t now);

    mutable std::mutex mutex_;
    std::map<FileLink, Entry> entries_;
    size_t rows_ = 0;
    size_t bytes_ = 0;
};

}  // namespace Dfs
