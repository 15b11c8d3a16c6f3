/*
 * Turns block text into numbers and does range arithmetic on them. fromString keeps the address as
 * written; start and end work the range out from address and prefix on each call, so host bits
 * drop out only there. contains and addressExclude compare these ranges, and addressExclude passes
 * what is left on either side to cidrFromRange, which cuts it into aligned blocks. Test for prefix
 * -1 before using a parsed value, because start and end would read it as the whole address family.
 */
#include "wireguard/ipnetwork.h"

#include <QHostAddress>
#include <QStringList>

namespace {

using uint128 = IPNetwork::uint128;

const uint128 all_ones = ~uint128(0);

// Largest k <= width with 2^k <= length; length 0 stands for 2^128.
int largest_power(const uint128& length, int width) {
    // The size of the whole IPv6 space, 2^128, wraps to 0 in 128 bits, and msb raises an error on
    // 0, so this case must come first. For length 6 the top set bit is 2, so a block of 4
    // addresses fits.
    if (length == 0) return width;
    const int top = static_cast<int>(boost::multiprecision::msb(length));
    return top < width ? top : width;
}

}  // namespace

IPNetwork IPNetwork::fromString(const QString& text) {
    IPNetwork block;
    const QStringList parts = text.split(QLatin1Char('/'), Qt::KeepEmptyParts);
    if (parts.size() != 2) {
        block.prefix = -1;
        return block;
    }
    const QString address = parts[0].trimmed();
    bool ok = false;
    const int prefix = parts[1].toInt(&ok);
    if (!ok) {
        block.prefix = -1;
        return block;
    }
    block.prefix = prefix;
    const QHostAddress host(address);
    // QHostAddress decides the family and vets the text before ipv6ToInt splits it, as that
    // function reports no errors of its own.
    if (host.protocol() == QAbstractSocket::IPv4Protocol) {
        block.isIPv4 = true;
        block.ipv4 = host.toIPv4Address();
    } else if (host.protocol() == QAbstractSocket::IPv6Protocol) {
        block.isIPv4 = false;
        block.ipv6 = ipv6ToInt(address);
    } else {
        // A host name is not a block.
        block.prefix = -1;
    }
    return block;
}

int IPNetwork::checkIPNetworkType(const QString& text) {
    const IPNetwork block = fromString(text);
    if (block.prefix == -1) return 10;
    return block.isIPv4 ? 4 : 6;
}

uint128 IPNetwork::ipv6ToInt(const QString& text) {
    const QStringList halves = text.split(QStringLiteral("::"), Qt::KeepEmptyParts);
    QStringList groups;
    if (halves.size() == 1) {
        groups = halves[0].split(QLatin1Char(':'), Qt::KeepEmptyParts);
    } else {
        // Splitting an empty half would yield one empty part that counts as a group, so an empty
        // half becomes an empty list. "fd00::5" has one group on each side and gets six zero
        // groups between them; "::" alone gets eight.
        const QStringList left =
            halves[0].isEmpty() ? QStringList() : halves[0].split(QLatin1Char(':'), Qt::KeepEmptyParts);
        const QStringList right =
            halves[1].isEmpty() ? QStringList() : halves[1].split(QLatin1Char(':'), Qt::KeepEmptyParts);
        groups = left;
        for (qsizetype i = left.size() + right.size(); i < 8; ++i) groups.append(QStringLiteral("0"));
        groups.append(right);
    }
    uint128 value = 0;
    for (const QString& group : groups) {
        bool ok = false;
        const uint number = group.toUInt(&ok, 16);
        // The shift also runs for a group that cannot be read, so that the groups after it keep
        // their position.
        value <<= 16;
        if (ok && number < 0x10000) value |= number;
    }
    return value;
}

uint128 IPNetwork::start() const {
    if (isIPv4) {
        if (prefix <= 0 || prefix > 32) return 0;
        const uint32_t mask = 0xFFFFFFFFu << (32 - prefix);
        return ipv4 & mask;
    }
    if (prefix <= 0 || prefix > 128) return 0;
    const uint128 mask = all_ones << (128 - prefix);
    return ipv6 & mask;
}

uint128 IPNetwork::end() const {
    if (isIPv4) {
        if (prefix <= 0 || prefix > 32) return 0xFFFFFFFFu;
        const uint32_t mask = 0xFFFFFFFFu << (32 - prefix);
        return ipv4 | ~mask;
    }
    if (prefix <= 0 || prefix > 128) return all_ones;
    const uint128 mask = all_ones << (128 - prefix);
    return ipv6 | (~mask);
}

bool IPNetwork::contains(const IPNetwork& other) const {
    if (isIPv4 != other.isIPv4) return false;
    return other.start() >= start() && other.end() <= end();
}

bool IPNetwork::operator==(const IPNetwork& other) const {
    if (isIPv4 != other.isIPv4 || prefix != other.prefix) return false;
    return isIPv4 ? ipv4 == other.ipv4 : ipv6 == other.ipv6;
}

QList<IPNetwork> IPNetwork::addressExclude(const IPNetwork& other) const {
    if (isIPv4 != other.isIPv4 || other.start() < start() || other.end() > end()) return {*this};
    if (other.start() == start() && other.end() == end()) return {};
    QList<IPNetwork> result;
    if (start() < other.start()) result.append(cidrFromRange(start(), other.start() - 1, isIPv4));
    if (other.end() < end()) result.append(cidrFromRange(other.end() + 1, end(), isIPv4));
    return result;
}

QList<IPNetwork> IPNetwork::cidrFromRange(uint128 first, uint128 last, bool ipv4Family) const {
    const int width = ipv4Family ? 32 : 128;
    QList<IPNetwork> blocks;
    while (first <= last) {
        const int alignment = trailingZeros(first, width);
        const int fits = largest_power(last - first + 1, width);
        const int exponent = alignment < fits ? alignment : fits;
        IPNetwork block;
        block.isIPv4 = ipv4Family;
        if (ipv4Family)
            block.ipv4 = static_cast<uint32_t>(first & 0xFFFFFFFFu);
        else
            block.ipv6 = first;
        block.prefix = width - exponent;
        blocks.append(block);
        // At the top of the IPv6 space the sum wraps to 0, and the test below ends the loop, which
        // would otherwise start over. An IPv4 sum goes to 2^32 at most and ends the loop by
        // exceeding last.
        const uint128 next = exponent >= 128 ? uint128(0) : first + (uint128(1) << exponent);
        // The block reached the top of the address space.
        if (next <= first) break;
        first = next;
    }
    return blocks;
}

QString IPNetwork::toString() const {
    const QString address = isIPv4 ? QHostAddress(ipv4).toString() : intToIPv6(ipv6);
    return QStringLiteral("%1/%2").arg(address).arg(prefix);
}

QString IPNetwork::intToIPv6(uint128 value) const {
    QStringList groups;
    for (int shift = 112; shift >= 0; shift -= 16) {
        const uint group = static_cast<uint>((value >> shift) & 0xFFFF);
        groups.append(QStringLiteral("%1").arg(group, 4, 16, QLatin1Char('0')));
    }
    return groups.join(QLatin1Char(':'));
}

int IPNetwork::trailingZeros(uint128 value, int bits) const {
    if (bits <= 0) return 0;
    for (int i = 0; i < bits && i < 128; ++i)
        if (boost::multiprecision::bit_test(value, static_cast<unsigned>(i))) return i;
    // Zero counts as aligned to the full width, which lets cidrFromRange cover a whole family with
    // a single /0 block.
    return bits;
}
