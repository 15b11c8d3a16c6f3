#pragma once
// Responder: the reply context every network handler receives. It names the
// connection a message came from and the message's id, so an answer sent
// through it reaches that peer under the request's id:
//
//   responder.send_response(answer, MessageType::Actors, SendMode::Focused,
//                           MessageStatus::Response);
//
// A responder is a plain value: handlers copy it into worker-pool jobs and
// answer later from there, as long as the network manager exists. A default
// responder has no manager and sends nothing.

#include <string>
#include <unordered_set>

#include <QMetaType>

#include "network/message_body.h"
#include "utils/msgpack_describe.h"

class NetworkManager;

struct Responder {
    // The kind of the received message this responder answers.
    MessageType type = MessageType::Custom;
    // Network identifiers of the receivers of a reply: the connection the
    // message came from, unless the sender put others.
    std::unordered_set<std::string> identifiers;
    // The id of the received message; empty for a fresh message.
    std::string message_id;
    NetworkManager* manager = nullptr;

    // Sends already packed payload bytes through the manager under this
    // responder's id and targets; the sent message id, or empty when the
    // sending checks refused.
    std::string send_response_impl(const std::string& payload, MessageType type, SendMode mode,
                                   MessageStatus status) const;

    // Packs the value and sends it as above; empty without a manager.
    template <typename T>
    std::string send_response(const T& value, MessageType type, SendMode mode, MessageStatus status) const {
        if (manager == nullptr) return {};
        return send_response_impl(MessagePack::serialize(value), type, mode, status);
    }

    // A copy with a fresh message id, for a new request to the same peer.
    Responder with_new_message_id() const;

    // The connection a reply goes to first; empty without one.
    std::string first_identifier() const;
    // A responder without a manager naming one peer's connection.
    static Responder to(const std::string& identifier);
};

Q_DECLARE_METATYPE(Responder)
