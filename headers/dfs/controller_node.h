#pragma once
// ControllerNode: what the DFS controller, its directory synchronisation and
// its download queue need of the node beyond the data model's lookups
// (DfsNode): the current profile's actors, the actor directory's ids and
// network id, the free space of the data folder's volume, and the sending of
// DFS messages through the network manager. The node implements it; tests
// give a fake.
//
// Every operation may be called from the main thread and from the DFS worker
// pool; implementations read published copies or take their own locks and
// never wait for the main thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chain/actor.h"
#include "chain/actor_id.h"
#include "chain/key_private.h"
#include "dfs/dfs_node.h"
#include "network/message_body.h"
#include "network/responder.h"

namespace Dfs {

class ControllerNode : public DfsNode {
public:
    // The network id held by the actor directory; zero while none is known.
    virtual ActorId network_id() const = 0;
    // The ids of the current profile's actors; empty without a profile.
    virtual std::vector<ActorId> own_actor_ids() const = 0;
    // The current profile's system and main actors; nullopt without a
    // profile.
    virtual std::optional<Actor<KeyPrivate>> own_system_actor() const = 0;
    virtual std::optional<Actor<KeyPrivate>> own_main_actor() const = 0;
    // Every actor id the actor directory holds, in id order.
    virtual std::vector<ActorId> directory_actor_ids() = 0;
    // Bytes this process may still write on the volume that holds the DFS
    // folder (without the blocks reserved for root); -1 when it cannot be
    // read.
    virtual int64_t disk_free_bytes() const = 0;

    // Sends packed payload bytes. With a responder that names connections
    // the message keeps the responder's message id (empty: a fresh one) and
    // its first connection is the target of Focused and the one left out by
    // Except. The sent message id, or empty when nothing was sent.
    virtual std::string send_message(const std::string& payload, MessageType type, SendMode mode,
                                     MessageStatus status, const Responder& responder) = 0;
    // Whether at least one peer connection is active, and whether the one
    // with that identifier is.
    virtual bool has_active_connection() = 0;
    virtual bool connection_active(const std::string& identifier) = 0;
};

}  // namespace Dfs
