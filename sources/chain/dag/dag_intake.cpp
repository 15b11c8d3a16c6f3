// The intake: transactions that enter the ledger one at a time (a peer's
// after validation, an own one at its first approval) are merged into their
// sections in memory and written in batches, one atomic replace per section
// and one range file per batch, so that the disk's flushes are shared by
// every transaction of a batch. A transaction's answer, signals and relaying
// wait for the write that holds it.
//
// A batch closes kBatchWindow after its first transaction, at kMaxBatch
// transactions, or right after a transaction whose save would let the
// balance cache advance or would create section 0: saved one at a time,
// those change what later transactions are judged against (the cached
// section, the network id), so the batch is written and the change made
// before the next one is judged.
#include <QThread>

#include "chain/dag/dag.h"
#include "utils/logger.h"

namespace {

// A shared pointer to a value the caller keeps alive, without owning it.
template <typename T>
std::shared_ptr<const T> borrowed(const T& value) {
    return std::shared_ptr<const T>(std::shared_ptr<const T>(), &value);
}

}  // namespace

// --- Validation's view of the batch --------------------------------------------

BigNumber Dag::view_current(bool batch) const {
    const BigNumber stored = current_section();
    if (!batch || batch_.current <= stored) return stored;
    return batch_.current;
}

SectionCache::Hit Dag::view_stored(const BigNumber& n, bool whole) const {
    const uint64_t writes = store_writes_.load();
    if (batch_.seen_writes != writes) {
        batch_.seen.clear();
        batch_.seen_writes = writes;
    }
    const auto found = batch_.seen.find(n);
    // An absent section has neither; one kept by its hashes alone is read
    // again when the whole section is wanted.
    if (found != batch_.seen.end() && (!whole || found->second.section || !found->second.hashes)) {
        return found->second;
    }
    SectionCache::Hit hit = load(n, whole);
    batch_.seen[n] = hit;
    return hit;
}

std::shared_ptr<const Section> Dag::view_section(const BigNumber& n, bool batch) const {
    if (!batch) return load_section(n);
    if (const auto found = batch_.sections.find(n); found != batch_.sections.end()) {
        return borrowed(found->second.merged);
    }
    return view_stored(n, true).section;
}

std::shared_ptr<const HashSet> Dag::view_hashes(const BigNumber& n, bool batch) const {
    if (!batch) return load_hashes(n);
    if (const auto found = batch_.sections.find(n); found != batch_.sections.end()) {
        return borrowed(found->second.hashes);
    }
    return view_stored(n, false).hashes;
}

bool Dag::view_holds(const std::string& hash, int limit, bool batch) const {
    // search_transaction over the view.
    const BigNumber first = first_saved_section();
    int passed = 0;
    for (BigNumber s = view_current(batch) + 1; s >= first; --s) {
        if (s < 0) continue;
        const auto hashes = view_hashes(s, batch);
        if (!hashes || hashes->empty()) continue;
        if (hashes->contains(hash)) return true;
        if (limit == 0) continue;
        if (passed >= limit) return false;
        ++passed;
    }
    return false;
}

// --- Taking transactions in ------------------------------------------------------

bool Dag::network_transaction(const Transaction& transaction, const Responder& responder) {
    bool taken = false;
    intake(transaction, responder, [&taken](bool saved) { taken = saved; }, Close::Now);
    return taken;
}

void Dag::take_transaction(const Transaction& transaction, const Responder& responder,
                           std::function<void(bool)> settled) {
    intake(transaction, responder, std::move(settled), Close::Window);
}

void Dag::network_transaction_result(const std::string& hash, TransactionProveError error) {
    approval(hash, error, Close::Now);
}

void Dag::take_transaction_result(const std::string& hash, TransactionProveError error) {
    approval(hash, error, Close::Window);
}

void Dag::intake(const Transaction& transaction, const Responder& responder, std::function<void(bool)> settled,
                 Close close) {
    const DagStatus status = this->status();
    if (status != DagStatus::Ready && status != DagStatus::Final) {
        add_to_cached_tx(transaction);
        if (settled) settled(true);
        return;
    }

    std::unique_lock lock(intake_mutex_);
    // The section is read only when the transaction can belong to it: a
    // section far from the head (which validation refuses first) or one no
    // ledger can reach costs no file read.
    const BigNumber section = transaction.section();
    const BigNumber current = view_current(true);
    const bool near = plausible_section(section) &&
                      (section == 0 || section == 1 || (current - section).abs() <= kMaxSectionDistance);
    const auto stored = near ? view_section(section, true) : nullptr;
    static const std::set<Transaction> kNone;
    const TransactionProveError verdict = prove(transaction, stored ? stored->transactions : kNone, true);

    IntakeItem item;
    item.transaction = transaction;
    item.responder = responder;
    item.result = TransactionResult{transaction.hash(), verdict};
    item.settled = std::move(settled);
    if (verdict != TransactionProveError::NoError) {
        Transaction shortened = transaction;
        shortened.set_prev_hashs({"hash"});
        LOG_UNTAGGED("[Dag] Transaction not approved: {} {}", shortened, verdict);
        if (verdict == TransactionProveError::TooSectionDiff) {
            // The decimal text of a number no ledger reaches would take long
            // to make; such a number shows in hex only.
            LOG_UNTAGGED("[Dag] Current: {} (0x{}) section (status: {}), but TooSectionDiff!: {} (0x{})",
                         current.to_string(NumeralBase::Dec), current, status,
                         plausible_section(section) ? section.to_string(NumeralBase::Dec) : std::string("?"),
                         section);
        }
    } else {
        LOG_UNTAGGED("[Dag] Transaction from network approved: {}", transaction);
        item.merged = true;
    }
    const bool due = add_to_batch(std::move(item));
    close_batch(lock, due, close);
}

