// Validation of transactions received from the network. The checks run in a
// fixed order and the first that fails decides; the cheap ones (section
// distance, amount, hash) come before the file reads (duplicates, balances).
#include "chain/dag/dag.h"
#include "utils/constants.h"

namespace {

constexpr int kDuplicateSearchLimit = 100;
constexpr int kRewardLimit = 3;

bool known(const Actor<KeyPublic>& actor) { return !actor.id().is_zero() && !actor.key().empty(); }

}  // namespace

TransactionProveError Dag::prove_transaction(const Transaction& t, const std::set<Transaction>& section_transactions) {
    return prove(t, section_transactions, false);
}

TransactionProveError Dag::prove(const Transaction& t, const std::set<Transaction>& section_transactions, bool batch) {
    using E = TransactionProveError;
    const BigNumber s = t.section();
    const TransactionType type = t.type();
    const ActorId sender = t.sender();
    const ActorId receiver = t.receiver();

    // Whatever its type, a transaction is stored in a section file: text
    // that the file cannot hold, or an amount that reads back as another
    // value, would make the section unreadable or change the hash on the
    // next node.
    if (!t.has_valid_text()) return E::InvalidText;
    if (!t.amount_round_trips()) return E::InexactAmount;

    // The first transactions of a network (genesis in section 0, initial
    // balances in section 1) belong to the network's actor, and are signed
    // by it like any other.
    if (type == TransactionType::Genesis || type == TransactionType::Balance) {
        if (type == TransactionType::Genesis) {
            if (s != 0) return E::GenesisOnlyZeroSection;
            if (t.amount() != 0) return E::GenesisOnlyZeroSection;
        } else if (s != 1) {
            return E::BalanceOnlyFirstSection;
        }
        const ActorId network = node_ != nullptr ? node_->network_id() : ActorId();
        if (!network.is_zero() && sender != receiver && sender != network) return E::GenesisOnlyZeroSection;
        const Actor<KeyPublic> signer = node_ != nullptr ? node_->actor(sender) : Actor<KeyPublic>();
        if (!known(signer)) return E::SenderNotExists;
        if (!t.verify(signer)) return E::InvalidSignature;
        return E::NoError;
    }

    const BigNumber current = view_current(batch);
    if ((current - s).abs() > kMaxSectionDistance) return E::TooSectionDiff;
    // Balances up to the cached section already hold that section's
    // transactions; a newcomer there would be counted against them twice.
    const BigNumber cached = cache_.section();
    if (cached != -1 && s <= cached) return E::TooSectionDiff;
    const BigNumberFloat amount = t.amount();
    if (amount == 0) return E::AmountZero;
    if (amount < 0) return E::AmountLessZero;
    if (t.calculate_hash() != t.hash()) return E::WrongHash;
    if (view_holds(t.hash(), kDuplicateSearchLimit, batch)) return E::Duplicate;
    if (sender.is_zero()) return E::SenderZero;
    const Actor<KeyPublic> signer = node_ != nullptr ? node_->actor(sender) : Actor<KeyPublic>();
    if (!known(signer)) return E::SenderNotExists;

    if (type == TransactionType::Burn) {
        if (!receiver.is_zero()) return E::BurnIncorrectReceiver;
        return t.verify(signer) ? E::NoError : E::InvalidSignature;
    }
    if (receiver.is_zero()) return E::ReceiverZero;
    if (!known(node_ != nullptr ? node_->actor(receiver) : Actor<KeyPublic>())) return E::ReceiverNotExists;
    if (type == TransactionType::Reward || type == TransactionType::Conversion) {
        if (sender != receiver) return E::NotIdenticalSenderReceiver;
    } else if (sender == receiver) {
        return E::IdenticalSenderReceiver;
    }
    if (!t.verify(signer)) return E::InvalidSignature;

    if (type == TransactionType::Reward) return amount > kRewardLimit ? E::BigReward : E::NoError;
    if (type == TransactionType::InitContract) {
        return amount >= ChainConst::MAX_TOKEN_COUNT ? E::InvalidTokenCount : E::NoError;
    }
    const ActorId token = t.token();
    if (type == TransactionType::Conversion) {
        const auto meta = t.meta();
        if (!meta) return E::ConversionIncorrectFromToken;
        const auto source = ActorId::create(*meta);
        if (!source) return E::ConversionIncorrectFromToken;
        if (*source == token) return E::ConversionEqualToken;
        return E::NoError;
    }

    // The sender's balance in the token at the end of the previous section,
    // then every other transaction already stored in this section.
    const Balances before = cache_.calculate_balances(
        {sender}, current, first_saved_section(), s - 1,
        [this, batch](const BigNumber& n) { return view_section(n, batch); });
    const auto base = before.find({sender, token});
    BigNumberFloat balance = base == before.end() ? BigNumberFloat(0) : base->second;
    const std::string hash = t.hash();
    for (const auto& u : section_transactions) {
        if (u.hash() == hash) continue;
        const TransactionType kind = u.type();
        if (kind == TransactionType::Conversion && u.sender() == sender) {
            if (const auto meta = u.meta()) {
                const auto source = ActorId::create(*meta);
                if (source && *source == token) balance -= u.amount();
                if (u.token() == token) balance += u.amount();
            }
            continue;
        }
        if (u.token() != token) continue;
        if ((kind == TransactionType::Reward || kind == TransactionType::InitContract) && u.sender() == sender) {
            balance += u.amount();
            continue;
        }
        if (u.sender() == sender) balance -= u.amount();
        if (u.receiver() == sender) balance += u.amount();
    }
    return balance < amount ? E::SenderBalanceBelowZero : E::NoError;
}
