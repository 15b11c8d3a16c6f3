// Transactions the node makes on its user's behalf: transfers from the
// profile's wallets, the sending of prepared transactions through the ledger,
// the subscription payment, and the reactions to own transactions the ledger
// stored.
#include <QMetaObject>

#include "chain/dag/dag.h"
#include "managers/account_controller.h"
#include "managers/halvory_node.h"
#include "managers/token_manager.h"
#include "utils/logger.h"

namespace {

// The amount of a subscription payment.
const BigNumberFloat kSubscriptionAmount{std::string("500"), NumeralBase::Dec};

// Catches the default actor the callers fall back to when no profile is loaded. A missing key or a
// zero id is enough to refuse, since signing needs both a key and a sender.
bool keyless(const Actor<KeyPrivate>& actor) { return actor.key().empty() || actor.id().is_zero(); }

}  // namespace

// Last step of the other overload and of createTransactionFrom. It sends nothing: the caller gets
// back the signed copy, and send_transaction is the separate step that reaches the ledger. The
// amount is tested before the wallet, so an amount of 0 gives ZeroAmount even when no profile is
// loaded.
std::expected<Transaction, TransactionError> HalvoryNode::createTransaction(Transaction tx) {
    if (tx.amount() <= 0) {
        LOG_WARNING("Can not create tx without amount {}", tx);
        return std::unexpected(TransactionError::ZeroAmount);
    }
    // Without a profile there is no wallet to sign with.
    const bool loaded = account_controller_ != nullptr && !account_controller_->empty();
    const Actor<KeyPrivate> wallet = loaded ? account_controller_->currentWallet() : Actor<KeyPrivate>();
    if (keyless(wallet)) {
        LOG_WARNING("Can not create: {}. There no current user", tx);
        return std::unexpected(TransactionError::NoCurrentUser);
    }
    LOG_UNTAGGED("Attempting to create {} from user {}", tx, wallet.id());
    // Signs only when the wallet is the sender; the sender is the caller's.
    tx.sign(wallet);
    LOG_UNTAGGED("[Transaction] Send {} to {}", tx.amount().to_string(NumeralBase::Dec), tx.receiver());
    return tx;
}

// The sender is the current wallet. The amount's sign is left to the final call: a wallet holding
// 5 is refused 7 here with InsufficientFunds, while an amount of 0 passes the balance test and
// comes back as ZeroAmount.
std::expected<Transaction, TransactionError> HalvoryNode::createTransaction(ActorId receiver, BigNumberFloat amount,
                                                                            ActorId token) {
    const bool loaded = account_controller_ != nullptr && !account_controller_->empty();
    const Actor<KeyPrivate> wallet = loaded ? account_controller_->currentWallet() : Actor<KeyPrivate>();
    // Filled in before the wallet is tested, so that the warning below can show the whole request.
    Transaction tx;
    tx.set_sender(wallet.id());
    tx.set_receiver(receiver);
    tx.set_amount(amount);
    tx.set_token(token);
    if (keyless(wallet)) {
        LOG_WARNING("Can not create {}. There no current user", tx);
        return std::unexpected(TransactionError::NoCurrentUser);
    }
    if (!covers(wallet.id(), amount, token)) return std::unexpected(TransactionError::InsufficientFunds);
    return createTransaction(tx);
}

// Asks the ledger to work out the balances of this one actor, then picks the entry for the pair of
// actor and token. A missing ledger and a missing entry give the same default amount, so callers
// can't tell them apart.
BigNumberFloat HalvoryNode::balance_of(const ActorId& actor, const ActorId& token) {
    if (dag_ == nullptr) return BigNumberFloat();
    const Balances balances = dag_->calculate_actors_balance({actor});
    const auto found = balances.find({actor, token});
    return found == balances.end() ? BigNumberFloat() : found->second;
}

