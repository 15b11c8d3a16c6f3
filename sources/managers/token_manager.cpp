/*
 * Creates tokens in two phases, joined by pending_. First the request is checked, an actor whose
 * id becomes the token's id is added to the profile, and the owner sends a contract transaction;
 * the unfinished record then waits in pending_ under that transaction's hash. When the ledger
 * reports the transaction as stored, the record gets its section and hash, is handed to the node
 * for storing and leaves pending_.
 */
#include "managers/token_manager.h"

#include <sodium.h>

#include "managers/token_node.h"
#include "utils/constants.h"
#include "utils/hlv_utils.h"
#include "utils/json_convert.h"
#include "utils/logger.h"

namespace {

// The native coin's name and ticker (upper case), which no token may take.
const std::string kNativeName = "HALVORYCOIN";
const std::string kNativeTicker = "HLV";

// Plain ASCII ranges, independent of the locale. The bytes of a multi-byte UTF-8 character fall
// outside them, so accented letters are refused in names and tickers.
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return is_upper(c) || (c >= 'a' && c <= 'z'); }

// Whether the secret key makes the key pair's public key and the actor's id:
// the pair is derived again from the secret key's seed half.
bool is_whole_key_pair(const Actor<KeyPrivate>& actor) {
    const KeyPrivate& key = actor.key();
    std::array<uint8_t, crypto_sign_SEEDBYTES> seed{};
    std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
    std::array<uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};
    // A libsodium Ed25519 secret key is 64 bytes, the 32-byte seed followed by the public key. The
    // seed alone therefore reproduces the whole pair for comparison.
    crypto_sign_ed25519_sk_to_seed(seed.data(), key.secret_key().data());
    const bool derived = crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data()) == 0;
    // Comparing the full secret key also checks the public half stored inside it. The id comes
    // last, tying the pair to the actor that claims it.
    const bool whole = derived && public_key == key.public_key() && secret_key == key.secret_key() &&
                       Actor<KeyPrivate>::id_for_key(public_key) == actor.id();
    // sodium_memzero is not optimised away as a plain memset on a dying buffer may be. Both
    // buffers hold secret material; the public key needs no wiping.
    sodium_memzero(seed.data(), seed.size());
    sodium_memzero(secret_key.data(), secret_key.size());
    return whole;
}

}  // namespace

TokenManager::TokenManager(TokenNode* node, QObject* parent) : QObject(parent), node_(node) {}

std::unordered_map<ActorId, std::string> TokenManager::read_tokens() {
    return {{ActorId(), "HlV"}, {Token::mvth_token_id, "MVTH"}};
}

bool TokenManager::token_exists(const std::string&, const std::string&) const { return false; }

// Accepts 3 to 20 bytes, which equals characters because only ASCII gets through. "My-Token 1"
// passes, "A.B" fails on the dot.
bool TokenManager::is_valid_token_name(const std::string& name) {
    if (name.size() < 3 || name.size() > 20) return false;
    for (const char c : name) {
        if (!is_letter(c) && !is_digit(c) && c != ' ' && c != '-' && c != '_') return false;
    }
    return true;
}

bool TokenManager::id_valid_token_ticker(const std::string& ticker) {
    // The size test must come first, as front() on an empty string is undefined. "AB1" passes;
    // "1AB" fails because a ticker starts with a letter.
    if (ticker.size() < 2 || ticker.size() > 5 || !is_upper(ticker.front())) return false;
    for (const char c : ticker) {
        if (!is_upper(c) && !is_digit(c)) return false;
    }
    return true;
}

// With empty text the node is given no actor. Otherwise the text must parse and its keys must
// match each other and the id before the node sees it, so a mismatched pair never enters the
// profile this way.
std::expected<Actor<KeyPrivate>, TokenCreationError> TokenManager::make_token_actor(
    const std::string& service_actor) {
    std::optional<Actor<KeyPrivate>> given;
    if (!service_actor.empty()) {
        // The text holds a secret key: it never reaches the log.
        auto read = Actor<KeyPrivate>::create_from_json(QByteArray::fromStdString(service_actor));
        if (!read || !is_whole_key_pair(*read)) {
            LOG_UNTAGGED("[TokenManager] Invalid service actor");
            return std::unexpected(TokenCreationError::InvalidServiceActor);
        }
        given = std::move(*read);
    }
    auto actor = node_->add_service_actor(std::move(given));
    if (!actor) {
        LOG_UNTAGGED("[TokenManager] Can't add the token's actor to the profile");
        return std::unexpected(TokenCreationError::ServiceNotCreated);
    }
    return std::move(*actor);
}

