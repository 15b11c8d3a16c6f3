#pragma once
// Tunnel addresses of the VPN roles and the names of their interfaces.
//
// IPLocalInterface is the address A.B.0.1/24 that the node gives its own end
// of a tunnel: A is the role (100 client, 101 proxy, 102 exit point) and B is
// 100 plus the chain index. A plain value; copy it freely.

#include <cstdint>
#include <string>

#include <QString>

namespace morvath {

class IPLocalInterface {
public:
    // The empty address: vpnType 0, written as the empty text.
    IPLocalInterface() = default;
    // Reads "A.B.C.D"; throws std::invalid_argument naming the first part
    // that breaks its rule (four parts; A 100..102; B 100..199; C 0; D 1).
    explicit IPLocalInterface(const std::string& address);

    // "A.B.C.D" without the prefix; empty when vpnType is 0.
    std::string ToStdString() const;
    QString ToString() const;

    int32_t vpnType = 0;
    int32_t proxyChainIndex = 0;
    int32_t localIndex = 0;
    int32_t lastNumber = 0;
    int32_t prefix = 24;
};

// The exit point's address on its shared interface: 102.100.0.1/24.
extern const IPLocalInterface serverIP;

// The interface a proxy carries the chain of this index on: "MORVATH_PROXY_7"
// for 0 to 9, "MORVATH_PROXY42" for 10 to 99, since an interface name has at
// most 15 characters. Every user of a proxy interface name takes it from here.
// Throws std::invalid_argument for an index outside 0..99.
std::string proxyInterfaceName(int chainIndex);

}  // namespace morvath
