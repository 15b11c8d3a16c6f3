// Transactions between the node and its peers: own transactions are placed
// in the next section, signed, remembered and broadcast, and saved at the
// first approval a peer sends back; a peer's transaction is held while the
// ledger is out of step, otherwise validated, saved when valid and answered
// with the verdict. Held transactions are replayed when a synchronisation
// ends.
#include <chrono>

#include "chain/dag/dag.h"
#include "utils/logger.h"

namespace {

uint64_t now_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

}  // namespace

std::expected<Transaction, TransactionError> Dag::prepare_transaction(const Transaction& transaction,
                                                                      const Actor<KeyPrivate>& actor,
                                                                      bool allow_genesis) {
    Transaction prepared = transaction;
    const BigNumber section = current_section() + 1;
    prepared.set_section(section);
    // A ledger without any section takes nothing but a genesis.
    if (section == 0 && !allow_genesis) return std::unexpected(TransactionError::NoLastSection);
    const auto previous = load_section(section - 1);
    if (!previous && prepared.type() != TransactionType::Genesis) {
        return std::unexpected(TransactionError::NoLastSection);
    }
    if (previous) prepared.set_prev_hashs(previous->hashs());
    prepared.set_timestamp(now_ms());
    // Peers refuse text their section files cannot hold.
    if (!prepared.has_valid_text()) return std::unexpected(TransactionError::InvalidText);
    if (!prepared.sign(actor)) return std::unexpected(TransactionError::Unknown);
    return prepared;
}

std::expected<Transaction, TransactionError> Dag::send_transaction(const Transaction& transaction,
                                                                   const Actor<KeyPrivate>& actor) {
    auto prepared = prepare_transaction(transaction, actor, false);
    if (!prepared) return prepared;
    LOG_UNTAGGED("[Dag] Send {}", *prepared);
    add_transaction_sended(*prepared);
    send(*prepared, MessageType::DagTransaction, SendMode::Broadcast, MessageStatus::NoStatus, Responder());
    return prepared;
}

void Dag::add_transaction_sended(const Transaction& transaction) {
    std::lock_guard lock(sended_mutex_);
    sended_transactions_.try_emplace(transaction.hash(), transaction);
}

size_t Dag::sended_transactions_count() const {
    std::lock_guard lock(sended_mutex_);
    return sended_transactions_.size();
}

void Dag::fetch_unanswered(uint64_t now) {
    if (mode() != DagMode::Full) return;
    std::set<BigNumber> first;  // asked for the first time: gaps
    std::set<BigNumber> again;  // asked again of the last poll's peers
    // Saved meanwhile from a peer's copy of its section: nothing to wait
    // for. (The sections are read outside the leaf lock.)
    std::vector<std::pair<std::string, BigNumber>> waiting;
    {
        std::lock_guard lock(sended_mutex_);
        for (const auto& [hash, transaction] : sended_transactions_) {
            if (!approving_.contains(hash)) waiting.emplace_back(hash, transaction.section());
        }
    }
    std::set<std::string> held;
    for (const auto& [hash, section] : waiting) {
        const auto hashes = load_hashes(section);
        if (hashes && hashes->contains(hash)) held.insert(hash);
    }
    {
        std::lock_guard lock(sended_mutex_);
        for (const auto& hash : held) {
            if (!approving_.contains(hash)) sended_transactions_.erase(hash);
        }
        std::erase_if(unanswered_asked_,
                      [&](const auto& entry) { return !sended_transactions_.contains(entry.first); });
        for (const auto& [hash, transaction] : sended_transactions_) {
            if (approving_.contains(hash) || transaction.timestamp() + kUnansweredMs > now) continue;
            Asked& asked = unanswered_asked_[hash];
            if (asked.count >= kUnansweredAsks) continue;
            if (asked.count > 0 && asked.last + kUnansweredRetryMs > now) continue;
            (asked.count == 0 ? first : again).insert(transaction.section());
            ++asked.count;
            asked.last = now;
        }
    }
    if (first.empty() && again.empty()) return;
    LOG_UNTAGGED("[Dag] Own transactions unanswered for {} s: their sections are fetched again",
                 kUnansweredMs / 1000);
    // Each ask also opens a poll through the gap, which learns who is
    // connected now: the peer that approved the transaction may have been
    // away at the last poll.
    first.insert(again.begin(), again.end());
    note_gaps(first);
    std::vector<std::string> peers;
    {
        std::lock_guard lock(sync_mutex_);
        peers = poll_peers_;
    }
    if (peers.size() > kStartWalks) peers.resize(kStartWalks);
    for (const auto& peer : peers) {
        for (const auto& s : again) request_sections(s, s, Responder::to(peer));
    }
}

