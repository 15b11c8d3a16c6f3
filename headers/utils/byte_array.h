#pragma once
// ByteArray: a small owned byte string with its short base64 text form
// (URL-safe alphabet, no padding).

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <QString>

#include "utils/base64.h"

class ByteArray {
public:
    ByteArray() = default;
    explicit ByteArray(const std::string& bytes);
    explicit ByteArray(const std::vector<uint8_t>& bytes);

    std::vector<uint8_t> toBytes() const { return bytes_; }
    std::string toString() const;
    std::string toBase64() const;
    const std::vector<uint8_t>& bytes() const { return bytes_; }

    // Decodes short or padded base64 of either alphabet. Invalid text (which
    // can arrive from peers inside stored data) is logged as a warning and
    // reported as an error; it never ends the process.
    static std::expected<ByteArray, Utils::Base64Error> fromBase64(const std::string& text);
    static std::expected<ByteArray, Utils::Base64Error> fromBase64(const QString& text);

    bool operator==(const ByteArray&) const = default;

private:
    std::vector<uint8_t> bytes_;
};
