// Receiving: repeat counter, split and decode, signature check, the rules of
// requests and responses, messages held until their origin is known, and the
// expiry of the id tables.

#include <cstring>
#include <optional>

#include <sodium.h>

#include "managers/halvory_node.h"
#include "network/message_frame.h"
#include "network/network_handlers.h"
#include "network/network_manager.h"
#include "utils/logger.h"

namespace {

// Messages from an origin the directory does not hold wait this long, and at
// most this many per connection and in all, for the origin's actor.
constexpr qint64 kHeldLifetimeSecs = 30;
constexpr size_t kMaxHeldPerConnection = 256;
constexpr size_t kMaxHeld = 4096;
// The tables of frames and ids are kept 120 s; a flood of distinct messages
// could still fill them faster than they expire, so past these sizes their
// oldest entries go first.
constexpr size_t kMaxCountedFrames = 200000;
constexpr size_t kMaxRecordedIds = 200000;

// Drops the entries of a table from the oldest on until it is back within
// three quarters of its bound.
template <typename Remove>
void trim(size_t size, size_t bound, Remove remove_older_than) {
    if (size <= bound) return;
    for (qint64 age : {60, 20, 5, 0}) {
        if (remove_older_than(age) <= bound / 4 * 3) return;
    }
}

// Messages whose content stands without knowing the origin: the actors they
// carry are stored only when each id is the one of its key, and the answer
// to a hash request is public.
bool self_certifying(const MessageBody& body) {
    switch (body.type) {
        case MessageType::NewActor:
            return true;
        case MessageType::Actor:
        case MessageType::Actors:
            return body.status == MessageStatus::Response;
        case MessageType::ActorsHash:
            return body.status == MessageStatus::Request || body.status == MessageStatus::Response;
        default:
            return false;
    }
}

// Messages that may carry actors a held message waits for.
bool carries_actors(const MessageBody& body) {
    return body.type == MessageType::NewActor ||
           (body.status == MessageStatus::Response &&
            (body.type == MessageType::Actor || body.type == MessageType::Actors ||
             body.type == MessageType::ActorsHash));
}

}  // namespace

void NetworkManager::bound_tables() {
    // The clock is read only when a table is over its bound, which is rare.
    std::optional<QDateTime> read_clock;
    const auto current = [&]() -> const QDateTime& {
        if (!read_clock) read_clock = now();
        return *read_clock;
    };
    trim(static_cast<size_t>(messageCounts_.size()), kMaxCountedFrames, [&](qint64 age) {
        boost::unordered::erase_if(messageCounts_,
                                   [&](const auto& entry) { return entry.second.second.secsTo(current()) >= age; });
        return static_cast<size_t>(messageCounts_.size());
    });
    {
        auto requests = *receivedRequests_;
        trim(requests->size(), kMaxRecordedIds, [&](qint64 age) {
            boost::unordered::erase_if(
                *requests, [&](const auto& entry) { return entry.second.second.secsTo(current()) >= age; });
            return requests->size();
        });
    }
    auto waiting = *waitingResponses_;
    trim(waiting->size(), kMaxRecordedIds, [&](qint64 age) {
        boost::unordered::erase_if(*waiting,
                                   [&](const auto& entry) { return entry.second.second.secsTo(current()) >= age; });
        return waiting->size();
    });
}

void NetworkManager::messageReceived(const std::string& message, const std::string& ip,
                                     const std::string& identifier) {
    bound_tables();
    if (!checkMsgCount(message)) {
        LOG_UNTAGGED("[Network Manager] checkMsgCount have returned false: such message has been already added");
        return;
    }
    auto split = MessageFrame::read(message);
    if (!split) {
        if (split.error() == FrameError::NoSignature) {
            LOG_UNTAGGED("[NetworkManager] message_received: {} bytes hold no signature", message.size());
        } else {
            LOG_WARNING("[NetworkManager] message_received: can't deserialize message body");
        }
        return;
    }
    switch (admit(split->body, split->signature)) {
        case Admission::Drop:
            return;
        case Admission::Hold:
            hold(identifier, HeldMessage{std::move(split->body), std::move(split->signature), ip, message.size(),
                                         now()});
            return;
        case Admission::Accept:
            break;
    }
    const bool actors = carries_actors(split->body);
    handle_verified(std::move(split->body), std::move(split->signature), ip, identifier, message.size());
    if (actors) release_held(identifier);
}

NetworkManager::Admission NetworkManager::admit(const MessageBody& body, const std::string& signature) {
    std::optional<KeyPublic> key;
    if (actor_handler_ != nullptr && !body.origin_actor.is_zero()) key = actor_handler_->actor_key(body.origin_actor);
    if (key) {
        const auto verified = MessageFrame::verify(body, signature, *key);
        if (verified && *verified) return Admission::Accept;
        LOG_WARNING("[NetworkManager] message_received: signature of {} from {} does not verify", body.type,
                    body.origin_actor.to_string());
        return Admission::Drop;
    }
    return self_certifying(body) ? Admission::Accept : Admission::Hold;
}

void NetworkManager::hold(const std::string& identifier, HeldMessage message) {
    auto& queue = held_[identifier];
    if (queue.size() >= kMaxHeldPerConnection || held_count_ >= kMaxHeld) {
        LOG_UNTAGGED("[NetworkManager] message_received: dropped {} from unknown actor {}", message.body.type,
                     message.body.origin_actor.to_string());
        if (queue.empty()) held_.erase(identifier);
        return;
    }
    queue.push_back(std::move(message));
    ++held_count_;
}

