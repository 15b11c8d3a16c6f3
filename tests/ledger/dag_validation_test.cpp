// Transaction validation: one table of cases, each checked for the verdict
// its first failing rule gives, over a ledger whose current section is 20.
#include "dag_test_support.h"

using namespace ledger_test;

namespace {

using E = TransactionProveError;

// Builds a small ledger with known balances and asks prove_transaction() for its verdict on
// hand-made transactions. Alice holds 10 of the token, bob and carol hold none, and the filler
// leaves balances alone while it carries the current section to 20. tx() gives a signed
// transaction; a test that changes a member afterwards has to sign again, or the signature no
// longer fits. The set passed as second argument holds other transactions of the section, which
// the balance rule takes into account.
class Validation : public LedgerFolder {
protected:
    Validation() : alice_(actor(1)), bob_(actor(2)), carol_(actor(3)), network_(actor(9)) {
        for (const auto* a : {&alice_, &bob_, &carol_, &network_}) node_.add_actor(public_of(*a));
        node_.network_id_ = network_.id();
        dag_ = make_dag();
        // Section 0: genesis; section 1: alice gets 10; sections 2..20: filler.
        std::set<Transaction> ledger{
            signed_tx(network_, network_.id(), token_, 0, 0, 1, TransactionType::Genesis),
            signed_tx(network_, alice_.id(), token_, 10, 1, 2, TransactionType::Balance),
        };
        for (int s = 2; s <= 20; ++s) ledger.insert(plain_tx(s, 100 + s));
        put(*dag_, ledger);
    }

    Transaction tx(const Actor<KeyPrivate>& from, const ActorId& to, const BigNumberFloat& amount,
                   const BigNumber& section = 20, TransactionType type = TransactionType::Regular,
                   uint64_t timestamp = 500) {
        return signed_tx(from, to, token_, amount, section, timestamp, type);
    }

    const ActorId token_ = id_of('7');
    Actor<KeyPrivate> alice_, bob_, carol_, network_;
    std::unique_ptr<Dag> dag_;
};

// Takes the amount as decimal text, so that 3.000001 does not pass through a binary float first.
BigNumberFloat dec(const char* text) { return BigNumberFloat(std::string(text), NumeralBase::Dec); }

}  // namespace

