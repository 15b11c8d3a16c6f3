#pragma once
// TokenManager: tokens issued by the user. A new token is a new Service actor
// of the current profile, whose id is the token id; an InitContract
// transaction from the owner to that actor creates it on the ledger, and once
// the ledger has stored that transaction the token's description is written
// into the owner's DFS directory (":Contracts"/"token-description.json").
// The manager also knows the network's two built-in tokens.
//
// Threads: main thread only.

#include <cstdint>
#include <expected>
#include <string>
#include <unordered_map>

#include <QObject>
#include <QString>
#include <boost/describe/enum.hpp>

#include "chain/actor.h"
#include "chain/actor_id.h"
#include "chain/transaction.h"
#include "managers/token_data.h"
#include "utils/bignumber_float.h"

class TokenNode;
using TokenId = ActorId;

// Why create_token made no token.
enum class TokenCreationError : uint32_t {
    NoConnections = 0,        // no active peer connection
    InvalidCount = 1,         // below 0, or not below 10^12
    InvalidNameOrTicker = 2,  // the name or the ticker breaks its rule
    NameOrTickerExists = 3,   // the native coin's name or ticker
    TransactionFailed = 4,    // the ledger did not prepare or send the InitContract
    NoOwner = 5,              // the owner is not an actor of the current profile
    InvalidServiceActor = 6,  // the given key pair is unreadable or does not make its id
    ServiceNotCreated = 7,    // the token's actor could not be added to the profile
};
BOOST_DESCRIBE_ENUM(TokenCreationError, NoConnections, InvalidCount, InvalidNameOrTicker, NameOrTickerExists,
                    TransactionFailed, NoOwner, InvalidServiceActor, ServiceNotCreated)

class TokenManager : public QObject {
    Q_OBJECT

public:
    TokenManager(TokenNode* node, QObject* parent);

    // The built-in tokens, id to ticker: the zero id "HlV" and the MVTH id
    // "MVTH".
    static std::unordered_map<ActorId, std::string> read_tokens();
    // Always false: no uniqueness test is made beyond the native coin's.
    bool token_exists(const std::string& name, const std::string& ticker) const;
    // 3 to 20 characters, each an ASCII letter or digit, a space, "-" or "_".
    static bool is_valid_token_name(const std::string& name);
    // 2 to 5 characters: an upper-case ASCII letter, then upper-case ASCII
    // letters or digits.
    static bool id_valid_token_ticker(const std::string& ticker);

    // Issues a token of the owner (an actor of the current profile): makes
    // its actor (from service_actor, the compact JSON array of a key pair,
    // or a new random one) and sends the InitContract transaction. The token
    // as sent; its description is stored once the ledger stores the
    // transaction.
    std::expected<TokenData, TokenCreationError> create_token(const ActorId& owner, const std::string& name,
                                                              const std::string& ticker, const BigNumberFloat& count,
                                                              const std::string& color,
                                                              const std::string& service_actor);
    // The ledger stored an own InitContract: when create_token sent it in this
    // run, stores the token's description (with its section and hash) and
    // forgets the creation.
    void final_token_creation(const Transaction& tx);

    // Creations sent and not yet stored.
    size_t pending_count() const { return pending_.size(); }

Q_SIGNALS:
    void verifyActor(Actor<KeyPublic> actor);
    void errorNameTokenExist(QString what);
    void errorTickerTokenExist(QString what);
    void added(ActorId owner, TokenId token);

private:
    // The token's actor, or why there is none.
    std::expected<Actor<KeyPrivate>, TokenCreationError> make_token_actor(const std::string& service_actor);

    TokenNode* node_;  // not owned
    // Hash of the InitContract transaction -> the token it creates.
    std::unordered_map<std::string, TokenData> pending_;
};
