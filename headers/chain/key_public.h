#pragma once
// KeyPublic: a 32-byte Ed25519 public key; all-zero bytes mean an empty key.
// MessagePack form: an array of one bin of 32 bytes (91 C4 20 and the key).

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include <boost/describe/class.hpp>

#include "chain/cryptography.h"

class KeyPublic {
public:
    KeyPublic() = default;
    explicit KeyPublic(const std::array<uint8_t, 32>& key) : public_key_(key) {}
    // The first 32 raw bytes of the text; a shorter text leaves the rest zero.
    explicit KeyPublic(const std::string& bytes);

    const std::array<uint8_t, 32>& public_key() const { return public_key_; }

    // Ed25519 verification of a detached signature over the bytes (or the
    // raw bytes of a text) with this key.
    std::expected<bool, Cryptography::CryptoError> verify(Cryptography::ByteView data,
                                                          const Cryptography::Signature& signature) const;

    bool empty() const;

    bool operator==(const KeyPublic&) const = default;

private:
    std::array<uint8_t, 32> public_key_{};

    BOOST_DESCRIBE_CLASS(KeyPublic, (), (), (), (public_key_))
};
