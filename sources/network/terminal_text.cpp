/*
 * Prints text to stdout as UTF-8, with control characters other than newline, carriage return and
 * tab replaced by a question mark, so an escape character cannot start a terminal sequence.
 */
#include "network/terminal_text.h"

#include <cstdio>

#include <QByteArray>

namespace Network {

QString printable_text(const QString& text) {
    QString safe = text;
    for (QChar& c : safe) {
        if (c.category() == QChar::Other_Control && c != QLatin1Char('\n') && c != QLatin1Char('\r') &&
            c != QLatin1Char('\t')) {
            c = QLatin1Char('?');
        }
    }
    return safe;
}

void print_out(const QString& text) {
    const QByteArray bytes = printable_text(text).toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

}  // namespace Network
