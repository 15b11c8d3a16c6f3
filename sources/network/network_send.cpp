// Sending: checks, envelope, signature, addressing and routing by send mode;
// the re-broadcast of received messages.

#include <chrono>
#include <filesystem>

#include "managers/halvory_node.h"
#include "network/message_frame.h"
#include "network/network_handlers.h"
#include "network/network_manager.h"
#include "utils/constants.h"
#include "utils/hlv_utils.h"
#include "utils/logger.h"

namespace {

// Frames above this size are logged, except file fragments and existence notices.
constexpr size_t kBigFrame = 10000;
// Elapsed time is in whole milliseconds and compared with "greater than", so a routing loop of 5
// ms stays silent and one of 6 ms is logged.
constexpr long long kSlowRoutingMs = 5;

}  // namespace

// Bulk synchronisation data goes out as Low so it does not hold back the High types; a type not
// listed here gets Normal. The re-broadcast path passes MessageType::Unknown, so its priority does
// not depend on the type inside the body.
SocketService::Priority NetworkManager::priority_of(MessageType type) {
    switch (type) {
        case MessageType::Actors:
        case MessageType::DfsSyncDirRows:
        case MessageType::DfsFileExistNotification:
        case MessageType::DfsFileFragment:
            return SocketService::Priority::Low;
        case MessageType::Custom:
        case MessageType::NewActor:
        case MessageType::DagLightData:
        case MessageType::DagSyncLastInfo:
            return SocketService::Priority::High;
        default:
            return SocketService::Priority::Normal;
    }
}

// Runs before send_message_send in Responder::send_response_impl. A false result means nothing may
// be sent. A response needs a message id or at least one identifier, since send_message_send
// derives its receiver from one of these.
bool NetworkManager::send_message_checker(MessageType type, SendMode mode, MessageStatus status,
                                          const Responder& responder) {
    if (status == MessageStatus::Response && responder.message_id.empty() && responder.identifiers.empty()) {
        LOG_CRITICAL("[Network] Send message error: empty message id or receiver identifiers for response message");
        return false;
    }
    if (node_ == nullptr) {
        LOG_CRITICAL("[Network] Send message error: accountController is bye 1!");
        return false;
    }
    if (identity_ == nullptr) {
        LOG_CRITICAL("[Network] Send message error: accountController is bye 2!");
        return false;
    }
    if (!identity_->has_profile()) {
        LOG_CRITICAL("[Network] Send message error: accountController is empty!");
        return false;
    }
    // A wrong mode only earns a warning, because send_message_send itself turns the mode of a
    // response into Focused.
    if (status == MessageStatus::Response && mode != SendMode::Focused) {
        LOG_WARNING("[Network] Send message warning: incorrect type send for response message, set to focused, "
                    "type: {}",
                    type);
    }
    return true;
}

// Builds the body, signs it, works out the receiver and hands the frame to the connections. The
// result is the id of the sent message; an empty string stands for failure at whichever step,
// including the case where no connection took the frame.
std::string NetworkManager::send_message_send(const std::string& payload, MessageType type, SendMode mode,
                                              MessageStatus status, const Responder& responder) {
    if (status == MessageStatus::Response) mode = SendMode::Focused;
    if (identity_ == nullptr) return {};
    // Held for the whole call, so the id in the body and the key that signs it belong to the same
    // actor.
    const auto actor = identity_->system_actor();
    if (!actor) return {};
    // Replies reuse the request's id; anything else than a received id or
    // none would be a caller fault, refused here instead of ending the node.
    if (!responder.message_id.empty() && !is_message_id(responder.message_id)) {
        LOG_CRITICAL("[Network] Send message error: incorrect message id {}", responder.message_id);
        return {};
    }

    MessageBody body = make_init_message(payload, mode, type, status, actor->id(), responder.message_id);
    // Has to happen before signing, because the frame is built from the body and later changes to
    // the body would not reach the receivers.
    if (mode == SendMode::Broadcast) addAllServicesIdentifiersToMessage(body);
    const auto frame = MessageFrame::sign(body, actor->key());
    if (!frame) return {};

    // The receiver comes from the stored request with this message id, if there is one, but an
    // identifier given in the responder wins. With a stored request from A and identifiers {B},
    // the target is B; without identifiers it is A. If both are absent it stays empty. The inner
    // block drops the handle on the stored requests before routing starts.
    std::string target;
    if (!responder.message_id.empty()) {
        auto locked = *receivedRequests_;
        const auto found = locked->find(responder.message_id);
        if (found != locked->end()) target = found->second.first;
    }
    if (!responder.identifiers.empty()) target = *responder.identifiers.begin();

    // A message no connection took was not sent.
    if (send_message_connections(*frame, body, mode, target, type) == 0) return {};
    return body.message_id;
}

