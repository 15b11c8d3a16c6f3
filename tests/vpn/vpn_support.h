/*
 * Lets tests drive a VPNConnectorManager without building tunnels. ConnectorTest gives the
 * connector a FakeVpnManager and a fixed clock, and the connector reaches everything else through
 * FakeVpnNode. A test registers fake connections with add, passes a signed message in through
 * deliver, then reads the recorded frames back with sent and the pending handshakes with cache.
 * Both fakes are steered by public fields, which a test sets before the call and checks after it.
 */
#pragma once
// Support for the VPN connector tests: a VPN manager that only reports what
// it is told, a node whose network manager is real (on fake connections that
// record what they are given), and a fixture that hands the connector
// messages from a peer's actor and reads back what it sent.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QDateTime>
#include <gtest/gtest.h>

#include "SRC/vpn_config_storage.h"
#include "SRC/vpn_connector_manager.h"
#include "SRC/vpn_messages.h"
#include "SRC/vpn_node.h"
#include "network/message_frame.h"
#include "net/net_support.h"
#include "wireguard/vpnmanager.h"

namespace vpntest {

class FakeVpnManager : public morvath::vpn::VPNManager {
public:
    // Assigned in the constructor body, so these two fixed keys replace whatever the base
    // constructor may have put there.
    FakeVpnManager() { publicKeys = {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "BBBB"}; }
    void connectAsClient(Config&) override {}
    void connectAsProxy(Config&) override {}
    void connectAsServer(Config&) override {}
    bool canBeServer() override { return server; }
    // The throw comes before proxy is read, so with throw_on_proxy set the value of proxy has no
    // effect.
    bool canBeProxy() override {
        if (throw_on_proxy) throw std::runtime_error("proxy check failed");
        return proxy;
    }
    void createKeys() override {}
    // Notes the index exactly as passed, nullopt included, so a test can tell "one tunnel" from
    // "no index given". The state drops to NONE even when configs still holds entries from
    // add_live.
    void disconnect(std::optional<int> index) override {
        disconnects.push_back(index);
        state = morvath::vpn::NONE;
    }
    // The connectAs calls above change nothing, so this is how a test makes the manager look
    // connected.
    void set_connected(bool on) { state = on ? morvath::vpn::CLIENT : morvath::vpn::NONE; }
    // Takes the inherited mutex because it changes the inherited configs. A missing entry is
    // created with default values; a second call with the same index changes nothing.
    void add_live(int index) {
        std::lock_guard lock(mutex);
        configs[index].chainIndex = index;
    }

    bool server = true;
    bool proxy = true;
    bool throw_on_proxy = false;
    std::vector<std::optional<int>> disconnects;
};

class FakeVpnNode : public VpnNode {
public:
    bool vpn_enabled() const override { return enabled; }
    NetworkManager* network() override { return peer.manager; }
    std::string network_identifier() const override { return identifier; }
    std::pair<QString, QString> getInitPublicIPAndCountry() const override { return {ip, country}; }
    VPNConfigStorage& vpn_storage() override { return storage; }
    // Gives an empty ActorId while the identity is not loaded, which lets a test model a node
    // without a system actor by clearing peer.identity.loaded.
    ActorId vpn_system_actor_id() const override { return peer.identity.loaded ? peer.identity.id : ActorId(); }
    std::string vpn_stored_file(const ActorId&, const std::string&) override { return stored; }
    // An empty address asks for the node's own and gets lookup; any other is echoed back with
    // Germany, a country that differs from the node's own default. Empty queries are recorded too.
    std::pair<QString, QString> vpn_lookup_public_ip(const QString& address) override {
        lookups.push_back(address);
        return address.isEmpty() ? lookup : std::make_pair(address, QStringLiteral("Germany"));
    }
    void set_vpn_reward_factor(const std::string& decimal) override { factors.push_back(decimal); }
    void vpn_connected(const std::pair<QString, QString>& publicIPAndCountry, bool proxy) override {
        connected.emplace_back(publicIPAndCountry, proxy);
    }

