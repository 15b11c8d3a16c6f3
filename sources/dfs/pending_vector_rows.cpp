#include "dfs/pending_vector_rows.h"

#include <algorithm>

namespace Dfs {

namespace {

size_t bytes_of(const DbRow& row) {
    size_t bytes = 0;
    for (const auto& [column, value] : row) bytes += column.size() + value.size();
    return bytes;
}

}  // namespace

PendingVectorRows::Offer PendingVectorRows::offer(const FileLink& link, const DbRow& row, uint64_t now,
                                                  const std::function<bool()>& held) {
    std::lock_guard lock(mutex_);
    forget_old(now);
    const auto found = entries_.find(link);
    const bool applying = found != entries_.end() && found->second.applying > 0;
    if (!applying && held()) return Offer::TakeNow;
    const size_t bytes = bytes_of(row);
    if (rows_ >= kMaxRows || bytes > kMaxBytes - bytes_) return Offer::Dropped;
    Entry& entry = entries_[link];
    const bool first = entry.rows.empty();
    entry.rows.push_back(Waiting{row, now, bytes});
    ++rows_;
    bytes_ += bytes;
    return first ? Offer::KeptFirst : Offer::Kept;
}

void PendingVectorRows::begin_package(const FileLink& link) {
    std::lock_guard lock(mutex_);
    ++entries_[link].applying;
}

std::vector<DbRow> PendingVectorRows::end_package(const FileLink& link, bool applied, uint64_t now) {
    std::lock_guard lock(mutex_);
    std::vector<DbRow> rows;
    const auto found = entries_.find(link);
    if (found == entries_.end()) return rows;
    Entry& entry = found->second;
    if (entry.applying > 0) --entry.applying;
    if (applied) {
        for (Waiting& waiting : entry.rows) {
            --rows_;
            bytes_ -= waiting.bytes;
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

void PendingVectorRows::forget_old(uint64_t now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        auto& rows = it->second.rows;
        const auto old = std::remove_if(rows.begin(), rows.end(), [&](const Waiting& waiting) {
            if (now - std::min(now, waiting.since) <= kKeepMs) return false;
            --rows_;
            bytes_ -= waiting.bytes;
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
