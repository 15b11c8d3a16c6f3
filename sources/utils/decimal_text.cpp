/*
 * Pads integers with leading zeros and reads decimal text back, leniently for QByteArray and
 * strictly for string_view.
 */
#include "utils/decimal_text.h"

#include <charconv>

namespace Utils {

QByteArray intToByteArray(const int& value, const int& width) {
    const QByteArray digits = QByteArray::number(value);
    if (digits.size() >= width) return digits;
    return QByteArray(width - digits.size(), '0') + digits;
}

std::string intToStdString(const int& value, const int& width) {
    std::string digits = std::to_string(value);
    // The signed cast lets a negative width compare as smaller and return the digits unpadded.
    if (static_cast<long long>(digits.size()) >= width) return digits;
    return std::string(static_cast<size_t>(width) - digits.size(), '0') + digits;
}

int qByteArrayToInt(const QByteArray& bytes) {
    qsizetype start = 0;
    while (start < bytes.size() && bytes[start] == '0') ++start;
    bool ok = false;
    const int value = bytes.mid(start).toInt(&ok, 10);
    // "007" gives 7; "000" is empty after the skip, fails to convert and so gives 0.
    return ok ? value : 0;
}

std::optional<uint64_t> read_unsigned_decimal(std::string_view text) {
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Refuses trailing characters, as in "12a", and values above 64 bits.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace Utils
