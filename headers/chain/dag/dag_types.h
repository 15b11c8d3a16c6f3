#pragma once
// The ledger's status values, shared by the ledger object, the node that
// relays them and the synchronisation state.

#include <cstdint>

#include <boost/describe/enum.hpp>
#include <QMetaType>

#include "utils/node_modes.h"

enum class DagStatus : int32_t {
    Started = 0,  // after construction; nothing synchronised yet
    Ready = 1,    // in step with the peers: received transactions are checked and saved at once
    Final = 2,    // a synchronisation ended; held transactions are being replayed
    Sync = 3,     // a synchronisation round or a section download is under way
    Maybe = 4,    // named only; nothing enters it
    Timered = 5,  // the synchronisation timer expired and a new round starts
};
BOOST_DESCRIBE_ENUM(DagStatus, Started, Ready, Final, Sync, Maybe, Timered)

// State of the status round of a synchronisation.
enum class DagSyncStatus : int32_t {
    Idle = 0,
    Collecting = 1,
    Evaluated = 2,
};
BOOST_DESCRIBE_ENUM(DagSyncStatus, Idle, Collecting, Evaluated)

Q_DECLARE_METATYPE(DagStatus)
