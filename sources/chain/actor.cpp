/*
 * Builds actors, either by generating a key pair or by reading a JSON array, and writes public
 * ones back to JSON. Generated actors get their id from a hash of the public key, while read ones
 * take it from the array. The array order is id, type, public key and, for a private actor, secret
 * key; both readers and the writer depend on it. create_from_json reports bad input as an error
 * value, whereas fromJson reports it through LOG_FATAL and is laxer about key lengths.
 */
#include "chain/actor.h"

#include <algorithm>

#include <QJsonDocument>
#include <QJsonValue>

#include "utils/base64.h"
#include "utils/hashing.h"
#include "utils/logger.h"

namespace {

// Base64 text of a key element, decoded into the first bytes of the array.
// Exact: any other length than the array's is refused; otherwise fewer bytes
// leave the rest zero and more are cut.
template <size_t N>
bool read_key(const QJsonValue& value, std::array<uint8_t, N>& out, bool exact) {
    // Keeps the bytes in a named local because the string_view passed on does not own them.
    const QByteArray utf8 = value.toString().toUtf8();
    const auto bytes = Utils::from_base64(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
    if (!bytes || (exact && bytes->size() != N)) return false;
    // Clears what a short key leaves uncovered: with N = 32 and 20 decoded bytes, the last 12
    // become zero. A refused text returns earlier and leaves the array as it was.
    out.fill(0);
    std::copy_n(bytes->begin(), std::min(bytes->size(), N), out.begin());
    return true;
}

}  // namespace

// Takes the first ActorId::kSize characters of the hash text, so the same public key gives the
// same id.
template <typename Key>
ActorId Actor<Key>::id_for_key(const Cryptography::PublicKey& public_key) {
    const std::string hash = Utils::calculate_hash(
        std::string_view(reinterpret_cast<const char*>(public_key.data()), public_key.size()));
    ActorId id;
    id = hash.substr(0, ActorId::kSize);
    return id;
}

// The key is set before the id, since the id is computed from its public half.
template <typename Key>
void Actor<Key>::create(ActorType type)
    requires std::same_as<Key, KeyPrivate>
{
    type_ = type;
    key_ = KeyPrivate::generate_random();
    id_ = id_for_key(key_.public_key());
}

template <typename Key>
void Actor<Key>::generate_from_seed(const Cryptography::Seed& seed, uint32_t index, ActorType type)
    requires std::same_as<Key, KeyPrivate>
{
    type_ = type;
    key_ = KeyPrivate::generate_seed(seed, index);
    id_ = id_for_key(key_.public_key());
}

template <typename Key>
std::expected<Actor<Key>, ActorJsonError> Actor<Key>::create_from_json(const QByteArray& json) {
    constexpr bool is_private = std::is_same_v<Key, KeyPrivate>;
    if (json.isEmpty()) return std::unexpected(ActorJsonError::Empty);
    // A document that is not an array reads as an empty array.
    const QJsonArray array = QJsonDocument::fromJson(json).array();
    // The size must match exactly, so a private actor's four elements are refused when read as a
    // public actor.
    if (array.size() != (is_private ? 4 : 3)) return std::unexpected(ActorJsonError::WrongSize);

    const QByteArray id_text = array[0].toString().toUtf8();
    auto id = ActorId::create(std::string_view(id_text.constData(), static_cast<size_t>(id_text.size())));
    if (!id) return std::unexpected(ActorJsonError::BadId);

    Actor actor;
    actor.id_ = std::move(*id);
    actor.type_ = static_cast<ActorType>(array[1].toInt(0));
    std::array<uint8_t, 32> public_key{};
    if (!read_key(array[2], public_key, true)) return std::unexpected(ActorJsonError::BadKey);
    if constexpr (is_private) {
        std::array<uint8_t, 64> secret_key{};
        if (!read_key(array[3], secret_key, true)) return std::unexpected(ActorJsonError::BadKey);
        // The constructor takes the secret key first, the reverse of the array order.
        actor.key_ = KeyPrivate(secret_key, public_key);
    } else {
        actor.key_ = KeyPublic(public_key);
    }
    return actor;
}

template <typename Key>
Actor<Key> Actor<Key>::fromJson(const QByteArray& json) {
    constexpr bool is_private = std::is_same_v<Key, KeyPrivate>;
    if (json.isEmpty()) LOG_FATAL("[Actor] json is empty");
    const QJsonArray array = QJsonDocument::fromJson(json).array();
    if (array.size() < 3) LOG_FATAL("?1");
    // A public actor accepts extra elements here and ignores them, unlike in create_from_json.
    if (is_private && array.size() != 4) LOG_FATAL("?2");

    // The constructor from text ends the program on a bad id; a missing text
    // reads as the zero id.
    Actor actor;
    actor.id_ = array[0].toString().toStdString();
    actor.type_ = static_cast<ActorType>(array[1].toInt(0));
    std::array<uint8_t, 32> public_key{};
    // Inexact reading: a 33-byte key loses its last byte instead of being refused.
    if (!read_key(array[2], public_key, false)) {
        const QString text = array[2].toString();
        LOG_FATAL("Incorrect base64 in: {}", text);
    }
    if constexpr (is_private) {
        std::array<uint8_t, 64> secret_key{};
        // The secret text itself never goes into the log.
        if (!read_key(array[3], secret_key, false)) LOG_FATAL("Incorrect base64 in: \"hidden\"");
        actor.key_ = KeyPrivate(secret_key, public_key);
    } else {
        actor.key_ = KeyPublic(public_key);
    }
    return actor;
}

template <typename Key>
QJsonArray Actor<Key>::toJsonArray() const
    requires std::same_as<Key, KeyPublic>
{
    if (key_.empty() || id_.is_zero()) LOG_FATAL("Why actor empty?");
    QJsonArray array;
    array.append(id_.toQString());
    array.append(static_cast<qint64>(type_));
    array.append(QString::fromStdString(Utils::to_base64(std::span<const uint8_t>(key_.public_key()))));
    return array;
}

// The requires clause limits writing to public actors, so a private actor cannot be serialised by
// this call.
template <typename Key>
QByteArray Actor<Key>::toJson() const
    requires std::same_as<Key, KeyPublic>
{
    return QJsonDocument(toJsonArray()).toJson(QJsonDocument::Compact);
}

// The member templates are defined in this source file, so other sources can link only against the
// key types instantiated here. Each instantiation includes just the members whose requires clause
// its key type meets.
template class Actor<KeyPrivate>;
template class Actor<KeyPublic>;
