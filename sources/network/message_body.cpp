#include "network/message_body.h"

#include <algorithm>
#include <chrono>
#include <random>

#include <fmt/format.h>

#include "utils/hashing.h"
#include "utils/logger.h"

namespace {

void append_le32(std::string& out, int32_t value) {
    const auto bits = static_cast<uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((bits >> shift) & 0xff));
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

bool is_message_id(std::string_view text) {
    return text.size() == kMessageIdSize && std::ranges::all_of(text, is_lower_hex);
}

std::string generate_message_id() {
    // One generator per thread: senders run on the main thread, the worker
    // pools and the VPN service's thread.
    thread_local std::mt19937 generator{std::random_device{}()};
    // A 64-bit random number: ids are made thousands of times a second (file
    // fragments, actor batches), and the receivers drop a repeated id as a
    // duplicate, so ids of one second must not meet by chance.
    std::uniform_int_distribution<uint64_t> below;
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // The decimal seconds followed by the decimal number, written in place.
    char text[48];
    const auto written = fmt::format_to_n(text, sizeof text, "{}{}", seconds, below(generator));
    std::string id = Utils::calculate_hash(std::string_view(text, written.size));
    id.resize(kMessageIdSize);
    return id;
}

namespace message_body_detail {

std::vector<const std::string*> sorted_members(const std::unordered_set<std::string>& set) {
    std::vector<const std::string*> members;
    members.reserve(set.size());
    for (const auto& member : set) members.push_back(&member);
    std::ranges::sort(members, [](const std::string* a, const std::string* b) { return *a < *b; });
    return members;
}

}  // namespace message_body_detail

std::string MessageBody::calculate_hash() const {
    std::string header;
    header.reserve(12);
    append_le32(header, std::to_underlying(mode));
    append_le32(header, std::to_underlying(type));
    append_le32(header, std::to_underlying(status));
    return Utils::calculate_hash_of_parts({header, message_id, origin_actor.value(), data});
}

void MessageBody::msgpack_unpack(const msgpack::object& object) {
    // Read into a fresh value, so a refused envelope leaves nothing behind.
    MessageBody read;
    msgpack::type::make_define_array(read.mode, read.type, read.status, read.message_id, read.relay_actor,
                                     read.origin_actor, read.reached_identifiers, read.hop_identifiers,
                                     read.data)
        .msgpack_unpack(object);
    if (!is_message_id(read.message_id)) throw msgpack::type_error();
    // Member by member, so the actor ids change hands without copies.
    mode = read.mode;
    type = read.type;
    status = read.status;
    message_id = std::move(read.message_id);
    relay_actor.swap(read.relay_actor);
    origin_actor.swap(read.origin_actor);
    reached_identifiers = std::move(read.reached_identifiers);
    hop_identifiers = std::move(read.hop_identifiers);
    data = std::move(read.data);
}

MessageBody make_init_message(const std::string& data, SendMode mode, MessageType type, MessageStatus status,
                              const ActorId& actor, std::string message_id) {
    if (message_id.empty()) {
        message_id = generate_message_id();
    } else if (message_id.size() != kMessageIdSize) {
        LOG_FATAL("make message error: incorrect message id size");
    }
    MessageBody body;
    body.mode = mode;
    body.type = type;
    body.status = status;
    body.message_id = std::move(message_id);
    body.relay_actor = actor;
    body.origin_actor = actor;
    body.data = data;
    return body;
}
