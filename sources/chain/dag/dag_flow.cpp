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
    // The transactions due now: made kUnansweredMs ago, and asked nothing
    // yet or nothing for kUnansweredRetryMs.
    struct Due {
        std::string hash;
        BigNumber section;
    };
    std::vector<Due> due;
    {
        std::lock_guard lock(sended_mutex_);
        for (const auto& [hash, transaction] : sended_transactions_) {
            if (approving_.contains(hash) || transaction.timestamp() + kUnansweredMs > now) continue;
            if (const auto asked = unanswered_asked_.find(hash);
                asked != unanswered_asked_.end() && asked->second.count > 0 &&
                asked->second.last + kUnansweredRetryMs > now) {
                continue;
            }
            due.push_back({hash, transaction.section()});
        }
    }
    if (due.empty()) return;
    // Only the sections of these are read (outside the leaf lock), each once.
    std::map<BigNumber, std::shared_ptr<const HashSet>> held;
    for (const Due& d : due) {
        if (!held.contains(d.section)) held.emplace(d.section, load_hashes(d.section));
    }
    std::set<BigNumber> ask;
    {
        std::lock_guard lock(sended_mutex_);
        for (const Due& d : due) {
            if (approving_.contains(d.hash) || !sended_transactions_.contains(d.hash)) continue;
            const auto& hashes = held.at(d.section);
            const bool in_section = hashes && hashes->contains(d.hash);
            // Held here (a peer's copy of its section brought it), or still
            // held by no peer after every ask: nothing more to wait for. A
            // peer's refusal ends nothing: a peer that lags refuses what
            // another one saved.
            Asked& asked = unanswered_asked_[d.hash];
            if (in_section || asked.count >= kUnansweredAsks) {
                if (!in_section) {
                    LOG_UNTAGGED("[Dag] Our transaction {} of section {} is no longer waited for: no peer holds it",
                                 d.hash, d.section.to_string(NumeralBase::Dec));
                }
                sended_transactions_.erase(d.hash);
                unanswered_asked_.erase(d.hash);
                continue;
            }
            ++asked.count;
            asked.last = now;
            ask.insert(d.section);
        }
    }
    // A light ledger fetches no sections on its own: its transactions are
    // only counted as asked, so that they too are given up in the end.
    if (ask.empty() || mode() != DagMode::Full) return;
    LOG_UNTAGGED("[Dag] Own transactions unanswered for {} s: their sections are asked of the peers",
                 kUnansweredMs / 1000);
    // The peers connected now are asked for their heads: the peer that saved
    // the transaction may have been away at the last poll. The answers come
    // under this query's id and fetch the sections (network_status_sync_response).
    const std::string query =
        send(true, MessageType::DagSyncLastInfo, SendMode::Neighbours, MessageStatus::Request, Responder());
    std::lock_guard lock(sync_mutex_);
    unanswered_query_ = query;
    unanswered_sections_ = std::move(ask);
    unanswered_peers_.clear();
}

void Dag::fetch_asked_sections(const DagLastInfo& info, const std::string& peer) {
    std::vector<std::pair<BigNumber, BigNumber>> ranges;
    {
        std::lock_guard lock(sync_mutex_);
        if (peer.empty() || info.section < 0 || unanswered_peers_.size() >= kStartWalks) return;
        if (unanswered_peers_.contains(peer)) return;
        // Up to the peer's head, in requests of at most kRequestSpan + 1
        // sections.
        for (const BigNumber& s : unanswered_sections_) {
            if (s > info.section) break;
            if (ranges.empty() || s - ranges.back().first > kRequestSpan) {
                ranges.emplace_back(s, s);
            } else {
                ranges.back().second = s;
            }
        }
        // A peer whose head lies before every section asked for takes no
        // place among those asked.
        if (ranges.empty()) return;
        unanswered_peers_.insert(peer);
    }
    for (const auto& [from, to] : ranges) request_sections(from, to, Responder::to(peer));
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
