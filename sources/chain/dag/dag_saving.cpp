// Saving transactions into section files, removing and finding them, and the
// balances of actors.
#include <map>

#include "chain/dag/dag.h"
#include "utils/logger.h"

void Dag::apply_first_saved(const BigNumber& s) {
    bool changed = false;
    {
        std::lock_guard lock(position_mutex_);
        if (first_saved_section_ == -1 && s >= 0 && !(mode() == DagMode::Light && s == 0)) {
            first_saved_section_ = s;
            changed = true;
        }
    }
    if (changed) LOG_UNTAGGED("[Dag] Updated first_saved_section to {}", s);
}

Dag::MergeResult Dag::merge_into_section(const BigNumber& s, const std::set<Transaction>& transactions) {
    MergeResult result;
    if (transactions.empty() || s < 0) return result;
    std::lock_guard modify(modify_mutex_);
    auto stored = read_section(s);
    result.created = !stored;
    Section section;
    if (stored) {
        section = std::move(*stored);
    } else {
        section.number = s;
    }

    // A light node learns the network from the section 0 it saves; a section
    // 0 of another network is refused rather than mixed into this ledger.
    const bool names_network = result.created && s == 0 && mode() == DagMode::Light;
    const ActorId sender = transactions.begin()->sender();
    if (names_network && node_ != nullptr) {
        const ActorId held = node_->network_id();
        if (!held.is_zero() && held != sender) {
            LOG_CRITICAL("[Dag] Section 0 belongs to another network: {} != {}", sender, held);
            return result;
        }
    }

    const size_t before = section.transactions.size();
    section.transactions.insert(transactions.begin(), transactions.end());
    if (!result.created && section.transactions.size() == before) {
        result.written = true;  // nothing new: the file already holds it all
        return result;
    }
    result.written = write_section(section);
    if (result.written && names_network) adopt_network_id(sender);
    return result;
}

bool Dag::save_transaction(const Transaction& transaction) {
    const BigNumber s = transaction.section();
    const MergeResult merged = merge_into_section(s, {transaction});
    if (!merged.written) return false;
    if (merged.created) set_current_section(s);
    apply_first_saved(s);
    update_range();
    cache_.check_and_update_cache_thread(current_section());
    return true;
}

std::optional<std::pair<BigNumber, BigNumber>> Dag::save_transactions(const std::set<Transaction>& transactions) {
    if (transactions.empty()) return std::nullopt;
    std::map<BigNumber, std::set<Transaction>> groups;
    for (const auto& transaction : transactions) groups[transaction.section()].insert(transaction);

    bool all_written = true;
    for (const auto& [s, group] : groups) {
        const MergeResult merged = merge_into_section(s, group);
        if (!merged.written) {
            all_written = false;
            continue;
        }
        set_current_section(s);
        apply_first_saved(s);
        update_range();
        if (merged.created) {
            cache_.check_and_update_cache_thread(current_section());
        } else {
            cache_.check_and_update_cache(current_section());
        }
    }
    if (!all_written) return std::nullopt;
    return std::pair{groups.begin()->first, groups.rbegin()->first};
}

bool Dag::local_remove_transaction(const BigNumber& section, const std::string& hash) {
    std::lock_guard modify(modify_mutex_);
    auto stored = read_section(section);
    if (!stored) return false;
    for (auto it = stored->transactions.begin(); it != stored->transactions.end(); ++it) {
        if (it->hash() == hash) {
            stored->transactions.erase(it);
            return write_section(*stored);
        }
    }
    return true;
}

std::optional<Transaction> Dag::search_transaction(const std::string& hash, int limit) const {
    const BigNumber first = first_saved_section();
    int passed = 0;
    for (BigNumber s = current_section() + 1; s >= first; --s) {
        if (s < 0) continue;
        const auto section = read_section(s);
        if (!section || section->transactions.empty()) continue;
        for (const auto& transaction : section->transactions) {
            if (transaction.hash() == hash) return transaction;
        }
        if (limit == 0) continue;
        if (passed >= limit) return std::nullopt;
        ++passed;
    }
    return std::nullopt;
}

Balances Dag::calculate_actors_balance(const std::vector<ActorId>& actors, const std::optional<BigNumber>& last) {
    return cache_.calculate_balances(actors, current_section(), first_saved_section(), last);
}
