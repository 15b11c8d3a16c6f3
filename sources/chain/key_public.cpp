/*
 * Holds a public key in a fixed-size array, cutting longer input to fit, and checks signatures
 * against it; an all-zero key counts as empty.
 */
#include "chain/key_public.h"

#include <algorithm>

#include <sodium.h>

KeyPublic::KeyPublic(const std::string& bytes) {
    std::copy_n(bytes.begin(), std::min(bytes.size(), public_key_.size()), public_key_.begin());
}

std::expected<bool, Cryptography::CryptoError> KeyPublic::verify(
    Cryptography::ByteView data, const Cryptography::Signature& signature) const {
    return Cryptography::verify(data, public_key_, signature);
}

bool KeyPublic::empty() const { return sodium_is_zero(public_key_.data(), public_key_.size()) == 1; }
