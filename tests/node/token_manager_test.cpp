// The token table against a fake node: the name and ticker rules, the order
// of the refusals, the InitContract transaction of a new token and its
// description, the key pair a caller may give for the token's actor, and the
// built-in tokens.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QSignalSpy>
#include <gtest/gtest.h>
#include <sodium.h>

#include "common/log_capture.h"
#include "managers/token_manager.h"
#include "managers/token_node.h"
#include "utils/base64.h"
#include "utils/constants.h"

using testing_support::LogCapture;

namespace {

Actor<KeyPrivate> random_actor(ActorType type) {
    Actor<KeyPrivate> actor;
    actor.create(type);
    return actor;
}

// The compact JSON array a caller gives for the token's actor: id, type,
// base64 public key, base64 secret key.
std::string key_pair_json(const ActorId& id, const KeyPrivate& key) {
    return "[\"" + id.to_string() + "\",2,\"" + Utils::to_base64(key.public_key()) + "\",\"" +
           Utils::to_base64(key.secret_key()) + "\"]";
}

// The flags choose which step fails, and sent and stores keep what the manager handed over.
// Nothing is reset between calls, so later steps of a test see what earlier ones left.
class FakeTokenNode : public TokenNode {
public:
    bool has_active_connection() override { return connected; }
    std::optional<Actor<KeyPrivate>> profile_actor(const ActorId& id) override {
        for (const auto& actor : profile) {
            if (actor.id() == id) return actor;
        }
        return std::nullopt;
    }
    // An actor given by the caller is taken as it is, without a check, so the refusals of a bad
    // key pair must come from the manager. Without one, a new Service actor is made.
    std::optional<Actor<KeyPrivate>> add_service_actor(std::optional<Actor<KeyPrivate>> actor) override {
        if (!can_add) return std::nullopt;
        profile.push_back(actor ? *actor : random_actor(ActorType::Service));
        return profile.back();
    }
    std::expected<Transaction, TransactionError> send_transaction(const Transaction& transaction,
                                                                  const Actor<KeyPrivate>& actor) override {
        if (send_error) return std::unexpected(*send_error);
        // Works on a copy, as the caller's transaction is const. Section and time are set before
        // signing, so that the signature is made with the final fields in place. A set send_error
        // returns earlier, with nothing recorded.
        Transaction placed = transaction;
        placed.set_section(7);
        placed.set_timestamp(1234);
        placed.sign(actor);
        sent.push_back(placed);
        return placed;
    }
    bool store_token_description(const ActorId& owner, const std::string& description) override {
        // The call is recorded even when store_ok makes it fail, so a test that forces a failure
        // has to clear stores before it counts.
        stores.emplace_back(owner, description);
        return store_ok;
    }

    bool connected = true;
    bool can_add = true;
    bool store_ok = true;
    std::optional<TransactionError> send_error;
    std::vector<Actor<KeyPrivate>> profile;
    std::vector<Transaction> sent;
    std::vector<std::pair<ActorId, std::string>> stores;
};

class Tokens : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
    // Members are built in the order they are declared, so the node exists when its address goes
    // to the manager. The owner is copied into the profile, which therefore starts with one actor;
    // the sizes checked in the tests count from there.
    Tokens() : owner(random_actor(ActorType::User)), manager(&node, nullptr) { node.profile.push_back(owner); }

    std::expected<TokenData, TokenCreationError> create(const std::string& name, const std::string& ticker,
                                                        const BigNumberFloat& count = 1000,
                                                        const std::string& service = {}) {
        return manager.create_token(owner.id(), name, ticker, count, "#ff0000", service);
    }

    FakeTokenNode node;
    Actor<KeyPrivate> owner;
    TokenManager manager;
};

const BigNumberFloat kMaxCount{std::string("1000000000000"), NumeralBase::Dec};

}  // namespace

