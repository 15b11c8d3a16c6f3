/*
 * Sends answers through the network manager, with the responder itself supplying message id and
 * receivers. The manager's check runs before the send, and an empty string reports failure.
 */
#include "network/responder.h"

#include "network/network_manager.h"

std::string Responder::send_response_impl(const std::string& payload, MessageType type, SendMode mode,
                                          MessageStatus status) const {
    if (manager == nullptr) return {};
    if (!manager->send_message_checker(type, mode, status, *this)) return {};
    return manager->send_message_send(payload, type, mode, status, *this);
}

// The copy keeps manager and identifiers, so the same peers get a fresh message.
Responder Responder::with_new_message_id() const {
    Responder copy = *this;
    copy.message_id = generate_message_id();
    return copy;
}

std::string Responder::first_identifier() const { return identifiers.empty() ? std::string() : *identifiers.begin(); }

Responder Responder::to(const std::string& identifier) {
    Responder responder;
    responder.identifiers.insert(identifier);
    return responder;
}