    nettest::Peer peer{"node-self", true};
    VPNConfigStorage storage;
    bool enabled = true;
    std::string identifier = "node-self";
    QString ip = QStringLiteral("10.9.0.1");
    QString country = QStringLiteral("United States");
    std::string stored;
    // The own address a lookup gives now (through a tunnel, once one is up).
    std::pair<QString, QString> lookup{QStringLiteral("10.9.0.7"), QStringLiteral("United States")};
    std::vector<QString> lookups;
    std::vector<std::string> factors;
    std::vector<std::pair<std::pair<QString, QString>, bool>> connected;
};

// One message a fake connection was given, opened.
struct Sent {
    MessageBody body;
    std::string data;  // the CustomMessage's data
    // Data that does not parse fails the running test, yet a default message is returned so the
    // caller never dereferences an empty optional.
    VPNMessage message() const {
        auto read = MessagePack::deserialize<VPNMessage>(data);
        EXPECT_TRUE(read.has_value());
        return read ? *read : VPNMessage{};
    }
};

class ConnectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        connector.vpnManager = vpn;
        // The lambda reads the member on each call, so a test moves time by assigning to clock.
        connector.set_clock([this] { return clock; });
        // Only stranger's key is made known here; other stays unlearned unless a test does it.
        node.peer.actors.learn(stranger.id, KeyPublic(stranger.key.public_key()));
    }

    std::string self() const { return node.peer.identity.id.to_string(); }

    nettest::FakeConnection* add(const std::string& identifier, const std::string& ip) {
        auto* connection = new nettest::FakeConnection(node.peer.manager, identifier, ip);
        node.peer.manager->connections()->insert(connection);
        return connection;
    }

    // A message built by `from` (its senderActorID and, when asked, its
    // systemActorID are that actor's).
    static VPNMessage built_by(const nettest::FakeIdentity& from, bool requester = true) {
        VPNMessage message;
        message.senderActorID = from.id.to_string();
        // Without this the message has a sender but names no system actor, which is how a test
        // sets the two roles apart.
        if (requester) message.systemActorID = from.id.to_string();
        // Fixed, so an entry made by add_entry with "hs-1" belongs to the same handshake.
        message.handshakeID = "hs-1";
        return message;
    }

    // The received form of a payload signed by `from`, from connection
    // `identifier`. A Request is recorded as received, so replies find it.
    NetworkPackageStorage incoming(const nettest::FakeIdentity& from, const std::string& payload,
                                   MessageStatus status, const std::string& identifier = "n1",
                                   SendMode mode = SendMode::Broadcast, const std::string& id = {}) {
        const CustomMessage custom{ActorId(), payload};
        MessageBody body =
            make_init_message(MessagePack::serialize(custom), mode, MessageType::Custom, status, from.id, id);
        const std::string frame = *MessageFrame::sign(body, from.key);
        // The signature is the tail of the signed frame, and the storage takes it apart from the
        // body, so it is cut off here.
        const std::string signature = frame.substr(frame.size() - MessageFrame::kSignatureSize);
        if (status != MessageStatus::Response) {
            // Keyed by the ID in the finished body, not by the id argument, which may be empty.
            // The time is the real one, not the fixture's clock.
            node.peer.manager->received_requests()->emplace(body.message_id,
                                                            std::make_pair(identifier, QDateTime::currentDateTimeUtc()));
        }
        return NetworkPackageStorage(body, identifier, signature);
    }

    // Takes raw bytes, so a test can also deliver a payload that is no VPNMessage. The connector's
    // slot is called directly, and the returned storage lets the test match a reply to the message
    // it answers.
    NetworkPackageStorage deliver(const nettest::FakeIdentity& from, const std::string& payload, MessageStatus status,
                                  const std::string& identifier = "n1", SendMode mode = SendMode::Broadcast) {
        NetworkPackageStorage storage = incoming(from, payload, status, identifier, mode);
        connector.networkCallbackSlot(storage, CustomMessage{ActorId(), payload});
        return storage;
    }
    NetworkPackageStorage deliver(const nettest::FakeIdentity& from, const VPNMessage& message, MessageStatus status,
                                  const std::string& identifier = "n1", SendMode mode = SendMode::Broadcast) {
        return deliver(from, MessagePack::serialize(message), status, identifier, mode);
    }

    // An unreadable frame fails the test and is left out. A frame whose body is no CustomMessage
    // stays in the list with empty data, so the count still covers it.
    static std::vector<Sent> sent(nettest::FakeConnection* connection) {
        std::vector<Sent> out;
        for (const auto& [frame, priority] : connection->sent()) {
            // Frames are binary and may hold zero bytes, so the length is passed explicitly.
            auto read = MessageFrame::read(std::string_view(frame.constData(), static_cast<size_t>(frame.size())));
            EXPECT_TRUE(read.has_value());
            if (!read) continue;
            auto custom = MessagePack::deserialize<CustomMessage>(read->body.data);
            out.push_back(Sent{read->body, custom ? custom->data : std::string()});
        }
        return out;
    }

    // The handshake cache's entries, copied.
    QList<VPNConfigStorage::VPNHandhakeCache> cache() {
        // The list is copied out while the accessor is alive; the test then walks its own copy,
        // which later changes do not touch.
        auto locked = *node.storage.vpnHandhakeCacheInProccess;
        return *locked;
    }
    // The caller gives the creation time, so an entry can be aged against the fixture's clock:
    // clock.addSecs(-60) makes it a minute old.
    void add_entry(const std::string& requester, const std::string& handshake, const QDateTime& at) {
        VPNConfigStorage::VPNHandhakeCache entry;
        entry.requesterActorID = requester;
        entry.handshakeID = handshake;
        entry.createdAt = at;
        node.storage.vpnHandhakeCacheInProccess->append(entry);
    }

    // The order of these members matters. The connector holds a pointer to node and a lambda
    // reading clock, so it is declared after them: it is built later and destroyed earlier.
    nettest::Workspace workspace;
    FakeVpnNode node;
    std::shared_ptr<FakeVpnManager> vpn = std::make_shared<FakeVpnManager>();
    QDateTime clock = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
    VPNConnectorManager connector{&node};
    nettest::FakeIdentity stranger;
    nettest::FakeIdentity other;
};

}  // namespace vpntest
