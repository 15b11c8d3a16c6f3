/*
 * Turns received bytes into one of the VPN payload forms, with msgpack_unpack filling a VPNMessage
 * by position, so its read calls must keep the order in which msgpack_pack writes.
 */
#include "SRC/vpn_messages.h"

#include <fmt/format.h>

// The width in the format is only a minimum, so an index of 100 would give 100.1100.0.1, which is
// no address: the index must lie in 0 to 99.
std::string client_address_of(int chainIndex) { return fmt::format("100.1{:02d}.0.1", chainIndex); }

void VPNMessage::msgpack_unpack(const msgpack::object& object) {
    if (object.type != msgpack::type::ARRAY) throw msgpack::type_error();
    const uint32_t present = std::min(object.via.array.size, kMemberCount);
    const msgpack::object* member = object.via.array.ptr;
    *this = VPNMessage{};
    // Member i is read only when the array holds it.
    auto read = [&](uint32_t index, auto& target) {
        if (index < present) member[index].convert(target);
    };
    read(0, senderActorID);
    read(1, routeActorIDs);
    read(2, senderNetworkIdentifier);
    read(3, command);
    read(4, vpnType);
    read(5, chainIndex);
    read(6, usedChainIndexes);
    read(7, country);
    read(8, hopsLeft);
    read(9, lookingForNodeID);
    read(10, networkIdentifiersToIgnore);
    read(11, extraInfo);
    read(12, senderPublicIP);
    read(13, wireguardPublicKey);
    read(14, handshakeID);
    read(15, requesterAddresses);
    read(16, systemActorID);
    read(17, blockedActorIDs);
}

VpnPayload recognise_vpn_payload(const std::string& bytes) {
    if (bytes.empty()) return std::monostate{};
    if (auto message = MessagePack::deserialize<VPNMessage>(bytes)) return std::move(*message);
    if (auto directory = MessagePack::deserialize<VpnDirectory>(bytes)) return std::move(*directory);
    // An announcement is an array too, but VPNMessage refuses it at its second member at the
    // latest, which is text where a set is due.
    if (auto country = MessagePack::deserialize<VpnCountryMessage>(bytes)) return std::move(*country);
    if (auto request = MessagePack::deserialize<bool>(bytes)) return VpnStatusRequest{*request};
    return std::monostate{};
}