void Dag::approval(const std::string& hash, TransactionProveError error, Close close) {
    std::optional<Transaction> sent;
    {
        std::lock_guard lock(sended_mutex_);
        const auto found = sended_transactions_.find(hash);
        // An approval already on its way to the disk settles this one too.
        if (found == sended_transactions_.end() || approving_.contains(hash)) return;
        sent = found->second;
    }
    const BigNumber section = sent->section();
    if (error != TransactionProveError::NoError) {
        // Another peer may still approve it, or may have saved it and gone
        // down before its answer left: it is looked for as before
        // (fetch_unanswered).
        LOG_UNTAGGED("[Dag] Our transaction not approved: 0x{} ({}) / {}, {}", section,
                     section.to_string(NumeralBase::Dec), hash, error);
        return;
    }
    LOG_UNTAGGED("[Dag] Our transaction approved: {} / {}", section, hash);
    {
        std::lock_guard lock(sended_mutex_);
        approving_.insert(hash);
    }
    IntakeItem item;
    item.own = true;
    item.transaction = std::move(*sent);
    item.merged = true;
    std::unique_lock lock(intake_mutex_);
    const bool due = add_to_batch(std::move(item));
    close_batch(lock, due, close);
}

bool Dag::add_to_batch(IntakeItem item) {
    bool due = false;
    if (item.merged) {
        const Transaction& t = item.transaction;
        const BigNumber s = t.section();
        auto [it, first_touch] = batch_.sections.try_emplace(s);
        PendingSection& pending = it->second;
        if (first_touch) {
            const SectionCache::Hit stored = view_stored(s, true);
            if (stored.section) {
                pending.merged = *stored.section;
                pending.stored = true;
            }
            pending.merged.number = s;
            if (stored.hashes) pending.hashes = *stored.hashes;
        }
        pending.added.insert(t);
        pending.merged.transactions.insert(t);
        pending.hashes.insert(t.hash());
        // Saved alone, a peer's transaction raises the head to its section,
        // an own one only when it creates the section.
        if ((!item.own || !pending.stored) && batch_.current < s) batch_.current = s;
        due = s == 0 || cache_.advance_due(view_current(true));
    }
    batch_.items.push_back(std::move(item));
    return due || batch_.items.size() >= kMaxBatch;
}

void Dag::close_batch(std::unique_lock<std::mutex>& lock, bool due, Close close) {
    const bool own_thread = intake_timer_ && QThread::currentThread() == intake_timer_->thread();
    if (due || close == Close::Now || (close == Close::Window && !own_thread)) {
        auto items = commit_batch();
        lock.unlock();
        settle(std::move(items));
        return;
    }
    const bool first = batch_.items.size() == 1;
    lock.unlock();
    // Only this thread fires the timer, so the batch it was started for is
    // either still open then or was closed by another way (the timer then
    // finds an empty batch).
    if (close == Close::Window && first) intake_timer_->start(kBatchWindow);
}

void Dag::flush_intake() {
    std::vector<IntakeItem> items;
    {
        std::lock_guard lock(intake_mutex_);
        items = commit_batch();
    }
    settle(std::move(items));
}

size_t Dag::intake_size() const {
    std::lock_guard lock(intake_mutex_);
    return batch_.items.size();
}

// --- Writing a batch -------------------------------------------------------------

std::vector<Dag::IntakeItem> Dag::commit_batch() {
    Batch batch = std::exchange(batch_, Batch());
    std::map<BigNumber, std::set<Transaction>> groups;
    for (auto& [s, pending] : batch.sections) groups.emplace(s, std::move(pending.added));
    std::map<BigNumber, MergeResult> written = merge_sections(groups, MergeFrom{});

    bool any = false;
    for (IntakeItem& item : batch.items) {
        if (!item.merged) continue;
        const BigNumber s = item.transaction.section();
        const MergeResult& merged = written[s];
        if (!merged.written) {
            // The peer learns that the transaction was not taken, so it
            // keeps waiting for another approval.
            if (!item.own) item.result.error = TransactionProveError::NoSectionAdded;
            continue;
        }
        any = true;
        item.saved = true;
        if (!item.own || merged.created) set_current_section(s);
        apply_first_saved(s);
    }
    if (any) {
        update_range();
        cache_.check_and_update_cache_thread(current_section());
    }
    return std::move(batch.items);
}

void Dag::settle(std::vector<IntakeItem> items) {
    // Saved transactions of peers, by the connection they came from: what
    // they name and this ledger lacks is asked of that peer.
    std::map<std::string, std::vector<Transaction>> saved_from;
    for (const IntakeItem& item : items) {
        if (!item.own && item.saved && !item.responder.identifiers.empty()) {
            saved_from[item.responder.first_identifier()].push_back(item.transaction);
        }
    }
    for (IntakeItem& item : items) {
        const Transaction& t = item.transaction;
        if (item.own) {
            const std::string hash = t.hash();
            {
                std::lock_guard lock(sended_mutex_);
                approving_.erase(hash);
                if (item.saved) {
                    sended_transactions_.erase(hash);
                    unanswered_asked_.erase(hash);
                }
            }
            if (!item.saved) {
                // The entry stays, so the next approval tries the save again.
                LOG_UNTAGGED("[Dag] Can't save our approved transaction {} in section {}", hash, t.section());
                continue;
            }
            check_self(t);
            continue;
        }
        if (!item.responder.identifiers.empty()) {
            send(item.result, MessageType::DagTransactionResult, SendMode::Focused, MessageStatus::Response,
                 item.responder);
        }
        if (item.saved) check_self(t);
        if (item.settled) item.settled(item.saved);
    }
    for (const auto& [peer, saved] : saved_from) fetch_missing_parents(saved, peer);
}
