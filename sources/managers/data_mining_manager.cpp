#include "managers/data_mining_manager.h"

#include <cmath>

#include "chain/dag/dag.h"
#include "managers/reward_node.h"
#include "utils/constants.h"
#include "utils/logger.h"

namespace {

// The amount claimed when the computed one is not above zero.
const BigNumberFloat kFloorAmount{std::string("0.014"), NumeralBase::Dec};

// Doublings of the multiplier calculateCoins tries before it gives up.
constexpr int kMaxDoublings = 63;

// The ledger's current section as a divisor: itself, or 1 for section 0.
BigNumberFloat section_divisor(const BigNumber& section) {
    return section == 0 ? BigNumberFloat(1) : BigNumberFloat(section);
}

}  // namespace

DataMiningManager::DataMiningManager(RewardNode* node, QObject* parent) : QObject(parent), node_(node) {}

void DataMiningManager::set_koef_to_koef(const BigNumberFloat& koef) {
    std::lock_guard lock(koef_mutex_);
    koef_ = koef;
}

BigNumberFloat DataMiningManager::koef() const {
    std::lock_guard lock(koef_mutex_);
    return koef_;
}

BigNumberFloat DataMiningManager::calculateRewardAmount() const {
    Dag* dag = node_->reward_ledger();
    const uint64_t sent = node_->traffic_totals().first;
    const uint64_t total = node_->dfs_total_size();
    if (dag == nullptr || sent == 0 || total == 0) return 0;

    // The node counts the sections it holds as its current section, so the
    // ledger term is 100 for any section but 0.
    const BigNumber section = dag->current_section();
    const BigNumberFloat base = BigNumberFloat(node_->dfs_size_taken()) / BigNumberFloat(total) + 1 +
                                BigNumberFloat(section) / section_divisor(section) * 100;
    const BigNumberFloat& rate = node_->dfs_mode() == DfsMode::Full ? rate_dfs_full
                                 : dag->mode() == DagMode::Full     ? rate_dag_full
                                                                    : rate_light;
    return base * (rate * koef());
}

BigNumberFloat DataMiningManager::calculateRewardAmount(const Dfs::Reward::RequestReward& request) const {
    Dag* dag = node_->reward_ledger();
    const uint64_t total = node_->dfs_total_size();
    if (dag == nullptr || request.BytesSent == 0 || total == 0) return 0;
    const BigNumberFloat base = BigNumberFloat(request.DataStoredSize) / BigNumberFloat(total) + 1 +
                                BigNumberFloat(request.BlocksStored) / section_divisor(dag->current_section()) * 100;
    return base * rate_light;
}

void DataMiningManager::requestCoinReward() {
    if (!node_->has_profile()) return;
    Dag* dag = node_->reward_ledger();
    if (dag == nullptr || dag->status() != DagStatus::Ready) return;
    // A node in both light modes asks only while its VPN role raised the
    // factor.
    if (dag->mode() == DagMode::Light && node_->dfs_mode() == DfsMode::Light && koef() == 1) return;
    const auto system = node_->reward_actor();
    if (!system) return;
    const auto [sent, received] = node_->traffic_totals();

    BigNumberFloat amount = calculateRewardAmount();
    amount.truncate(3);
    if (amount <= 0) amount = kFloorAmount;
    if (amount > max_amount) amount = max_amount;

    Transaction transaction;
    transaction.set_sender(system->id());
    transaction.set_receiver(system->id());
    transaction.set_amount(amount);
    transaction.set_type(TransactionType::Reward);
    transaction.set_token(Token::mvth_token_id);
    auto prepared = dag->prepare_transaction(transaction, *system, false);
    if (!prepared) {
        LOG_UNTAGGED("[Reward] Can't send amount, because can't prepare transaction: {}", prepared.error());
        return;
    }

    Dfs::Reward::RequestReward request;
    request.DataStoredSize = node_->dfs_size_taken();
    request.TypeFunctioningObj = Dfs::Reward::TypeFunctioning{0};
    request.BytesSent = sent;
    request.BytesReceived = received;
    request.BlocksStored = dag->current_section();
    request.transaction = std::move(*prepared);

    // The peers' verdicts come back as transaction results, matched by hash.
    dag->add_transaction_sended(request.transaction);
    node_->send_reward_request(request);
    LOG_UNTAGGED("[Reward] Sended {}", request);
}

bool DataMiningManager::network_request_coin_reward(const Dfs::Reward::RequestReward& request,
                                                    const Responder& responder) {
    Dag* dag = node_->reward_ledger();
    if (dag == nullptr) return false;
    const Transaction& transaction = request.transaction;
    // An amount within the cap is never compared with the expected one.
    const BigNumberFloat amount = transaction.amount();
    if (amount > max_amount && calculateRewardAmount(request) - amount > Dfs::Reward::TOLERANCE) return false;
    if (transaction.sender() != transaction.receiver()) return false;
    return dag->network_transaction(transaction, responder);
}

BigNumberFloat DataMiningManager::calculateCoins(BigNumberFloat a, BigNumberFloat b, BigNumberFloat c,
                                                 BigNumberFloat d, double multiplier) {
    if (a == 0 || b == 0 || c == 0 || d == 0) return 0;
    const BigNumberFloat product = (a / b) * (c / d);
    // Doubling a multiplier never lifts a result that is not positive.
    if (product <= 0) return 0;
    double m = multiplier;
    for (int doublings = 0; doublings <= kMaxDoublings && std::isfinite(m); ++doublings, m *= 2) {
        const BigNumberFloat result = product * BigNumberFloat(BigNumberFloat::Float(std::trunc(m)));
        if (result >= 1) return result;
    }
    return 0;
}