// The comparison is inclusive: with a balance of 10 an amount of 10 passes and 10.5 does not. It
// only compares and reserves nothing, so the answer holds for the ledger as it is at this moment.
bool HalvoryNode::covers(const ActorId& actor, const BigNumberFloat& amount, const ActorId& token) {
    const BigNumberFloat balance = balance_of(actor, token);
    if (balance >= amount) return true;
    LOG_WARNING("Can not create tx of {} from {}: its balance is {}", amount.to_string(NumeralBase::Dec), actor,
                balance.to_string(NumeralBase::Dec));
    return false;
}

// Sends from a chosen actor of the current profile, because signing needs that actor's private
// key. The final createTransaction still requires the current wallet to have a key, whichever
// actor is the sender; without one the result is NoCurrentUser.
std::expected<Transaction, TransactionError> HalvoryNode::createTransactionFrom(ActorId from, ActorId to,
                                                                                BigNumberFloat amount,
                                                                                ActorId token) {
    if (account_controller_ == nullptr || account_controller_->empty()) {
        return std::unexpected(TransactionError::NoSender);
    }
    // A zero sender means the current wallet. It is replaced before the lookup, so both cases go
    // through the same profile search.
    if (from.is_zero()) from = account_controller_->currentWallet().id();
    const auto found = account_controller_->currentProfile().get_actor(from);
    if (!found) return std::unexpected(TransactionError::NoSender);
    const Actor<KeyPrivate> actor = found->get();

    // Tested ahead of the balance because a zero or negative amount could pass covers and would
    // then be signed before createTransaction refused it.
    if (amount <= 0) {
        LOG_WARNING("Can not create tx without amount");
        return std::unexpected(TransactionError::ZeroAmount);
    }
    // The same missing key is reported in two ways: Unknown when the receiver is zero too,
    // NoCurrentUser when there is a receiver.
    if (keyless(actor)) {
        if (to.is_zero()) return std::unexpected(TransactionError::Unknown);
        LOG_WARNING("Can not create tx to '{}'. There no current user", to);
        return std::unexpected(TransactionError::NoCurrentUser);
    }
    // Peers measure the sender's balance up to the section before the
    // transfer's, which is this ledger's current one.
    if (!covers(actor.id(), amount, token)) return std::unexpected(TransactionError::InsufficientFunds);

    Transaction tx;
    tx.set_sender(actor.id());
    tx.set_receiver(to);
    tx.set_amount(amount);
    tx.set_token(token);
    // Both branches sign with the chosen actor and differ only in what they log. The fields must
    // be complete by now, since the signature is made over the transaction as it stands.
    if (to.is_zero()) {
        LOG_UNTAGGED("Attempting to create: {} from user {}", tx, actor.id());
        tx.sign(actor);
        LOG_UNTAGGED("[Transaction] Send tx {} to {}", tx.amount().to_string(NumeralBase::Dec), tx.receiver());
    } else {
        LOG_UNTAGGED("{}", actor.id());
        tx.sign(actor);
    }
    // Signs again only when the actor is the current wallet (the same
    // signature), so the transfer keeps the chosen actor's signature.
    return createTransaction(tx);
}

// Hands the transaction and its signing actor to the ledger. Callers should go on with the
// returned transaction rather than their own copy.
std::expected<Transaction, TransactionError> HalvoryNode::send_transaction(const Transaction& tx,
                                                                           const Actor<KeyPrivate>& actor) {
    if (dag_ == nullptr) return std::unexpected(TransactionError::Unknown);
    return dag_->send_transaction(tx, actor);
}

// An error without a case of its own gives an empty string. Because of the default branch the
// compiler won't point out a new TransactionError value that lacks a text here.
std::string HalvoryNode::transactionErrorDescription(const TransactionError& error) {
    switch (error) {
        case TransactionError::Unknown:
            return "Unknown error";
        case TransactionError::EmptyTransaction:
            return "Can not create transaction. Transaction is empty.";
        case TransactionError::NoLastSection:
            return "There is no last block in blockchain.";
        case TransactionError::InsufficientFunds:
            return "Can not create transaction. There is not enough coins/tokens in wallet.";
        case TransactionError::NoCurrentUser:
            return "Can not create transaction. There no current user.";
        case TransactionError::ZeroAmount:
            return "Can not create transaction without amount.";
        case TransactionError::InvalidText:
            return "Can not create transaction. Its meta is not UTF-8 text without NUL characters.";
        default:
            return {};
    }
}

