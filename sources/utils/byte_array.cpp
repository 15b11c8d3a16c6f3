/*
 * Holds raw bytes and converts them to and from strings and base64 text, handing decoding failures
 * back as error values.
 */
#include "utils/byte_array.h"

#include "utils/logger.h"

ByteArray::ByteArray(const std::string& bytes) : bytes_(bytes.begin(), bytes.end()) {}

ByteArray::ByteArray(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}

std::string ByteArray::toString() const { return std::string(bytes_.begin(), bytes_.end()); }

// The text uses the URL alphabet without padding, so one byte gives two characters, not four.
std::string ByteArray::toBase64() const { return Utils::to_base64(std::span<const uint8_t>(bytes_)); }

std::expected<ByteArray, Utils::Base64Error> ByteArray::fromBase64(const std::string& text) {
    // Either alphabet is accepted, padded or not; empty text gives an empty array.
    auto decoded = Utils::from_base64(text);
    if (!decoded) {
        LOG_WARNING("Incorrect base64 in: {}", text);
        return std::unexpected(decoded.error());
    }
    return ByteArray(*decoded);
}

std::expected<ByteArray, Utils::Base64Error> ByteArray::fromBase64(const QString& text) {
    return fromBase64(text.toStdString());
}