// Where a transaction breaks more than one rule, the expected verdict pins their order: a zero
// amount is reported before a bad signature, and a bad signature before a missing balance.
TEST_F(Validation, VerdictsInTheirOrder) {
    const ActorId nobody = id_of('5');
    const Actor<KeyPrivate> stranger = actor(7);  // not in the directory

    Transaction stale = tx(alice_, bob_.id(), 2);
    stale.set_amount(3);  // the stored hash no longer matches
    // Built member by member and never signed: otherwise a correct genesis, so the missing
    // signature is the reason to refuse it.
    Transaction no_signature;
    no_signature.set_type(TransactionType::Genesis);
    no_signature.set_sender(network_.id());
    no_signature.set_receiver(network_.id());
    no_signature.set_token(token_);
    no_signature.set_section(0);
    Transaction bad_conversion = tx(alice_, alice_.id(), 1, 20, TransactionType::Conversion);
    bad_conversion.set_meta("not a token");
    bad_conversion.sign(alice_);
    Transaction same_token = bad_conversion;
    same_token.set_meta(token_.to_string());
    same_token.sign(alice_);
    Transaction good_conversion = bad_conversion;
    good_conversion.set_meta(id_of('8').to_string());
    good_conversion.sign(alice_);
    Transaction zero_badly_signed = tx(alice_, bob_.id(), 0);
    zero_badly_signed.set_timestamp(1);  // signature now over other members

    struct Case {
        const char* name;
        Transaction t;
        E expected;
    };
    // From the current section 20, 35 is 15 ahead and passes, while 36 and 4 are 16 away. Genesis
    // in section 0 and balances in section 1 pass although they lie 20 and 19 back, so the
    // distance does not bind them. Alice's 10 covers a payment of 10 but not 10.5. Her burn of 50
    // passes all the same, and bob, who holds nothing, may take a reward of 3 or create
    // 999999999999 of a token: these types are not held to the balance.
    const std::vector<Case> cases = {
        {"15 sections ahead", tx(alice_, bob_.id(), 1, 35), E::NoError},
        {"16 sections ahead", tx(alice_, bob_.id(), 1, 36), E::TooSectionDiff},
        {"16 sections back", tx(alice_, bob_.id(), 1, 4), E::TooSectionDiff},
        {"zero amount, bad signature", zero_badly_signed, E::AmountZero},
        {"negative amount", tx(alice_, bob_.id(), -1), E::AmountLessZero},
        {"zero sender", plain_tx(20, 1, 1, ActorId(), bob_.id(), token_, TransactionType::Regular),
         E::SenderZero},
        {"unknown sender", tx(stranger, bob_.id(), 1), E::SenderNotExists},
        {"burn with a receiver", tx(alice_, bob_.id(), 1, 20, TransactionType::Burn), E::BurnIncorrectReceiver},
        {"burn above the balance", tx(alice_, ActorId(), 50, 20, TransactionType::Burn), E::NoError},
        {"zero receiver", tx(alice_, ActorId(), 1), E::ReceiverZero},
        {"unknown receiver", tx(alice_, nobody, 1), E::ReceiverNotExists},
        {"to itself", tx(alice_, alice_.id(), 1), E::IdenticalSenderReceiver},
        {"reward to another", tx(alice_, bob_.id(), 1, 20, TransactionType::Reward), E::NotIdenticalSenderReceiver},
        {"reward of 3", tx(bob_, bob_.id(), 3, 20, TransactionType::Reward), E::NoError},
        {"reward above 3", tx(bob_, bob_.id(), dec("3.000001"), 20, TransactionType::Reward), E::BigReward},
        {"token of 10^12", tx(bob_, carol_.id(), dec("1000000000000"), 20, TransactionType::InitContract),
         E::InvalidTokenCount},
        {"token of 10^12 - 1", tx(bob_, carol_.id(), dec("999999999999"), 20, TransactionType::InitContract),
         E::NoError},
        {"conversion from no token", bad_conversion, E::ConversionIncorrectFromToken},
        {"conversion into its own token", same_token, E::ConversionEqualToken},
        {"conversion", good_conversion, E::NoError},
        {"within the balance", tx(alice_, bob_.id(), 10), E::NoError},
        {"above the balance", tx(alice_, bob_.id(), dec("10.5")), E::SenderBalanceBelowZero},
        {"signed by another key", [&] {
             // Alice signs, then bob becomes the sender and the hash is renewed, so the hash fits
             // but the signature is not from the sender's key. Bob has no balance either, yet the
             // signature is reported.
             Transaction t = tx(alice_, carol_.id(), 1);
             t.set_sender(bob_.id());
             t.update_hash();
             return t;
         }(), E::InvalidSignature},
        // The first transactions of a network.
        {"genesis outside section 0", tx(network_, network_.id(), 0, 3, TransactionType::Genesis),
         E::GenesisOnlyZeroSection},
        {"genesis with an amount", tx(network_, network_.id(), 1, 0, TransactionType::Genesis),
         E::GenesisOnlyZeroSection},
        {"genesis of another network", tx(alice_, bob_.id(), 0, 0, TransactionType::Genesis),
         E::GenesisOnlyZeroSection},
        {"genesis of this network", tx(network_, bob_.id(), 0, 0, TransactionType::Genesis), E::NoError},
        {"balances outside section 1", tx(network_, bob_.id(), 5, 2, TransactionType::Balance),
         E::BalanceOnlyFirstSection},
        {"balances", tx(network_, bob_.id(), 5, 1, TransactionType::Balance), E::NoError},
        {"unsigned genesis", no_signature, E::InvalidSignature},
        {"genesis of an unknown actor", tx(stranger, stranger.id(), 0, 0, TransactionType::Genesis),
         E::SenderNotExists},
        {"unsigned balances", [&] {
             // With these members set it would be a valid balances transaction, had the network
             // signed it.
             Transaction t = no_signature;
             t.set_type(TransactionType::Balance);
             t.set_receiver(alice_.id());
             t.set_amount(1000);
             t.set_section(1);
             return t;
         }(), E::InvalidSignature},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<int>(dag_->prove_transaction(c.t, {})), static_cast<int>(c.expected)) << c.name;
    }
    // Only a transaction that was never copied can carry a stale hash.
    EXPECT_EQ(dag_->prove_transaction(stale, {}), E::WrongHash);
}