void NetworkManager::release_held(const std::string& identifier) {
    const auto found = held_.find(identifier);
    if (found == held_.end()) return;
    std::deque<HeldMessage> batch = std::move(found->second);
    held_.erase(found);
    held_count_ -= batch.size();

    std::deque<HeldMessage> still;
    for (HeldMessage& message : batch) {
        switch (admit(message.body, message.signature)) {
            case Admission::Accept:
                handle_verified(std::move(message.body), std::move(message.signature), message.frame_size_ip,
                                identifier, message.frame_size);
                break;
            case Admission::Hold:
                still.push_back(std::move(message));
                break;
            case Admission::Drop:
                break;
        }
    }
    if (still.empty()) return;
    auto& queue = held_[identifier];
    held_count_ += still.size();
    queue.insert(queue.begin(), std::make_move_iterator(still.begin()), std::make_move_iterator(still.end()));
}

size_t NetworkManager::held_message_count() const { return held_count_; }

void NetworkManager::handle_verified(MessageBody body, std::string signature, const std::string& ip,
                                     const std::string& identifier, size_t frame_size) {
    const std::optional<Actor<KeyPrivate>> own = identity_ != nullptr ? identity_->system_actor() : std::nullopt;

    if (body.status == MessageStatus::NoStatus || body.status == MessageStatus::Request) {
        // The node's own messages coming back are dropped unrecorded; an id
        // recorded already keeps its record.
        if (body.type != MessageType::NewActor && body.type != MessageType::CoinReward &&
            body.type != MessageType::DagTransaction && own && body.origin_actor == own->id()) {
            return;
        }
        if (!receivedRequests_->try_emplace(body.message_id, identifier, now()).second) return;
    } else if (body.status == MessageStatus::Response) {
        auto waiting = *waitingResponses_;
        const auto found = waiting->find(body.message_id);
        if (found != waiting->end()) {
            // This node passed the request on: the answer goes back the way
            // the request came, with the signature it was made with.
            if (own) body.relay_actor = own->id();
            if (node_ != nullptr) body.reached_identifiers.insert(node_->network_identifier());
            const std::string frame = MessageFrame::assemble(body, signature);
            send_message_connections(frame, body, SendMode::Focused, found->second.first, MessageType::Unknown);
            return;
        }
    }

    Responder responder;
    responder.type = body.type;
    if (!identifier.empty()) responder.identifiers.insert(identifier);
    responder.message_id = body.message_id;
    responder.manager = this;

    if (traffic_ != nullptr) traffic_->addBytesReceived(ip, static_cast<int64_t>(frame_size));
    if (body.type == MessageType::DagLightData) LOG_UNTAGGED("DagLight {}", body.status);
    const NetworkPackageStorage storage(std::move(body), identifier, std::move(signature));
    dispatch(storage, responder);
}

size_t NetworkManager::FrameKeyHash::operator()(const FrameKey& key) const noexcept {
    // The key is already a keyed hash: any eight of its bytes spread well.
    size_t value = 0;
    std::memcpy(&value, key.data(), sizeof value);
    return value;
}

NetworkManager::FrameKey NetworkManager::frame_key(std::string_view frame) const {
    FrameKey key{};
    crypto_shorthash_siphashx24(key.data(), reinterpret_cast<const unsigned char*>(frame.data()), frame.size(),
                                frame_key_secret_.data());
    return key;
}

bool NetworkManager::checkMsgCount(const std::string& message) {
    const auto [found, first] = messageCounts_.try_emplace(frame_key(message));
    if (first) {
        found->second = {0, now()};
        return true;
    }
    const int connections = static_cast<int>(connectionSet_->size());
    if (found->second.first == connections - 1) {
        messageCounts_.erase(found);
        return false;
    }
    ++found->second.first;
    return true;
}

void NetworkManager::clearNetworkCaches() {
    const QDateTime current = now();
    auto expired = [&](const QDateTime& time) { return time.secsTo(current) >= kCacheLifetimeSecs; };
    {
        auto waiting = *waitingResponses_;
        boost::unordered::erase_if(*waiting, [&](const auto& entry) { return expired(entry.second.second); });
    }
    {
        auto requests = *receivedRequests_;
        boost::unordered::erase_if(*requests, [&](const auto& entry) { return expired(entry.second.second); });
    }
    // Frames seen fewer times than there are connections would otherwise
    // stay counted for ever.
    boost::unordered::erase_if(messageCounts_, [&](const auto& entry) { return expired(entry.second.second); });
    for (auto it = held_.begin(); it != held_.end();) {
        auto& queue = it->second;
        const size_t before = queue.size();
        std::erase_if(queue, [&](const HeldMessage& message) {
            return message.received.secsTo(current) >= kHeldLifetimeSecs;
        });
        if (queue.size() != before) {
            LOG_UNTAGGED("[NetworkManager] Dropped {} messages of unknown actors from {}", before - queue.size(),
                         it->first);
        }
        held_count_ -= before - queue.size();
        it = queue.empty() ? held_.erase(it) : std::next(it);
    }
}
