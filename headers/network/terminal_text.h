#pragma once
// Text from the network printed straight on the terminal (what a UPnP device
// on the LAN answers): its control characters other than line breaks and
// tabs are shown as '?', so no device or peer can send escape sequences to
// the user's terminal. C1 controls (U+0080 to U+009F, among them the 8-bit
// CSI) count as control characters too.

#include <QString>

namespace Network {

// The text with every control character but CR, LF and tab replaced by '?'.
QString printable_text(const QString& text);

// Writes the printable form of the text on standard output and flushes it.
void print_out(const QString& text);

}  // namespace Network
