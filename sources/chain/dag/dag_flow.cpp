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
    const auto previous = read_section(section - 1);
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

bool Dag::network_transaction(const Transaction& transaction, const Responder& responder) {
    const DagStatus status = this->status();
    if (status != DagStatus::Ready && status != DagStatus::Final) {
        add_to_cached_tx(transaction);
        return true;
    }

    // The section is read only when the transaction can belong to it: a
    // section far from the head (which validation refuses first) or one no
    // ledger can reach costs no file read.
    const BigNumber section = transaction.section();
    const bool near = plausible_section(section) &&
                      (section == 0 || section == 1 || (current_section() - section).abs() <= kMaxSectionDistance);
    const auto stored = near ? read_section(section) : std::nullopt;
    const TransactionProveError verdict =
        prove_transaction(transaction, stored ? stored->transactions : std::set<Transaction>());
    TransactionResult result{transaction.hash(), verdict};

    if (verdict != TransactionProveError::NoError) {
        Transaction shortened = transaction;
        shortened.set_prev_hashs({"hash"});
        LOG_UNTAGGED("[Dag] Transaction not approved: {} {}", shortened, verdict);
        if (verdict == TransactionProveError::TooSectionDiff) {
            const BigNumber current = current_section();
            // The decimal text of a number no ledger reaches would take long
            // to make; such a number shows in hex only.
            LOG_UNTAGGED("[Dag] Current: {} (0x{}) section (status: {}), but TooSectionDiff!: {} (0x{})",
                         current.to_string(NumeralBase::Dec), current, status,
                         plausible_section(section) ? section.to_string(NumeralBase::Dec) : std::string("?"),
                         section);
        }
    } else {
        LOG_UNTAGGED("[Dag] Transaction from network approved: {}", transaction);
        if (save_transaction(transaction)) {
            set_current_section(section);
            update_range();
        } else {
            // The peer learns that the transaction was not taken, so it keeps
            // waiting for another approval.
            result.error = TransactionProveError::NoSectionAdded;
        }
    }

    if (!responder.identifiers.empty()) {
        send(result, MessageType::DagTransactionResult, SendMode::Focused, MessageStatus::Response, responder);
    }
    if (result.error != TransactionProveError::NoError) return false;
    check_self(transaction);
    return true;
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
        // on to the other peers when they first arrived.
        for (const auto& transaction : batch) network_transaction(transaction, Responder());
    }
    status_ = DagStatus::Ready;
    if (node_ != nullptr) {
        node_->dag_status(DagStatus::Ready);
        node_->dag_timer_stop();
    }
    retry_count_ = 5;
    std::lock_guard lock(sync_mutex_);
    sync_status_ = DagSyncStatus::Idle;
}

void Dag::network_transaction_result(const std::string& hash, TransactionProveError error) {
    std::optional<Transaction> sent;
    {
        std::lock_guard lock(sended_mutex_);
        const auto found = sended_transactions_.find(hash);
        if (found == sended_transactions_.end()) return;
        sent = found->second;
    }
    const BigNumber section = sent->section();
    if (error != TransactionProveError::NoError) {
        // Another peer may still approve it.
        LOG_UNTAGGED("[Dag] Our transaction not approved: 0x{} ({}) / {}, {}", section,
                     section.to_string(NumeralBase::Dec), hash, error);
        return;
    }
    LOG_UNTAGGED("[Dag] Our transaction approved: {} / {}", section, hash);
    if (!save_transaction(*sent)) {
        // The entry stays, so the next approval tries the save again.
        LOG_UNTAGGED("[Dag] Can't save our approved transaction {} in section {}", hash, section);
        return;
    }
    {
        std::lock_guard lock(sended_mutex_);
        sended_transactions_.erase(hash);
    }
    check_self(*sent);
}

void Dag::check_self(const Transaction& transaction) {
    if (node_ == nullptr) return;
    const ActorId sender = transaction.sender();
    const ActorId receiver = transaction.receiver();
    std::optional<bool> stored;
    for (const ActorId& id : node_->account_ids()) {
        if (id != sender && id != receiver) continue;
        if (!stored) stored = read_section(transaction.section()).has_value();
        if (*stored) Q_EMIT transaction_cache_.add(transaction);
        if (transaction.type() == TransactionType::InitContract) node_->self_tx_init_contract_added(transaction);
        if (transaction.type() == TransactionType::Repeatable) node_->self_tx_repeatable_added(transaction);
    }
}
