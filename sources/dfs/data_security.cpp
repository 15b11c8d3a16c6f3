/*
 * Turns the values of a database row into sealed text and back, with keys chosen by the kind of
 * security data given. A ValueCipher is made first, through for_parameters or for_mode, which take
 * the actors they need from the node and give nothing when one is lacking. The cipher then holds
 * its key material in one of three boxes, and encrypt and decrypt dispatch on that box.
 * convert_row runs a cipher over a row value by value, and the two collection functions join both
 * steps with Base64 as the stored text.
 */
#include "dfs/data_security.h"

#include "utils/base64.h"

namespace Dfs {

namespace {

// Merges several lambdas into one callable, so that std::visit picks the one whose parameter fits
// the alternative held. Without the using line the calls would be ambiguous between the bases.
template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace

// The alternative held in data alone decides the box; the security mode is checked by for_mode.
// Data without parameters gives no cipher.
std::optional<ValueCipher> ValueCipher::for_parameters(DfsNode& node, const DataSecurityData& data) {
    return std::visit(
        Overloaded{
            [](const std::monostate&) -> std::optional<ValueCipher> { return std::nullopt; },
            [&](const DataSecuritySelf& self) -> std::optional<ValueCipher> {
                auto own = node.own_actor(self.actor_id);
                if (!own) return std::nullopt;
                return ValueCipher(SelfBox{std::move(*own)});
            },
            [&](const DataSecurityActor& pair) -> std::optional<ValueCipher> {
                // The own side must be an actor the node holds, while the peer need only be known,
                // since nothing but its public key is taken.
                auto own = node.own_actor(pair.own_id);
                if (!own) return std::nullopt;
                const auto peer = node.known_actor(pair.peer_id);
                if (!peer) return std::nullopt;
                return ValueCipher(PeerBox{std::move(*own), peer->key().public_key()});
            },
            [](const DataSecurityKey& key) -> std::optional<ValueCipher> { return ValueCipher(SecretBox{key}); },
        },
        data);
}

std::optional<ValueCipher> ValueCipher::for_mode(DfsNode& node, DataSecurity security, const DataSecurityData& data) {
    const bool matching = (security == DataSecurity::Self && std::holds_alternative<DataSecuritySelf>(data)) ||
                          (security == DataSecurity::Actor && std::holds_alternative<DataSecurityActor>(data)) ||
                          (security == DataSecurity::Key && std::holds_alternative<DataSecurityKey>(data));
    // A mode and data of different kinds, such as Self with a DataSecurityKey, end here before an
    // actor is looked up. Plain matches none of the three pairs, so it gives no cipher either.
    if (!matching) return std::nullopt;
    return for_parameters(node, data);
}

// Each box has its counterpart call in decrypt: a change to one side needs the same change in the
// other, or values already sealed no longer open.
std::expected<Cryptography::Bytes, Cryptography::CryptoError> ValueCipher::encrypt(
    Cryptography::ByteView value) const {
    return std::visit(
        Overloaded{
            [&](const SelfBox& box) { return box.own.key().encrypt_self(value); },
            [&](const PeerBox& box) { return box.own.key().encrypt(value, box.peer); },
            [&](const SecretBox& box) { return Cryptography::symmetric_encrypt(value, box.key.key, false); },
        },
        material_);
}

std::expected<Cryptography::Bytes, Cryptography::CryptoError> ValueCipher::decrypt(
    Cryptography::ByteView value) const {
    return std::visit(
        Overloaded{
            [&](const SelfBox& box) { return box.own.key().decrypt_self(value); },
            [&](const PeerBox& box) { return box.own.key().decrypt(value, box.peer); },
            [&](const SecretBox& box) { return Cryptography::symmetric_decrypt(value, box.key.key, false); },
        },
        material_);
}

// Converts all or nothing: one value that fails drops the whole row, so a caller does not get a
// mix of sealed and plain values. Column names stay as they are.
std::optional<DbRow> convert_row(const ValueCipher& cipher, const DbRow& row, bool encrypt, ValueText text,
                                 const std::set<std::string>& keep) {
    DbRow converted;
    converted.reserve(row.size());
    for (const auto& [column, value] : row) {
        // Empty values pass unchanged in both directions, so an empty field is stored as empty.
        // Decrypting needs the same keep set as encrypting, or a plain value would be taken for a
        // sealed one.
        if (value.empty() || keep.contains(column)) {
            converted.emplace(column, value);
            continue;
        }
        if (encrypt) {
            const auto sealed = cipher.encrypt(value);
            if (!sealed) return std::nullopt;
            // Sealed bytes may hold zeros and bytes that are not text; Base64 makes them
            // printable, otherwise they are carried raw in the string.
            converted.emplace(column, text == ValueText::Base64
                                          ? Utils::to_base64(std::span<const uint8_t>(*sealed))
                                          : std::string(sealed->begin(), sealed->end()));
        } else {
            std::string bytes;
            if (text == ValueText::Base64) {
                auto decoded = Utils::from_base64(value);
                if (!decoded) return std::nullopt;
                bytes = std::move(*decoded);
            } else {
                bytes = value;
            }
            const auto opened = cipher.decrypt(bytes);
            if (!opened) return std::nullopt;
            converted.emplace(column, std::string(opened->begin(), opened->end()));
        }
    }
    return converted;
}

std::expected<DbRow, CollectionError> encrypt_collection_row(DfsNode& node, const DbRow& row,
                                                             DataSecurity security, const DataSecurityData& data) {
    const auto cipher = ValueCipher::for_mode(node, security, data);
    if (!cipher) return std::unexpected(CollectionError::CryptoFailed);
    auto converted = convert_row(*cipher, row, true, ValueText::Base64);
    if (!converted) return std::unexpected(CollectionError::CryptoFailed);
    return std::move(*converted);
}

std::expected<DbRow, CollectionError> decrypt_collection_row(DfsNode& node, const DbRow& row,
                                                             DataSecurity security, const DataSecurityData& data) {
    const auto cipher = ValueCipher::for_mode(node, security, data);
    // A cipher that cannot be made gives an empty row as a success, whereas a value that does not
    // open gives CryptoFailed.
    if (!cipher) return DbRow{};
    auto converted = convert_row(*cipher, row, false, ValueText::Base64);
    if (!converted) return std::unexpected(CollectionError::CryptoFailed);
    return std::move(*converted);
}

}  // namespace Dfs
