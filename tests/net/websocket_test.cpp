// WebSocket connections on 127.0.0.1: two nodes of this code base, and an
// independent peer written in Python that shares nothing with the node.

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "common/net_namespace.h"
#include "net_support.h"
#include "network/message_frame.h"
#include "network/websocket_service.h"

using namespace nettest;
using testnet::waitUntil;

namespace {

// The one connection of a manager.
WebSocketService* only_connection(NetworkManager* manager) {
    auto locked = *manager->connections();
    // With no connection or more than one there is no single answer, so the result is null; the
    // dynamic_cast gives null too when the connection is of another class.
    if (locked->size() != 1) return nullptr;
    return dynamic_cast<WebSocketService*>(*locked->begin());
}

// A signed Custom envelope from the peer's system actor carrying text.
QByteArray custom_frame(const Peer& from, const std::string& text) {
    // The text is packed, wrapped and signed with the key of the same actor it names as sender. A
    // test can pass the result straight to WebSocketService::send_message and so choose the
    // priority itself instead of going through the manager.
    const std::string payload = MessagePack::serialize(CustomMessage{from.identity.id, text});
    const MessageBody body =
        make_init_message(payload, SendMode::Neighbours, MessageType::Custom, MessageStatus::NoStatus, from.identity.id, "");
    const std::string frame = *MessageFrame::sign(body, from.identity.key);
    return QByteArray(frame.data(), static_cast<qsizetype>(frame.size()));
}

// Texts of the Custom messages a node handed to its VPN side, in order.
class CustomLog {
public:
    // The lambda holds this and the connection has no context object, so it lasts as long as the
    // manager: keep the log at one address and alive while messages may still arrive. Texts are
    // caught only from here on, so tests build the log before anything is sent.
    explicit CustomLog(NetworkManager* manager) {
        QObject::connect(manager, &NetworkManager::customMessageReceived,
                         [this](NetworkPackageStorage, CustomMessage message) { texts.push_back(message.data); });
    }
    std::vector<std::string> texts;
};

// Two nodes in one process that know each other's public keys before they meet. Only the server is
// started; the client dials it in connect_both, which each test calls itself so that it can attach
// spies or lower limits first.
class LoopbackTest : public ::testing::Test {
protected:
    Workspace workspace;
    quint16 port = free_port();
    Peer server{"node-a", true};
    Peer client{"node-b", true};

    void SetUp() override {
        server.manager->set_server_port(port);
        client.manager->set_server_port(port);
        server.actors.learn(client.identity.id, KeyPublic(client.identity.key.public_key()));
        client.actors.learn(server.identity.id, KeyPublic(server.identity.key.public_key()));
        server.manager->startNetwork();
        ASSERT_TRUE(server.manager->serverStatus(Network::Protocol::WebSocket));
    }

