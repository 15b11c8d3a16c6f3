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
// The bounds are shared by the peers whose rows wait (the node that made
// the message, which its signature proves): each peer's share is the
// bounds divided by the number of those peers. Once the bounds are reached,
// a row of a peer within its share takes the place of the oldest row of the
// peer holding the most, and a row of a peer at its share is dropped; so one
// peer cannot keep another's rows out.
//
// Threads: any; one mutex guards everything.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "chain/actor_id.h"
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

    // Under the lock: the row of the peer waits when a package of the vector
    // is being applied, or when `held` (called under the lock) says the
    // vector cannot take rows yet. Rows older than kKeepMs are forgotten
    // first.
    Offer offer(const FileLink& link, const ActorId& peer, const DbRow& row, uint64_t now,
                const std::function<bool()>& held);

    // A package of the vector is being applied (calls nest); rows offered
    // meanwhile wait.
    void begin_package(const FileLink& link);
    // The package is done. When it was applied, the rows waiting for the
    // vector are handed back in the order they came (and forgotten);
    // otherwise they keep waiting.
    std::vector<DbRow> end_package(const FileLink& link, bool applied, uint64_t now);

    // Whether a package of the vector is being applied.
    bool applying(const FileLink& link) const;
    // Rows waiting over all vectors, and those of one peer (for inspection).
    size_t size() const;
    size_t size_of(const ActorId& peer) const;

private:
    struct Waiting {
        DbRow row;
        ActorId peer;
        uint64_t since = 0;
        size_t bytes = 0;
    };
    struct Entry {
        std::vector<Waiting> rows;
        int applying = 0;
    };
    // What one peer's waiting rows take of the bounds.
    struct Load {
        size_t rows = 0;
        size_t bytes = 0;
    };

    void forget_old(uint64_t now);
    // Counts the waiting row in, or out.
    void count_in(const Waiting& waiting);
    void count_out(const Waiting& waiting);
    // Makes room for a row of `bytes` bytes of the peer, dropping the oldest
    // rows of the peers holding the most; false when the peer's own rows
    // reach its share (nothing is dropped then).
    bool make_room(const ActorId& peer, size_t bytes);

    mutable std::mutex mutex_;
    std::map<FileLink, Entry> entries_;
    std::map<ActorId, Load> loads_;
    size_t rows_ = 0;
    size_t bytes_ = 0;
};

}  // namespace Dfs
