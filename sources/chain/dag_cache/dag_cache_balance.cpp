// The balance algorithm of DagCache: the balance rules of each transaction
// type, the advance of the cached section to the last multiple of 20 that
// lies at least 15 sections below the head, the removal of transactions that
// overdraw their sender, balance queries, and what follows an advance
// (control hashes and the interval announcement).
#include <boost/asio/post.hpp>
#include <fmt/ranges.h>

#include "chain/dag/dag.h"
#include "chain/dag_cache/dag_cache.h"
#include "chain/dag_cache/bound_query.h"
#include "utils/constants.h"
#include "utils/logger.h"
#include "utils/thread_pool.h"

namespace {

// Used twice in advance_target: as the distance a target keeps from the head, and as the smallest
// step from a section that is already cached.
constexpr int kLag = 15;

// A pair seen for the first time starts at zero, an existing one is left as it is by try_emplace.
// Negative results are allowed here; the overdraft check is made in local_clear_less_balances.
void add(Balances& balances, const ActorId& actor, const ActorId& token, const BigNumberFloat& amount) {
    auto [it, inserted] = balances.try_emplace({actor, token}, BigNumberFloat(0));
    it->second += amount;
}

// The token a conversion takes from: its meta text when that is an actor id.
std::optional<ActorId> conversion_source(const Transaction& t) {
    const auto meta = t.meta();
    if (!meta) return std::nullopt;
    auto id = ActorId::create(*meta);
    if (!id) return std::nullopt;
    return std::move(*id);
}

// Applies the transaction with the given sign (1 apply, -1 undo).
void apply(const Transaction& t, Balances& balances, int sign) {
    const ActorId sender = t.sender();
    const ActorId receiver = t.receiver();
    const ActorId token = t.token();
    // Undoing is the same arithmetic with the amount negated, so the branches below serve both
    // directions and must stay free of other uses of sign.
    const BigNumberFloat amount = sign > 0 ? t.amount() : -t.amount();
    switch (t.type()) {
        case TransactionType::Unknown:
            return;
        case TransactionType::Reward:
            // A reward with a sender is credited to that sender and the receiver gets nothing.
            // Without a sender it falls to the transfer rule below, which credits the receiver and
            // debits nobody.
            if (!sender.is_zero()) {
                add(balances, sender, token, amount);
                return;
            }
            break;
        case TransactionType::InitContract:
            // The sender gains the amount here. Falling through to the transfer rule would debit
            // it instead.
            if (!sender.is_zero() && !token.is_zero()) {
                add(balances, sender, token, amount);
                return;
            }
            break;
        case TransactionType::Conversion:
            if (!sender.is_zero()) {
                // The same amount leaves the source token and enters the transaction's token:
                // converting 5 lowers the source balance by 5 and raises the other by 5. Without a
                // readable source nothing changes, and the return keeps the transfer rule from
                // running.
                if (const auto source = conversion_source(t)) {
                    add(balances, sender, *source, -amount);
                    add(balances, sender, token, amount);
                }
                return;
            }
            break;
        default:
            break;
    }
    // A zero id on one side skips that side, so a transfer from the zero actor only credits and
    // one to it only debits. A zero token changes nothing.
    if (!receiver.is_zero() && !token.is_zero()) add(balances, receiver, token, amount);
    if (!sender.is_zero() && !token.is_zero()) add(balances, sender, token, -amount);
}

// The pairs a transaction changes (a conversion's source token too).
void add_keys(const Transaction& t, std::set<std::pair<ActorId, ActorId>>& keys) {
    // The set must cover at least what apply() can change, because both folds read and write back
    // these pairs alone; a change to any other pair would be lost. It may hold more, such as zero
    // ids, since pairs without a balance are skipped on writing.
    keys.emplace(t.sender(), t.token());
    keys.emplace(t.receiver(), t.token());
    if (t.type() == TransactionType::Conversion) {
        if (const auto source = conversion_source(t)) {
            keys.emplace(t.sender(), *source);
            keys.emplace(t.receiver(), *source);
        }
    }
}

// Lets announce_interval log a section number that has no int form as None.
std::string some_or_none(const std::optional<int>& value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

}  // namespace

// Takes back a transaction that process_transaction has just applied. Pairs created by the first
// call stay in the map.
void reverse_transaction(const Transaction& transaction, Balances& balances) { apply(transaction, balances, -1); }

// Queries, folds and the overdraft replay all count through here, so a changed rule reaches them
// together; rows already folded keep the result of the old rule.
void DagCache::process_transaction(const Transaction& transaction, Balances& balances) {
    apply(transaction, balances, 1);
}

// Rounds down to a multiple of 20: 39 gives 20, and 40 stays 40.
BigNumber DagCache::calculate_genesis_section(const BigNumber& section) { return section / 20 * 20; }

// Adds the transactions of the sections not yet folded to the cached rows. A current section of -1
// or an empty actor list gives an empty map.
Balances DagCache::calculate_balances(const std::vector<ActorId>& actors, const BigNumber& current_section,
                                      const BigNumber& first_saved_section,
                                      const std::optional<BigNumber>& last_section, const SectionReader& reader) {
    if (current_section == -1 || actors.empty()) return {};
    const std::set<ActorId> wanted(actors.begin(), actors.end());
    const BigNumber cached = section();
    Balances balances;
    BigNumber start = first_saved_section;
    if (cached != -1) {
        // The cached rows already contain everything up to the cached section, so counting starts
        // one above it. With 40 cached and the head at 57, sections 41 to 57 are added; starting
        // at 40 would count that section twice.
        start = cached + 1;
        if (auto rows = get_cached_balances_for_actors(actors)) {
            balances = std::move(*rows);
        } else {
            LOG_UNTAGGED("[DagCache] Failed to read cached balances");
        }
    }
    const BigNumber last = last_section.value_or(current_section);
    Dag* dag = dag_.load();
    // A given reader takes the place of the dag as the source of sections. With neither, the
    // result is the cached rows alone.
    if (dag != nullptr || reader) {
        for (BigNumber s = start; s <= last; ++s) {
            const auto stored = reader ? reader(s) : dag->load_section(s);
            if (!stored) continue;
            for (const auto& t : stored->transactions) {
                // One wanted side is enough to apply the whole transaction, which also creates
                // entries for the other side. Those are incomplete sums and are dropped after the
                // loop.
                if (wanted.contains(t.sender()) || wanted.contains(t.receiver())) process_transaction(t, balances);
            }
        }
    }
    std::erase_if(balances, [&](const auto& entry) { return !wanted.contains(entry.first.first); });
    LOG_UNTAGGED("[Dag] Calculating balances: {}", balances);
    return balances;
}

std::optional<BigNumber> DagCache::advance_target(const BigNumber& current_section, const BigNumber& ledger_current,
                                                  bool quiet) const {
    if (current_section < kLag) return std::nullopt;
    // A head of 54 gives 39 / 20 * 20 = 20, and a head of 55 gives 40, so the target trails the
    // head by 15 to 34 sections. The check above keeps the subtraction from going negative.
    const BigNumber target = (current_section - kLag) / 20 * 20;
    // check_and_update_cache passes the dag's own head here, so a caller's section that runs ahead
    // of the ledger cannot make it fold sections the ledger has not reached.
    if (target > ledger_current) return std::nullopt;
    const BigNumber cached = section();
    if (cached != -1 && target <= cached) return std::nullopt;
    if (cached > target) {
        if (!quiet) LOG_UNTAGGED("[DagCache] Invalid cache update: cached_section_ > safe_genesis_section");
        return std::nullopt;
    }
    // Matters for a cached section that is not a multiple of 20, as two multiples differ by at
    // least 20. With 30 cached, target 40 is only 10 away and is passed over; target 60 is taken.
    if (cached != -1 && target - cached < kLag) return std::nullopt;
    return target;
}

// Only a hint, since db_mutex_ is not taken here: check_and_update_cache repeats the check under
// that lock before it folds.
bool DagCache::advance_due(const BigNumber& current_section) const {
    return dag_.load() != nullptr && advance_target(current_section, current_section, true).has_value();
}

CacheResult DagCache::check_and_update_cache(const BigNumber& current_section) {
    if (current_section < kLag) return {};
    Dag* dag = dag_.load();
    if (dag == nullptr) return {};
    // One advance at a time: the check, the fold and the move of the section.
    std::lock_guard lock(db_mutex_);
    const auto target = advance_target(current_section, dag->current_section(), false);
    if (!target) return {};
    const auto [updated, from] = update_to_genesis_section(
        *target, dag->first_saved_section(), [dag](const BigNumber& n) { return dag->load_section(n); });
    // The advance wrote the range file with the new cached section.
    if (!updated) return {};
    return CacheResult{true, from, *target};
}

// Returns whether the cache stands at the target and the first section folded, which is -1 on
// failure or when the target was already cached. The balance rows and the folded section number
// are committed together, and the section in memory follows afterwards.
std::pair<bool, BigNumber> DagCache::update_to_genesis_section(const BigNumber& target, const BigNumber& first_saved,
                                                               const SectionReader& reader) {
    // check_and_update_cache already holds db_mutex_ when it calls this, so the mutex must allow
    // the same thread to lock it twice.
    std::lock_guard lock(db_mutex_);
    const BigNumber cached = section();
    if (cached == target) return {true, BigNumber(-1)};
    Dag* dag = dag_.load();
    // While the dag is in Sync, only targets that are multiples of 500 are logged, which is one in
    // 25 of the multiples of 20.
    if (dag == nullptr || dag->status() != DagStatus::Sync || target % 500 == 0) {
        LOG_UNTAGGED("[DagCache] Updating cache to genesis section: {}", target);
    }
    const BigNumber first = cached == -1 ? first_saved : cached + 1;

    // Every pair the folded sections touch.
    std::set<std::pair<ActorId, ActorId>> keys;
    // The sections are read twice: here to learn which rows are needed, and again after the
    // overdraft removal to apply what is left.
    for (BigNumber s = first; s <= target; ++s) {
        const auto stored = reader(s);
        if (!stored) continue;
        for (const auto& t : stored->transactions) add_keys(t, keys);
    }

    // A section the ledger knows to be incomplete would fold wrong balances,
    // and the overdraft removal below would take the transactions after it
    // for overdrafts: the cache waits until the section is fetched again.
    if (dag != nullptr) {
        const BigNumber current = dag->current_section();
        for (BigNumber s = cached + 1; s <= current; ++s) dag->load_hashes(s);  // finds damaged files
        // A gap above the target stops the fold too, because the overdraft removal replays up to
        // the head and not just to the target.
        if (const auto gap = dag->lowest_gap(); gap && *gap <= current) {
            LOG_UNTAGGED("[DagCache] Not folding up to {}: section {} is to be fetched again", target, *gap);
            return {false, BigNumber(-1)};
        }
    }
    if (!init_db_locked()) {
        LOG_UNTAGGED("[DagCache] Failed to initialize DB for update_to_genesis_section");
        return {false, BigNumber(-1)};
    }
    // Only for failures after BEGIN has succeeded; the earlier exits have no open transaction to
    // roll back.
    auto fail = [this](const char* message) {
        LOG_UNTAGGED("{}", message);
        db_->query("ROLLBACK");
        return std::pair{false, BigNumber(-1)};
    };
    if (!db_->query("BEGIN TRANSACTION")) {
        LOG_UNTAGGED("[DagCache] Failed to begin the cache update");
        return {false, BigNumber(-1)};
    }
    const auto read = read_cached_balances(std::vector<std::pair<ActorId, ActorId>>(keys.begin(), keys.end()));
    if (!read) return fail("[DagCache] Failed to read cached balances");
    Balances working = read->second;

    // Overdrawing transactions leave the section files before the replay
    // reads them again.
    local_clear_less_balances(cached == -1 ? BigNumber(0) : cached + 1, read_cached_balances().second);

    for (BigNumber s = first; s <= target; ++s) {
        const auto stored = reader(s);
        if (!stored) continue;
        for (const auto& t : stored->transactions) process_transaction(t, working);
    }
    // The rows get final totals, not differences, so working had to start from the stored values.
    for (const auto& key : keys) {
        const auto found = working.find(key);
        if (found == working.end()) continue;
        if (!write_cached_balance(key.first, key.second, found->second)) {
            return fail("[DagCache] Failed to write cached balances");
        }
    }
    // Written before COMMIT so that the section number and the balances it stands for cannot part.
    if (!write_folded_section_locked(target)) return fail("[DagCache] Failed to write cached balances");
    if (!db_->query("COMMIT")) return fail("[DagCache] Failed to commit the cache update");

    // Moved only after the commit: queries start at section() + 1, and an earlier move would make
    // them skip sections whose rows were rolled back. update_range comes last because it writes
    // the new cached section.
    if (cached < target) set_section(target);
    if (dag != nullptr) dag->update_range();
    return {true, first};
}

// Replays the sections from the given one to the head on a copy of the balances and returns the
// senders that lost a transaction. The balances must be the totals just before the first replayed
// section.
std::set<ActorId> DagCache::local_clear_less_balances(const BigNumber& from, const Balances& balances) {
    std::set<ActorId> removed;
    Dag* dag = dag_.load();
    if (dag == nullptr) return removed;
    Balances working = balances;
    for (BigNumber s = from; s <= dag->current_section(); ++s) {
        const auto stored = dag->load_section(s);
        if (!stored) continue;
        for (const auto& t : stored->transactions) {
            process_transaction(t, working);
            const TransactionType type = t.type();
            // Transactions of sections 0 and 1, rewards and conversions stay applied even when
            // they leave the sender below zero.
            if (t.section() <= 1 || type == TransactionType::Reward || type == TransactionType::Conversion) continue;
            auto [it, inserted] = working.try_emplace({t.sender(), t.token()}, BigNumberFloat(0));
            if (it->second >= 0) continue;
            LOG_INFO("[Dag] Exorcised. Section: {}, sender: {}, receiver: {}, type: {}, token: {}, amount: {}, "
                     "balance: {}, timestamp: {}",
                     t.section(), t.sender(), t.receiver(), type, t.token(), t.amount(), it->second, t.timestamp());
            // Undone at once so that later transactions are judged without it. With a balance of
            // 10, sending 15 gives -5 and is taken back to 10; a following transfer of 8 then
            // leaves 2 and stays. The receiver's credit goes as well.
            reverse_transaction(t, working);
            dag->local_remove_transaction(t.section(), t.hash());
            removed.insert(t.sender());
        }
    }
    if (!removed.empty()) LOG_UNTAGGED("[Dag] Removed for actors: {}", removed);
    return removed;
}

// Adds transactions to the stored balances without moving the cached section. False means the
// balances were not changed and the pending record was not removed by this call; an empty list
// counts as done.
bool DagCache::fold_late(const std::vector<Transaction>& transactions) {
    if (transactions.empty()) return true;
    std::lock_guard lock(db_mutex_);
    if (before_fold_) before_fold_();
    std::set<std::pair<ActorId, ActorId>> keys;
    for (const auto& t : transactions) add_keys(t, keys);
    if (!init_db_locked() || !db_->query("BEGIN TRANSACTION")) return false;
    const auto read = read_cached_balances(std::vector<std::pair<ActorId, ActorId>>(keys.begin(), keys.end()));
    bool written = read.has_value();
    if (written) {
        Balances working = read->second;
        for (const auto& t : transactions) process_transaction(t, working);
        for (const auto& key : keys) {
            const auto found = working.find(key);
            if (found == working.end()) continue;
            written = write_cached_balance(key.first, key.second, found->second);
            if (!written) break;
        }
    }
    // The pending record goes with the fold it announced.
    if (written) {
        // Deleting inside the same transaction means that an interrupted fold keeps both the
        // record and the old balances, while a committed one loses the record and cannot be
        // repeated from it.
        written = BoundQuery::select(*db_, "DELETE FROM cache_state WHERE name = ?", {std::string(kFoldPendingKey)})
                      .has_value();
    }
    if (written) written = db_->query("COMMIT");
    if (!written) {
        db_->query("ROLLBACK");
        return false;
    }
    LOG_UNTAGGED("[DagCache] Folded {} transactions saved at or below the cached section {}", transactions.size(),
                 section());
    return true;
}

void DagCache::check_and_update_cache_thread(const BigNumber& /*section*/) {
    Dag* dag = dag_.load();
    if (dag == nullptr) return;
    const bool ready = dag->status() == DagStatus::Ready;
    const CacheResult result = check_and_update_cache(dag->current_section());
    if (!result.updated) return;
    if (!ready) {
        // Before the dag is Ready the hashes are made on the calling thread and nothing is
        // announced to peers.
        dag->generate_hash_from_section(result.from, result.from == 0);
        return;
    }
    const auto pool = ThreadPoolBoost::instance(1);
    // The job holds a copy of jobs_ and not this, as it may run after the cache is gone. It checks
    // the cache pointer under the jobs mutex and keeps the mutex while announcing, so code that
    // clears the pointer under that mutex waits for it to finish.
    boost::asio::post(pool->get_executor(), [jobs = jobs_, from = result.from, to = result.to] {
        std::lock_guard running(jobs->mutex);
        if (jobs->cache != nullptr) jobs->cache->announce_interval(from, to);
    });
}

void DagCache::announce_interval(const BigNumber& from, const BigNumber& to) {
    Dag* dag = dag_.load();
    if (dag == nullptr) return;
    // A first fold (from section 0) may reach past the first interval (the
    // cache waited for a gap, say): the chain is then made from section 0
    // on, not only control 0.
    const auto chain = dag->generate_hash_from_section(from, from == 0);
    // Nothing is announced unless the control at the upper end can be read back and the chain gave
    // a last hash.
    if (!dag->read_control(to)) {
        LOG_CRITICAL("[DagCache] Problem with control hash from {}", to);
        return;
    }
    if (!chain) {
        LOG_CRITICAL("[DagCache] No last hash");
        return;
    }
    // Peers chain an announced interval to their control before it; for
    // such a first fold that is the last interval folded.
    const BigNumber announced = from == 0 && to > 0 ? to - CONTROL_INTERVAL_DIFF : from;
    const HashInterval interval{announced, to, *chain};
    LOG_UNTAGGED("--------> Cache {} {}", some_or_none(announced.to_int()), some_or_none(to.to_int()));
    LOG_UNTAGGED("[Dag] Send {}", interval);
    if (node_ != nullptr) node_->send_interval_hash(interval);
}
