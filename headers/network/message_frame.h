#pragma once
// The signed frame of one peer message, as a connection encrypts it: the
// MessagePack bytes of the envelope immediately followed by the 64 raw bytes
// of the Ed25519 signature of its origin actor over the envelope's hash text.
// There is no length field: the last 64 bytes are the signature.
//
// The writer signs a new envelope, or re-assembles a forwarded one with the
// signature it arrived with; the reader splits a received frame, decodes the
// envelope and checks the signature against a key the caller looked up. None
// of them keeps state, so they run on any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "chain/cryptography.h"
#include "chain/key_private.h"
#include "chain/key_public.h"
#include "network/message_body.h"

// Why a received frame holds no message.
enum class FrameError : int32_t {
    NoSignature = 0,  // shorter than the 64 signature bytes
    BadEnvelope = 1,  // the bytes before the signature are no envelope
};

// A received frame taken apart: the decoded envelope and its 64 signature bytes.
struct SignedMessage {
    MessageBody body;
    std::string signature;
};

namespace MessageFrame {

inline constexpr std::size_t kSignatureSize = 64;

// The frame of a new envelope signed with the origin actor's key: the key
// signs the 64 ASCII characters of body.calculate_hash(). Fails as
// KeyPrivate::sign does (an empty key).
std::expected<std::string, Cryptography::CryptoError> sign(const MessageBody& body, const KeyPrivate& key);

// The frame of an envelope that keeps a signature made by its origin (a
// forwarded broadcast, a relayed response): the signature covers only members
// a forwarder does not change.
std::string assemble(const MessageBody& body, std::string_view signature);

// Splits a received frame and decodes its envelope by the envelope's reading
// rules. An envelope that does not decode is reported, never thrown.
std::expected<SignedMessage, FrameError> read(std::string_view frame);

// Whether the signature is the key's signature over the envelope's hash text
// (false for a signature that is not 64 bytes); an error, as KeyPublic::verify
// gives it, for an empty key or an all-zero signature.
std::expected<bool, Cryptography::CryptoError> verify(const MessageBody& body, std::string_view signature,
                                                      const KeyPublic& key);

}  // namespace MessageFrame
