#pragma once
// TransactionCache: the history of the node's own ledger transactions of the
// MVTH token, in "dag/cache/SelfTransactions.db", table "Transactions" (the
// database-row form of a transaction without its previous hashes; the hash is
// unique). The ledger hands it each own transaction it stored through the
// signal `add`; every row that is new is announced through the node's
// selfTxAdded. The signal `request` asks for the 50 newest rows of an actor
// and token older than a time (0: no bound); the answer comes through
// `response`.
//
// The object belongs to the main thread: `add` and `request` emitted on
// another thread are queued to it. No connection is kept: every operation
// opens the database and closes it before returning.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>
#include <QMetaType>
#include <QObject>

#include "chain/actor_id.h"
#include "chain/dag/ledger_node.h"
#include "chain/transaction.h"

using TokenId = ActorId;

// One row of a history answer.
struct TransactionInfo {
    // 1 when the queried actor sent a Regular or Repeatable transaction.
    int32_t outgoing = 0;
    Transaction transaction;
};
BOOST_DESCRIBE_STRUCT(TransactionInfo, (), (outgoing, transaction))
Q_DECLARE_METATYPE(TransactionInfo)

namespace TransactionCacheConst {
// Rows in one answer.
inline constexpr int PAGE_SIZE = 50;
}  // namespace TransactionCacheConst

class TransactionCache : public QObject {
    Q_OBJECT
public:
    // The parent is not taken: the object lives inside the ledger.
    explicit TransactionCache(LedgerNode* node, QObject* parent = nullptr);

    // Creates "dag" and "dag/cache" and, when the history file is missing or
    // empty, the table.
    void make_files();

public Q_SLOTS:
    void adding(const Transaction& transaction);
    void prepare(ActorId actor_id, TokenId token, bool reward_hidden, std::uint64_t from_time);
    // Logs the first-cache lines when there was no history at start.
    void cache();

Q_SIGNALS:
    void add(Transaction transaction);
    void request(ActorId actor_id, TokenId token, bool reward_hidden, std::uint64_t from_time);
    void make_cache();
    void response(ActorId actor_id, TokenId token, int offset, std::vector<TransactionInfo> txs);

private:
    LedgerNode* node_;  // not owned
    bool history_present_ = false;
};
