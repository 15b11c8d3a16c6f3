#include "utils/decimal_text.h"

namespace Utils {

QByteArray intToByteArray(const int& value, const int& width) {
    const QByteArray digits = QByteArray::number(value);
    if (digits.size() >= width) return digits;
    return QByteArray(width - digits.size(), '0') + digits;
}

std::string intToStdString(const int& value, const int& width) {
    std::string digits = std::to_string(value);
    if (static_cast<long long>(digits.size()) >= width) return digits;
    return std::string(static_cast<size_t>(width) - digits.size(), '0') + digits;
}

int qByteArrayToInt(const QByteArray& bytes) {
    qsizetype start = 0;
    while (start < bytes.size() && bytes[start] == '0') ++start;
    bool ok = false;
    const int value = bytes.mid(start).toInt(&ok, 10);
    return ok ? value : 0;
}

}  // namespace Utils