// Hands one finished frame to the connections that fit the mode and returns how many got it. The
// priority follows the type argument, while the size log below looks at body.type; the two differ
// for re-broadcasts.
size_t NetworkManager::send_message_connections(const std::string& frame, const MessageBody& body, SendMode mode,
                                                const std::string& target, MessageType type) {
    if (!isActiveConnectionExists()) return 0;
    const SocketService::Priority priority = priority_of(type);
    // One shared buffer for every receiver.
    const QByteArray bytes(frame.data(), static_cast<qsizetype>(frame.size()));
    size_t sent = 0;

    auto locked = *connectionSet_;
    if (mode == SendMode::NeighboursRandom || mode == SendMode::OneNeighbourRandom) {
        // Inactive connections are filtered out first, so the random positions index this list and
        // not the whole connection set.
        std::vector<SocketService*> active;
        for (SocketService* connection : *locked) {
            if (connection->is_active()) active.push_back(connection);
        }
        const auto positions = Utils::random_indices<3>(active.size());
        if (mode == SendMode::OneNeighbourRandom) {
            if (!active.empty()) {
                active[positions[0]]->send_message(bytes, priority);
                ++sent;
            }
        } else if (active.size() >= 4) {
            // With five active connections, for example, three sends are made and the function
            // returns here, without entering the routing loop below.
            for (size_t position : positions) active[position]->send_message(bytes, priority);
            return 3;
        }
    }

    if (frame.size() > kBigFrame && body.type != MessageType::DfsFileExistNotification &&
        body.type != MessageType::DfsFileFragment) {
        LOG_UNTAGGED("Message: BIG {} {}", frame.size(), body.type);
    }
    const auto started = std::chrono::steady_clock::now();
    for (SocketService* connection : *locked) {
        if (!connection->is_active()) continue;
        // In this loop a dedicated connection takes nothing but messages addressed to it.
        if (connection->socket_mode() == SocketMode::Dedicated && mode != SendMode::Focused) continue;
        // With connections A, B and C and target B, Except sends to A and C, and Focused sends to
        // B. Broadcast ignores the target: if reached_identifiers holds A, the frame goes to B and
        // C. Neighbours takes each active connection that gets this far, without comparing
        // identifiers.
        bool chosen = mode == SendMode::Neighbours;
        if (mode == SendMode::Broadcast || mode == SendMode::Except || mode == SendMode::Focused) {
            const std::string identifier = connection->identifier_text();
            switch (mode) {
                case SendMode::Broadcast: chosen = !body.reached_identifiers.contains(identifier); break;
                case SendMode::Except: chosen = identifier != target; break;
                default: chosen = identifier == target; break;
            }
        }
        if (!chosen) continue;
        // Counted once per receiver with the full frame size, so a frame of 2000 bytes to three
        // connections adds 6000 in total.
        if (traffic_ != nullptr) {
            traffic_->addBytesSent(connection->ip_text(), static_cast<int64_t>(frame.size()));
        }
        connection->send_message(bytes, priority);
        ++sent;
        // Two connections may carry the same identifier; stopping at the first keeps the receiver
        // from getting the message twice.
        if (mode == SendMode::Focused) break;
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    if (elapsed > kSlowRoutingMs) LOG_UNTAGGED("____ send {} ms {}", elapsed, type);
    return sent;
}

// Shifts the broadcast bookkeeping one hop. With hop {A, B} on arrival, A and B join the reached
// set, and the hop set becomes this node plus the identifiers of its connections. The Broadcast
// filter looks at reached_identifiers and not at hop_identifiers, so the connections just listed
// still get the frame; the next node moves them to the reached set and skips them.
void NetworkManager::addAllServicesIdentifiersToMessage(MessageBody& body) {
    body.reached_identifiers.insert(body.hop_identifiers.begin(), body.hop_identifiers.end());
    body.hop_identifiers.clear();
    if (node_ != nullptr) body.hop_identifiers.insert(node_->network_identifier());
    auto locked = *connectionSet_;
    for (SocketService* connection : *locked) {
        std::string identifier = connection->identifier_text();
        // A connection may have no identifier yet; an empty one would enter the set as if it were
        // a peer.
        if (!identifier.empty()) body.hop_identifiers.insert(std::move(identifier));
    }
}

// Passes on a broadcast that another node started. The body gets new hop data and this node's
// actor as relay, but the frame carries the signature that came with the message.
void NetworkManager::sendBrodcastMessageFurther(const NetworkPackageStorage& storage) {
    if (storage.body.mode != SendMode::Broadcast) {
        LOG_WARNING("Send Broadcast Message error - wrong network send type: {}", storage.body.mode);
        return;
    }
    // This handle lives from the lookup to the emplace at the end, so the duplicate check and the
    // record belong together. The connection set is taken while it is held; keep that order in
    // code that needs both.
    auto waiting = *waitingResponses_;
    if (waiting->contains(storage.body.message_id)) {
        LOG_WARNING("Send Broadcast Message error - message with the same message ID has already been sent: {}",
                    storage.body.message_id);
        return;
    }
    MessageBody body = storage.body;
    if (identity_ != nullptr) {
        if (const auto actor = identity_->system_actor()) body.relay_actor = actor->id();
    }
    // Marks the peer that delivered the message as reached, so the frame is not sent straight back
    // to it.
    body.reached_identifiers.insert(storage.identifier);
    addAllServicesIdentifiersToMessage(body);
    const std::string frame = MessageFrame::assemble(body, storage.signature);
    send_message_connections(frame, body, SendMode::Broadcast, std::string(), MessageType::Unknown);
    // Recorded whatever number of connections took the frame, so a second copy with this id is
    // refused above.
    waiting->emplace(storage.body.message_id, std::make_pair(storage.identifier, now()));
}

bool NetworkManager::isActiveConnectionExists() {
    auto locked = *connectionSet_;
    for (SocketService* connection : *locked) {
        if (connection->is_active()) return true;
    }
    return false;
}

// A connection that is known but not active counts as absent.
bool NetworkManager::is_connection_exists(const std::string& identifier) {
    auto locked = *connectionSet_;
    for (SocketService* connection : *locked) {
        if (connection->is_active() && connection->identifier_text() == identifier) return true;
    }
    return false;
}

void NetworkManager::saveToCache(const std::string&, SendMode, const std::string&) {}

void NetworkManager::sendFromCache() {
    std::error_code error;
    std::filesystem::remove(NetworkCacheFile, error);
}
