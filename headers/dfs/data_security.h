#pragma once
// Data security modes: how a value the DFS stores for a user is protected.
// The mode and its parameters are given with every call that stores or reads
// protected data; they are never stored or sent (a file record only carries
// the flag `encryption`).
//
//   Self   a public-key box to one own actor's own key pair
//   Actor  a public-key box between one own actor and another actor
//          (either side opens it)
//   Key    a random-nonce secret box under a 32-byte key shared out of band
//
// Every protected value is a 24-byte random nonce, the 16-byte tag and the
// ciphertext: 40 bytes more than the value. A collection stores it as short
// base64 text (URL alphabet, no padding); a vector as the raw bytes.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include <boost/describe/enum.hpp>

#include "chain/actor.h"
#include "chain/actor_id.h"
#include "chain/cryptography.h"
#include "chain/key_private.h"
#include "chain/key_public.h"
#include "dfs/dfs_node.h"
#include "dfs/historical_collection_row.h"
#include "utils/db_row.h"
#include "utils/secret_marker.h"

namespace Dfs {

enum class DataSecurity : int32_t {
    Plain = 0,
    Self = 111,
    Actor = 222,
    Key = 333,
};
BOOST_DESCRIBE_ENUM(DataSecurity, Plain, Self, Actor, Key)

// Self: one actor of the current profile.
struct DataSecuritySelf {
    ActorId actor_id;
};

// Actor: an actor of the current profile and any actor the directory knows.
// Data written with (own A, peer B) opens with (own B, peer A) and with
// (own A, peer B).
struct DataSecurityActor {
    ActorId own_id;
    ActorId peer_id;
};

// Key: the secret key, supplied by the caller and never stored.
struct DataSecurityKey {
    Cryptography::SymmetricKey key{};
    using secret_material = magic::secret_value;
};

// Alternative 0 means no parameters.
using DataSecurityData = std::variant<std::monostate, DataSecuritySelf, DataSecurityActor, DataSecurityKey>;

// The protection of one call, its key material looked up once: the own
// actor in the current profile, the peer in the actor directory.
class ValueCipher {
public:
    // By mode and the matching alternative (collections, files): nullopt for
    // Plain, an unknown mode, parameters of another mode, an own actor the
    // current profile lacks or a peer the directory does not know.
    static std::optional<ValueCipher> for_mode(DfsNode& node, DataSecurity security, const DataSecurityData& data);
    // By the alternative alone (vectors): 1 Self, 2 Actor, 3 Key; nullopt
    // for std::monostate and for key material that is not found.
    static std::optional<ValueCipher> for_parameters(DfsNode& node, const DataSecurityData& data);

    std::expected<Cryptography::Bytes, Cryptography::CryptoError> encrypt(Cryptography::ByteView value) const;
    std::expected<Cryptography::Bytes, Cryptography::CryptoError> decrypt(Cryptography::ByteView value) const;

private:
    struct SelfBox {
        Actor<KeyPrivate> own;
    };
    struct PeerBox {
        Actor<KeyPrivate> own;
        Cryptography::PublicKey peer{};
    };
    struct SecretBox {
        DataSecurityKey key;
    };
    using Material = std::variant<SelfBox, PeerBox, SecretBox>;

    explicit ValueCipher(Material material) : material_(std::move(material)) {}

    Material material_;
};

// How protected values are held in a row.
enum class ValueText {
    Base64,  // short base64 text (collections)
    Raw,     // the bytes themselves (vectors)
};

// The row with every non-empty value protected (encrypt) or opened
// (decrypt), except the columns named in `keep`, which are copied as they
// are, like empty values. nullopt when any value fails (a damaged or foreign
// box, text that is not base64): no partial row.
std::optional<DbRow> convert_row(const ValueCipher& cipher, const DbRow& row, bool encrypt, ValueText text,
                                 const std::set<std::string>& keep = {});

// The collection's row conversion: every non-empty value as the base64 text
// of its protected form. Without a usable protection (see
// ValueCipher::for_mode) encrypting fails with CryptoFailed and decrypting
// gives an empty row; a value that fails gives CryptoFailed.
std::expected<DbRow, CollectionError> encrypt_collection_row(DfsNode& node, const DbRow& row,
                                                             DataSecurity security, const DataSecurityData& data);
std::expected<DbRow, CollectionError> decrypt_collection_row(DfsNode& node, const DbRow& row,
                                                             DataSecurity security, const DataSecurityData& data);

}  // namespace Dfs