TEST(TokenRules, NamesAndTickers) {
    struct Case {
        std::string text;
        bool name;
        bool ticker;
    };
    // By these rows a name has 3 to 20 characters and may hold letters, digits, blanks, hyphens
    // and underscores, but no full stop. A ticker has 2 to 5, an upper-case letter first, then
    // upper-case letters or digits. The last row is 5 bytes long, MYT and two bytes of UTF-8, so
    // its length suits both rules and only its characters can refuse it.
    const std::vector<Case> cases = {
        {"abc", true, false},
        {std::string(20, 'x'), true, false},
        {"ab", false, false},
        {std::string(21, 'x'), false, false},
        {"my.token", false, false},
        {"My Token-2_x", true, false},
        {"AB", false, true},
        {"A1", false, true},
        {"ABCDE", true, true},
        {"A", false, false},
        {"ABCDEF", true, false},
        {"ab", false, false},
        {"1A", false, false},
        {"A-", false, false},
        {"MYT\xc3\x84", false, false},  // a letter outside ASCII
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TokenManager::is_valid_token_name(c.text), c.name);
        EXPECT_EQ(TokenManager::id_valid_token_ticker(c.text), c.ticker);
    }
}

TEST(TokenRules, BuiltInTokens) {
    const auto tokens = TokenManager::read_tokens();
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens.at(ActorId()), "HlV");
    EXPECT_EQ(tokens.at(ActorId(std::string("468faf2f1be6504a9a26f7f027f7e43380b0d77d"))), "MVTH");
    // The table has two entries and the zero id holds the other one, so finding MVTH under the
    // constant as well means that the constant equals the id written out above.
    EXPECT_EQ(tokens.at(Token::mvth_token_id), "MVTH");
}

