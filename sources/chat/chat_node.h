#pragma once
// ChatNode: what the chat manager needs of its node: the DFS controller, the
// network id, the current profile's main actor, the actor directory, the
// node's ready signal and the node's four chat signals. The node implements
// it; tests give a fake.

#include <functional>
#include <optional>
#include <string>

#include <QMetaObject>

#include "chain/actor.h"
#include "chain/actor_id.h"
#include "chain/key_private.h"
#include "chain/key_public.h"
#include "chat/chat_records.h"

class DfsController;

class ChatNode {
public:
    virtual ~ChatNode() = default;

    virtual DfsController* dfs() const = 0;
    // The network id held by the actor directory; zero while none is known.
    virtual ActorId network_id() const = 0;
    // The current profile's main actor; nullopt without a profile.
    virtual std::optional<Actor<KeyPrivate>> own_main_actor() const = 0;
    // The public actor the directory holds; nullopt for the zero id or an
    // actor it lacks, which it then asks its neighbours for.
    virtual std::optional<Actor<KeyPublic>> known_actor(const ActorId& id) = 0;

    // Connects the handler directly to the node's ready signal, with the
    // node as context.
    virtual QMetaObject::Connection connect_ready(std::function<void()> handler) = 0;

    // The node's chat signals, emitted on the calling thread.
    virtual void emit_chats_loaded() = 0;
    virtual void emit_chat_added(const Chat::Chat& chat) = 0;
    virtual void emit_message_added(const ActorId& owner_id, const std::string& file_id,
                                    const Chat::Message& message) = 0;
    virtual void emit_message_removed(const ActorId& owner_id, const std::string& file_id,
                                      const std::string& id) = 0;
};
