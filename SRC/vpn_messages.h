#pragma once
// The payloads the VPN service exchanges inside custom messages (the data of
// a CustomMessage whose actor is the zero id):
//   VPNMessage        the negotiation protocol (handshake, connection, disconnect)
//   VpnCountryMessage an exit point announcing itself for a country
//   VpnDirectory      a whole directory of exit points by country
//   a bare boolean    a request to repeat the exit-point announcements
// A receiver does not know which form it got: recognise_vpn_payload tries
// them in that order and the first that decodes wins.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>

#include "chain/actor_id.h"
#include "utils/msgpack_describe.h"

enum class NetworkVPNCommand : int32_t {
    HANDSHAKE = 0,
    CONNECTION = 1,
    DISCONNECT = 2,
};
BOOST_DESCRIBE_ENUM(NetworkVPNCommand, HANDSHAKE, CONNECTION, DISCONNECT)

// The role of a node in a tunnel chain.
enum class NetworkVPNType : int32_t {
    CLIENT = 0,  // the node that wants a tunnel
    SERVER = 1,  // the exit point
    PROXY = 2,   // a relay between the client and the exit point
};
BOOST_DESCRIBE_ENUM(NetworkVPNType, CLIENT, SERVER, PROXY)

// Chain indexes run from 0 to 99.
inline constexpr int kMinChainIndex = 0;
inline constexpr int kMaxChainIndex = 99;
inline bool valid_chain_index(int index) { return index >= kMinChainIndex && index <= kMaxChainIndex; }

// The client's tunnel address of a chain index: "100.1", the index as two
// digits, ".0.1" (5 gives "100.105.0.1").
std::string client_address_of(int chainIndex);

// One message of the negotiation protocol. Wire form: an array of the 18
// members in declaration order; sets are written ascending. Reading takes
// the members present by position: a shorter array leaves the rest at their
// defaults, members past the 18th are ignored, texts come from str or bin,
// and a member of the wrong kind fails the whole decode.
struct VPNMessage {
    std::string senderActorID;                      // system actor of the builder
    std::set<std::string> routeActorIDs;            // exit point and proxies, collected on the way back
    std::string senderNetworkIdentifier;            // network identifier of a Response's builder
    NetworkVPNCommand command = NetworkVPNCommand::HANDSHAKE;
    NetworkVPNType vpnType = NetworkVPNType::CLIENT;
    int chainIndex = 0;
    std::set<int> usedChainIndexes;                 // indexes the exit point must not choose
    std::string country;                            // "RANDOM": any; empty: no condition
    int hopsLeft = 0;                               // proxies still wanted
    std::string lookingForNodeID;                   // the one node meant to handle it; empty: any
    std::set<std::string> networkIdentifiersToIgnore;  // system actors that must not handle it
    std::string extraInfo;
    std::string senderPublicIP;
    std::string wireguardPublicKey;                 // base64
    std::string handshakeID;                        // chosen by the client, copied by every node
    std::vector<std::string> requesterAddresses;    // the client's tunnel addresses
    std::string systemActorID;                      // a relaying sender; replies are addressed to it
    std::set<std::string> blockedActorIDs;          // actors the user does not want in its chain

    static constexpr uint32_t kMemberCount = 18;

    bool operator==(const VPNMessage&) const = default;

    template <typename Stream>
    void msgpack_pack(msgpack::packer<Stream>& packer) const {
        packer.pack_array(kMemberCount);
        packer.pack(senderActorID);
        packer.pack(routeActorIDs);
        packer.pack(senderNetworkIdentifier);
        packer.pack(command);
        packer.pack(vpnType);
        packer.pack(chainIndex);
        packer.pack(usedChainIndexes);
        packer.pack(country);
        packer.pack(hopsLeft);
        packer.pack(lookingForNodeID);
        packer.pack(networkIdentifiersToIgnore);
        packer.pack(extraInfo);
        packer.pack(senderPublicIP);
        packer.pack(wireguardPublicKey);
        packer.pack(handshakeID);
        packer.pack(requesterAddresses);
        packer.pack(systemActorID);
        packer.pack(blockedActorIDs);
    }
    // Throws msgpack::type_error for anything refused.
    void msgpack_unpack(const msgpack::object& object);
};

// An exit point's announcement: an array of exactly three members. Valid
// only with a non-zero actor and a non-empty country.
struct VpnCountryMessage {
    ActorId actor;
    std::string country;
    bool status = false;  // true: offers exit-point service; false: withdraws

    bool operator==(const VpnCountryMessage&) const = default;
    bool valid() const { return !actor.is_zero() && !country.empty(); }
};
BOOST_DESCRIBE_STRUCT(VpnCountryMessage, (), (actor, country, status))

// Country -> exit-point actor -> its announced status.
using VpnDirectory = std::map<std::string, std::map<ActorId, bool>>;

// A request to repeat the exit-point announcements (any boolean).
struct VpnStatusRequest {
    bool value = true;
};

// The first form that decodes, or monostate when none does.
using VpnPayload = std::variant<std::monostate, VPNMessage, VpnDirectory, VpnCountryMessage, VpnStatusRequest>;
VpnPayload recognise_vpn_payload(const std::string& bytes);
