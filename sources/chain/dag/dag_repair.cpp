// Gaps and damaged section files. A section whose write failed, or whose
// file does not read back as a sound section, is a gap: the ledger leaves
// Ready, fetches the section again from its peers and keeps the damaged file
// aside before a peer's copy takes its place.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include <boost/json.hpp>
#include <fmt/ranges.h>

#include "chain/dag/dag.h"
#include "utils/file_utils.h"
#include "utils/logger.h"

namespace {

// How soon a Ready ledger that found a gap polls its neighbours.
constexpr int kGapPollMs = 500;

}  // namespace

std::optional<std::string> Dag::damage_of(const Section& section, std::string_view text) const {
    // The reader recomputes each entry's hash from its fields; the hash the
    // file stores beside them tells whether a field changed on the disk.
    boost::system::error_code error;
    const boost::json::value value = boost::json::parse(text, error);
    if (error || !value.is_object()) return std::string("it does not parse as a section");
    std::set<std::string> stored;
    if (const auto* list = value.as_object().if_contains("transactions")) {
        if (!list->is_array()) return std::string("it does not parse as a section");
        size_t position = 0;
        for (const auto& entry : list->as_array()) {
            const auto* object = entry.if_object();
            const auto* hash = object != nullptr ? object->if_contains("hash") : nullptr;
            if (hash == nullptr || !hash->is_string()) return fmt::format("entry {} has no hash", position);
            stored.emplace(hash->as_string().c_str(), hash->as_string().size());
            ++position;
        }
    }
    for (const auto& t : section.transactions) {
        if (!stored.contains(t.hash())) {
            return fmt::format("an entry does not match its hash (its fields hash to {})", t.hash());
        }
    }
    if (stored.size() != section.transactions.size()) return std::string("its entries do not match their hashes");
    if (node_ == nullptr) return std::nullopt;
    std::map<ActorId, Actor<KeyPublic>> keys;
    for (const auto& t : section.transactions) {
        const ActorId sender = t.sender();
        auto found = keys.find(sender);
        if (found == keys.end()) found = keys.emplace(sender, node_->actor(sender)).first;
        const Actor<KeyPublic>& signer = found->second;
        // A sender the directory does not hold yet cannot be checked here;
        // the hash check above still holds for its entries.
        if (signer.id().is_zero() || signer.key().empty()) continue;
        if (!t.verify(signer)) return fmt::format("the entry {} does not match its signature", t.hash());
    }
    return std::nullopt;
}

void Dag::refuse_file(const BigNumber& n, const FileStamp& stamp, const std::string& file,
                      const std::string& reason) const {
    bool first = false;
    {
        std::lock_guard lock(gap_mutex_);
        const auto found = refused_.find(n);
        first = found == refused_.end() || found->second != stamp;
        refused_[n] = stamp;
    }
    sections_.erase(n);
    if (first) LOG_CRITICAL("[Dag] Section file {} refused: {}; the section is fetched again from peers", file, reason);
    note_gaps({n});
}

bool Dag::refused(const BigNumber& n) const {
    const auto stamp = FileStamp::of(file_path(n));
    if (!stamp) return false;
    std::lock_guard lock(gap_mutex_);
    const auto found = refused_.find(n);
    return found != refused_.end() && found->second == *stamp;
}

bool Dag::set_damaged_aside(const BigNumber& n) {
    const std::string file = file_path(n);
    // The newest copies kept at earlier damages stay; the same bytes are
    // kept once.
    const auto aside = Utils::set_aside(file, Utils::KeptCopy::Damaged, Utils::SetAsideBy::Copy);
    if (!aside) {
        LOG_CRITICAL("[Dag] Section file {} cannot be kept aside: {}", file, aside.error().message());
        return false;
    }
    LOG_CRITICAL("[Dag] Section file {} is kept as {}; a peer's copy of the section takes its place", file,
                 aside->native());
    return true;
}

void Dag::note_gaps(const std::set<BigNumber>& sections) const {
    if (sections.empty()) return;
    bool added = false;
    {
        std::lock_guard lock(gap_mutex_);
        const auto now = std::chrono::steady_clock::now();
        for (const auto& s : sections) added = gaps_.try_emplace(s, now).second || added;
    }
    if (!added) return;
    LOG_UNTAGGED("[Dag] Sections to fetch again: {}", fmt::join(sections, ", "));
    // A Ready ledger is out of step from here on: what arrives is held, and
    // the timer opens a poll that fetches the gap.
    if (mode() != DagMode::Full) return;
    DagStatus ready = DagStatus::Ready;
    if (!status_.compare_exchange_strong(ready, DagStatus::Timered)) return;
    if (node_ != nullptr) {
        node_->dag_status(DagStatus::Timered);
        node_->dag_timer_start(kGapPollMs);
    }
}

void Dag::close_gaps(const BigNumber& from, const BigNumber& to) {
    std::lock_guard lock(gap_mutex_);
    gaps_.erase(gaps_.lower_bound(from), gaps_.upper_bound(to));
}

void Dag::forget_gaps_above(const BigNumber& head) {
    const auto old = std::chrono::steady_clock::now() - kGapPatience;
    std::lock_guard lock(gap_mutex_);
    for (auto it = gaps_.upper_bound(head); it != gaps_.end();) it = it->second < old ? gaps_.erase(it) : std::next(it);
}

std::set<BigNumber> Dag::gaps() const {
    std::lock_guard lock(gap_mutex_);
    std::set<BigNumber> sections;
    for (const auto& [s, noted] : gaps_) sections.insert(s);
    return sections;
}

std::optional<BigNumber> Dag::lowest_gap() const {
    std::lock_guard lock(gap_mutex_);
    if (gaps_.empty()) return std::nullopt;
    return gaps_.begin()->first;
}

void Dag::fetch_missing_parents(const std::vector<Transaction>& saved, const std::string& peer) {
    if (peer.empty() || mode() != DagMode::Full) return;
    const BigNumber first = first_saved_section();
    // Sections whose transactions are named by a saved one and not held.
    std::set<BigNumber> lacking;
    std::map<BigNumber, std::shared_ptr<const HashSet>> hashes;
    for (const Transaction& t : saved) {
        const BigNumber before = t.section() - 1;
        if (before < 0 || before < first || lacking.contains(before)) continue;
        const std::set<std::string> parents = t.prev_hashs();
        if (parents.empty()) continue;
        auto found = hashes.find(before);
        if (found == hashes.end()) found = hashes.emplace(before, load_hashes(before)).first;
        const auto& held = found->second;
        if (!held || !std::all_of(parents.begin(), parents.end(),
                                  [&](const std::string& hash) { return held->contains(hash); })) {
            lacking.insert(before);
        }
    }
    if (lacking.empty()) return;
    const auto now = std::chrono::steady_clock::now();
    std::vector<BigNumber> ask;
    {
        std::lock_guard lock(gap_mutex_);
        std::erase_if(parents_asked_, [&](const auto& entry) { return now - entry.second >= kParentPause; });
        for (const BigNumber& s : lacking) {
            if (ask.size() >= kMaxParentFetches) break;
            if (parents_asked_.try_emplace(s, now).second) ask.push_back(s);
        }
    }
    const Responder responder = Responder::to(peer);
    for (const BigNumber& s : ask) {
        LOG_UNTAGGED("[Dag] Transactions of section {} name transactions of section {} not held here: it is fetched "
                     "from {}",
                     (s + 1).to_string(NumeralBase::Dec), s.to_string(NumeralBase::Dec), peer);
        request_sections(s, s, responder);
    }
}
