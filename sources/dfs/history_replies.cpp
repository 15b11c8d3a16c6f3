/*
 * Keeps, under one mutex, a bounded table of links with a written flag each: an outcome recorded
 * for a link can be taken once, and a full table gives up its lowest order number for a new link.
 */
#include "dfs/history_replies.h"

#include <algorithm>

namespace Dfs {

void HistoryReplies::record(const FileLink& link, bool written) {
    std::lock_guard lock(mutex_);
    if (!records_.contains(link) && records_.size() >= max_records_) {
        const auto oldest = std::min_element(records_.begin(), records_.end(), [](const auto& a, const auto& b) {
            return a.second.order < b.second.order;
        });
        records_.erase(oldest);
    }
    // Recording a link again renews its order, so it becomes the last to be evicted.
    records_[link] = Record{written, next_order_++};
}

void HistoryReplies::forget(const FileLink& link) {
    std::lock_guard lock(mutex_);
    records_.erase(link);
}

HistoryReplies::Outcome HistoryReplies::take(const FileLink& link) {
    std::lock_guard lock(mutex_);
    const auto found = records_.find(link);
    if (found == records_.end()) return Outcome::None;
    const Outcome outcome = found->second.written ? Outcome::Written : Outcome::Unwritten;
    records_.erase(found);
    return outcome;
}

size_t HistoryReplies::size() const {
    std::lock_guard lock(mutex_);
    return records_.size();
}

}  // namespace Dfs
