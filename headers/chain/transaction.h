#pragma once
// Transaction: the signed record of the ledger. It moves an amount of one
// token from a sender to a receiver, sits in a numbered section, follows the
// transactions of the previous section by their hashes, is named by the
// BLAKE3 hash of its hash text and is signed by the sender (Ed25519 over the
// 64 characters of that hash).
//
// The stored hash never travels: default construction, every copy and move
// (construction and assignment), update_hash, set_section and sign recompute
// it from the members. The other setters leave it stale until the next of
// those points. Every reader (MessagePack, JSON, database row) recomputes it
// too, so a hash text carried by a form never reaches the caller.
//
// Forms (all from the described members, in this order):
//   section, type, sender, receiver, token, amount, timestamp, meta,
//   prev_hashs, hash, signature
// MessagePack: an array of 11 (ids must be 40 lowercase hex characters on
// reading); JSON object and database row by the record framework; log text
// "Transaction { section: .., ..., signature: .. }".
//
// A transaction is a value: it holds no lock; one that is being changed
// belongs to one thread at a time.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/json.hpp>
#include <QMetaType>

#include "chain/actor.h"
#include "chain/actor_id.h"
#include "chain/key_private.h"
#include "chain/key_public.h"
#include "utils/bignumber.h"
#include "utils/bignumber_float.h"
#include "utils/json_convert.h"
#include "utils/magic.h"
#include "utils/msgpack_describe.h"

// Kind of a transaction; the value travels and is stored as a signed 32-bit
// integer, and values outside the list are carried unchanged.
enum class TransactionType : int32_t {
    Genesis = 0,
    Regular = 1,
    InitContract = 2,
    Repeatable = 3,
    Reward = 4,
    Burn = 5,
    Conversion = 6,
    Balance = 99,
    Unknown = 100,
};
BOOST_DESCRIBE_ENUM(TransactionType, Genesis, Regular, InitContract, Repeatable, Reward, Burn, Conversion,
                    Balance, Unknown)

// Why the node could not prepare a transaction of its own.
enum class TransactionError : int32_t {
    Unknown = 0,
    NoSender = 1,
    EmptyTransaction = 2,
    NoLastSection = 3,
    InsufficientFunds = 4,
    NoCurrentUser = 5,
    ZeroAmount = 6,
    InvalidText = 7,  // the meta is not UTF-8 text without NUL (see Transaction::has_valid_text)
};
BOOST_DESCRIBE_ENUM(TransactionError, Unknown, NoSender, EmptyTransaction, NoLastSection, InsufficientFunds,
                    NoCurrentUser, ZeroAmount, InvalidText)

class Transaction {
public:
    using Signature = std::array<uint8_t, 64>;

    Transaction();
    Transaction(const Transaction& other);
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(const Transaction& other);
    Transaction& operator=(Transaction&& other) noexcept;
    ~Transaction() = default;

    // Only set_section re-hashes; the other setters leave the hash as it was.
    void set_section(const BigNumber& section);
    void set_type(TransactionType type) { type_ = type; }
    void set_sender(const ActorId& sender) { sender_ = sender; }
    void set_receiver(const ActorId& receiver) { receiver_ = receiver; }
    void set_token(const ActorId& token) { token_ = token; }
    void set_amount(const BigNumberFloat& amount) { amount_ = amount; }
    void set_timestamp(uint64_t timestamp) { timestamp_ = timestamp; }
    // An empty text is a present, empty meta.
    void set_meta(const std::string& meta) { meta_ = meta; }
    void set_prev_hashs(const std::set<std::string>& prev_hashs) { prev_hashs_ = prev_hashs; }

    BigNumber section() const { return section_; }
    TransactionType type() const { return type_; }
    ActorId sender() const { return sender_; }
    ActorId receiver() const { return receiver_; }
    ActorId token() const { return token_; }
    BigNumberFloat amount() const { return amount_; }
    uint64_t timestamp() const { return timestamp_; }
    std::optional<std::string> meta() const { return meta_; }
    std::set<std::string> prev_hashs() const { return prev_hashs_; }
    // The stored hash, not recomputed.
    std::string hash() const { return hash_; }
    Signature signature() const { return signature_; }

    // BLAKE3 hash text of the current members (see the source for the text).
    std::string calculate_hash() const;
    void update_hash();

    // Re-hashes and signs the hash text with the actor's key. False, changing
    // nothing, when the actor is not the sender; false after the re-hash when
    // the key cannot sign.
    bool sign(const Actor<KeyPrivate>& actor);
    // True when the signature verifies over the hash of the current members
    // (the stored hash is not used) with the actor's key. The caller picks the
    // actor; the sender is not compared.
    bool verify(const Actor<KeyPublic>& actor) const;
    bool is_signed() const;

    // Whether the meta and every previous hash are UTF-8 text without NUL:
    // the section file stores them as JSON strings, and other bytes would
    // make the file unreadable or come back cut, with another hash.
    bool has_valid_text() const;
    // Whether the amount's text form reads back to the same amount, so that
    // every node that stores and reads it computes the same hash.
    bool amount_round_trips() const;

    // Neither holds for a transaction whose hash is set (every constructed,
    // copied or assigned one).
    virtual bool is_empty() const;
    virtual bool is_burn() const;

    // The ledger order: section, timestamp, hash, sender, receiver, amount,
    // token, meta (absent first), type, prev hashes, signature.
    bool operator<(const Transaction& other) const;
    // All members but the hash and the signature.
    bool operator==(const Transaction& other) const;

    // MessagePack: the array of 11. Reading fails (msgpack::type_error) on
    // any other shape, on an id that is not 40 lowercase hex characters, and
    // on any element of a refused kind; the result is re-hashed.
    template <typename Packer>
    void msgpack_pack(Packer& packer) const {
        msgpack_describe::pack_described(packer, *this);
    }
    void msgpack_unpack(const msgpack::object& object);

private:
    BigNumber section_{0};
    TransactionType type_ = TransactionType::Regular;
    ActorId sender_;
    ActorId receiver_;
    ActorId token_;
    BigNumberFloat amount_{0};
    uint64_t timestamp_ = 0;
    std::optional<std::string> meta_;
    std::set<std::string> prev_hashs_;
    std::string hash_;
    Signature signature_{};

    void copy_from(const Transaction& other);

    BOOST_DESCRIBE_CLASS(Transaction, (), (), (),
                         (section_, type_, sender_, receiver_, token_, amount_, timestamp_, meta_, prev_hashs_,
                          hash_, signature_))
};

Q_DECLARE_METATYPE(Transaction)

// The JSON reader of one transaction object, also used for every element of
// a section file and of the database-row reader: the members by their keys
// (ids through ActorId::create, so a bad id fails the read instead of ending
// the process), then the hash recomputed, so that a transaction placed in a
// set takes its place by its own hash.
template <>
Transaction json_convert::detail::from_json_impl<Transaction>(const boost::json::value& value);
