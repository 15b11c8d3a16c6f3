#pragma once
// Zero-padded decimal text of integers and its reader.

#include <string>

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

}  // namespace Utils
