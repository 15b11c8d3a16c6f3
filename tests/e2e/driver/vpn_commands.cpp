// Commands about the VPN service. Nothing in the program opens a
// negotiation as a client; "handshake" does what a client would, on the
// connector's thread, so that the handshake can be watched end to end.
#include <atomic>
#include <charconv>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <fmt/format.h>

#include "SRC/vpn_config_storage.h"
#include "SRC/vpn_connector_manager.h"
#include "SRC/vpn_messages.h"
#include "driver.h"
#include "managers/halvory_node.h"
#include "network/isocket_service.h"
#include "network/network_manager.h"
#include "network/responder.h"
#include "utils/enum_name.h"
#include "utils/logger.h"

namespace Driver {

namespace {
// Lets test commands start, end and inspect VPN negotiations on the running node. Start-up stores
// the connector's wrapper in this atomic; until then it is null and on_connector fails the call
// instead of running it. A handler checks its words on the main thread, then on_connector queues
// the real work to the connector's thread, where the VPN state is touched and the call is
// answered. So a handler's return says nothing about the outcome, and its action must capture by
// value what it needs, the CallPtr included.
std::atomic<VPNConnectorManagerWrapper*> connector_wrapper{nullptr};
}  // namespace

// The pointer must not be null, as its manager is used at once. A second call with the same
// connector would add a second connection, and each country_update would then be logged twice.
void set_vpn_connector(VPNConnectorManagerWrapper* connector) {
    connector_wrapper.store(connector);
    // With no context object given to connect, the lambda runs directly on the thread that emits
    // the signal, so it must not touch anything bound to the main thread.
    QObject::connect(connector->manager, &VPNConnectorManager::country_update,
                     [](std::string country, ActorId actor, bool status) {
                         LOG_INFO("[Driver] country_update {} {} {}", country, actor.to_string(), status);
                     });
}

VPNConnectorManagerWrapper* vpn_connector() { return connector_wrapper.load(); }

}  // namespace Driver

