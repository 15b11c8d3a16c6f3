// Connection identity: frame encryption (checked against PyNaCl), the
// handshake record and its rules, and the reachability status.

#include <QSignalSpy>
#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "common/oracle.h"
#include "net_support.h"
#include "network/network_status.h"
#include "network/websocket_service.h"
#include "utils/json_convert.h"

using namespace nettest;

namespace {

// Checks how a connection proves who it is and protects its traffic. Frame tests give two
// connections each other's public keys, then seal with prepareSendMessage and open with
// prepareReceiveMessage, with PyNaCl as an independent second end. Handshake tests hand a record
// to check_first_message and watch its result, its signals, and the manager's set of connections,
// which decides duplicates and room. The remaining tests cover reading the record from JSON and
// turning reachability values into a status that signals only changes.
QByteArray bytes_of(const std::vector<unsigned char>& data) {
    return QByteArray(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size()));
}

std::string hex_of(const QByteArray& data) { return Oracle::hex(data.constData(), static_cast<size_t>(data.size())); }

// Two connections of the same node stand in for the two ends. Declaration order matters: the
// initialisers of both use peer, so it must come before them.
class FrameTest : public ::testing::Test {
protected:
    Workspace workspace;
    Peer peer{"node-a"};
    WebSocketService* a = new WebSocketService(nullptr, peer.node.get(), peer.manager, false, false);
    WebSocketService* b = new WebSocketService(nullptr, peer.node.get(), peer.manager, false, false);

    // Each side learns the other's public key. Until this runs neither can seal or open a frame,
    // which the failure test relies on.
    void pair() {
        a->set_peer_key(KeyPublic(b->own_key().public_key()));
        b->set_peer_key(KeyPublic(a->own_key().public_key()));
    }
};

TEST_F(FrameTest, FramesOpenOnTheOtherEndAndAreFortyBytesLonger) {
    pair();
    const QByteArray plain("a message between two connections");
    const QByteArray first = a->prepareSendMessage(plain);
    const QByteArray second = a->prepareSendMessage(plain);
    // The 40 extra bytes are a 24-byte nonce and a 16-byte authentication tag. The 33-byte text
    // thus becomes a 73-byte frame.
    EXPECT_EQ(first.size(), plain.size() + 40);
    EXPECT_EQ(second.size(), plain.size() + 40);
    EXPECT_NE(first, second) << "each frame draws a fresh nonce";
    // The counter adds whole frames, not plain text: two frames of 73 bytes give 146. The
    // receiving side counts the same way.
    EXPECT_EQ(a->bytes_outgoing(), static_cast<uint32_t>(2 * first.size()));

    EXPECT_EQ(b->prepareReceiveMessage(first), plain);
    EXPECT_EQ(b->prepareReceiveMessage(second), plain);
    EXPECT_EQ(b->bytes_incoming(), static_cast<uint32_t>(2 * first.size()));
}

TEST_F(FrameTest, FailuresGiveNothingAndCountNothing) {
    // Before any peer key, nothing is made or opened.
    EXPECT_TRUE(a->prepareSendMessage("text").isEmpty());
    // 64 bytes would have room for a nonce and a tag, so the missing key is what stops this, not
    // the length.
    EXPECT_TRUE(a->prepareReceiveMessage(QByteArray(64, 'x')).isEmpty());
    pair();
    WebSocketService* stranger = new WebSocketService(nullptr, peer.node.get(), peer.manager, false, false);
    // The stranger seals for b's key, but b expects a's key as the sender. The two sides derive
    // different shared secrets, so authentication fails.
    stranger->set_peer_key(KeyPublic(b->own_key().public_key()));
    const QByteArray good = a->prepareSendMessage("hello");
    const QByteArray for_someone_else = stranger->prepareSendMessage("hello");
    QByteArray tampered = good;
    // The frame for "hello" is 45 bytes, so index 44 is the last byte of the encrypted text.
    // Flipping one bit there must make the tag check fail.
    tampered[44] = static_cast<char>(tampered[44] ^ 1);

    // 39 bytes cannot hold the nonce and tag. 40 bytes can, but leave no room for text, so an
    // empty result is expected there too.
    const std::vector<std::pair<const char*, QByteArray>> frames = {
        {"empty", QByteArray()},
        {"39 bytes", good.left(39)},
        {"40 bytes (opens to nothing)", QByteArray(40, '\0')},
        {"made for another key pair", for_someone_else},
        {"tampered", tampered},
    };
    // Taken after pairing and compared once after the whole loop, so a single refused frame that
    // was counted would show.
    const uint32_t before = b->bytes_incoming();
    for (const auto& [name, frame] : frames) {
        EXPECT_TRUE(b->prepareReceiveMessage(frame).isEmpty()) << name;
    }
    EXPECT_EQ(b->bytes_incoming(), before);
    const uint32_t sent = a->bytes_outgoing();
    // An empty message makes no frame even with keys set. This fits the receiving side, where an
    // empty result means failure.
    EXPECT_TRUE(a->prepareSendMessage(QByteArray()).isEmpty());
    EXPECT_EQ(a->bytes_outgoing(), sent);
}

