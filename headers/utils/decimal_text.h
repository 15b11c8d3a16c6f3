#pragma once
// Zero-padded decimal text of integers and its reader.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <QByteArray>

namespace Utils {

// Decimal digits of value ("-" first when negative), preceded by as many
// '0' as make up the width; the zeros go before a minus sign (-5 in width 5
// gives "000-5"). A number at least width characters long is not padded.
QByteArray intToByteArray(const int& value, const int& width);
std::string intToStdString(const int& value, const int& width);

// Leading zeros removed, then read in base 10; text that is not a number,
// and text of zeros only, gives 0.
int qByteArrayToInt(const QByteArray& bytes);

// The value of a text made only of decimal digits (no sign, no blanks),
// within 64 bits; nullopt for anything else, the empty text included.
std::optional<uint64_t> read_unsigned_decimal(std::string_view text);

}  // namespace Utils
