/*
 * Keeps a secret and a public key in fixed-size arrays and hands them to the Cryptography
 * functions. Both generators make a pair there and pass it through the string constructor. Methods
 * that take a peer key combine it with the own secret key, while the self variants use both own
 * keys. Results and errors come back unchanged as std::expected, so a caller has to check for a
 * value first.
 */
#include "chain/key_private.h"

#include <algorithm>

#include <sodium.h>

// The smaller of the two sizes bounds each copy: longer input is cut to the array, and shorter
// input fills only its front. No length error is reported.
KeyPrivate::KeyPrivate(const std::string& secret_key, const std::string& public_key) {
    std::copy_n(secret_key.begin(), std::min(secret_key.size(), secret_key_.size()),
                secret_key_.begin());
    std::copy_n(public_key.begin(), std::min(public_key.size(), public_key_.size()),
                public_key_.begin());
}

// sodium_memzero is used because a plain memset on memory about to be released may be optimised
// away. The public key needs no wiping.
KeyPrivate::~KeyPrivate() { sodium_memzero(secret_key_.data(), secret_key_.size()); }

KeyPrivate KeyPrivate::generate_random() {
    const Cryptography::KeyPair pair = Cryptography::asymmetric_create_pair();
    return KeyPrivate(pair.secret_key, pair.public_key);
}

KeyPrivate KeyPrivate::generate_seed(const Cryptography::Seed& seed, uint32_t index) {
    const Cryptography::KeyPair pair = Cryptography::asymmetric_from_seed(seed, index);
    return KeyPrivate(pair.secret_key, pair.public_key);
}

std::expected<std::vector<uint8_t>, Cryptography::CryptoError> KeyPrivate::encrypt(
    Cryptography::ByteView data, const Cryptography::PublicKey& peer_public) const {
    return Cryptography::asymmetric_encrypt(data, secret_key_, peer_public);
}

std::expected<std::vector<uint8_t>, Cryptography::CryptoError> KeyPrivate::decrypt(
    Cryptography::ByteView data, const Cryptography::PublicKey& peer_public) const {
    return Cryptography::asymmetric_decrypt(data, secret_key_, peer_public);
}

std::expected<std::vector<uint8_t>, Cryptography::CryptoError> KeyPrivate::encrypt_self(
    Cryptography::ByteView data) const {
    return Cryptography::asymmetric_encrypt_self(data, secret_key_, public_key_);
}

std::expected<std::vector<uint8_t>, Cryptography::CryptoError> KeyPrivate::decrypt_self(
    Cryptography::ByteView data) const {
    return Cryptography::asymmetric_decrypt_self(data, secret_key_, public_key_);
}

// This and decrypt_file both pass kFileChunkSize; keep the two in step if one is changed.
std::expected<bool, FsError> KeyPrivate::encrypt_file(const FsPath& in, const FsPath& out,
                                                      const Cryptography::PublicKey& peer_public) const {
    return Cryptography::asymmetric_encrypt_file(in, out, secret_key_, peer_public,
                                                 Cryptography::kFileChunkSize);
}

std::expected<bool, FsError> KeyPrivate::decrypt_file(const FsPath& in, const FsPath& out,
                                                      const Cryptography::PublicKey& peer_public) const {
    return Cryptography::asymmetric_decrypt_file(in, out, secret_key_, peer_public,
                                                 Cryptography::kFileChunkSize);
}

std::expected<bool, FsError> KeyPrivate::encrypt_self_file(const FsPath& in, const FsPath& out) const {
    return Cryptography::asymmetric_encrypt_self_file(in, out, secret_key_, public_key_,
                                                      Cryptography::kFileChunkSize);
}

std::expected<bool, FsError> KeyPrivate::decrypt_self_file(const FsPath& in, const FsPath& out) const {
    return Cryptography::asymmetric_decrypt_self_file(in, out, secret_key_, public_key_,
                                                      Cryptography::kFileChunkSize);
}

std::expected<Cryptography::Signature, Cryptography::CryptoError> KeyPrivate::sign(
    Cryptography::ByteView data) const {
    return Cryptography::sign(data, secret_key_);
}

// Checks against the own public key, so it suits signatures made by sign(). The outcome has two
// layers: an error, or a bool that callers must also read.
std::expected<bool, Cryptography::CryptoError> KeyPrivate::verify(
    Cryptography::ByteView data, const Cryptography::Signature& signature) const {
    return Cryptography::verify(data, public_key_, signature);
}

// One half that is all zero is enough to count as empty, since most methods need both.
// sodium_is_zero returns 1 for all zeros and its running time does not depend on the content.
bool KeyPrivate::empty() const {
    return sodium_is_zero(secret_key_.data(), secret_key_.size()) == 1 ||
           sodium_is_zero(public_key_.data(), public_key_.size()) == 1;
}
