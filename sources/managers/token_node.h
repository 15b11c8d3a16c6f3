#pragma once
// TokenNode: what the token manager needs of the node that owns it: whether
// a peer is connected, the current profile's actors and new service actors,
// the sending of ledger transactions and the storing of token descriptions. The node implements it; tests give
// the manager a fake.
//
// Every operation is called on the main thread.

#include <expected>
#include <optional>
#include <string>

#include "chain/actor.h"
#include "chain/actor_id.h"
#include "chain/transaction.h"

class TokenNode {
public:
    virtual ~TokenNode() = default;

    // Whether at least one peer connection is active.
    virtual bool has_active_connection() = 0;
    // The actor of the current profile with that id; nullopt without a
    // profile or when the profile has none.
    virtual std::optional<Actor<KeyPrivate>> profile_actor(const ActorId& id) = 0;
    // Adds the actor (or a new random Service actor) to the current profile
    // as a wallet and announces it; nullopt when there is no profile or the
    // profile could not be saved.
    virtual std::optional<Actor<KeyPrivate>> add_service_actor(std::optional<Actor<KeyPrivate>> actor) = 0;
    // Places the transaction in the next section, signs it with the actor and
    // broadcasts it; the transaction as sent.
    virtual std::expected<Transaction, TransactionError> send_transaction(const Transaction& transaction,
                                                                          const Actor<KeyPrivate>& actor) = 0;
    // Stores the description text as the file ":Contracts"/
    // "token-description.json" of the owner, owner and author alike, without
    // data security; false when it was not stored.
    virtual bool store_token_description(const ActorId& owner, const std::string& description) = 0;
};
