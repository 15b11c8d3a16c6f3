#pragma once
// HistoryReplies: what became of the last history reply (72) of each
// collection, for the content reply (71) its holder sends right after it.
// The data table of a downloaded collection is built from its history as
// written here, so a content reply is taken only after a history reply that
// was written whole; after one whose write failed here (a full volume, a
// lock held too long), or with no such record, it is refused and the
// download waits to be asked again.
//
// Bounded: past kMaxRecords, a new record takes the place of the oldest,
// whose content reply then finds none and is refused. A record is never
// dropped in a way that lets a content reply be built from a history that
// lacks rows.
//
// Threads: any; one mutex guards everything.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

#include "dfs/file_link.h"

namespace Dfs {

class HistoryReplies {
public:
    static constexpr size_t kMaxRecords = 4096;

    enum class Outcome {
        None,       // no history reply recorded since the last content reply
        Written,    // the history reply was written whole
        Unwritten,  // writing it failed here: the history may lack rows
    };

    explicit HistoryReplies(size_t max_records = kMaxRecords) : max_records_(max_records == 0 ? 1 : max_records) {}

    // The outcome of a history reply of the collection, in place of any
    // earlier one.
    void record(const FileLink& link, bool written);
    // Forgets the collection's record (a history reply that was refused).
    void forget(const FileLink& link);
    // The collection's record, taken out: each content reply uses the history
    // reply before it once.
    Outcome take(const FileLink& link);
    size_t size() const;

private:
    struct Record {
        bool written = false;
        uint64_t order = 0;  // when it was recorded, to find the oldest
    };

    const size_t max_records_;
    mutable std::mutex mutex_;
    std::map<FileLink, Record> records_;
    uint64_t next_order_ = 0;
};

}  // namespace Dfs
