/*
 * Turns a MessageBody into a frame, the packed envelope followed by the raw signature, and back.
 * sign hashes the body and hands the signature to assemble; read splits and unpacks a frame but
 * checks no signature, which is left to verify. The frame has no length field, so read finds the
 * boundary by counting kSignatureSize bytes back from the end.
 */
#include "network/message_frame.h"

#include <algorithm>

namespace MessageFrame {

// The hash leaves out relay_actor, reached_identifiers and hop_identifiers, so these can change on
// the way without breaking the signature.
std::expected<std::string, Cryptography::CryptoError> sign(const MessageBody& body, const KeyPrivate& key) {
    const std::string hash = body.calculate_hash();
    const auto signature = key.sign(hash);
    if (!signature) return std::unexpected(signature.error());
    return assemble(body, std::string_view(reinterpret_cast<const char*>(signature->data()), signature->size()));
}

std::string assemble(const MessageBody& body, std::string_view signature) {
    // Room for the envelope's fixed members and the signature up front, so
    // the bytes are not moved as the frame grows.
    std::string frame;
    frame.reserve(body.data.size() + body.message_id.size() + 2 * ActorId::kSize + 64 + signature.size());
    MessagePack::detail::StringStream stream{frame};
    msgpack::pack(stream, body);
    frame.append(signature);
    return frame;
}

std::expected<SignedMessage, FrameError> read(std::string_view frame) {
    if (frame.size() < kSignatureSize) return std::unexpected(FrameError::NoSignature);
    const std::size_t envelope_size = frame.size() - kSignatureSize;
    auto body = MessagePack::deserialize_view<MessageBody>(frame.substr(0, envelope_size));
    if (!body) return std::unexpected(FrameError::BadEnvelope);
    return SignedMessage{std::move(*body), std::string(frame.substr(envelope_size))};
}

std::expected<bool, Cryptography::CryptoError> verify(const MessageBody& body, std::string_view signature,
                                                      const KeyPublic& key) {
    // Tested before the copy, which reads exactly kSignatureSize bytes; a wrong length counts as a
    // failed check, not as an error.
    if (signature.size() != kSignatureSize) return false;
    Cryptography::Signature bytes{};
    std::copy_n(reinterpret_cast<const uint8_t*>(signature.data()), kSignatureSize, bytes.begin());
    return key.verify(body.calculate_hash(), bytes);
}

}  // namespace MessageFrame
