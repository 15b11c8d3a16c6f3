#pragma once
// LedgerNode: what the ledger (Dag, DagCache, TransactionCache) needs of the
// node that owns it. The node implements it: the actor directory's network id
// and public actors, the node's ledger signals, and the sending of ledger
// messages through its network manager. Tests give the ledger a fake.
//
// Every operation may be called from the main thread and from the ledger
// worker pool; implementations emit Qt signals (which are thread-safe) or
// take their own locks, and never wait for the main thread (the ledger's
// destructor, on the main thread, waits for a running pool job).

#include "chain/actor.h"
#include "chain/actor_id.h"
#include "chain/dag/dag_types.h"
#include "chain/ledger_records.h"
#include "chain/transaction.h"

class LedgerNode {
public:
    virtual ~LedgerNode() = default;

    // The network id held by the actor directory (the sender of the genesis
    // transaction); the zero id while none is known.
    virtual ActorId network_id() const = 0;
    // Stores the id while none is known. The ledger calls it only with the
    // zero id held or with the id already held (it checks network_id first).
    virtual void set_network_id(const ActorId& id) = 0;
    // The public actor stored for the id, or an empty actor (zero id, empty
    // key) when the directory has none (it then asks its neighbours).
    virtual Actor<KeyPublic> actor(const ActorId& id) = 0;

    // HalvoryNode::dagStatus, dagTimerStart, dagTimerStop, dagControlStarted,
    // dagControlEnded and selfTxAdded.
    virtual void dag_status(DagStatus status) = 0;
    virtual void dag_timer_start(int interval_ms) = 0;
    virtual void dag_timer_stop() = 0;
    virtual void dag_control_started() = 0;
    virtual void dag_control_ended() = 0;
    virtual void self_tx_added(const Transaction& transaction) = 0;

    // Sends the interval to the neighbours as DagIntervalHash (34), send mode
    // Neighbours, status NoStatus, with an empty responder.
    virtual void send_interval_hash(const HashInterval& interval) = 0;
};
