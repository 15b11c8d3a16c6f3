#pragma once
// DataMiningManager: the node's claim to coins for the storage and traffic it
// gives the network, and the check of its peers' claims.
//
// Once a minute (the node's reward timer) requestCoinReward computes an
// amount from the node's DFS share, its ledger progress and its storage and
// ledger modes, multiplies it by the reward factor of the node's VPN role,
// prepares a Reward transaction from the system actor to itself for it and
// broadcasts it inside a Dfs::Reward::RequestReward (CoinReward, 19). A
// peer's request is checked by network_request_coin_reward and its
// transaction handed to the ledger, which validates, stores and answers it.
//
// Threads: everything runs on the main thread except set_koef_to_koef, which
// the VPN connector calls from its own thread; the factor sits behind its own
// lock.

#include <mutex>

#include <QObject>

#include "dfs/reward_request.h"
#include "network/network_handlers.h"
#include "utils/bignumber_float.h"

class RewardNode;

class DataMiningManager : public QObject, public RewardNetworkHandler {
    Q_OBJECT

public:
    explicit DataMiningManager(RewardNode* node, QObject* parent = nullptr);

    // Builds, records with the ledger and broadcasts one reward request;
    // nothing without a profile, with a ledger that is not Ready, or with
    // both modes Light while the factor is 1.
    void requestCoinReward();
    // The amount this node claims, before it is cut to three digits and
    // bounded.
    BigNumberFloat calculateRewardAmount() const;
    // The amount this node expects of a peer's request.
    BigNumberFloat calculateRewardAmount(const Dfs::Reward::RequestReward& request) const;
    // A peer's request: false when its amount is too far above the expected
    // one or its transaction pays someone other than its sender; otherwise
    // whether the ledger took the transaction (the message is then passed
    // on).
    bool network_request_coin_reward(const Dfs::Reward::RequestReward& request,
                                     const Responder& responder) override;
    // Replaces the reward factor. Any thread.
    void set_koef_to_koef(const BigNumberFloat& koef);
    BigNumberFloat koef() const;

    // (a / b) * (c / d) * m, m the multiplier cut to a whole number, with the
    // multiplier doubled until the result reaches 1. 0 when any of a, b, c, d
    // is 0, when (a / b) * (c / d) is not positive, or when 63 doublings
    // still fall short.
    static BigNumberFloat calculateCoins(BigNumberFloat a, BigNumberFloat b, BigNumberFloat c, BigNumberFloat d,
                                         double multiplier);

    // The cap of a claimed amount, and the rates by mode.
    const int32_t max_amount = 1;
    const BigNumberFloat rate_dfs_full{std::string("0.017"), NumeralBase::Dec};
    const BigNumberFloat rate_dag_full{std::string("0.0063"), NumeralBase::Dec};
    const BigNumberFloat rate_light{std::string("0.00015"), NumeralBase::Dec};

private:
    RewardNode* node_;  // not owned

    mutable std::mutex koef_mutex_;  // guards koef_
    BigNumberFloat koef_{1};
};