// The call is queued, so the work runs later in the event loop of the node's thread, whichever
// thread reports the transaction. The transaction is captured by value because the caller's
// reference may be gone by then. With the node as context object, Qt drops the call if the node is
// destroyed first.
void HalvoryNode::self_tx_init_contract_added(const Transaction& transaction) {
    QMetaObject::invokeMethod(
        this, [this, transaction] { selfTxInitContractAdded(transaction); }, Qt::QueuedConnection);
}

// Queued like the reaction above, so pending_subscription_ is read and cleared here on the node's
// thread.
void HalvoryNode::self_tx_repeatable_added(const Transaction& transaction) {
    QMetaObject::invokeMethod(
        this, [this, transaction] { selfTxRepeatableAdded(transaction); }, Qt::QueuedConnection);
}

// The token manager looks the transaction up by hash and ignores one that no create_token call of
// its own left pending.
void HalvoryNode::selfTxInitContractAdded(const Transaction& tx) {
    if (token_manager_ != nullptr) token_manager_->final_token_creation(tx);
}

// Second half of add_subscription: completes the pending row once the ledger has stored a
// repeatable transaction sent by the system actor.
void HalvoryNode::selfTxRepeatableAdded(const Transaction& tx) {
    if (!pending_subscription_) return;
    const auto system = account_controller_ != nullptr ? account_controller_->system_actor_copy() : std::nullopt;
    if (!system || tx.sender() != system->id()) return;
    // Works on a copy. If the row can't be stored, the pending one stays unchanged, the next such
    // transaction tries again, and until then add_subscription keeps returning false.
    SubscriptionRow row = *pending_subscription_;
    row.section_id = tx.section();
    row.date_start = tx.timestamp();
    row.transaction_hash = tx.hash();
    // The row keeps the column "section_id" that the stored "Subscription"
    // template requires.
    if (!add_subscription_row(row, system->id())) return;
    // Consumed: a later payment needs a new subscription.
    pending_subscription_.reset();
    // Emitted after the reset, so a directly connected slot may start the next subscription. The
    // ids come from the copy, which outlives the reset.
    Q_EMIT subscriptionAdded(row.owner_id, row.file_id);
}

// Pays first and records later. True means that the payment was sent; the row is stored, and
// subscriptionAdded emitted, only when selfTxRepeatableAdded sees the payment. One subscription
// can be pending at a time.
bool HalvoryNode::add_subscription(const ActorId& owner_id, const std::string& file_id, int type, bool auto_renew,
                                   const ActorId& token) {
    if (pending_subscription_) return false;
    const auto system = account_controller_ != nullptr ? account_controller_->system_actor_copy() : std::nullopt;
    if (!system) return false;
    Transaction tx;
    tx.set_sender(system->id());
    tx.set_receiver(owner_id);
    tx.set_amount(kSubscriptionAmount);
    tx.set_token(token);
    // The type travels as decimal text in the meta, so type 3 becomes "3".
    tx.set_meta(std::to_string(type));
    tx.set_type(TransactionType::Repeatable);
    // An unsent payment leaves nothing pending, so it blocks no later one.
    if (const auto sent = send_transaction(tx, *system); !sent) {
        LOG_UNTAGGED("[Node] Can't send the subscription payment: {}", sent.error());
        return false;
    }
    SubscriptionRow row;
    row.owner_id = owner_id;
    row.file_id = file_id;
    row.type = type;
    row.auto_renew = auto_renew;
    // Set only after a successful send. The reaction to the stored payment is queued, so on the
    // node's thread it can't run before this assignment. Section, date and hash keep their
    // defaults until then.
    pending_subscription_ = std::move(row);
    return true;
}