    void connect_both() {
        client.manager->connectToWebSocket(QStringLiteral("127.0.0.1"), port, false, false, false);
        // The two ends become active at different moments, so both counts are awaited. A failed
        // ASSERT returns only from this helper and the calling test goes on, which is why several
        // tests check the pointer from only_connection before using it.
        ASSERT_TRUE(waitUntil(
            [&] {
                return server.manager->active_connections_count() == 1 &&
                       client.manager->active_connections_count() == 1;
            },
            10000));
    }
};

TEST_F(LoopbackTest, KeyExchangeAndHandshakeActivateBothEnds) {
    // A QSignalSpy records only what is emitted after it is built, so both must exist before
    // connect_both. The counts of 1 below also rule out a second activation.
    QSignalSpy server_activated(server.manager, &NetworkManager::newSocketActivatedWithParams);
    QSignalSpy client_activated(client.manager, &NetworkManager::newSocketActivatedWithParams);
    connect_both();
    EXPECT_EQ(only_connection(server.manager)->identifier(), QStringLiteral("node-b"));
    EXPECT_EQ(only_connection(client.manager)->identifier(), QStringLiteral("node-a"));
    EXPECT_EQ(only_connection(client.manager)->ip(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(server_activated.count(), 1);
    EXPECT_EQ(client_activated.count(), 1);

    // A message through the managers reaches the other side's VPN handler.
    CustomLog received(server.manager);
    const std::string id = client.manager->send_message(CustomMessage{client.identity.id, "hello"},
                                                        MessageType::Custom, SendMode::Neighbours,
                                                        MessageStatus::NoStatus);
    EXPECT_EQ(id.size(), 15u);
    ASSERT_TRUE(waitUntil([&] { return !received.texts.empty(); }, 5000));
    EXPECT_EQ(received.texts, std::vector<std::string>{"hello"});
}

TEST_F(LoopbackTest, HighPriorityOvertakesQueuedLowPriority) {
    connect_both();
    CustomLog received(server.manager);
    WebSocketService* connection = only_connection(client.manager);
    ASSERT_NE(connection, nullptr);
    // These sends run without returning to the event loop, so nothing is written until all are
    // queued and the priorities decide the order. Five low, one normal and one high go in; high,
    // normal, then low-0 to low-4 come out, the low ones in the order they were sent.
    for (int i = 0; i < 5; ++i) connection->send_message(custom_frame(client, "low-" + std::to_string(i)), SocketService::Low);
    connection->send_message(custom_frame(client, "normal"), SocketService::Normal);
    connection->send_message(custom_frame(client, "high"), SocketService::High);
    connection->send_message(custom_frame(client, "ignored"), static_cast<SocketService::Priority>(3));
    ASSERT_TRUE(waitUntil([&] { return received.texts.size() >= 7; }, 5000));
    // The wait ends at the seventh text. Pumping a little longer gives an eighth, the one sent
    // with the unnamed priority 3, the chance to arrive and fail the exact comparison.
    testnet::pumpEvents(100);
    EXPECT_EQ(received.texts, (std::vector<std::string>{"high", "normal", "low-0", "low-1", "low-2", "low-3", "low-4"}));
}

TEST_F(LoopbackTest, ClosingEndsBothSidesOnce) {
    connect_both();
    WebSocketService* connection = only_connection(client.manager);
    QSignalSpy disconnected(connection, &SocketService::disconnected);
    connection->closeSocket();
    // The second close must have no effect. The count is read with no event processing in between,
    // so the one signal has to come from within closeSocket, not from a later event.
    connection->closeSocket();
    EXPECT_EQ(disconnected.count(), 1);
    EXPECT_FALSE(connection->is_active());
    EXPECT_TRUE(waitUntil([&] { return server.manager->connections()->empty(); }, 5000));
    EXPECT_EQ(client.manager->active_connections_count(), 0);
}

TEST_F(LoopbackTest, APeerThatLetsTooMuchPileUpIsClosed) {
    connect_both();
    testing_support::LogCapture log;
    WebSocketService* connection = only_connection(client.manager);
    // The loop sends 65 messages of 1048576 bytes. The first 64 add up to 67108864, the figure in
    // the log line; the 65th finds that much already waiting and makes the node close the
    // connection. The refused message is not part of the figure.
    const QByteArray mebibyte(1 << 20, 'm');
    // Nothing is written while this loop runs, so everything stays queued.
    for (int i = 0; i <= 64; ++i) connection->send_message(mebibyte, SocketService::Low);
    EXPECT_TRUE(waitUntil([&] { return client.manager->connections()->empty(); }, 10000));
    EXPECT_TRUE(log.contains("does not read: 67108864 bytes waiting, closing")) << log.text();
}

TEST_F(LoopbackTest, SendingBeforeActivationIsRefused) {
    testing_support::LogCapture log;
    auto* connection = new WebSocketService(nullptr, client.node.get(), client.manager, false, false);
    connection->send_message(QByteArray("0123456789012345678901234567890123456789"), SocketService::High);
    EXPECT_TRUE(log.contains("[WS] Try to send without activation 01234567890123456789012345678901234\n") ||
                log.contains("[WS] Try to send without activation 01234567890123456789012345678901234"));
    EXPECT_FALSE(log.contains("0123456789012345678901234567890123456789"));
}

// --- The independent peer ---

class PythonPeerTest : public ::testing::Test {
protected:
    Workspace workspace;
    quint16 port = free_port();
    Peer node{"node-a", true};
    KeyPrivate python_actor = KeyPrivate::generate_random();
    PythonPeer python;

    void SetUp() override {
        node.manager->set_server_port(port);
        node.actors.learn(Actor<KeyPrivate>::id_for_key(python_actor.public_key()),
                          KeyPublic(python_actor.public_key()));
        node.manager->startNetwork();
        ASSERT_TRUE(node.manager->serverStatus(Network::Protocol::WebSocket));
    }
    void start(const std::string& scenario, const QJsonObject& options = {}) {
        python.start(scenario, port, python_actor, KeyPublic(node.identity.key.public_key()), options);
    }
};

TEST_F(PythonPeerTest, CompletesKeyExchangeHandshakeAndSignedMessages) {
    CustomLog received(node.manager);
    start("handshake", QJsonObject{{"receive", 1}});

    const auto handshake = python.wait_event("handshake");
    ASSERT_TRUE(handshake) << python.log();
    const QString text = (*handshake)["text"].toString();
    // The prefix runs to the closing brace, so adding, renaming or reordering a handshake field
    // fails here, as does another version. The address in your_ip is the peer's as the node sees
    // it, and connections is empty because no other peer is there.
    EXPECT_TRUE(text.startsWith(QStringLiteral(R"({"network_id":"0000000000000000000000000000000000000000",)"
                                               R"("version":"0.22.3","identifier":"node-a","socket_type":0,)"
                                               R"("your_ip":"127.0.0.1","connections":[],"is_available":true,)"
                                               R"("socket_mode":0})")))
        << text.toStdString();

    ASSERT_TRUE(waitUntil([&] { return node.manager->active_connections_count() == 1; }, 10000)) << python.log();
    ASSERT_TRUE(waitUntil([&] { return !received.texts.empty(); }, 10000)) << python.log();
    EXPECT_EQ(received.texts, std::vector<std::string>{"after"});
    EXPECT_EQ(only_connection(node.manager)->identifier(), QStringLiteral("python-peer"));

    // The node's envelope verifies with PyNaCl over the 64 hex characters of
    // the envelope's hash, which b3sum computes the same.
    const std::string id = node.manager->send_message(CustomMessage{node.identity.id, "from the node"},
                                                      MessageType::Custom, SendMode::Neighbours,
                                                      MessageStatus::Request);
    ASSERT_FALSE(id.empty());
    const auto binary = python.wait_event("binary");
    ASSERT_TRUE(binary) << python.log();
    EXPECT_TRUE((*binary)["verified"].toBool());
    EXPECT_EQ((*binary)["message_id"].toString().toStdString(), id);
    EXPECT_EQ((*binary)["origin"].toString().toStdString(), node.identity.id.to_string());
    // Type and status are compared as plain numbers, since the script knows nothing of the C++
    // enums: Custom travels as 0 and Request as 1. Renumbering either enum would break peers
    // written apart from this code.
    EXPECT_EQ((*binary)["type"].toInt(), 0);
    EXPECT_EQ((*binary)["status"].toInt(), 1);
    EXPECT_EQ((*binary)["hash"].toString().size(), 64);
}

TEST_F(PythonPeerTest, EarlyFrameIsDeliveredFirstAfterActivation) {
    testing_support::LogCapture log;
    CustomLog received(node.manager);
    start("early", QJsonObject{{"linger", 3}});
    // The script's first frame arrives before the connection is active. It is held and handed over
    // on activation, ahead of what came later; the log lines below show that it went through the
    // cache and was not simply handled at once.
    ASSERT_TRUE(waitUntil([&] { return received.texts.size() == 2; }, 10000)) << python.log();
    EXPECT_EQ(received.texts, (std::vector<std::string>{"early", "after"}));
    EXPECT_TRUE(log.contains("[WS] Message cached until activation. Cache size: 1"));
    EXPECT_TRUE(log.contains("-------------------------------- processCachedMessages"));
}

TEST_F(PythonPeerTest, ErrorNotices) {
    // Set exactly one of logged and answer. The loop looks at logged only when answer is null, so
    // a case with both would leave its log line unchecked, and one with neither would pass null to
    // contains.
    struct Case {
        const char* notice;
        const char* logged;   // the node's log line, or null
        const char* answer;   // what the node sends back before closing, or null
    };
    // A notice must be the whole text, "Error " and a number. 8 is known and logged by name; 99
    // has the right form but no name, so the line ends right after the colons. "Error 8x" and "An
    // Error 8 inside" do not have the form and are answered with "Error 7".
    const std::vector<Case> cases = {
        {"Error 8", "[WS] Error received (from ip: 127.0.0.1, id: ): SocketServiceError::MaxConnections", nullptr},
        {"Error 99", "[WS] Error received (from ip: 127.0.0.1, id: ): SocketServiceError::\n", nullptr},
        {"Error 8x", nullptr, "Error 7"},
        {"An Error 8 inside", nullptr, "Error 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.notice);
        testing_support::LogCapture log;
        PythonPeer peer;
        peer.start("notice", port, python_actor, KeyPublic(node.identity.key.public_key()),
                   QJsonObject{{"notice", c.notice}});
        const auto closed = peer.wait_event("closed");
        ASSERT_TRUE(closed) << peer.log();
        const auto texts = peer.events("text");
        if (c.answer != nullptr) {
            ASSERT_EQ(texts.size(), 1u) << peer.log();
            EXPECT_EQ(texts[0]["text"].toString().toStdString(), c.answer);
        } else {
            EXPECT_TRUE(texts.empty()) << peer.log();
            EXPECT_TRUE(log.contains(c.logged)) << log.text();
        }
        EXPECT_TRUE(waitUntil([&] { return node.manager->connections()->empty(); }, 5000));
    }
}

// A key frame of another length than 32 bytes is refused, not padded or cut
// into some other key: the node sends no handshake and closes.
TEST_F(PythonPeerTest, KeyOfAnotherLengthIsRefused) {
    for (const int length : {3, 31, 33}) {
        SCOPED_TRACE(length);
        testing_support::LogCapture log;
        PythonPeer peer;
        peer.start("key", port, python_actor, KeyPublic(node.identity.key.public_key()),
                   QJsonObject{{"key_length", length}});
        ASSERT_TRUE(peer.wait_event("closed", 15000)) << peer.log();
        EXPECT_TRUE(peer.events("received").empty()) << peer.log();
        EXPECT_TRUE(log.contains("SocketServiceError::IncorrectPublicKey")) << log.text();
        EXPECT_TRUE(waitUntil([&] { return node.manager->connections()->empty(); }, 5000));
    }
}

TEST_F(PythonPeerTest, TooMuchBeforeTheHandshakeCloses) {
    testing_support::LogCapture log;
    // What is exceeded here is the total held before activation, not the size of one message, so
    // the incoming limits are left alone.
    start("overflow", QJsonObject{{"megabytes", 12}});
    ASSERT_TRUE(python.wait_event("closed", 30000)) << python.log();
    EXPECT_TRUE(log.contains("Too many messages before activation")) << log.text();
    EXPECT_TRUE(waitUntil([&] { return node.manager->connections()->empty(); }, 5000));
}

TEST_F(PythonPeerTest, OversizedMessagesCloseThePeer) {
    // Bounds lowered so the test moves megabytes, not hundreds of them.
    constexpr int kBefore = 1 << 20;
    // The cases stay 4096 bytes off a bound of 4194304. The accepted text has 4190208 bytes, and
    // the margin leaves room for the envelope around it; the refused one has 4198400 and is over
    // the bound by its text alone.
    constexpr int kActive = 4 << 20;
    struct Case {
        const char* name;
        QJsonObject options;
        bool delivered;  // the message reaches the VPN side and the peer stays
    };
    const std::vector<Case> cases = {
        {"within the bound after activation", QJsonObject{{"after", kActive - 4096}}, true},
        {"above the bound after activation", QJsonObject{{"after", kActive + 4096}}, false},
        // Far below the early-frame bound, but above the bound before activation.
        {"above the bound before activation", QJsonObject{{"before", kBefore + 4096}}, false},
    };
    // The limits are static, so they hold for the connections of the whole process. They are
    // lowered before the first peer connects, and Restore undoes that on leaving the test, even
    // when an ASSERT returns early.
    WebSocketService::set_incoming_limits(kBefore, kActive);
    struct Restore {
        ~Restore() { WebSocketService::set_incoming_limits(0, 0); }
    } restore;
    CustomLog received(node.manager);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        received.texts.clear();
        {
            // The script is ended at the closing brace of this block. In the delivered case the
            // connection stays open until then, so the wait for an empty list has to come after
            // it.
            PythonPeer peer;
            QJsonObject options = c.options;
            // The peer keeps its end open this long after sending (it is
            // ended by the test once the outcome is seen).
            options["wait"] = 60;
            peer.start("big", port, python_actor, KeyPublic(node.identity.key.public_key()), options);
            if (c.delivered) {
                ASSERT_TRUE(waitUntil([&] { return received.texts.size() == 1; }, 30000)) << peer.log();
                EXPECT_EQ(received.texts[0].size(), static_cast<size_t>(kActive - 4096));
                EXPECT_EQ(node.manager->active_connections_count(), 1);
                EXPECT_TRUE(peer.events("closed").empty()) << peer.log();
            } else {
                // The node closes with "too much data" (1009); a peer still
                // sending may see only the dropped connection (1006).
                const auto closed = peer.wait_event("closed", 30000);
                ASSERT_TRUE(closed) << peer.log();
                const int code = (*closed)["code"].toInt();
                EXPECT_TRUE(code == 1009 || code == 1006) << code;
                EXPECT_TRUE(received.texts.empty());
            }
        }
        EXPECT_TRUE(waitUntil([&] { return node.manager->connections()->empty(); }, 10000));
    }
}

TEST_F(LoopbackTest, TheDiallingSideBoundsWhatItReceivesToo) {
    // Bounds lowered (before the sockets are made) so the test moves
    // megabytes; the node that dialled receives from the one it reached.
    WebSocketService::set_incoming_limits(1 << 20, 4 << 20);
    struct Restore {
        ~Restore() { WebSocketService::set_incoming_limits(0, 0); }
    } restore;
    connect_both();
    WebSocketService* sender = only_connection(server.manager);
    WebSocketService* receiver = only_connection(client.manager);
    ASSERT_NE(sender, nullptr);
    ASSERT_NE(receiver, nullptr);
    // The handshake has already been counted, so growth is measured from here. The 3 MiB message
    // is above the 1 MiB bound that holds before activation and below the 4 MiB bound after it, so
    // its arrival shows which one applies. The 5 MiB message further down is above both.
    const uint32_t before = receiver->bytes_incoming();
    sender->send_message(QByteArray(3 << 20, 'a'), SocketService::Normal);
    ASSERT_TRUE(waitUntil([&] { return receiver->bytes_incoming() >= before + (3u << 20); }, 20000));
    EXPECT_EQ(client.manager->active_connections_count(), 1);

    sender->send_message(QByteArray(5 << 20, 'b'), SocketService::Normal);
    EXPECT_TRUE(waitUntil([&] { return client.manager->connections()->empty(); }, 20000));
    EXPECT_TRUE(waitUntil([&] { return server.manager->connections()->empty(); }, 20000));
}

TEST_F(LoopbackTest, OneEnvelopeLargerThanTheQueueBoundWaitsBesideTheOthers) {
    connect_both();
    WebSocketService* connection = only_connection(client.manager);
    ASSERT_NE(connection, nullptr);
    testing_support::LogCapture log;
    // Nothing is written while these run, so everything stays queued: one
    // envelope above the bound (plain bytes: only its size matters here)
    // and a full bound of ordinary envelopes beside it are taken.
    const QByteArray big(WebSocketService::kMaxQueuedBytes + 1, 'b');
    connection->send_message(big, SocketService::Normal);
    const QByteArray mebibyte(1 << 20, 'm');
    for (int i = 0; i < 64; ++i) connection->send_message(mebibyte, SocketService::Low);
    EXPECT_FALSE(log.contains("does not read")) << log.text();

    // A second big envelope while the first still waits means the peer is
    // not reading: the connection closes.
    connection->send_message(big, SocketService::Low);
    // The figure is what waits without the refused envelope: 67108865 for the first big one plus
    // 64 times 1048576, which is 67108864, makes 134217729. No events are processed between the
    // send and this line, so the check happens within send_message.
    EXPECT_TRUE(log.contains("does not read: 134217729 bytes waiting, closing")) << log.text();
    EXPECT_TRUE(waitUntil([&] { return client.manager->connections()->empty(); }, 10000));
}

TEST_F(PythonPeerTest, SilentPeerIsClosedAfterTheHandshakeTime) {
    // Set before the script connects, so that its connection gets the short time. The 30000 is put
    // back before the ASSERT, which could otherwise return early and leave 500 ms for later tests.
    WebSocketService::set_handshake_timeout_ms(500);
    start("silent");
    const auto closed = python.wait_event("closed", 10000);
    WebSocketService::set_handshake_timeout_ms(30000);
    ASSERT_TRUE(closed) << python.log();
    EXPECT_TRUE(node.manager->connections()->empty());
}

TEST_F(PythonPeerTest, WritingPausesAtTenMebibytesUnsentAndResumes) {
    constexpr int kLarge = 16;
    // The count to receive is the sixteen large envelopes plus the urgent one, 17. The script
    // stalls and keeps its buffers small, so that the bytes pile up on the node's side and not in
    // the peer.
    start("stall", QJsonObject{{"stall_seconds", 4}, {"receive", kLarge + 1}, {"max_queue", 1},
                               {"read_limit", 4096}, {"receive_buffer", 4096}});
    ASSERT_TRUE(waitUntil([&] { return node.manager->active_connections_count() == 1; }, 10000)) << python.log();
    WebSocketService* connection = only_connection(node.manager);
    ASSERT_NE(connection, nullptr);

    // Sixteen envelopes of 1 MiB each: more than the socket may hold unsent.
    const Peer& self = node;
    for (int i = 0; i < kLarge; ++i) {
        connection->send_message(custom_frame(self, std::string(1 << 20, static_cast<char>('a' + i))),
                                 SocketService::Low);
    }
    // The pause has to come while some of the sixteen are still queued, or the urgent envelope
    // would have nothing to overtake. With envelopes of over 1 MiB the limit need not be met
    // exactly, hence the GE.
    ASSERT_TRUE(waitUntil([&] { return connection->dequeue_paused(); }, 10000));
    EXPECT_GE(connection->socket()->bytesToWrite(), WebSocketService::kMaxUnsentBytes);
    // Queued while paused, the high envelope goes out before the low ones left.
    connection->send_message(custom_frame(self, "urgent"), SocketService::High);

    ASSERT_TRUE(python.wait_event("done", 60000)) << python.log();
    const auto frames = python.events("binary");
    ASSERT_EQ(frames.size(), static_cast<size_t>(kLarge + 1));
    // Starting at the size makes the comparison fail when no urgent frame is found. With 17 frames
    // the last index is 16, so the urgent one must be at 15 or earlier, with at least one low
    // envelope behind it.
    size_t urgent = frames.size();
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_TRUE(frames[i]["verified"].toBool());
        if (frames[i].contains("data")) urgent = i;
    }
    EXPECT_LT(urgent, frames.size() - 1) << "the high envelope overtook the low ones still queued";
}

}  // namespace
