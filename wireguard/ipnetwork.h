#pragma once
// IPNetwork: an IPv4 or IPv6 block in CIDR form with the range arithmetic the
// VPN client role uses to compute a tunnel's allowed blocks (containment,
// subtraction, covering a range with the fewest aligned blocks). A plain
// value; all arithmetic is on unsigned 128-bit numbers, an IPv4 address being
// its 32-bit number zero-extended. Nothing is reported or thrown: text that
// is not a block gives prefix -1.

#include <cstdint>

#include <QList>
#include <QString>
#include <boost/multiprecision/cpp_int.hpp>

class IPNetwork {
public:
    using uint128 = boost::multiprecision::uint128_t;

    // "address/prefix"; prefix -1 when the text is not a block (no single
    // "/", a prefix that is no int, or an address that is neither IPv4 nor
    // IPv6).
    static IPNetwork fromString(const QString& text);
    // 4, 6, or 10 for text that is not a block.
    static int checkIPNetworkType(const QString& text);
    // The IPv6 address text (no prefix) as a number; a group that is not
    // hex, or is 0x10000 or more, counts as 0.
    static uint128 ipv6ToInt(const QString& text);

    // First and last address of the block.
    uint128 start() const;
    uint128 end() const;
    // Same family and other's range lies within this one.
    bool contains(const IPNetwork& other) const;
    // Same family, prefix and stored address.
    bool operator==(const IPNetwork& other) const;
    // This block minus other, lowest addresses first; this block unchanged
    // unless other lies wholly inside it.
    QList<IPNetwork> addressExclude(const IPNetwork& other) const;
    // The aligned blocks covering first..last (inclusive), lowest first.
    QList<IPNetwork> cidrFromRange(uint128 first, uint128 last, bool ipv4) const;
    // "address/prefix"; IPv6 as eight groups of four hex digits.
    QString toString() const;
    QString intToIPv6(uint128 value) const;
    // Index of the lowest set bit among the low `bits` bits; bits when none
    // is set; 0 when bits <= 0.
    int trailingZeros(uint128 value, int bits) const;

    bool isIPv4 = true;
    uint32_t ipv4 = 0;
    uint128 ipv6 = 0;
    int32_t prefix = 0;
};
