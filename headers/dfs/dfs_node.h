#pragma once
// DfsNode: what the DFS data model needs of the node that owns it: the
// current profile's actors (with their key pairs) and the public actors the
// actor directory knows. The node implements it; tests give a fake.
//
// Both operations may be called from the main thread and from the DFS worker
// pool; they hand out copies, so nothing a caller holds changes under it.

#include <optional>

#include "chain/actor.h"
#include "chain/actor_id.h"
#include "chain/key_private.h"
#include "chain/key_public.h"

namespace Dfs {

class DfsNode {
public:
    virtual ~DfsNode() = default;

    // The current profile's actor with that id, key pair included; nullopt
    // without a profile, for the zero id or for an id the profile lacks.
    virtual std::optional<Actor<KeyPrivate>> own_actor(const ActorId& id) const = 0;
    // The public actor the directory holds for the id; nullopt for the zero
    // id or an actor it lacks, which it then asks its neighbours for.
    virtual std::optional<Actor<KeyPublic>> known_actor(const ActorId& id) = 0;
};

}  // namespace Dfs
