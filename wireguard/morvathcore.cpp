/*
 * Checks and formats tunnel addresses and builds proxy interface names. The constructor takes the
 * four parts in order and throws at the first one out of range, so an address built from text has
 * passed every check.
 */
#include "wireguard/morvathcore.h"

#include <stdexcept>

#include <QStringList>

namespace morvath {

IPLocalInterface::IPLocalInterface(const std::string& address) {
    const QStringList parts = QString::fromStdString(address).split(QLatin1Char('.'), Qt::KeepEmptyParts);
    if (parts.size() != 4) throw std::invalid_argument("IPLocalInterface::IPLocalInterface, Invalid IP address format");
    // Text that is not a number reads as 0, as QString::toInt gives it.
    vpnType = parts[0].toInt();
    if (vpnType < 100 || vpnType > 102)
        throw std::invalid_argument("IPLocalInterface::IPLocalInterface, Invalid IP address vpn Type");
    proxyChainIndex = parts[1].toInt();
    if (proxyChainIndex < 100 || proxyChainIndex > 199)
        throw std::invalid_argument("IPLocalInterface::IPLocalInterface, Invalid IP address proxy chain index");
    localIndex = parts[2].toInt();
    if (localIndex != 0)
        throw std::invalid_argument("IPLocalInterface::IPLocalInterface, Invalid IP address local index");
    lastNumber = parts[3].toInt();
    if (lastNumber != 1)
        throw std::invalid_argument("IPLocalInterface::IPLocalInterface, Invalid IP address last number");
    prefix = 24;
}

std::string IPLocalInterface::ToStdString() const { return ToString().toStdString(); }

QString IPLocalInterface::ToString() const {
    // The constructor from text never leaves vpnType at 0, so 0 marks a default-built address.
    if (vpnType == 0) return {};
    return QStringLiteral("%1.%2.%3.%4").arg(vpnType).arg(proxyChainIndex).arg(localIndex).arg(lastNumber);
}

// The extern declaration in the header gives this constant external linkage; a namespace-scope
// const would otherwise be local to this source.
const IPLocalInterface serverIP{"102.100.0.1"};

std::string proxyInterfaceName(int chainIndex) {
    if (chainIndex < 0 || chainIndex > 99)
        throw std::invalid_argument("proxyInterfaceName, chain index out of range: " + std::to_string(chainIndex));
    // Both forms stay within 15 characters: 14 plus one digit, or 13 plus two. Keeping the
    // underscore for index 42 would make 16. The accepted range matches the hundred values 100 to
    // 199 of the address's second part.
    return (chainIndex < 10 ? "MORVATH_PROXY_" : "MORVATH_PROXY") + std::to_string(chainIndex);
}

}  // namespace morvath