namespace {

// "a-b" or "n", separated by commas: "0-4,7".
std::optional<std::set<int>> indexes_of(const std::string& text) {
    // Overlaps collapse in the set: "0-4,7" gives 0, 1, 2, 3, 4 and 7. One bad part refuses the
    // whole text, so no half-read list gets out.
    std::set<int> indexes;
    size_t start = 0;
    // The <= lets an empty last part through to number(), which refuses it: "4," has size 2, and
    // start is 2 after the comma. An empty text is refused in the same way.
    while (start <= text.size()) {
        const size_t end = std::min(text.find(',', start), text.size());
        const std::string part = text.substr(start, end - start);
        // Looking from position 1 leaves a leading minus as a sign: "-3" is one number, and
        // "-3--1" splits at position 2 into -3 and -1.
        const size_t dash = part.find('-', 1);
        int first = 0;
        int last = 0;
        auto number = [](const std::string& digits, int& out) {
            const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
            return ec == std::errc() && ptr == digits.data() + digits.size();
        };
        if (dash == std::string::npos) {
            if (!number(part, first)) return std::nullopt;
            last = first;
        } else if (!number(part.substr(0, dash), first) || !number(part.substr(dash + 1), last) || last < first ||
                   last - first > 1000) {
            // Besides malformed numbers this refuses a reversed range and a very long one:
            // "0-1000" passes with its 1001 indexes, "0-1001" does not.
            return std::nullopt;
        }
        for (int i = first; i <= last; ++i) indexes.insert(i);
        start = end + 1;
    }
    return indexes;
}

// Runs the action on the connector's thread; the call answers from there.
bool on_connector(const Driver::CallPtr& call, std::function<void(VPNConnectorManager*)> action) {
    VPNConnectorManagerWrapper* wrapper = Driver::vpn_connector();
    if (wrapper == nullptr) {
        call->fail("no VPN connector");
        return false;
    }
    VPNConnectorManager* connector = wrapper->manager;
    // Queued even when the caller is on that thread already, so the action runs later from the
    // connector's event loop, and true means posted, not done. Should the connector be destroyed
    // first, Qt drops the event and with it the captured CallPtr, whose destructor then reports
    // the call as unanswered.
    QMetaObject::invokeMethod(connector, [connector, action] { action(connector); }, Qt::QueuedConnection);
    return true;
}

QJsonArray texts(const auto& values) {
    QJsonArray array;
    for (const auto& value : values) array.append(QString::fromStdString(value));
    return array;
}

// "handshake <country> <hopsLeft> [used indexes]": a client's opening
// Request (for a proxy, with a fresh handshake id), broadcast after the
// client state is reset. Answers with the handshake id and message id.
const Driver::Command kHandshake("handshake", [](const Driver::CallPtr& call) {
    if (!call->expect_args(2, 3, "<country> <hopsLeft> [used indexes]")) return;
    int hops = 0;
    const std::string& hops_text = call->args()[1];
    const auto [ptr, ec] = std::from_chars(hops_text.data(), hops_text.data() + hops_text.size(), hops);
    if (ec != std::errc() || ptr != hops_text.data() + hops_text.size()) {
        call->fail("not a number of hops: " + hops_text);
        return;
    }
    std::set<int> used;
    if (call->args().size() == 3) {
        const auto parsed = indexes_of(call->args()[2]);
        if (!parsed) {
            call->fail("not a list of indexes: " + call->args()[2]);
            return;
        }
        used = *parsed;
    }
    HalvoryNode* node = call->node();
    const std::string self = node->vpn_system_actor_id().to_string();
    const std::string country = call->args()[0];
    on_connector(call, [call, node, self, country, hops, used](VPNConnectorManager* connector) {
        connector->ClearSavedCacheBeforeNextHandshake();
        // Set before the broadcast, so that even the quickest answer finds the client marked as
        // asking.
        node->vpn_storage().clientRequested.store(true);
        VPNMessage request;
        request.senderActorID = self;
        request.systemActorID = self;
        request.command = NetworkVPNCommand::HANDSHAKE;
        request.vpnType = NetworkVPNType::PROXY;
        request.country = country;
        request.hopsLeft = hops;
        request.usedChainIndexes = used;
        // Must be set before the next statement serialises the request. It is not the id that
        // send_message returns: this one names the negotiation inside the payload, that one the
        // network message.
        request.handshakeID = generate_message_id();
        const std::string sent =
            node->network()->send_message(CustomMessage{ActorId(), MessagePack::serialize(request)},
                                          MessageType::Custom, SendMode::Broadcast, MessageStatus::Request);
        call->ok(fmt::format("handshake={} message={}", request.handshakeID, sent));
    });
});

// "disconnect": ends the client's tunnel as a user would: a DISCONNECT to
// the next hop of its tunnel record, then the local tunnel's removal.
// Answers with the handshake id and chain index of that record.
const Driver::Command kDisconnect("disconnect", [](const Driver::CallPtr& call) {
    if (!call->expect_args(0, 0, "")) return;
    HalvoryNode* node = call->node();
    on_connector(call, [call, node](VPNConnectorManager* connector) {
        std::optional<VPNConfigStorage::VPNWorkers> record;
        {
            // The record is copied out and the guard on the map ends with this block, so the map
            // is not held while the connector sends and takes the tunnel down. With several
            // tunnels, the first in the map's order is taken.
            auto workers = *node->vpn_storage().vpnWorkers;
            if (!workers->empty()) record = workers->begin()->second;
        }
        if (!record) {
            call->fail("no tunnel");
            return;
        }
        connector->sendDisconnect(record->handshakeID, record->nextActorID, record->nextIdentifier);
        connector->disconnectVPN(record->handshakeID);
        call->ok(fmt::format("handshake={} chain={}", record->handshakeID, record->chainIndex));
    });
});

// "forge-vpn-connection <address> <chain index> <requester addresses|->":
// what a hostile peer of an exit point sends over its connection to the
// address: a handshake Request asking it to serve (every index below the
// given one marked as used, so that it chooses that one), then at once a
// CONNECTION Request for that chain whose requester addresses are the
// comma-separated list ("-": none), with a valid WireGuard key. Answers with
// the handshake id and both message ids.
const Driver::Command kForgeVpnConnection("forge-vpn-connection", [](const Driver::CallPtr& call) {
    if (!call->expect_args(3, 3, "<address> <chain index> <requester addresses|->")) return;
    const std::string address = call->args()[0];
    int chain = 0;
    const std::string& chain_text = call->args()[1];
    const auto [ptr, ec] = std::from_chars(chain_text.data(), chain_text.data() + chain_text.size(), chain);
    if (ec != std::errc() || ptr != chain_text.data() + chain_text.size() || chain < 0 || chain > 99) {
        call->fail("not a chain index: " + chain_text);
        return;
    }
    std::vector<std::string> addresses;
    // Command words are split at blanks, so an empty list cannot be typed and "-" stands for it.
    if (call->args()[2] != "-") {
        const std::string& list = call->args()[2];
        for (size_t start = 0; start <= list.size();) {
            const size_t end = std::min(list.find(',', start), list.size());
            addresses.push_back(list.substr(start, end - start));
            start = end + 1;
        }
    }
    HalvoryNode* node = call->node();
    const std::string self = node->vpn_system_actor_id().to_string();
    on_connector(call, [call, node, self, address, chain, addresses](VPNConnectorManager* connector) {
        std::string identifier;
        {
            // Named so that the set outlives the guard taken from it on the next line. Just the
            // identifier's text leaves the block, no SocketService pointer, so nothing below
            // depends on the connection object still being there.
            const NetworkManager::ConnectionSet connections = node->network()->connections();
            auto locked = *connections;
            for (SocketService* connection : *locked) {
                if (connection->ip_text() == address) {
                    identifier = connection->identifier_text();
                    break;
                }
            }
        }
        // Both causes give the same error. They are tested before the first send, so a call that
        // fails here has sent nothing; vpnManager is needed below for the public key.
        if (identifier.empty() || !connector->vpnManager) {
            call->fail("no connection to " + address);
            return;
        }
        Responder focused;
        focused.identifiers.insert(identifier);
        auto send = [&](const VPNMessage& message) {
            return node->network()->send_message(CustomMessage{ActorId(), MessagePack::serialize(message)},
                                                 MessageType::Custom, SendMode::Focused, MessageStatus::Request,
                                                 focused);
        };
        VPNMessage handshake;
        handshake.senderActorID = self;
        handshake.systemActorID = self;
        handshake.command = NetworkVPNCommand::HANDSHAKE;
        handshake.vpnType = NetworkVPNType::SERVER;
        handshake.country = "RANDOM";
        handshake.handshakeID = generate_message_id();
        // Chain 3 marks 0, 1 and 2, which leaves 3 as the lowest free index; chain 0 marks none.
        for (int index = 0; index < chain; ++index) handshake.usedChainIndexes.insert(index);
        const std::string first = send(handshake);

        VPNMessage request;
        request.senderActorID = self;
        request.command = NetworkVPNCommand::CONNECTION;
        request.vpnType = NetworkVPNType::SERVER;
        request.chainIndex = chain;
        // The second message goes out without waiting for an answer to the first; the shared
        // handshake id is what ties the two together.
        request.handshakeID = handshake.handshakeID;
        request.wireguardPublicKey = connector->vpnManager->getPublicKeys().back();
        request.requesterAddresses = addresses;
        const std::string second = send(request);
        call->ok(fmt::format("handshake={} messages={},{}", handshake.handshakeID, first, second));
    });
});

// "dump": the connector's state as one line of JSON: the directory, the
// handshake cache, the reservations, the tunnel records, the role pair and
// the client's flags.
const Driver::Command kDump("dump", [](const Driver::CallPtr& call) {
    // Extra words are ignored. The parts are read one after another, so a change made by another
    // thread in between can show; the dump is not a snapshot of one instant.
    HalvoryNode* node = call->node();
    on_connector(call, [call, node](VPNConnectorManager* connector) {
        QJsonObject out;
        QJsonObject directory;
        // Read with no guard, unlike the containers below, so this loop has to stay on the
        // connector's thread.
        for (const auto& [country, actors] : connector->vpnsByCountry) {
            QJsonObject entries;
            for (const auto& [actor, status] : actors) entries[actor.toQString()] = status;
            directory[QString::fromStdString(country)] = entries;
        }
        out["directory"] = directory;
        VPNConfigStorage& storage = node->vpn_storage();
        QJsonArray cache;
        {
            // Each guarded container is copied in a block of its own, so no two of these guards
            // are held at once.
            auto locked = *storage.vpnHandhakeCacheInProccess;
            for (const auto& entry : *locked) {
                cache.append(QJsonObject{{"handshakeID", QString::fromStdString(entry.handshakeID)},
                                         {"responded", entry.responded},
                                         {"requester", QString::fromStdString(entry.requesterActorID)},
                                         {"requestMessageID", QString::fromStdString(entry.requestMessageID)},
                                         {"nextActorID", QString::fromStdString(entry.nextActorID)},
                                         {"nextPublicIP", QString::fromStdString(entry.nextPublicIP)},
                                         {"vpnType", entry.vpnType},
                                         {"chainIndex", entry.chainIndex}});
            }
        }
        out["cache"] = cache;
        QJsonArray reserved;
        {
            auto locked = *connector->blockedChainIndexes;
            for (const auto& entry : *locked) reserved.append(entry.first);
        }
        out["reserved"] = reserved;
        QJsonArray records;
        {
            auto locked = *storage.vpnWorkers;
            for (const auto& [key, record] : *locked) {
                // The map's key is the handshake id. The first record listed is the one
                // "disconnect" would end.
                records.append(QJsonObject{{"handshakeID", QString::fromStdString(key)},
                                           {"chainIndex", record.chainIndex}});
            }
        }
        out["records"] = records;
        // Fetched once, so that role and active come from the same state and not from two reads
        // with a change between them.
        const VPNConfigStorage::RoleState role = storage.role();
        out["role"] = QString::fromUtf8(magic::enum_name(role.role).data(),
                                        static_cast<qsizetype>(magic::enum_name(role.role).size()));
        out["active"] = role.active;
        out["clientRequested"] = storage.clientRequested.load();
        out["clientInProcess"] = connector->clientInProcess.load();
        {
            auto locked = *connector->clientRouteActorIDs;
            out["route"] = texts(*locked);
        }
        out["vpnStatus"] = connector->vpnStatus.load();
        // Compact keeps the JSON on one line, which the single log line that ends a command needs.
        call->ok(QJsonDocument(out).toJson(QJsonDocument::Compact).toStdString());
    });
});

}  // namespace