void Dag::add_to_cached_tx(const Transaction& transaction) {
    {
        std::shared_lock lock(cached_mutex_);
        if (cached_transactions_.contains(transaction)) return;
    }
    bool dropped = false;
    {
        std::unique_lock lock(cached_mutex_);
        // Peers can send without end while this ledger is out of step; past
        // the bound a transaction is left to the synchronisation, which
        // brings what the network saved.
        if (cached_transactions_.size() >= kMaxHeldTransactions) {
            dropped = true;
        } else {
            cached_transactions_.insert(transaction);
        }
    }
    if (dropped) LOG_UNTAGGED("[Dag] Held transactions full, not holding {}", transaction.hash());
}

size_t Dag::cached_transactions_count() const {
    std::shared_lock lock(cached_mutex_);
    return cached_transactions_.size();
}

void Dag::process_cached_transactions() {
    LOG_UNTAGGED("[Dag] Processing {} cached transactions after sync", cached_transactions_count());
    status_ = DagStatus::Final;
    while (true) {
        std::set<Transaction> batch;
        {
            std::unique_lock lock(cached_mutex_);
            batch.swap(cached_transactions_);
        }
        if (batch.empty()) break;
        // No identifiers: nothing is answered; the transactions were passed
        // on to the other peers when they first arrived. They are written in
        // batches like any others.
        for (const auto& transaction : batch) intake(transaction, Responder(), nullptr, Close::ByCaller);
        flush_intake();
    }
    {
        std::lock_guard lock(sync_mutex_);
        sync_status_ = DagSyncStatus::Idle;
    }
    if (mode() == DagMode::Full && lowest_gap()) {
        // Not in step while sections are known to miss transactions: the
        // timer opens the next poll, which fetches them.
        LOG_UNTAGGED("[Dag] Not ready: sections to fetch again from {}", *lowest_gap());
        status_ = DagStatus::Timered;
        if (node_ != nullptr) {
            node_->dag_status(DagStatus::Timered);
            node_->dag_timer_start(kGapRetryMs);
        }
        return;
    }
    status_ = DagStatus::Ready;
    if (node_ != nullptr) {
        node_->dag_status(DagStatus::Ready);
        node_->dag_timer_stop();
    }
    retry_count_ = 5;
    became_ready();
}

void Dag::became_ready() {
    ever_ready_ = true;
    if (mode() != DagMode::Full) return;
    // The first time in this run, the ledger does not wait for the next
    // announcement to learn of transactions it lacks behind its head (it may
    // have been stopped while they were on their way): it compares its
    // controls with the peers that answered the poll.
    std::vector<std::string> peers;
    {
        std::lock_guard lock(sync_mutex_);
        if (start_walks_done_ || poll_peers_.empty()) return;
        start_walks_done_ = true;
        peers = poll_peers_;
    }
    if (peers.size() > kStartWalks) peers.resize(kStartWalks);
    for (const auto& peer : peers) start_walk(peer, BigNumber(-1));
}

void Dag::check_self(const Transaction& transaction) {
    if (node_ == nullptr) return;
    const ActorId sender = transaction.sender();
    const ActorId receiver = transaction.receiver();
    std::optional<bool> stored;
    for (const ActorId& id : node_->account_ids()) {
        if (id != sender && id != receiver) continue;
        if (!stored) stored = load_hashes(transaction.section()) != nullptr;
        if (*stored) Q_EMIT transaction_cache_.add(transaction);
        if (transaction.type() == TransactionType::InitContract) node_->self_tx_init_contract_added(transaction);
        if (transaction.type() == TransactionType::Repeatable) node_->self_tx_repeatable_added(transaction);
    }
}
