// The balance algorithm of DagCache: balance rules, advances of the cached
// section, overdraft removal and balance queries.
#include "chain/dag/dag.h"
#include "chain/dag_cache/dag_cache.h"
#include "utils/logger.h"

void reverse_transaction(const Transaction& /*transaction*/, Balances& /*balances*/) {}

BigNumber DagCache::calculate_genesis_section(const BigNumber& section) {
    return section / 20 * 20;
}

void DagCache::process_transaction(const Transaction& /*transaction*/, Balances& /*balances*/) {}

Balances DagCache::calculate_balances(const std::vector<ActorId>& /*actors*/, const BigNumber& /*current_section*/,
                                      const BigNumber& /*first_saved_section*/,
                                      const std::optional<BigNumber>& /*last_section*/) {
    return {};
}

CacheResult DagCache::check_and_update_cache(const BigNumber& /*current_section*/) { return {}; }

std::pair<bool, BigNumber> DagCache::update_to_genesis_section(const BigNumber& /*target*/,
                                                               const BigNumber& /*first_saved*/,
                                                               const SectionReader& /*reader*/) {
    return {false, BigNumber(-1)};
}

std::set<ActorId> DagCache::local_clear_less_balances(const BigNumber& /*from*/, const Balances& /*balances*/) {
    return {};
}

void DagCache::check_and_update_cache_thread(const BigNumber& /*section*/) {}
