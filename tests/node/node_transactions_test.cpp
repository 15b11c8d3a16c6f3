// Transactions the node makes for its user: transfers from the profile's
// wallets (signatures checked with python3-nacl), their refusals and log
// lines, the error texts, and the subscription payment.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include "chain/dag/section.h"
#include "common/log_capture.h"
#include "common/oracle.h"
#include "node/ledger_only_node.h"
#include "utils/constants.h"

using node_test::Station;
using testing_support::LogCapture;

namespace {

const ActorId kPeer(std::string(40, 'b'));

// Whether python3-nacl verifies the transaction's signature over its hash
// text under the actor's public key.
bool nacl_verifies(const Transaction& tx, const Actor<KeyPrivate>& actor) {
    const Oracle::Result r = Oracle::python(
        "import sys,nacl.signing\n"
        "key,signature,text=sys.stdin.read().split()\n"
        "nacl.signing.VerifyKey(bytes.fromhex(key)).verify(text.encode(),bytes.fromhex(signature))\n"
        "print('ok')\n",
        Oracle::hex(actor.key().public_key()) + " " + Oracle::hex(tx.signature()) + " " + tx.hash());
    return r.exit_code == 0 && r.out == "ok\n";
}

// Section 0 with a Balance transaction of 5 of each (actor, token) pair, as a
// peer's section would bring it.
void fund(Dag& dag, const std::vector<std::pair<ActorId, ActorId>>& credits) {
    Section section;
    section.number = 0;
    uint64_t stamp = 1;
    for (const auto& [actor, token] : credits) {
        Transaction t;
        t.set_type(TransactionType::Balance);
        t.set_sender(ActorId(std::string(40, '9')));
        t.set_receiver(actor);
        t.set_token(token);
        t.set_amount(5);
        t.set_timestamp(stamp++);
        t.set_section(0);
        section.transactions.insert(t);
    }
    ASSERT_TRUE(dag.write_section(section));
    dag.set_current_section(0);
    dag.set_first_saved_section(0);
}

class NodeTransactions : public ::testing::Test {
protected:
    // sodium_init returns 0 the first time, 1 when the library is already set up and -1 on
    // failure, so an earlier call by another suite does no harm.
    static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

}  // namespace

// The order of the steps matters: the refusals run while no wallet has funds, then fund gives 5 to
// each of two wallets, and only then can the transfers of 2 and 3 succeed.
TEST_F(NodeTransactions, TransfersFromTheProfilesWallets) {
    Station s;
    ASSERT_TRUE(s.accounts().create_profile(AccountController::login_hash("dora", "pw")));
    const Actor<KeyPrivate> current = s.accounts().currentWallet();
    const auto main = s.accounts().currentProfile().main();
    ASSERT_TRUE(main.has_value());
    // Another wallet than the current one.
    const Actor<KeyPrivate> other =
        current.id() == main->get().id() ? s.accounts().system_actor() : main->get();
    ASSERT_NE(other.id(), current.id());
    // An actor of the profile without a key.
    const auto keyless = s.accounts().createService(
        ActorId(), Actor<KeyPrivate>(ActorId(std::string(40, 'e')), ActorType::Service, KeyPrivate()));
    ASSERT_TRUE(keyless.has_value());

    // Each row must give an error, because the loop dereferences it without a check. An empty line
    // asks that no text with "Can not create" is logged; it does not skip the log check.
    struct Case {
        const char* what;
        ActorId from;
        ActorId to;
        BigNumberFloat amount;
        std::optional<TransactionError> error;
        std::string line;  // a line that must be logged, or none
    };
    const ActorId stranger(std::string(40, 'c'));
    // Rows with two faults pin the order of the checks. An unknown sender with amount 0 gives
    // NoSender, so the sender comes before the amount. The keyless actor gives Unknown for the
    // zero receiver and NoCurrentUser otherwise, so the receiver comes before the key. Nothing is
    // funded yet, so the key also comes before the balance.
    const std::vector<Case> refused = {
        {"an unknown sender", stranger, kPeer, 1, TransactionError::NoSender, ""},
        {"an unknown sender, also without amount", stranger, kPeer, 0, TransactionError::NoSender, ""},
        {"no amount", current.id(), kPeer, 0, TransactionError::ZeroAmount, "Can not create tx without amount"},
        {"a negative amount", ActorId(), kPeer, -1, TransactionError::ZeroAmount,
         "Can not create tx without amount"},
        {"a keyless actor to nobody", keyless->id(), ActorId(), 1, TransactionError::Unknown, ""},
        {"a keyless actor to a peer", keyless->id(), kPeer, 1, TransactionError::NoCurrentUser,
         "Can not create tx to '" + kPeer.to_string() + "'. There no current user"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        EXPECT_EQ(s.node->createTransactionFrom(c.from, c.to, c.amount, Token::mvth_token_id),
                  std::unexpected(*c.error));
        if (c.line.empty()) {
            EXPECT_FALSE(log.contains("Can not create")) << log.text();
        } else {
            EXPECT_TRUE(log.contains("[Warning] [file:/halvory_node_transactions.cpp")) << log.text();
            EXPECT_TRUE(log.contains(c.line)) << log.text();
        }
    }

    // A wallet without enough of the token: every peer would refuse the
    // transfer, so it is not made.
    {
        LogCapture log;
        EXPECT_EQ(s.node->createTransactionFrom(current.id(), kPeer, 1, Token::mvth_token_id),
                  std::unexpected(TransactionError::InsufficientFunds));
        EXPECT_TRUE(log.contains("[Warning] [file:/halvory_node_transactions.cpp")) << log.text();
        EXPECT_TRUE(log.contains("Can not create tx of 1 from " + current.id().to_string() + ": its balance is 0"));
    }
    // Funds of the token as a peer's section brings them: 5 for each wallet,
    // and of another token, which does not count.
    fund(*s.node->dag(), {{current.id(), Token::mvth_token_id},
                          {other.id(), Token::mvth_token_id},
                          {other.id(), ActorId(std::string(40, '7'))}});
    EXPECT_EQ(s.node->balance_of(other.id(), Token::mvth_token_id), 5);
    // One millionth over the balance of 5 is already too much, so the comparison keeps the
    // fraction. The amount is given as decimal text, not as a double.
    EXPECT_EQ(s.node->createTransactionFrom(other.id(), kPeer, BigNumberFloat(std::string("5.000001"), NumeralBase::Dec),
                                            Token::mvth_token_id),
              std::unexpected(TransactionError::InsufficientFunds));
    EXPECT_EQ(s.node->createTransaction(kPeer, 6, Token::mvth_token_id),
              std::unexpected(TransactionError::InsufficientFunds));

    // The zero id stands for the current wallet.
    const auto own = s.node->createTransactionFrom(ActorId(), kPeer, 2, Token::mvth_token_id);
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->sender(), current.id());
    EXPECT_EQ(own->receiver(), kPeer);
    EXPECT_EQ(own->amount(), 2);
    EXPECT_EQ(own->token(), Token::mvth_token_id);
    EXPECT_EQ(own->type(), TransactionType::Regular);
    EXPECT_TRUE(nacl_verifies(*own, current));

    // From another wallet: that wallet signs, while the last step names the
    // current wallet.
    LogCapture log;
    const auto from_other = s.node->createTransactionFrom(other.id(), kPeer, 3, Token::mvth_token_id);
    ASSERT_TRUE(from_other.has_value());
    EXPECT_EQ(from_other->sender(), other.id());
    // Sender and signer are checked together: the signature must verify under the sending wallet's
    // key and must not verify under the current wallet's.
    EXPECT_TRUE(nacl_verifies(*from_other, other));
    EXPECT_FALSE(nacl_verifies(*from_other, current));
    EXPECT_TRUE(log.contains(" from user " + current.id().to_string())) << log.text();
    EXPECT_TRUE(log.contains("[Transaction] Send 3 to " + kPeer.to_string())) << log.text();
}

TEST_F(NodeTransactions, SigningAPreparedTransaction) {
    Station s;
    // Without a profile there is nobody to sign with.
    Transaction orphan;
    // The amount is set so that the missing profile, not a zero amount, is the reason for the
    // refusal. The same lack gives NoCurrentUser for a prepared transaction and NoSender for the
    // zero id, which has no wallet to stand for.
    orphan.set_amount(1);
    EXPECT_EQ(s.node->createTransaction(orphan), std::unexpected(TransactionError::NoCurrentUser));
    EXPECT_EQ(s.node->createTransactionFrom(ActorId(), kPeer, 1, ActorId()),
              std::unexpected(TransactionError::NoSender));

    ASSERT_TRUE(s.accounts().create_profile(AccountController::login_hash("dora", "pw")));
    const Actor<KeyPrivate> current = s.accounts().currentWallet();

    Transaction empty;
    empty.set_sender(current.id());
    LogCapture log;
    EXPECT_EQ(s.node->createTransaction(empty), std::unexpected(TransactionError::ZeroAmount));
    EXPECT_TRUE(log.contains("Can not create tx without amount Transaction { section: "));

    // The sender is the caller's: a foreign one comes back unsigned.
    Transaction foreign;
    foreign.set_sender(kPeer);
    foreign.set_receiver(current.id());
    foreign.set_amount(5);
    // kPeer has no funds in this ledger and the call still succeeds, so the balance is not what
    // decides here. A caller has to look at is_signed, since getting a transaction back does not
    // mean that it carries a signature.
    const auto unsigned_tx = s.node->createTransaction(foreign);
    ASSERT_TRUE(unsigned_tx.has_value());
    EXPECT_EQ(unsigned_tx->sender(), kPeer);
    EXPECT_FALSE(unsigned_tx->is_signed());

    fund(*s.node->dag(), {{current.id(), Token::mvth_token_id}});
    const auto transfer = s.node->createTransaction(kPeer, 4, Token::mvth_token_id);
    ASSERT_TRUE(transfer.has_value());
    EXPECT_EQ(transfer->sender(), current.id());
    EXPECT_TRUE(nacl_verifies(*transfer, current));
}

// The numbers are cast to the enumeration, so the table also fixes its numeric values. NoSender
// has a name but an empty description, so an empty description does not prove a value unknown. For
// 8 and 9, which have no name, the log text stops after the colons.
TEST(TransactionErrors, TextsAndLogNames) {
    struct Case {
        int32_t value;
        const char* text;
        const char* log;
    };
    const std::vector<Case> cases = {
        {0, "Unknown error", "TransactionError::Unknown"},
        {1, "", "TransactionError::NoSender"},
        {2, "Can not create transaction. Transaction is empty.", "TransactionError::EmptyTransaction"},
        {3, "There is no last block in blockchain.", "TransactionError::NoLastSection"},
        {4, "Can not create transaction. There is not enough coins/tokens in wallet.",
         "TransactionError::InsufficientFunds"},
        {5, "Can not create transaction. There no current user.", "TransactionError::NoCurrentUser"},
        {6, "Can not create transaction without amount.", "TransactionError::ZeroAmount"},
        {7, "Can not create transaction. Its meta is not UTF-8 text without NUL characters.",
         "TransactionError::InvalidText"},
        {8, "", "TransactionError::"},
        {9, "", "TransactionError::"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto error = static_cast<TransactionError>(c.value);
        EXPECT_EQ(HalvoryNode::transactionErrorDescription(error), c.text);
        EXPECT_EQ(fmt::format("{}", error), c.log);
    }
    // Width and precision apply to the whole text.
    EXPECT_EQ(fmt::format("[{:>20.18}]", TransactionError::ZeroAmount), "[  TransactionError::]");
}

// Follows add_subscription through a refusal, a payment that is sent and kept as pending, and a
// second call turned away. The first refusal must leave nothing pending, or the same call could
// not succeed after create_new_dag.
TEST_F(NodeTransactions, ASubscriptionPaysOnceAndStaysPending) {
    Station s;
    ASSERT_TRUE(s.accounts().create_profile(AccountController::login_hash("founder", "pw"), ActorType::DAppMaster));
    const ActorId system = s.accounts().system_actor().id();
    const ActorId token(std::string(40, 'd'));

    // A ledger without sections cannot place the payment: nothing is kept.
    LogCapture log;
    EXPECT_FALSE(s.node->add_subscription(kPeer, "file-1", 7, true, token));
    EXPECT_TRUE(log.contains("[Node] Can't send the subscription payment: TransactionError::NoLastSection"));
    EXPECT_FALSE(s.node->pending_subscription().has_value());
    EXPECT_TRUE(s.node->sent.empty());

    ASSERT_TRUE(s.node->create_new_dag());
    ASSERT_TRUE(s.node->add_subscription(kPeer, "file-1", 7, true, token));
    ASSERT_EQ(s.node->sent.size(), 1u);
    EXPECT_EQ(s.node->sent[0].first, MessageType::DagTransaction);
    // The payment is read back from its MessagePack bytes, so the checks below hold for what is
    // handed over for sending. The subscription type 7 travels as the text "7" in the meta.
    const auto payment = MessagePack::deserialize<Transaction>(s.node->sent[0].second);
    ASSERT_TRUE(payment.has_value());
    EXPECT_EQ(payment->type(), TransactionType::Repeatable);
    EXPECT_EQ(payment->sender(), system);
    EXPECT_EQ(payment->receiver(), kPeer);
    EXPECT_EQ(payment->amount(), 500);
    EXPECT_EQ(payment->token(), token);
    EXPECT_EQ(payment->meta(), std::optional<std::string>("7"));
    EXPECT_EQ(payment->section(), 1);

    const auto& pending = s.node->pending_subscription();
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->owner_id, kPeer);
    EXPECT_EQ(pending->file_id, "file-1");
    EXPECT_EQ(pending->type, 7);
    EXPECT_TRUE(pending->auto_renew);
    // The payment already carries section 1, while the pending record still has 0, 0 and an empty
    // hash: sending the payment does not fill these three fields.
    EXPECT_EQ(pending->date_start, 0u);
    EXPECT_EQ(pending->section_id, 0);
    EXPECT_EQ(pending->transaction_hash, "");

    // A second one while the first is pending sends nothing.
    EXPECT_FALSE(s.node->add_subscription(kPeer, "file-2", 1, false, token));
    EXPECT_EQ(s.node->sent.size(), 1u);
    EXPECT_EQ(s.node->pending_subscription()->file_id, "file-1");
}
