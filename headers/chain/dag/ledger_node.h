#pragma once
// LedgerNode: what the ledger (Dag, DagCache, TransactionCache) needs of the
// node that owns it. The node implements it: the actor directory's network id
// and public actors, the current profile's actors, the node's ledger signals,
// and the sending of ledger messages through its network manager. Tests give
// the ledger a fake.
//
// Every operation may be called from the main thread and from the ledger
// worker pool; implementations emit Qt signals (which are thread-safe) or
// take their own locks, and never wait for the main thread (the ledger's
// destructor, on the main thread, waits for a running pool job).

#include <string>
#include <vector>

#include "chain/actor.h"
#include "chain/actor_id.h"
#include "chain/dag/dag_types.h"
#include "chain/ledger_records.h"
#include "chain/transaction.h"
#include "network/message_body.h"
#include "network/responder.h"
#include "utils/bignumber.h"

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
    // key) when the directory has none (it then asks its neighbours, and the
    // node hands the ledger Dag::actor_known once the actor is stored).
    virtual Actor<KeyPublic> actor(const ActorId& id) = 0;
    // The ids of the current profile's actors, in the profile's order; empty
    // without a profile.
    virtual std::vector<ActorId> account_ids() = 0;

    // HalvoryNode::dagStatus, dagSyncStart, dagSyncProgress, dagTimerStart,
    // dagTimerStop, dagControlStarted, dagControlEnded and selfTxAdded; the
    // last two hand a stored own InitContract or Repeatable transaction to
    // the node (once for each of the profile's actors in it).
    virtual void dag_status(DagStatus status) = 0;
    virtual void dag_sync_start(const BigNumber& from, const BigNumber& target) = 0;
    virtual void dag_sync_progress(const BigNumber& current) = 0;
    virtual void dag_timer_start(int interval_ms) = 0;
    virtual void dag_timer_stop() = 0;
    virtual void dag_control_started() = 0;
    virtual void dag_control_ended() = 0;
    virtual void self_tx_added(const Transaction& transaction) = 0;
    virtual void self_tx_init_contract_added(const Transaction& transaction) = 0;
    virtual void self_tx_repeatable_added(const Transaction& transaction) = 0;

    // The number of active peer connections.
    virtual int active_connections_count() = 0;
    // Sends packed payload bytes as a ledger message. With a responder that
    // names connections (a reply, or a request to one peer) the message keeps
    // the responder's message id and goes to its first connection; with an
    // empty responder it gets a fresh id and goes where the send mode says.
    // Gives the sent message id, or empty when nothing was sent.
    virtual std::string send_message(const std::string& payload, MessageType type, SendMode mode,
                                     MessageStatus status, const Responder& responder) = 0;
    // Sends the interval to the neighbours as DagIntervalHash (34), send mode
    // Neighbours, status NoStatus, with an empty responder.
    virtual void send_interval_hash(const HashInterval& interval) = 0;
};