TEST_F(FrameTest, KeyOfSmallOrderMakesNoFrames) {
    // The first byte is 1 and the other 31 are zero. A point of small order would give a shared
    // secret that does not depend on the private key, so no frame may be made with it.
    a->set_peer_key(KeyPublic(std::array<uint8_t, 32>{1}));  // the identity point
    EXPECT_TRUE(a->prepareSendMessage("text").isEmpty());
}

TEST_F(FrameTest, FramesMatchPyNaCl) {
    // The independent side holds its own Ed25519 connection key; each side
    // seals for the other and opens what the other sealed.
    const KeyPrivate python_key = KeyPrivate::generate_random();
    // Only the public half goes to the node; the private half is passed to the script, which acts
    // as the peer.
    a->set_peer_key(KeyPublic(python_key.public_key()));
    const QByteArray plain("frame made by the node");
    const QByteArray frame = a->prepareSendMessage(plain);

    // The script converts both Ed25519 keys to Curve25519, as box encryption works on that curve.
    // It splits the frame at byte 24 into nonce and sealed text, prints the opened text, then
    // prints a frame of its own in the same layout, both as hex.
    const std::string script = R"(
import sys, os
import nacl.bindings as s
sk = bytes.fromhex(sys.stdin.readline().strip())
node_pk = bytes.fromhex(sys.stdin.readline().strip())
frame = bytes.fromhex(sys.stdin.readline().strip())
csk = s.crypto_sign_ed25519_sk_to_curve25519(sk)
cpk = s.crypto_sign_ed25519_pk_to_curve25519(node_pk)
print(s.crypto_box_open(frame[24:], frame[:24], cpk, csk).hex())
nonce = os.urandom(24)
print((nonce + s.crypto_box(b"frame made by python", nonce, cpk, csk)).hex())
)";
    // The order of the three input lines must match the order in which the script reads them: its
    // secret key, the node's public key, the frame.
    const auto result = Oracle::python(script, Oracle::hex(python_key.secret_key()) + "\n" +
                                                   Oracle::hex(a->own_key().public_key()) + "\n" + hex_of(frame) +
                                                   "\n");
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const auto lines = Oracle::lines(result.out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], hex_of(plain));
    // The peer key set for sealing also opens replies, since a box's shared secret is the same in
    // both directions.
    EXPECT_EQ(a->prepareReceiveMessage(bytes_of(Oracle::unhex(lines[1]))), QByteArray("frame made by python"));
}

TEST(SocketServiceText, ErrorValuesAndFlags) {
    EXPECT_EQ(SocketService::error_text(Network::SocketServiceError::MaxConnections), "SocketServiceError::MaxConnections");
    // A value without a name gives the bare prefix rather than a number or an empty text.
    EXPECT_EQ(SocketService::error_text(static_cast<Network::SocketServiceError>(17)), "SocketServiceError::");

    Workspace workspace;
    Peer peer("node-a");
    auto* connection = new WebSocketService(nullptr, peer.node.get(), peer.manager, false, false);
    connection->set_vpn(true);
    EXPECT_TRUE(connection->is_vpn());
    EXPECT_FALSE(connection->is_constant());
    // Setting the second flag must leave the first as it was, so the two are kept independently.
    connection->set_constant(true);
    EXPECT_TRUE(connection->is_vpn());
    EXPECT_TRUE(connection->is_constant());
}

// --- Handshake ---

SocketService::HandshakeMessage valid_handshake() {
    // A record that passes every rule on a fresh node, so a test can change one field and know
    // which rule refused it. It names no network.
    SocketService::HandshakeMessage message;
    message.version = SocketService::kVersion;
    message.identifier = "peer-1";
    message.your_ip = "8.8.4.4";
    // Must be set explicitly: a record that leaves this out is refused as PeerUnavailable.
    message.is_available = true;
    return message;
}

class HandshakeTest : public ::testing::Test {
protected:
    Workspace workspace;
    Peer peer{"node-a"};

