// The VPN payloads against python3-msgpack: the 18-member negotiation
// message, the announcement, the directory and the status request, and the
// order in which a received payload is recognised.
#include <gtest/gtest.h>

#include "SRC/vpn_messages.h"
#include "common/oracle.h"

namespace {

// The string is built from a range, not from a C string, so zero bytes inside a payload are kept.
std::string unhex_text(const std::string& hex) {
    const auto bytes = Oracle::unhex(hex);
    return std::string(bytes.begin(), bytes.end());
}

// The bytes python3-msgpack packs for a Python expression.
std::string packed(const std::string& expression) {
    // The bytes leave Python as hex, so the text output cannot alter them. With
    // `use_bin_type=True` a b'...' literal is packed as a bin and a '...' literal as a str, which
    // lets a test choose between the two.
    const auto result = Oracle::python("import msgpack, sys\nsys.stdout.write(msgpack.packb(" + expression +
                                       ", use_bin_type=True).hex())\n");
    // This is an EXPECT because a fatal assertion can only be used in a function that returns
    // void. After a failure the caller goes on with whatever was printed.
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return unhex_text(result.out);
}

// All 18 members are set, so one that is skipped or swapped changes the bytes. The sets are given
// out of order, and the hop count is negative to cover signed integers.
VPNMessage full_message() {
    VPNMessage m;
    m.senderActorID = std::string(40, 'a');
    m.routeActorIDs = {std::string(40, 'c'), std::string(40, 'b')};
    m.senderNetworkIdentifier = "net";
    m.command = NetworkVPNCommand::CONNECTION;
    m.vpnType = NetworkVPNType::PROXY;
    m.chainIndex = 42;
    m.usedChainIndexes = {7, 3, 99};
    m.country = "RANDOM";
    m.hopsLeft = -1;
    m.lookingForNodeID = std::string(40, 'd');
    m.networkIdentifiersToIgnore = {"z", "y"};
    m.extraInfo = "info";
    m.senderPublicIP = "10.1.2.3";
    m.wireguardPublicKey = std::string(43, 'K') + "=";
    m.handshakeID = "hs-1";
    m.requesterAddresses = {"100.142.0.1", "100.100.0.1"};
    m.systemActorID = std::string(40, 'e');
    m.blockedActorIDs = {std::string(40, 'f')};
    return m;
}

}  // namespace

TEST(VpnMessages, FullMessageMatchesPythonBytesAndRoundTrips) {
    const VPNMessage m = full_message();
    const std::string a(40, 'a'), b(40, 'b'), c(40, 'c'), d(40, 'd'), e(40, 'e'), f(40, 'f');
    // Sets ascending, whatever order they were built in.
    const std::string expected = packed("['" + a + "', ['" + b + "', '" + c + "'], 'net', 1, 2, 42, [3, 7, 99], "
                                        "'RANDOM', -1, '" + d + "', ['y', 'z'], 'info', '10.1.2.3', '" +
                                        std::string(43, 'K') + "=', 'hs-1', ['100.142.0.1', '100.100.0.1'], '" + e +
                                        "', ['" + f + "']]");
    EXPECT_EQ(MessagePack::serialize(m), expected);
    const auto read = MessagePack::deserialize<VPNMessage>(expected);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, m);
}

