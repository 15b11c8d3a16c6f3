#pragma once
// SubscriptionRow: one subscription to another actor's content, paid by a
// recurring ledger transaction and kept as a row of a subscription vector.
// owner_id and file_id name that vector; they are not part of the row.
//
// JSON and database row: type, date_start, auto_renew, section_id (the
// BigNumber hex text), transaction_hash.

#include <cstdint>
#include <string>

#include <boost/describe/class.hpp>

#include "chain/actor_id.h"
#include "utils/bignumber.h"

struct SubscriptionRow {
    ActorId owner_id;     // owner of the vector, also paid by the subscription
    std::string file_id;  // the vector's file id in the owner's directory
    int32_t type = 0;     // chosen by the caller; only stored
    uint64_t date_start = 0;  // timestamp of the payment, milliseconds; 0 until known
    bool auto_renew = false;
    BigNumber section_id{0};       // section of the payment; 0 until known
    std::string transaction_hash;  // hash of the payment; empty until known
};
BOOST_DESCRIBE_STRUCT(SubscriptionRow, (), (type, date_start, auto_renew, section_id, transaction_hash))
