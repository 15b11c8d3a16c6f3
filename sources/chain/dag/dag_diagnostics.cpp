// Read-only reports over the ledger and its balance cache, for an operator.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "chain/dag/dag.h"
#include "utils/logger.h"

namespace {

// Reports on balances and rewards. tx_list_log rebuilds balances by replaying the stored sections
// from 1 to the head, while cache_log and sum take them from the cache. last_month needs no
// balances: it walks back from the head and collects the senders of recent rewards.
constexpr uint64_t kMonthMs = 2'592'000'000;  // 30 days

uint64_t now_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

}  // namespace

void Dag::tx_list_log(const ActorId& actor) {
    LOG_UNTAGGED("Start tx_list_log");
    Balances balances;
    std::vector<std::string> lines;
    const BigNumber current = current_section();
    for (BigNumber s = 1; s <= current; ++s) {
        const auto section = read_section(s);
        if (!section || section->transactions.empty()) continue;
        if (s % 1000 == 0) LOG_UNTAGGED("tx_list_log on 0x{} / {}", s, s.to_string(NumeralBase::Dec));
        for (const auto& t : section->transactions) {
            // Replayed before the filter, for other actors' transactions too, so that the local
            // map stays complete and the balance printed is the one right after this transaction.
            DagCache::process_transaction(t, balances);
            if (t.sender() != actor && t.receiver() != actor) continue;
            const auto held = balances.find({actor, t.token()});
            const BigNumberFloat balance = held == balances.end() ? BigNumberFloat(0) : held->second;
            lines.push_back(fmt::format(
                "[TX] Section: {}, sender: {}, receiver: {}, type: {}, token: {}, amount: {}, timestamp: {}, "
                "balance: {}",
                t.section(), t.sender(), t.receiver(), t.type(), t.token(), t.amount().to_string(NumeralBase::Dec),
                t.timestamp(), balance.to_string(NumeralBase::Dec)));
        }
    }
    // Printed after the scan, so that progress messages do not split the list; until then the
    // lines are held in memory.
    for (const auto& line : lines) LOG_INFO("{}", line);
    LOG_UNTAGGED("End tx_list_log");
}

void Dag::cache_log() {
    const auto [cached, balances] = cache_.read_cached_balances();
    std::vector<std::pair<std::pair<ActorId, ActorId>, BigNumberFloat>> entries(balances.begin(), balances.end());
    // A map cannot be ordered by value, so a copy is sorted; amounts of different tokens are
    // ranked together.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    LOG_UNTAGGED("=== Cached Balances (sorted by amount, descending) ===");
    LOG_UNTAGGED("Total entries: {}", entries.size());
    for (const auto& [key, balance] : entries) {
        LOG_UNTAGGED("ActorId: {}, TokenId: {}, Balance: {} (hex: {})", key.first, key.second,
                     balance.to_string(NumeralBase::Dec), balance);
    }
    LOG_UNTAGGED("=== End of cached balances ===");
}

// Totals the cached balances per token without the network's own entries: holdings of 5 and 7 in
// one token give 12, whatever the network holds. Without a node, the id left out is a default
// ActorId.
std::map<ActorId, BigNumberFloat> Dag::sum() {
    const auto [cached, balances] = cache_.read_cached_balances();
    const ActorId network = node_ != nullptr ? node_->network_id() : ActorId();
    std::map<ActorId, BigNumberFloat> totals;
    for (const auto& [key, balance] : balances) {
        if (key.first == network) continue;
        auto [it, inserted] = totals.try_emplace(key.second, BigNumberFloat(0));
        it->second += balance;
    }
    return totals;
}

std::set<ActorId> Dag::last_month() {
    LOG_UNTAGGED("Start reward month scanning...");
    const uint64_t now = now_ms();
    // The times are unsigned, so a clock below 30 days would wrap to a huge cutoff; 0 keeps every
    // reward instead.
    const uint64_t cutoff = now > kMonthMs ? now - kMonthMs : 0;
    std::set<ActorId> rewarded;
    bool stopped = false;
    for (BigNumber s = current_section(); s >= 0 && !stopped; --s) {
        const auto section = read_section(s);
        if (!section) continue;
        for (const auto& t : section->transactions) {
            if (t.type() != TransactionType::Reward) continue;
            // The first reward older than the cutoff ends the whole scan, which relies on lower
            // sections holding older rewards. One exactly at the cutoff still counts, and other
            // transaction types do not stop the scan.
            if (t.timestamp() < cutoff) {
                LOG_UNTAGGED("Stop at section {}", s);
                // The break leaves only the inner loop; this flag ends the outer one.
                stopped = true;
                break;
            }
            rewarded.insert(t.sender());
        }
    }
    LOG_UNTAGGED("Last month reward actors summary:");
    LOG_UNTAGGED("  Total count: {}", rewarded.size());
    if (rewarded.empty()) {
        LOG_UNTAGGED("  No reward actors found in the last 30 days");
    } else {
        LOG_UNTAGGED("  Actor ids: {}", fmt::join(rewarded, ", "));
    }
    return rewarded;
}