TEST_F(Tokens, RefusalsComeInOrder) {
    QSignalSpy errors(&manager, &TokenManager::errorNameTokenExist);
    struct Case {
        const char* what;
        std::string name;
        std::string ticker;
        BigNumberFloat count;
        bool connected;
        TokenCreationError error;
        const char* line;
        const char* signal;  // the text errorNameTokenExist carries, or none
    };
    // The first row has a bad name, ticker and count too, yet reports just the connection. The
    // ticker hlv fails the ticker rule before it is compared with the native one, while HLV passes
    // that rule and is found taken. Counts are logged in hex, 10^12 as e8d4a51000. Refusals for
    // the connection or the count send no signal.
    const std::vector<Case> cases = {
        {"no connection comes first", "x", "x", -1, false, TokenCreationError::NoConnections,
         "[TokenManager] No connections", nullptr},
        {"a count of 10^12", "MyToken", "MTK", kMaxCount, true, TokenCreationError::InvalidCount,
         "[TokenManager] Error create token. Count: e8d4a51000 | name: MyToken | ticker: MTK | rull address: ",
         nullptr},
        {"a negative count", "MyToken", "MTK", -1, true, TokenCreationError::InvalidCount,
         "[TokenManager] Error create token.", nullptr},
        {"a name with a full stop", "my.token", "MTK", 1, true, TokenCreationError::InvalidNameOrTicker,
         "[TokenManager] Incorrect name: false true", "name"},
        {"a lower-case ticker, even the native one", "MyToken", "hlv", 1, true,
         TokenCreationError::InvalidNameOrTicker, "[TokenManager] Incorrect name. Name: MyToken | ticker: hlv",
         "name"},
        {"the native name in any case", "halvorycoin", "MTK", 1, true, TokenCreationError::NameOrTickerExists,
         "[TokenManager] Name or ticker exists", "exists"},
        {"the native ticker", "MyToken", "HLV", 1, true, TokenCreationError::NameOrTickerExists,
         "[TokenManager] Name or ticker exists", "exists"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        node.connected = c.connected;
        errors.clear();
        LogCapture log;
        EXPECT_EQ(create(c.name, c.ticker, c.count), std::unexpected(c.error));
        EXPECT_TRUE(log.contains(c.line)) << log.text();
        if (c.signal != nullptr) {
            ASSERT_EQ(errors.size(), 1);
            EXPECT_EQ(errors[0][0].toString(), QString(c.signal));
        } else {
            EXPECT_EQ(errors.size(), 0);
        }
    }
    // Nothing was made or sent.
    EXPECT_EQ(node.profile.size(), 1u);
    EXPECT_TRUE(node.sent.empty());
}

TEST_F(Tokens, CountsBelowTheLimitPass) {
    // The two ends of the allowed range: 999999999999 and 0. Both rounds use the same name and
    // ticker and the second still passes, so a token just made does not count as existing for the
    // next call.
    for (const BigNumberFloat& count : {kMaxCount - 1, BigNumberFloat(0)}) {
        SCOPED_TRACE(count.to_string(NumeralBase::Dec));
        EXPECT_TRUE(create("MyToken", "MTK", count).has_value());
    }
    EXPECT_EQ(node.sent.size(), 2u);
}

TEST_F(Tokens, ANewTokenIsAServiceActorCreatedByAnInitContract) {
    LogCapture log;
    const auto token = create("MyToken", "MTK", 1000);
    ASSERT_TRUE(token.has_value());
    EXPECT_TRUE(log.contains("[TokenManager] Create token... Count: 3e8 | name: MyToken | ticker: MTK | rull address: " +
                             owner.id().to_string() + " | color: #ff0000"));

    // The token's actor is a new Service wallet of the profile.
    ASSERT_EQ(node.profile.size(), 2u);
    // A reference into the vector, valid only as long as no further actor is added to the profile.
    const Actor<KeyPrivate>& actor = node.profile.back();
    EXPECT_EQ(actor.type(), ActorType::Service);
    EXPECT_EQ(token->token_id, actor.id());
    EXPECT_EQ(token->owner_id, owner.id());
    // The fake has already placed the transaction in section 7, but the returned data does not say
    // so; section and hash appear in the description stored later.
    EXPECT_FALSE(token->section_id.has_value());
    EXPECT_FALSE(token->tx_hash.has_value());

    ASSERT_EQ(node.sent.size(), 1u);
    const Transaction& tx = node.sent[0];
    EXPECT_EQ(tx.type(), TransactionType::InitContract);
    EXPECT_EQ(tx.sender(), owner.id());
    EXPECT_EQ(tx.receiver(), actor.id());
    EXPECT_EQ(tx.token(), actor.id());
    EXPECT_EQ(tx.amount(), 1000);
    EXPECT_EQ(tx.meta(), std::optional<std::string>(R"({"name":"MyToken","ticker":"MTK","color":"#ff0000"})"));
    EXPECT_EQ(manager.pending_count(), 1u);
}

TEST_F(Tokens, TheDescriptionIsStoredOnceWhenTheLedgerStoresTheTransaction) {
    const auto token = create("MyToken", "MTK", 1000);
    ASSERT_TRUE(token.has_value());
    const Transaction tx = node.sent.at(0);

    // Someone else's InitContract, or one made before this run, does nothing.
    Transaction foreign = tx;
    // A changed amount and a hash computed anew make a transaction that matches no creation still
    // pending.
    foreign.set_amount(999);
    foreign.update_hash();
    manager.final_token_creation(foreign);
    EXPECT_TRUE(node.stores.empty());

    // A failed store keeps the creation for the next report.
    node.store_ok = false;
    LogCapture failed;
    manager.final_token_creation(tx);
    EXPECT_TRUE(failed.contains("[TokenManager] Error save file to dfs"));
    EXPECT_EQ(manager.pending_count(), 1u);

    // The ledger reports it once for the owner and once for the token's
    // actor: the description is stored the first time only.
    node.store_ok = true;
    node.stores.clear();
    LogCapture log;
    manager.final_token_creation(tx);
    manager.final_token_creation(tx);
    EXPECT_FALSE(log.contains("Error save file"));
    ASSERT_EQ(node.stores.size(), 1u);
    EXPECT_EQ(node.stores[0].first, owner.id());
    // Section 7 and the hash come from the transaction the fake placed; the count is 1000 in hex,
    // 3e8 = 3 * 256 + 14 * 16 + 8. The whole text is compared, so the order of the keys counts.
    EXPECT_EQ(node.stores[0].second, "{\"token_id\":\"" + token->token_id.to_string() + "\",\"owner_id\":\"" +
                                         owner.id().to_string() +
                                         "\",\"count\":\"3e8\",\"name\":\"MyToken\",\"ticker\":\"MTK\","
                                         "\"color\":\"#ff0000\",\"smart\":\"\",\"section_id\":\"7\",\"tx_hash\":\"" +
                                         tx.hash() + "\"}");
    EXPECT_EQ(manager.pending_count(), 0u);
}

TEST_F(Tokens, AGivenKeyPairBecomesTheTokensActorOnlyWhenItIsWhole) {
    const Actor<KeyPrivate> given = random_actor(ActorType::Service);
    const Actor<KeyPrivate> other = random_actor(ActorType::Service);
    // The other pair's secret key with the given public key and id.
    const KeyPrivate mixed(other.key().secret_key(), given.key().public_key());
    struct Case {
        const char* what;
        std::string json;
    };
    // Two rows each break one link. With the id of another key, the two keys still fit each other;
    // with the mixed pair, the id still fits the public key. So both links must be checked: id to
    // public key, and public key to secret key.
    const std::vector<Case> refused = {
        {"not JSON", "not json"},
        {"three elements", "[\"" + given.id().to_string() + "\",2,\"AAAA\"]"},
        {"an id of another key", key_pair_json(other.id(), given.key())},
        {"a secret key of another pair", key_pair_json(given.id(), mixed)},
        {"a key that is not base64", "[\"" + given.id().to_string() + "\",2,\"!!\",\"!!\"]"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        EXPECT_EQ(create("MyToken", "MTK", 1, c.json), std::unexpected(TokenCreationError::InvalidServiceActor));
        EXPECT_TRUE(log.contains("[TokenManager] Invalid service actor"));
        // The secret key never reaches the log.
        EXPECT_FALSE(log.contains(Utils::to_base64(given.key().secret_key())));
    }
    EXPECT_EQ(node.profile.size(), 1u);
    EXPECT_TRUE(node.sent.empty());

    const auto token = create("MyToken", "MTK", 1, key_pair_json(given.id(), given.key()));
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(token->token_id, given.id());
    ASSERT_EQ(node.profile.size(), 2u);
    EXPECT_EQ(node.profile.back().key(), given.key());
    EXPECT_EQ(node.sent.at(0).receiver(), given.id());
}

// The rows share one node and build on each other, so their order is fixed: the second turns
// can_add back on and the third relies on it. The profile starts at 1. The first row adds nothing,
// the second adds the token's actor before the owner is found missing, giving 2, and the third
// adds another before the send fails, giving 3.
TEST_F(Tokens, LaterFailures) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        ActorId owner;
        TokenCreationError error;
        size_t actors_after;  // the token's actor stays when a later step fails
    };
    const ActorId stranger(std::string(40, 'e'));
    const std::vector<Case> cases = {
        {"the actor cannot be added", [&] { node.can_add = false; }, owner.id(),
         TokenCreationError::ServiceNotCreated, 1},
        {"an owner outside the profile", [&] { node.can_add = true; }, stranger, TokenCreationError::NoOwner, 2},
        {"the ledger cannot place it", [&] { node.send_error = TransactionError::NoLastSection; }, owner.id(),
         TokenCreationError::TransactionFailed, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        EXPECT_EQ(manager.create_token(c.owner, "MyToken", "MTK", 1, "#ff0000", ""), std::unexpected(c.error));
        EXPECT_EQ(node.profile.size(), c.actors_after);
    }
    // A creation becomes pending only once its transaction is sent, so none of the three failures
    // leaves one.
    EXPECT_EQ(manager.pending_count(), 0u);
}