// What a section file cannot keep is refused before any other rule, whatever
// the type: text that is not UTF-8 or holds a NUL, and an amount whose text
// form reads back as another value.
TEST_F(Validation, TextAndAmountsTheSectionFileCannotKeep) {
    // Signs after the meta is set, so the text is all that can be wrong. To be valid otherwise, a
    // genesis needs the network as sender, section 0 and amount 0.
    auto with_meta = [&](const std::string& meta, TransactionType type = TransactionType::Regular) {
        Transaction t = type == TransactionType::Genesis ? tx(network_, network_.id(), 0, 0, type)
                                                         : tx(alice_, bob_.id(), 1, 20, type);
        t.set_meta(meta);
        t.sign(type == TransactionType::Genesis ? network_ : alice_);
        return t;
    };
    Transaction bad_prev = tx(alice_, bob_.id(), 1);
    // The byte ff never occurs in UTF-8; with it the text still has 64 characters, like the other
    // hashes in these tests.
    bad_prev.set_prev_hashs({std::string(63, 'a') + "\xff"});
    bad_prev.sign(alice_);
    // An integer of 100 digits read from its pair text: past the decimal
    // library's precision, each write and read gives another value.
    const std::string hundred_ones = BigNumber(std::string(100, '1'), NumeralBase::Dec).to_string(NumeralBase::Hex);
    const auto drifting = BigNumberFloat::create(hundred_ones, NumeralBase::Hex);
    ASSERT_TRUE(drifting.has_value());
    // These guards keep the cases below meaningful: the number must have been read as a large one,
    // above 10^60, and its text must read back as another value. If it were kept exactly, there
    // would be nothing to refuse.
    ASSERT_GT(*drifting, BigNumberFloat(BigNumber(std::string("1") + std::string(60, '0'), NumeralBase::Dec)));
    ASSERT_NE(BigNumberFloat::create(drifting->to_string(NumeralBase::Hex), NumeralBase::Hex), drifting);
    Transaction inexact = tx(bob_, carol_.id(), *drifting);
    // The reward is far above 3 and bob has no balance for the payment, but the inexact amount is
    // reported first in both.
    Transaction inexact_reward = tx(bob_, bob_.id(), *drifting, 20, TransactionType::Reward);

    struct Case {
        const char* name;
        Transaction t;
        E expected;
    };
    // The text with a NUL is given its length, since the literal alone would end at the NUL. The
    // last two cases mark what must still pass: characters of two and four bytes, and 60 digits
    // after the point.
    const std::vector<Case> cases = {
        {"meta ff fe", with_meta("\xff\xfe"), E::InvalidText},
        {"meta with a NUL", with_meta(std::string("a\0b", 3)), E::InvalidText},
        {"genesis with meta ff fe", with_meta("\xff\xfe", TransactionType::Genesis), E::InvalidText},
        {"overlong slash", with_meta("\xc0\xaf"), E::InvalidText},
        {"previous hash not UTF-8", bad_prev, E::InvalidText},
        {"amount that drifts", inexact, E::InexactAmount},
        {"reward that drifts", inexact_reward, E::InexactAmount},
        {"UTF-8 meta", with_meta("caf\xc3\xa9 \xf0\x9f\x98\x80"), E::NoError},
        {"60 digits after the point",
         tx(alice_, bob_.id(), dec("0.123456789012345678901234567890123456789012345678901234567891")), E::NoError},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<int>(dag_->prove_transaction(c.t, {})), static_cast<int>(c.expected)) << c.name;
    }
}

TEST_F(Validation, SectionTransactionsCountOnceAgainstTheBalance) {
    // Alice holds 10 before section 20 and already sent 6 in it.
    const Transaction sent = tx(alice_, bob_.id(), 6, 20, TransactionType::Regular, 400);
    const std::set<Transaction> section{sent};
    // 10 minus the 6 already sent leaves 4, so 4 passes and 5 does not.
    EXPECT_EQ(dag_->prove_transaction(tx(alice_, carol_.id(), 4), section), E::NoError);
    EXPECT_EQ(dag_->prove_transaction(tx(alice_, carol_.id(), 5), section), E::SenderBalanceBelowZero);
    // The transaction itself in the set is not counted.
    EXPECT_EQ(dag_->prove_transaction(sent, section), E::NoError);

    // Bob holds nothing before and received 10 in the section.
    const std::set<Transaction> received{tx(alice_, bob_.id(), 10, 20, TransactionType::Regular, 400)};
    // What came in within the section can be spent in it: 0 + 10 covers 10 but not 11.
    EXPECT_EQ(dag_->prove_transaction(tx(bob_, carol_.id(), 10), received), E::NoError);
    EXPECT_EQ(dag_->prove_transaction(tx(bob_, carol_.id(), 11), received), E::SenderBalanceBelowZero);

    // A reward and a token creation by the sender count for it; a conversion
    // moves its amount from the source token.
    Transaction into = tx(bob_, bob_.id(), 4, 20, TransactionType::Conversion, 401);
    // The meta names the token the amount comes from; the transaction's own token is the one it
    // goes to, so bob gains 4 here.
    into.set_meta(id_of('8').to_string());
    into.sign(bob_);
    const std::set<Transaction> earned{tx(bob_, bob_.id(), 3, 20, TransactionType::Reward, 400), into,
                                       tx(bob_, carol_.id(), 2, 20, TransactionType::InitContract, 402)};
    // The three add up to 3 + 4 + 2 = 9. The creation names carol as receiver, yet its 2 count for
    // bob, the sender.
    EXPECT_EQ(dag_->prove_transaction(tx(bob_, carol_.id(), 9), earned), E::NoError);
    EXPECT_EQ(dag_->prove_transaction(tx(bob_, carol_.id(), 10), earned), E::SenderBalanceBelowZero);
}

TEST_F(Validation, StoredAndCachedSectionsAreRefused) {
    const Transaction t = tx(alice_, bob_.id(), 2, 18);
    ASSERT_TRUE(dag_->save_transaction(t));
    // The set is empty, so the duplicate is found in the stored section and not in the argument.
    EXPECT_EQ(dag_->prove_transaction(t, {}), E::Duplicate);

    // Once the cache holds a section, a transaction for it would be counted
    // twice: it is too far back.
    dag_->cache()->set_section(15);
    // Section 15 is just 5 back from 20, so the refusal comes from the cache's position. It covers
    // the cached section itself, while 16 is still open; the reward used there needs no balance.
    EXPECT_EQ(dag_->prove_transaction(tx(alice_, bob_.id(), 1, 15), {}), E::TooSectionDiff);
    EXPECT_EQ(dag_->prove_transaction(tx(bob_, bob_.id(), 1, 16, TransactionType::Reward), {}), E::NoError);
}
