#pragma once
// Actor<Key>: an identity of the network with its Ed25519 key. The owner
// holds Actor<KeyPrivate> (in a wallet profile); everybody else knows
// Actor<KeyPublic>. The id of an actor is the first 40 characters of the
// BLAKE3 hash text of its 32 public-key bytes.
//
// Forms besides those of the serialisation framework (JSON object, log text,
// MessagePack array [id, type, key]):
//   compact JSON array of Actor<KeyPublic> (actor files):
//       ["<id>",<type>,"<base64 of the public key>"]
//   compact JSON array of Actor<KeyPrivate> (read only): the same with the
//       base64 of the secret key as a fourth element.
// fromJson treats a bad array as a broken invariant of the node's own files
// and ends the program; create_from_json reports it instead and is the reader
// for anything that may come from elsewhere, so it also refuses a key of any
// other length than 32 (64 for a secret key) instead of padding or cutting.

#include <cstdint>
#include <expected>

#include <QByteArray>
#include <QJsonArray>
#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>

#include "chain/actor_id.h"
#include "chain/cryptography.h"
#include "chain/key_private.h"
#include "chain/key_public.h"

enum class ActorType : uint32_t {
    User = 0,
    DAppMaster = 1,
    Service = 2,
};
BOOST_DESCRIBE_ENUM(ActorType, User, DAppMaster, Service)

// Why a compact JSON array is no actor.
enum class ActorJsonError : uint32_t {
    Empty = 0,      // no input
    WrongSize = 1,  // not an array of 3 (public) or 4 (private) elements
    BadId = 2,      // the id is not a text ActorId::create accepts
    BadKey = 3,     // a key is not base64 text of exactly the key's length
};

template <typename Key>
class Actor {
public:
    Actor() = default;
    Actor(ActorId id, ActorType type, Key key)
        : id_(std::move(id)), type_(type), key_(std::move(key)) {}

    const ActorId& id() const { return id_; }
    ActorType type() const { return type_; }
    const Key& key() const { return key_; }

    // The id rule: the first 40 characters of the BLAKE3 hash text of the key.
    static ActorId id_for_key(const Cryptography::PublicKey& public_key);

    // Sets the type, a random key pair and its id.
    void create(ActorType type)
        requires std::same_as<Key, KeyPrivate>;
    // Sets the type, the key pair of the seed and index, and its id. Index 0
    // is the system actor of a seed profile, 1 the main actor, wallets follow.
    void generate_from_seed(const Cryptography::Seed& seed, uint32_t index, ActorType type)
        requires std::same_as<Key, KeyPrivate>;

    // Reads the compact JSON array; fatal on a bad array (own files only).
    static Actor fromJson(const QByteArray& json);
    // Reads the compact JSON array, reporting a bad one.
    static std::expected<Actor, ActorJsonError> create_from_json(const QByteArray& json);

    // The compact JSON array; an actor with an empty key or the zero id is a
    // broken invariant (fatal "Why actor empty?").
    QJsonArray toJsonArray() const
        requires std::same_as<Key, KeyPublic>;
    QByteArray toJson() const
        requires std::same_as<Key, KeyPublic>;

    bool operator==(const Actor&) const = default;

private:
    ActorId id_;
    ActorType type_ = ActorType::User;
    Key key_;

    BOOST_DESCRIBE_CLASS(Actor, (), (), (), (id_, type_, key_))
};

extern template class Actor<KeyPrivate>;
extern template class Actor<KeyPublic>;
