// Saving transactions into section files, removing and finding them, and the
// balances of actors.
#include <algorithm>
#include <iterator>
#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "chain/dag/dag.h"
#include "utils/constants.h"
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
    if (transactions.empty() || s < 0) return {};
    return merge_sections({{s, transactions}}, MergeFrom{})[s];
}

std::map<BigNumber, Dag::MergeResult> Dag::merge_sections(const std::map<BigNumber, std::set<Transaction>>& groups,
                                                          MergeFrom from) {
    std::map<BigNumber, MergeResult> results;
    struct Write {
        BigNumber number;
        Section section;
        bool names_network = false;
        ActorId sender;
        std::vector<Transaction> added;  // not in the stored section
        bool repairs = false;            // takes the place of a damaged file
    };
    std::vector<Write> writes;
    std::vector<Transaction> late;  // written at or below the cached section
    BigNumber lowest_late{-1};
    // The lowest section written inside an interval whose control was
    // already made: the controls from there on change.
    BigNumber lowest_closed{-1};
    bool repaired_folded = false;  // a damaged file the cache had folded was replaced
    bool marked = false;           // the cache records a fold as pending
    std::set<BigNumber> failed;    // sections whose write failed
    auto lower = [](BigNumber& lowest, const BigNumber& s) {
        if (lowest == -1 || s < lowest) lowest = s;
    };
    {
        // Whether a section is already folded into the balance cache is
        // decided with the cache held still, from before the write until
        // the late transactions are folded in: an advance in between would
        // count them twice or never.
        auto advances = cache_.hold_advances();
        {
            std::lock_guard modify(modify_mutex_);
            const BigNumber cached = cache_.section();
            const BigNumber head = current_section();
            for (const auto& [s, transactions] : groups) {
                MergeResult& result = results[s];
                if (transactions.empty() || s < 0) continue;
                const auto stored = load_section(s);
                // A damaged file is replaced only by a peer's whole section,
                // never by what one save adds (the rest would be lost).
                const bool damaged = !stored && refused(s);
                if (damaged && !(from.peer_sections && set_damaged_aside(s))) {
                    note_gaps({s});
                    continue;
                }
                result.created = !stored;

                // A light node learns the network from the section 0 it
                // saves; a section 0 of another network is refused rather
                // than mixed into this ledger.
                const bool names_network = result.created && s == 0 && mode() == DagMode::Light;
                const ActorId sender = transactions.begin()->sender();
                if (names_network && node_ != nullptr) {
                    const ActorId held = node_->network_id();
                    if (!held.is_zero() && held != sender) {
                        LOG_CRITICAL("[Dag] Section 0 belongs to another network: {} != {}", sender, held);
                        continue;
                    }
                }
                Write write{s, stored ? *stored : Section(), names_network, sender, {}, damaged};
                for (const auto& t : transactions) {
                    if (!stored || !stored->transactions.contains(t)) write.added.push_back(t);
                }
                if (write.added.empty()) {
                    result.written = true;  // nothing new: the file already holds it all
                    continue;
                }
                write.section.number = s;
                write.section.transactions.insert(transactions.begin(), transactions.end());
                // The control closing the section's interval covers it once made.
                const BigNumber end = s == 0 ? BigNumber(0) : (s - 1) / CONTROL_INTERVAL * CONTROL_INTERVAL +
                                                                  CONTROL_INTERVAL;
                if (end <= head) {
                    const auto closing = end == s ? std::shared_ptr<const Section>(stored) : load_section(end);
                    if (closing && closing->control && !closing->control->empty()) lower(lowest_closed, s);
                }
                writes.push_back(std::move(write));
            }

            // A stop between writing a section the cache has folded and
            // folding what it adds would leave the cache short of it: the
            // cache records the fold as pending first, and a start that finds
            // the record rebuilds the cache from the sections. Without the
            // record the write waits (a gap, fetched again).
            const auto folded = [&](const Write& w) { return cached != -1 && w.number <= cached; };
            if (from.fold_late && std::any_of(writes.begin(), writes.end(), folded)) {
                marked = cache_.mark_fold_pending();
                if (!marked) {
                    for (const Write& w : writes) {
                        if (folded(w)) {
                            failed.insert(w.number);
                            results[w.number].written = false;
                        }
                    }
                    std::erase_if(writes, folded);
                }
            }

            // The callers move the position and then write the range file once.
            std::vector<char> written(writes.size(), 0);
            const size_t workers = std::min(writes.size(), kParallelWrites);
            if (workers <= 1) {
                for (size_t i = 0; i < writes.size(); ++i) written[i] = write_section_file(writes[i].section);
            } else {
                std::atomic<size_t> next{0};
                std::vector<std::jthread> threads;
                threads.reserve(workers);
                for (size_t w = 0; w < workers; ++w) {
                    threads.emplace_back([&] {
                        for (size_t i; (i = next++) < writes.size();) {
                            written[i] = write_section_file(writes[i].section);
                        }
                    });
                }
            }
            for (size_t i = 0; i < writes.size(); ++i) {
                Write& write = writes[i];
                results[write.number].written = written[i] != 0;
                if (written[i]) results[write.number].added = write.added.size();
                if (!written[i]) {
                    // What this write held is missing here until a peer's
                    // copy of the section is fetched.
                    failed.insert(write.number);
                    continue;
                }
                if (write.names_network) adopt_network_id(write.sender);
                if (write.repairs) {
                    close_gaps(write.number, write.number);
                    if (cached != -1 && write.number <= cached) {
                        repaired_folded = true;
                        if (lowest_late == -1 || write.number < lowest_late) lowest_late = write.number;
                    }
                    continue;
                }
                if (cached != -1 && write.number <= cached) {
                    if (lowest_late == -1 || write.number < lowest_late) lowest_late = write.number;
                    std::move(write.added.begin(), write.added.end(), std::back_inserter(late));
                }
            }
        }
        note_gaps(failed);
        if (repaired_folded && from.fold_late) {
            // What the damaged file held when it was folded is unknown.
            cache_.rebuild("a section the cache holds was replaced by a peer's copy");
        } else if (!late.empty() && from.fold_late) {
            // The fold clears the pending record in its own SQL transaction.
            if (!cache_.fold_late(late)) {
                cache_.rebuild("transactions saved at or below the cached section could not be folded in");
            }
        } else if (marked) {
            cache_.clear_fold_pending();
        }
    }
    if (from.fold_late) {
        // The controls from the interval of the lowest changed section on
        // were computed without these transactions.
        BigNumber lowest = lowest_closed;
        if (!late.empty() || repaired_folded) lower(lowest, lowest_late);
        if (lowest == 0) {
            generate_hash_from_section(0, true);
        } else if (lowest > 0) {
            generate_hash_from_section((lowest - 1) / CONTROL_INTERVAL * CONTROL_INTERVAL + 1, false);
        }
        if (lowest_closed >= 0) controls_mended_ = true;
    }
    return results;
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

std::optional<std::pair<BigNumber, BigNumber>> Dag::save_transactions(const std::set<Transaction>& transactions,
                                                                      bool fold_late) {
    std::map<BigNumber, size_t> added;
    return save_counted(transactions, fold_late, added);
}

std::optional<std::pair<BigNumber, BigNumber>> Dag::save_counted(const std::set<Transaction>& transactions,
                                                                 bool fold_late, std::map<BigNumber, size_t>& added) {
    added.clear();
    if (transactions.empty()) return std::nullopt;
    std::map<BigNumber, std::set<Transaction>> groups;
    for (const auto& transaction : transactions) groups[transaction.section()].insert(transaction);

    const auto results = merge_sections(groups, MergeFrom{.peer_sections = true, .fold_late = fold_late});
    bool all_written = true;
    for (const auto& [s, merged] : results) {
        if (!merged.written) {
            all_written = false;
            continue;
        }
        if (merged.added > 0) added[s] = merged.added;
        set_current_section(s);
        apply_first_saved(s);
        if (merged.created) {
            cache_.check_and_update_cache_thread(current_section());
        } else {
            cache_.check_and_update_cache(current_section());
        }
    }
    // Once for the whole batch; an advance of the cache above wrote it too.
    update_range();
    if (!all_written) return std::nullopt;
    return std::pair{groups.begin()->first, groups.rbegin()->first};
}

bool Dag::local_remove_transaction(const BigNumber& section, const std::string& hash) {
    std::lock_guard modify(modify_mutex_);
    const auto hashes = load_hashes(section);
    if (!hashes) return false;
    if (!hashes->contains(hash)) return true;
    auto stored = read_section(section);
    if (!stored) return false;
    std::erase_if(stored->transactions, [&](const Transaction& t) { return t.hash() == hash; });
    return write_section(*stored);
}

std::optional<Transaction> Dag::search_transaction(const std::string& hash, int limit) const {
    const BigNumber first = first_saved_section();
    int passed = 0;
    for (BigNumber s = current_section() + 1; s >= first; --s) {
        if (s < 0) continue;
        const auto hashes = load_hashes(s);
        if (!hashes || hashes->empty()) continue;
        if (hashes->contains(hash)) {
            if (const auto section = load_section(s)) {
                for (const auto& transaction : section->transactions) {
                    if (transaction.hash() == hash) return transaction;
                }
            }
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