TEST(VpnMessages, LenientArrayReading) {
    // Ten members: the rest stay at their defaults; texts may be bins.
    const auto ten = MessagePack::deserialize<VPNMessage>(
        packed("[b'sender', ['r'], 'net', 2, 1, 5, [1], b'US', 3, 'look']"));
    // This stops the test before an empty result is dereferenced below.
    ASSERT_TRUE(ten);
    EXPECT_EQ(ten->senderActorID, "sender");
    EXPECT_EQ(ten->command, NetworkVPNCommand::DISCONNECT);
    EXPECT_EQ(ten->vpnType, NetworkVPNType::SERVER);
    EXPECT_EQ(ten->country, "US");
    EXPECT_EQ(ten->lookingForNodeID, "look");
    EXPECT_TRUE(ten->networkIdentifiersToIgnore.empty());
    EXPECT_TRUE(ten->handshakeID.empty());
    EXPECT_TRUE(ten->requesterAddresses.empty());
    EXPECT_TRUE(ten->blockedActorIDs.empty());

    // Members past the 18th are ignored; [] is HANDSHAKE/CLIENT.
    auto long_form = packed("['s'] + [[]] + [''] + [0]*3 + [[]] + [''] + [0] + [''] + [[]] + ['']*4 + [[]] + [''] + "
                            "[[]] + ['extra', 1]");
    // The concatenated list has 20 elements: 18 members of the right kinds, then 'extra' and 1.
    // Those two must not make the decode fail.
    EXPECT_TRUE(MessagePack::deserialize<VPNMessage>(long_form));
    const auto empty = MessagePack::deserialize<VPNMessage>(packed("[]"));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->command, NetworkVPNCommand::HANDSHAKE);
    EXPECT_EQ(empty->vpnType, NetworkVPNType::CLIENT);

    // A member of the wrong kind fails the whole decode.
    for (const char* bad : {"['s', 'not a set']", "['s', [], 'n', 2**40]", "['s', [], 'n', 0, 0, 0, ['x']]",
                            "{'a': 1}"}) {
        EXPECT_FALSE(MessagePack::deserialize<VPNMessage>(packed(bad))) << bad;
    }
}

TEST(VpnMessages, RecognitionOrder) {
    const std::string actor(40, '1');
    struct Case {
        std::string expression;
        size_t form;  // index in VpnPayload
    };
    // Form 0 means that nothing was recognised. An announcement has a text in second place, where
    // the negotiation message needs a set, so one cannot be taken for the other. It must also have
    // exactly three elements, a hex actor id and a real boolean: the integer 1 is not accepted as
    // True.
    const Case cases[] = {
        {"[]", 1},
        {"['" + actor + "', [], 'x']", 1},
        {"{'United States': {'" + actor + "': True}}", 2},
        {"{}", 2},
        {"['" + actor + "', 'United States', True]", 3},
        {"['" + actor + "', b'Bin country', False]", 3},
        {"True", 4},
        {"False", 4},
        {"['" + actor + "', 'US']", 0},
        {"['" + actor + "', 'US', True, 1]", 0},
        {"['" + actor + "', 'US', 1]", 0},
        {"['not hex', 'US', True]", 0},
        {"{'US': {'not hex': True}}", 0},
        {"7", 0},
        {"'text'", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(recognise_vpn_payload(packed(c.expression)).index(), c.form) << c.expression;
    }
    // Input without a single byte is also unrecognised, unlike the empty array or the empty map
    // above.
    EXPECT_EQ(recognise_vpn_payload("").index(), 0u);

    const auto announcement = recognise_vpn_payload(packed("['" + actor + "', 'United States', True]"));
    EXPECT_EQ(std::get<VpnCountryMessage>(announcement), (VpnCountryMessage{ActorId(actor), "United States", true}));
    // The announcement is checked in the writing direction too, against the same Python bytes it
    // was read from.
    EXPECT_EQ(MessagePack::serialize(VpnCountryMessage{ActorId(actor), "United States", true}),
              packed("['" + actor + "', 'United States', True]"));
    const auto request = recognise_vpn_payload(packed("False"));
    // True and False give the same form, so the value has to be read from the request itself.
    EXPECT_FALSE(std::get<VpnStatusRequest>(request).value);
}

// The second octet is 100 plus the chain index, so 5 gives 105 and 99 gives 199. Every index from
// 0 to 99 therefore fits in one octet and has its own address.
TEST(VpnMessages, ClientAddressOfChainIndex) {
    EXPECT_EQ(client_address_of(0), "100.100.0.1");
    EXPECT_EQ(client_address_of(5), "100.105.0.1");
    EXPECT_EQ(client_address_of(9), "100.109.0.1");
    EXPECT_EQ(client_address_of(42), "100.142.0.1");
    EXPECT_EQ(client_address_of(99), "100.199.0.1");
}
