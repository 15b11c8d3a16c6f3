#pragma once
// SectionCache: the sections the ledger read or wrote last, parsed, so that
// the transaction flow does not parse the same files again for every
// transaction it takes in: the section a transaction joins, the sections
// its duplicate search and balance replay pass over, and the previous
// section whose hashes a new transaction links to.
//
// An entry holds a section as its file held it, with the set of its
// transactions' hashes, under the stamp of that file (inode, size,
// modification and change times). A look-up names the file's stamp as it is
// now; an entry under another stamp is stale and is dropped, so a file that
// anything but the ledger's own writes changed is read again. The ledger's
// writes put what they wrote.
//
// Bounds: the parsed transactions take about twice the bytes of their file
// text. Whole sections are kept while their files add up to kMaxSectionBytes;
// past it the least recently used give up their transactions and keep only
// their hash sets (what the duplicate search reads), at most kMaxEntries
// entries in all.
//
// Thread-safe: one mutex, under which nothing else is called.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "chain/dag/section.h"
#include "utils/bignumber.h"

// What tells one content of a file from another without reading it.
struct FileStamp {
    ino_t inode = 0;
    off_t size = 0;
    int64_t modified_ns = 0;
    int64_t changed_ns = 0;

    // The stamp of the regular file at the path; nothing when there is none.
    static std::optional<FileStamp> of(const std::string& path);
    bool operator==(const FileStamp&) const = default;
};

using HashSet = std::unordered_set<std::string>;

class SectionCache {
public:
    static constexpr std::size_t kMaxSectionBytes = std::size_t{16} << 20;
    static constexpr std::size_t kMaxEntries = 1024;

    // The section (null when only its hashes are kept) and its hashes.
    struct Hit {
        std::shared_ptr<const Section> section;
        std::shared_ptr<const HashSet> hashes;
    };

    // The entry of section n under that stamp. With `whole` the section
    // itself must be kept, otherwise its hashes suffice.
    std::optional<Hit> find(const BigNumber& n, const FileStamp& stamp, bool whole);
    // Keeps the section (file of `bytes` bytes) under the stamp; gives its entry.
    Hit put(const BigNumber& n, const FileStamp& stamp, std::shared_ptr<const Section> section, std::size_t bytes);
    // Forgets section n (its file is gone).
    void erase(const BigNumber& n);

private:
    struct Entry {
        FileStamp stamp;
        std::size_t bytes = 0;
        std::shared_ptr<const Section> section;
        std::shared_ptr<const HashSet> hashes;
        std::list<BigNumber>::iterator used;  // place in the use order
    };
    using Entries = std::map<BigNumber, Entry>;

    void touch(Entry& entry);
    void drop(Entries::iterator entry);
    void trim();

    std::mutex mutex_;
    Entries entries_;
    std::list<BigNumber> use_order_;  // most recent first
    std::size_t section_bytes_ = 0;   // file bytes of the entries that keep their section
};
