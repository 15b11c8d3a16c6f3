/*
 * Queues rows that cannot be taken yet, grouped by file link and bounded in number and bytes,
 * until a package for that link has been applied. offer() tells the caller to take a row at once
 * or keeps it; begin_package() and end_package() enclose the applying, and a successful end hands
 * the waiting rows back. entries_, loads_, rows_ and bytes_ describe one queue and change together
 * under mutex_: a kept row passes through count_in, and through count_out when it leaves.
 */
#include "dfs/pending_vector_rows.h"

#include <algorithm>

namespace Dfs {

namespace {

// Counts the text of names and values without container overhead: column "id" with value "42"
// counts 4 bytes.
size_t bytes_of(const DbRow& row) {
    size_t bytes = 0;
    for (const auto& [column, value] : row) bytes += column.size() + value.size();
    return bytes;
}

}  // namespace

// Rows past their time are dropped first, so they take no room from the new one. held is called
// with mutex_ locked, and not at all while a package is being applied, when the row has to wait
// anyway.
PendingVectorRows::Offer PendingVectorRows::offer(const FileLink& link, const ActorId& peer, const DbRow& row,
                                                  uint64_t now, const std::function<bool()>& held) {
    std::lock_guard lock(mutex_);
    forget_old(now);
    const auto found = entries_.find(link);
    const bool applying = found != entries_.end() && found->second.applying > 0;
    if (!applying && held()) return Offer::TakeNow;
    const size_t bytes = bytes_of(row);
    if (!make_room(peer, bytes)) return Offer::Dropped;
    // Looked up again because make_room may have erased the entry that found points to.
    Entry& entry = entries_[link];
    const bool first = entry.rows.empty();
    entry.rows.push_back(Waiting{row, peer, now, bytes});
    count_in(entry.rows.back());
    return first ? Offer::KeptFirst : Offer::Kept;
}

bool PendingVectorRows::make_room(const ActorId& peer, size_t bytes) {
    if (bytes > kMaxBytes) return false;
    // Written as a subtraction so that the sum cannot overflow; bytes_ never exceeds kMaxBytes,
    // since a row is counted only after this loop lets it in.
    while (rows_ >= kMaxRows || bytes > kMaxBytes - bytes_) {
        const auto own = loads_.find(peer);
        const Load held = own == loads_.end() ? Load{} : own->second;
        const size_t peers = loads_.size() + (own == loads_.end() ? 1 : 0);
        // An equal share for each peer with waiting rows, the offering one included: with two
        // peers, a row that would take its sender past half of either bound is refused, and no
        // other peer loses anything for it.
        if (held.rows + 1 > kMaxRows / peers || held.bytes + bytes > kMaxBytes / peers) return false;
        // Another peer holds more than its share: its oldest row goes, by
        // the bound that is reached.
        const bool by_rows = rows_ >= kMaxRows;
        std::optional<ActorId> heaviest;
        size_t most = 0;
        for (const auto& [other, load] : loads_) {
            const size_t amount = by_rows ? load.rows : load.bytes;
            if (other != peer && amount > most) {
                most = amount;
                heaviest = other;
            }
        }
        if (!heaviest) return false;
        auto oldest_entry = entries_.end();
        size_t oldest_at = 0;
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            const auto& rows = it->second.rows;
            for (size_t i = 0; i < rows.size(); ++i) {
                if (rows[i].peer != *heaviest) continue;
                if (oldest_entry == entries_.end() || rows[i].since < oldest_entry->second.rows[oldest_at].since) {
                    oldest_entry = it;
                    oldest_at = i;
                }
            }
        }
        if (oldest_entry == entries_.end()) return false;
        auto& rows = oldest_entry->second.rows;
        count_out(rows[oldest_at]);
        rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(oldest_at));
        // An entry without rows stays while a package is open, as it carries the applying counter.
        if (rows.empty() && oldest_entry->second.applying == 0) entries_.erase(oldest_entry);
    }
    return true;
}

void PendingVectorRows::begin_package(const FileLink& link) {
    std::lock_guard lock(mutex_);
    ++entries_[link].applying;
}

// After a failed package the rows stay queued for the next one.
std::vector<DbRow> PendingVectorRows::end_package(const FileLink& link, bool applied, uint64_t now) {
    std::lock_guard lock(mutex_);
    std::vector<DbRow> rows;
    const auto found = entries_.find(link);
    if (found == entries_.end()) return rows;
    Entry& entry = found->second;
    if (entry.applying > 0) --entry.applying;
    if (applied) {
        for (Waiting& waiting : entry.rows) {
            count_out(waiting);
            // The clamp covers a clock that went back: since 500 and now 400 give age 0, not a
            // huge unsigned number.
            if (now - std::min(now, waiting.since) <= kKeepMs) rows.push_back(std::move(waiting.row));
        }
        entry.rows.clear();
    }
    if (entry.rows.empty() && entry.applying == 0) entries_.erase(found);
    return rows;
}

bool PendingVectorRows::applying(const FileLink& link) const {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(link);
    return found != entries_.end() && found->second.applying > 0;
}

size_t PendingVectorRows::size() const {
    std::lock_guard lock(mutex_);
    return rows_;
}

size_t PendingVectorRows::size_of(const ActorId& peer) const {
    std::lock_guard lock(mutex_);
    const auto found = loads_.find(peer);
    return found == loads_.end() ? 0 : found->second.rows;
}

void PendingVectorRows::count_in(const Waiting& waiting) {
    Load& load = loads_[waiting.peer];
    ++load.rows;
    load.bytes += waiting.bytes;
    ++rows_;
    bytes_ += waiting.bytes;
}

void PendingVectorRows::count_out(const Waiting& waiting) {
    const auto found = loads_.find(waiting.peer);
    if (found != loads_.end()) {
        --found->second.rows;
        found->second.bytes -= waiting.bytes;
        // A peer without rows must leave loads_, because make_room divides the bounds by its size.
        if (found->second.rows == 0) loads_.erase(found);
    }
    --rows_;
    bytes_ -= waiting.bytes;
}

void PendingVectorRows::forget_old(uint64_t now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        auto& rows = it->second.rows;
        const auto old = std::remove_if(rows.begin(), rows.end(), [&](const Waiting& waiting) {
            if (now - std::min(now, waiting.since) <= kKeepMs) return false;
            count_out(waiting);
            return true;
        });
        rows.erase(old, rows.end());
        if (rows.empty() && it->second.applying == 0) {
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace Dfs
