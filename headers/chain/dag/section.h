#pragma once
// Section: one numbered section of the ledger, stored as the JSON file
// dag/F/N (N the section in hex, F the section / 10000 in hex):
//   {"transactions":[<transaction objects in ledger order>],"control":"<hash>"}
// with "control" only when the section closes a control interval. The number
// is not stored in the file; the reader fills it in.

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include <boost/describe/class.hpp>

#include "chain/transaction.h"
#include "utils/bignumber.h"

struct Section {
    BigNumber number;
    std::set<Transaction> transactions;
    std::optional<std::string> control;

    // The hashes of the section's transactions: the previous hashes of every
    // transaction placed in the next section.
    std::set<std::string> hashs() const;
    // BLAKE3 of the transactions' hash texts run together in set order (of
    // the empty text for a section without transactions).
    std::string calculate_hash() const;
    // The union of the transactions' previous-hash sets.
    std::set<std::string> prev_hashs() const;
    // The mean of the transactions' timestamps (integer division), 0 for an
    // empty section.
    uint64_t middle() const;
};
// Only the transactions and the control are stored.
BOOST_DESCRIBE_STRUCT(Section, (), (transactions, control))