    // A connection under test; outgoing when `outgoing`.
    FakeConnection* connection(bool outgoing = false, const std::string& ip = "10.0.0.5") {
        // The connection starts inactive with an empty identifier and is not put in the manager's
        // set. Several tests can therefore reuse "peer-1" without meeting the duplicate rule.
        auto* c = new FakeConnection(peer.manager, "", ip, false);
        c->outgoing = outgoing;
        return c;
    }
    // A connection already in the manager's set.
    FakeConnection* existing(const std::string& identifier, const std::string& ip, bool active = true) {
        auto* c = new FakeConnection(peer.manager, identifier, ip, active);
        // Being in this set is what makes a connection count for duplicates, room and the list
        // sent to peers.
        peer.manager->connections()->insert(c);
        return c;
    }
};

TEST_F(HandshakeTest, RulesRefuseInOrderWithTheirErrors) {
    // 40 characters is the right length, so this one fails on letter case alone; the next is
    // lowercase but one character too long.
    const std::string upper(40, 'A');
    const std::string too_long(41, 'a');
    struct Case {
        const char* name;
        std::function<void(SocketService::HandshakeMessage&)> change;
        Network::SocketServiceError error;
        QString data;
    };
    // Each case breaks a single field. The last column is the data sent with the error: the
    // offending version or network id, and empty for the other two rules.
    const std::vector<Case> cases = {
        {"newer version", [](auto& m) { m.version = "0.22.4"; }, Network::SocketServiceError::VersionTooNew, "0.22.4"},
        {"older version", [](auto& m) { m.version = "0.21.9"; }, Network::SocketServiceError::VersionTooOld, "0.21.9"},
        {"uppercase network id", [&](auto& m) { m.network_id = upper; }, Network::SocketServiceError::IncompatibleNetwork,
         QString::fromStdString(upper)},
        {"41-character network id", [&](auto& m) { m.network_id = too_long; },
         Network::SocketServiceError::IncompatibleNetwork, QString::fromStdString(too_long)},
        {"own identifier", [](auto& m) { m.identifier = "node-a"; }, Network::SocketServiceError::IncompatibleIdentifier,
         ""},
        {"peer unavailable", [](auto& m) { m.is_available = false; }, Network::SocketServiceError::PeerUnavailable, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto* conn = connection();
        QSignalSpy errors(conn, &SocketService::error);
        QSignalSpy activated(conn, &SocketService::activated);
        auto message = valid_handshake();
        c.change(message);
        EXPECT_FALSE(conn->check_first_message(message));
        // Exactly one error means checking stops at the first broken rule. The assertion also
        // guards the indexing that follows.
        ASSERT_EQ(errors.count(), 1);
        EXPECT_EQ(errors[0][0].value<Network::SocketServiceError>(), c.error);
        EXPECT_EQ(errors[0][1].toString(), c.data);
        EXPECT_EQ(activated.count(), 0);
        EXPECT_FALSE(conn->is_active());
    }
    // Checked after all the cases: no refusal wrote a network id, whichever rule failed.
    EXPECT_EQ(peer.actors.network_id_sets, 0);
}

TEST_F(HandshakeTest, OwnIdentifierIsRefusedWithoutALogLine) {
    testing_support::LogCapture log;
    auto* conn = connection();
    auto message = valid_handshake();
    message.identifier = "node-a";
    EXPECT_FALSE(conn->check_first_message(message));
    // The refusal is still returned to the caller; only the usual "Closing" line is left out.
    EXPECT_FALSE(log.contains("Closing"));
}

TEST_F(HandshakeTest, NetworkIdIsAdoptedOnlyWhenEveryRulePassed) {
    const std::string id(40, 'b');
    auto message = valid_handshake();
    message.network_id = id;
    // The network id itself is acceptable here, so the zero id afterwards shows that adoption
    // waits for the later availability rule.
    message.is_available = false;  // a later rule fails
    EXPECT_FALSE(connection()->check_first_message(message));
    EXPECT_TRUE(peer.actors.network_id().is_zero());

    // The same record with only this field changed is accepted, and the node takes over its
    // network id.
    message.is_available = true;
    auto* conn = connection();
    QSignalSpy activated(conn, &SocketService::activated);
    EXPECT_TRUE(conn->check_first_message(message));
    EXPECT_EQ(activated.count(), 1);
    EXPECT_EQ(peer.actors.network_id().to_string(), id);

    // A node that knows its network refuses another one and keeps running.
    message.network_id = std::string(40, 'c');
    auto* other = connection();
    QSignalSpy errors(other, &SocketService::error);
    EXPECT_FALSE(other->check_first_message(message));
    ASSERT_EQ(errors.count(), 1);
    EXPECT_EQ(errors[0][0].value<Network::SocketServiceError>(), Network::SocketServiceError::IncompatibleNetwork);
    // The refused record leaves the adopted id untouched, so the first accepted peer settles the
    // network.
    EXPECT_EQ(peer.actors.network_id().to_string(), id);
}

TEST_F(HandshakeTest, AcceptanceActivatesSharesAndKeepsOnlyPublicAddresses) {
    auto* conn = connection();
    QSignalSpy shared(conn, &SocketService::shareConnections);
    auto message = valid_handshake();
    // Each pair is an address and an identifier. Acceptance passes both on in one signal as a set.
    message.connections = {{"1.2.3.4", "x"}, {"5.6.7.8", "y"}};
    EXPECT_TRUE(conn->check_first_message(message));
    EXPECT_TRUE(conn->is_active());
    EXPECT_EQ(conn->identifier(), QStringLiteral("peer-1"));
    ASSERT_EQ(shared.count(), 1);
    EXPECT_EQ(shared[0][0].value<std::set<SocketService::SocketPair>>().size(), 2u);
    // The address the peer reported for this node becomes the manager's public address.
    EXPECT_EQ(peer.manager->public_ip(), "8.8.4.4");

    // An unusable reported address does not cost the peer its connection. The handshake is
    // accepted and the earlier public address stays.
    for (const char* address : {"127.0.0.1", "not an address", ""}) {
        message.your_ip = address;
        message.identifier = std::string("peer-") + address;
        EXPECT_TRUE(connection()->check_first_message(message));
        EXPECT_EQ(peer.manager->public_ip(), "8.8.4.4") << address;
    }
}

TEST_F(HandshakeTest, UnavailablePeerStillSharesItsConnections) {
    auto* conn = connection();
    QSignalSpy shared(conn, &SocketService::shareConnections);
    // The text has no is_available, which then reads as false and leads to the refusal below.
    auto read = Json::deserialize<SocketService::HandshakeMessage>(R"({"version":"0.22.3","identifier":"peer-1"})");
    ASSERT_TRUE(read);
    QSignalSpy errors(conn, &SocketService::error);
    EXPECT_FALSE(conn->check_first_message(*read));
    ASSERT_EQ(errors.count(), 1);
    EXPECT_EQ(errors[0][0].value<Network::SocketServiceError>(), Network::SocketServiceError::PeerUnavailable);
    // The signal comes once although the peer is refused and its list is empty, so sharing happens
    // before the availability rule ends the check.
    EXPECT_EQ(shared.count(), 1);
}

TEST_F(HandshakeTest, RoomIsCountedWithoutTheNewConnection) {
    // Identifiers run from p0 to p998, all different, while the modulo keeps the last part of the
    // address between 0 and 249. Addresses repeat, but that does not lower the count.
    for (int i = 0; i < 999; ++i) existing("p" + std::to_string(i), "10.1.0." + std::to_string(i % 250));
    auto* accepted = connection();
    // 999 active connections leave room for one more. The connection being checked does not count
    // itself.
    EXPECT_TRUE(accepted->check_first_message(valid_handshake()));
    EXPECT_EQ(peer.manager->active_connections_count(), 999) << "the accepted one is not in the set";

    // The set now holds 1000 active connections, so the next handshake meets the limit.
    existing("p999", "10.2.0.1");
    auto* refused = connection();
    QSignalSpy errors(refused, &SocketService::error);
    auto message = valid_handshake();
    message.identifier = "peer-2";
    EXPECT_FALSE(refused->check_first_message(message));
    ASSERT_EQ(errors.count(), 1);
    EXPECT_EQ(errors[0][0].value<Network::SocketServiceError>(), Network::SocketServiceError::MaxConnections);
}

TEST_F(HandshakeTest, SecondConnectionOfAnIdentifier) {
    struct Case {
        const char* name;
        bool outgoing;
        std::string older_ip;
        bool replaced;
    };
    const std::vector<Case> cases = {
        {"unsolicited claim from another address", false, "10.9.9.9", false},
        {"incoming from the same address", false, "10.0.0.5", true},
        {"dialled by this node", true, "10.9.9.9", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto* older = existing("peer-1", c.older_ip);
        auto* conn = connection(c.outgoing, "10.0.0.5");
        QSignalSpy errors(conn, &SocketService::error);
        const bool accepted = conn->check_first_message(valid_handshake());
        EXPECT_EQ(accepted, c.replaced);
        // The older connection stays active exactly when the new one is refused, so replacing also
        // means deactivating.
        EXPECT_EQ(older->is_active(), !c.replaced);
        if (!c.replaced) {
            ASSERT_EQ(errors.count(), 1);
            EXPECT_EQ(errors[0][0].value<Network::SocketServiceError>(),
                      Network::SocketServiceError::DuplicateIdentifier);
        }
        // Without this, the older connection of one case would still be in the set as a "peer-1"
        // for the next.
        peer.manager->connections()->clear();
    }
}

TEST_F(HandshakeTest, BuiltHandshakeListsActivePeersOnce) {
    // Of the five entries only "a" is listed, and once. The inactive "b", the receiver's own
    // address and the empty address are all left out.
    existing("a", "10.0.0.2");
    existing("a", "10.0.0.2");  // the same pair again
    existing("b", "10.0.0.3", false);
    existing("c", "10.0.0.9");  // the receiving peer's own address
    existing("d", "");
    auto* conn = connection(false, "10.0.0.9");
    // The whole text is compared, so field order counts too. A node without a network writes 40
    // zeros, and your_ip is the address of the connection the message is for.
    EXPECT_EQ(conn->generate_first_message().toStdString(),
              R"({"network_id":"0000000000000000000000000000000000000000","version":"0.22.3","identifier":"node-a",)"
              R"("socket_type":0,"your_ip":"10.0.0.9","connections":[{"ip":"10.0.0.2","identifier":"a"}],)"
              R"("is_available":true,"socket_mode":0})");
}

TEST(HandshakeRecord, ReadingRules) {
    struct Case {
        const char* text;
        bool ok;
    };
    // Scalars may arrive in another type: "1" for a number, true for a number, 1 for a flag.
    // Unknown fields are ignored. A number for the version, an object for the list, a root that is
    // not an object, or cut-off text makes the read fail.
    const std::vector<Case> cases = {
        {R"({"socket_mode":"1","socket_type":true,"is_available":1,"extra":[1]})", true},
        {R"({"connections":[{"ip":"a","identifier":"b"},{"ip":"a","identifier":"b"}]})", true},
        {R"({"version":3})", false},
        {R"({"connections":{"ip":"a"}})", false},
        {R"([1,2])", false},
        {R"({"version":"0.22.3")", false},
    };
    for (const auto& c : cases) {
        const auto read = Json::deserialize<SocketService::HandshakeMessage>(c.text);
        EXPECT_EQ(read.has_value(), c.ok) << c.text;
    }
    const auto read = Json::deserialize<SocketService::HandshakeMessage>(cases[0].text);
    // The text "1" became the number behind Dedicated.
    EXPECT_EQ(read->socket_mode, SocketMode::Dedicated);
    EXPECT_TRUE(read->is_available);
    // This field is not in the text, so it keeps its default.
    EXPECT_FALSE(read->sender_constant);
    // Two equal pairs collapse into one, as the connections are held as a set.
    EXPECT_EQ(Json::deserialize<SocketService::HandshakeMessage>(cases[1].text)->connections.size(), 1u);
}

// --- Reachability ---

TEST(NetworkStatusTest, FollowsReachabilityAndEmitsOnlyChanges) {
    // Must exist before the status object, whose constructor writes the line checked below.
    testing_support::LogCapture log;
    NetworkStatus status(nullptr);
    // No reachability backend is loaded in the tests.
    EXPECT_EQ(status.status(), NetworkStatus::Status::Unknown);
    EXPECT_TRUE(log.contains("[NetworkStatus] Can't detect network status"));

    QSignalSpy changes(&status, &NetworkStatus::statusChanged);
    using R = QNetworkInformation::Reachability;
    // Three calls give two signals: Unknown to Online, nothing for the repeat, then Online to
    // Offline.
    status.onReachabilityChanged(R::Online);
    status.onReachabilityChanged(R::Online);
    status.onReachabilityChanged(R::Disconnected);
    ASSERT_EQ(changes.count(), 2);
    EXPECT_EQ(changes[0][0].value<NetworkStatus::Status>(), NetworkStatus::Status::Online);
    EXPECT_EQ(changes[1][0].value<NetworkStatus::Status>(), NetworkStatus::Status::Offline);

    // Anything short of Online counts as Offline, even the library's Unknown. The status Unknown
    // is thus the starting value, not a result of the mapping.
    for (R value : {R::Site, R::Local, R::Unknown}) EXPECT_EQ(NetworkStatus::map(value), NetworkStatus::Status::Offline);
    // Returns to Online first, so the check below would notice if the value 7, outside the
    // enumeration, were taken as Offline. Such a value leaves the status as it was.
    status.onReachabilityChanged(R::Online);
    status.onReachabilityChanged(static_cast<R>(7));
    EXPECT_EQ(status.status(), NetworkStatus::Status::Online);
}

}  // namespace
