#pragma once
// KeyPrivate: an Ed25519 key pair, the 64-byte secret key in libsodium's
// layout (32-byte seed, then the public key) and the 32-byte public key. The
// key counts as empty when either half is all zero. The secret half is marked
// as secret material, so record log text shows it as "hidden", and it is
// wiped when the key is destroyed.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "chain/cryptography.h"
#include "utils/secret_marker.h"

class KeyPrivate {
public:
    KeyPrivate() = default;
    KeyPrivate(const std::array<uint8_t, 64>& secret_key, const std::array<uint8_t, 32>& public_key)
        : secret_key_(secret_key), public_key_(public_key) {}
    // The first 64 raw bytes of the first text and the first 32 of the
    // second; shorter texts leave the rest zero.
    KeyPrivate(const std::string& secret_key, const std::string& public_key);
    KeyPrivate(const KeyPrivate&) = default;
    KeyPrivate& operator=(const KeyPrivate&) = default;
    ~KeyPrivate();

    const std::array<uint8_t, 64>& secret_key() const { return secret_key_; }
    const std::array<uint8_t, 32>& public_key() const { return public_key_; }

    // A fresh random pair, and the pair of a seed and an index.
    static KeyPrivate generate_random();
    static KeyPrivate generate_seed(const Cryptography::Seed& seed, uint32_t index);

    // Public-key boxes between this key and a peer's public key, or this
    // key's own public key (the _self forms).
    std::expected<std::vector<uint8_t>, Cryptography::CryptoError> encrypt(
        Cryptography::ByteView data, const Cryptography::PublicKey& peer_public) const;
    std::expected<std::vector<uint8_t>, Cryptography::CryptoError> decrypt(
        Cryptography::ByteView data, const Cryptography::PublicKey& peer_public) const;
    std::expected<std::vector<uint8_t>, Cryptography::CryptoError> encrypt_self(
        Cryptography::ByteView data) const;
    std::expected<std::vector<uint8_t>, Cryptography::CryptoError> decrypt_self(
        Cryptography::ByteView data) const;

    // The same for whole files, piece by piece (chunk size 60000).
    std::expected<bool, FsError> encrypt_file(const FsPath& in, const FsPath& out,
                                              const Cryptography::PublicKey& peer_public) const;
    std::expected<bool, FsError> decrypt_file(const FsPath& in, const FsPath& out,
                                              const Cryptography::PublicKey& peer_public) const;
    std::expected<bool, FsError> encrypt_self_file(const FsPath& in, const FsPath& out) const;
    std::expected<bool, FsError> decrypt_self_file(const FsPath& in, const FsPath& out) const;

    // Detached Ed25519 signature over the bytes, or over the raw bytes of a
    // text (without a terminator).
    std::expected<Cryptography::Signature, Cryptography::CryptoError> sign(
        Cryptography::ByteView data) const;
    std::expected<bool, Cryptography::CryptoError> verify(
        Cryptography::ByteView data, const Cryptography::Signature& signature) const;

    bool empty() const;

    bool operator==(const KeyPrivate&) const = default;

private:
    std::array<uint8_t, 64> secret_key_{};
    std::array<uint8_t, 32> public_key_{};

public:
    using secret_material = magic::secret_members<&KeyPrivate::secret_key_>;

private:
    BOOST_DESCRIBE_CLASS(KeyPrivate, (), (), (), (secret_key_, public_key_))
};
