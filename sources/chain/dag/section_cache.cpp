/*
 * Keeps loaded sections in memory by number, each tied to the stamp of its file, so that a changed
 * file makes the entry miss. The public paths lock mutex_, while touch, drop and trim expect it to
 * be held already. The map entry and its node in use_order_ must come and go together; the front
 * of that list is the most recently used.
 */
#include "chain/dag/section_cache.h"

#include <sys/stat.h>

std::optional<FileStamp> FileStamp::of(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    FileStamp stamp;
    stamp.inode = info.st_ino;
    stamp.size = info.st_size;
    stamp.modified_ns = int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec;
    stamp.changed_ns = int64_t{info.st_ctim.tv_sec} * 1'000'000'000 + info.st_ctim.tv_nsec;
    return stamp;
}

std::optional<SectionCache::Hit> SectionCache::find(const BigNumber& n, const FileStamp& stamp, bool whole) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(n);
    if (found == entries_.end()) return std::nullopt;
    // The file was replaced or modified since the entry was stored, so its hashes are stale too
    // and the whole entry goes.
    if (found->second.stamp != stamp) {
        drop(found);
        return std::nullopt;
    }
    Entry& entry = found->second;
    // After trim an entry may hold only its hashes. That still answers a caller who needs no
    // transactions, but not one who asks for the whole section.
    if (whole && !entry.section) return std::nullopt;
    touch(entry);
    return Hit{entry.section, entry.hashes};
}

SectionCache::Hit SectionCache::put(const BigNumber& n, const FileStamp& stamp, std::shared_ptr<const Section> section,
                                    std::size_t bytes) {
    // Built before the lock is taken, so other threads don't wait while the hashes are gathered.
    auto hashes = std::make_shared<HashSet>();
    hashes->reserve(section->transactions.size());
    for (const auto& transaction : section->transactions) hashes->insert(transaction.hash());

    std::lock_guard lock(mutex_);
    if (const auto found = entries_.find(n); found != entries_.end()) drop(found);
    use_order_.push_front(n);
    Entry& entry = entries_[n];
    entry.stamp = stamp;
    entry.bytes = bytes;
    entry.section = std::move(section);
    entry.hashes = std::move(hashes);
    entry.used = use_order_.begin();
    section_bytes_ += bytes;
    // Taken before trim, which may release even this section if it alone exceeds the byte limit;
    // the caller still receives it.
    const Hit hit{entry.section, entry.hashes};
    trim();
    return hit;
}

void SectionCache::erase(const BigNumber& n) {
    std::lock_guard lock(mutex_);
    if (const auto found = entries_.find(n); found != entries_.end()) drop(found);
}

void SectionCache::touch(Entry& entry) {
    use_order_.splice(use_order_.begin(), use_order_, entry.used);
    entry.used = use_order_.begin();
}

void SectionCache::drop(Entries::iterator entry) {
    // Bytes count only while the section is held. trim has already subtracted them for a reduced
    // entry, and a second subtraction would falsify the total.
    if (entry->second.section) section_bytes_ -= entry->second.bytes;
    use_order_.erase(entry->second.used);
    entries_.erase(entry);
}

void SectionCache::trim() {
    // From the least recently used on: whole sections give up their
    // transactions first, whole entries go past the count.
    for (auto it = use_order_.rbegin(); it != use_order_.rend() && section_bytes_ > kMaxSectionBytes; ++it) {
        Entry& entry = entries_.at(*it);
        if (!entry.section) continue;
        entry.section.reset();
        section_bytes_ -= entry.bytes;
    }
    while (entries_.size() > kMaxEntries) drop(entries_.find(use_order_.back()));
}