// Success means that the transaction was sent, not that the token is stored: the returned record
// still lacks section_id and tx_hash. The checks of connection, count, name and ticker stand
// before make_token_actor because that step changes the profile.
std::expected<TokenData, TokenCreationError> TokenManager::create_token(const ActorId& owner, const std::string& name,
                                                                        const std::string& ticker,
                                                                        const BigNumberFloat& count,
                                                                        const std::string& color,
                                                                        const std::string& service_actor) {
    if (!node_->has_active_connection()) {
        LOG_UNTAGGED("[TokenManager] No connections");
        return std::unexpected(TokenCreationError::NoConnections);
    }
    // Zero is accepted here, while MAX_TOKEN_COUNT itself is already too large.
    if (count < 0 || count >= ChainConst::MAX_TOKEN_COUNT) {
        LOG_UNTAGGED("[TokenManager] Error create token. Count: {} | name: {} | ticker: {} | rull address: {} | "
                     "color: {}",
                     count, name, ticker, owner, color);
        return std::unexpected(TokenCreationError::InvalidCount);
    }
    LOG_UNTAGGED("[TokenManager] Create token... Count: {} | name: {} | ticker: {} | rull address: {} | color: {}",
                 count, name, ticker, owner, color);

    // Both checks run before the test, without short-circuiting, so the log shows the result of
    // each.
    const bool name_valid = is_valid_token_name(name);
    const bool ticker_valid = id_valid_token_ticker(ticker);
    if (!name_valid || !ticker_valid) {
        LOG_UNTAGGED("[TokenManager] Incorrect name: {} {}", name_valid, ticker_valid);
        LOG_UNTAGGED("[TokenManager] Incorrect name. Name: {} | ticker: {}", name, ticker);
        Q_EMIT errorNameTokenExist(QStringLiteral("name"));
        return std::unexpected(TokenCreationError::InvalidNameOrTicker);
    }
    // Upper-casing makes the comparison ignore case: the name "HalvoryCoin" is valid by its
    // characters but refused here.
    if (Utils::str_to_upper(name) == kNativeName || Utils::str_to_upper(ticker) == kNativeTicker) {
        LOG_UNTAGGED("[TokenManager] Name or ticker exists");
        Q_EMIT errorNameTokenExist(QStringLiteral("exists"));
        return std::unexpected(TokenCreationError::NameOrTickerExists);
    }

    // The actor stays in the profile when a later step fails.
    auto token_actor = make_token_actor(service_actor);
    if (!token_actor) return std::unexpected(token_actor.error());
    const ActorId token_id = token_actor->id();

    TokenData token;
    token.token_id = token_id;
    token.owner_id = owner;
    token.name = name;
    token.ticker = ticker;
    token.count = count;
    token.color = color;
    // Carries only what the transaction's own fields can't: the owner is its sender, the token id
    // its receiver and token, the count its amount.
    const TokenDataShort description{name, ticker, color, std::nullopt};

    const auto owner_actor = node_->profile_actor(owner);
    if (!owner_actor) return std::unexpected(TokenCreationError::NoOwner);

    Transaction transaction;
    transaction.set_sender(owner);
    transaction.set_receiver(token_id);
    transaction.set_amount(count);
    transaction.set_token(token_id);
    transaction.set_type(TransactionType::InitContract);
    transaction.set_meta(Json::serialize(description));
    const auto sent = node_->send_transaction(transaction, *owner_actor);
    if (!sent) return std::unexpected(TokenCreationError::TransactionFailed);

    // Keyed by the hash of the transaction that the sending returned, since final_token_creation
    // searches by the hash the ledger reports. It must be in place before that report is handled;
    // HalvoryNode delivers the report through a queued call.
    pending_[sent->hash()] = token;
    return token;
}

void TokenManager::final_token_creation(const Transaction& tx) {
    const auto found = pending_.find(tx.hash());
    if (found == pending_.end()) return;
    // A copy, so a failed store leaves the pending record as it was and another report of the same
    // transaction can try again.
    TokenData token = found->second;
    token.section_id = tx.section();
    token.tx_hash = tx.hash();
    // The ledger reports the transaction once for each own actor in it (the
    // owner and the token's actor): the description is stored once.
    if (!node_->store_token_description(tx.sender(), Json::serialize(token))) {
        LOG_UNTAGGED("[TokenManager] Error save file to dfs");
        return;
    }
    // Erased only after the store succeeded. A second report of the same hash then finds nothing
    // and returns at the top.
    pending_.erase(found);
}
