/*
 * Keeps a local database of transactions in one token and serves it in pages, newest first. Its
 * own signals are connected to its own slots: one stores a transaction and tells the node, another
 * runs a query and answers with a response signal. Each operation opens the database and closes it
 * again, so no connection is held between calls.
 */
#include "chain/transaction_cache/transaction_cache.h"

#include <filesystem>
#include <system_error>

#include "utils/constants.h"
#include "utils/db_connector.h"
#include "utils/db_row_convert.h"
#include "utils/logger.h"

// The parent is not passed on to QObject, so Qt won't delete this object along with it and the
// creator has to. With Qt's default connection type a signal emitted from another thread is queued
// and its slot runs in this object's thread.
TransactionCache::TransactionCache(LedgerNode* node, QObject* /*parent*/) : QObject(nullptr), node_(node) {
    connect(this, &TransactionCache::add, this, &TransactionCache::adding);
    connect(this, &TransactionCache::request, this, &TransactionCache::prepare);
    connect(this, &TransactionCache::make_cache, this, &TransactionCache::cache);
    make_files();
}

// Can be called repeatedly: existing folders are left alone and the table is created only when the
// file is missing or empty. adding() calls it before each insert, so a file deleted while running
// is set up again.
void TransactionCache::make_files() {
    std::error_code ignored;
    // Errors are ignored, since a folder that can't be made shows up when the database is opened.
    // create_directory makes one level only, so the outer folder has to come first.
    std::filesystem::create_directory(ChainConst::DAG_FOLDER, ignored);
    std::filesystem::create_directory(ChainConst::DAG_CACHE_FOLDER, ignored);
    std::error_code size_error;
    const auto size = std::filesystem::file_size(ChainConst::TRANSACTION_CACHE, size_error);
    // Tells whether a non-empty file was there before this call. On a first run it stays false
    // even after the table is created and turns true at the next call.
    history_present_ = !size_error && size != 0;
    if (history_present_) return;
    DbConnector db(ChainConst::TRANSACTION_CACHE, DbConnectorType::Regular);
    if (!db.open()) return;
    db.create_table(Config::DataStorage::TX_CACHE_CREATE);
    db.close();
}

void TransactionCache::adding(const Transaction& transaction) {
    // Transactions in other tokens are dropped without a log entry.
    if (transaction.token() != Token::mvth_token_id) return;
    make_files();
    DbRow row = Utils::to_dbrow(transaction);
    // The previous hashes are not stored, so a row read back later doesn't contain them.
    row.erase("prev_hashs");
    DbConnector db(ChainConst::TRANSACTION_CACHE, DbConnectorType::Regular);
    if (!db.open()) return;  // the connector logged why
    const bool added = db.insert(Config::DataStorage::TX_CACHE_TABLE, row);
    db.close();
    // The node hears only of rows that were really inserted, and after the database is closed, so
    // this connection no longer holds the file while the node reacts.
    if (added && node_ != nullptr) node_->self_tx_added(transaction);
}

// Sends one page of an actor's transactions through the response signal. Despite its name,
// from_time is an exclusive upper limit: 0 asks for the newest page, and the oldest timestamp
// received so far asks for the one before.
void TransactionCache::prepare(ActorId actor_id, TokenId token, bool reward_hidden, std::uint64_t from_time) {
    LOG_UNTAGGED("[TransactionCache] Prepare for {} with from time: {}", actor_id, from_time);
    // Timestamps are stored as decimal text without leading zeros, so their
    // numeric order over the whole unsigned 64-bit range is the order by
    // length, then by text.
    std::string text = "SELECT * FROM " + Config::DataStorage::TX_CACHE_TABLE +
                       " WHERE (sender = @sender OR receiver = @sender) AND token = @token";
    DbRow values{{"sender", actor_id.to_string()}, {"token", token.to_string()}};
    // With a limit of 1000, the row "999" is taken because it is shorter, "1000" is not because it
    // is equal, and "10000" is not because it is longer.
    if (from_time != 0) {
        text += " AND (length(timestamp) < length(@timestamp) OR "
                "(length(timestamp) = length(@timestamp) AND timestamp < @timestamp))";
        values.emplace("timestamp", std::to_string(from_time));
    }
    if (reward_hidden) text += " AND type NOT IN (4, 6)";
    text += " ORDER BY length(timestamp) DESC, timestamp DESC LIMIT " +
            std::to_string(TransactionCacheConst::PAGE_SIZE);

    std::vector<TransactionInfo> list;
    DbConnector db(ChainConst::TRANSACTION_CACHE, DbConnectorType::Regular);
    if (db.open()) {
        const std::vector<DbRow> rows = db.select(text, Config::DataStorage::TX_CACHE_TABLE, values);
        db.close();
        list.reserve(rows.size());
        for (const DbRow& row : rows) {
            auto transaction = Utils::from_dbrow<Transaction>(row);
            // Rows that don't convert are left out, so a page may be shorter than the limit
            // although older rows remain.
            if (!transaction) continue;
            const TransactionType type = transaction->type();
            // Marked 1 only for regular and repeatable transactions sent by the actor, which
            // includes one sent to itself. It is worked out before the transaction is moved into
            // the list.
            const bool outgoing = transaction->sender() == actor_id &&
                                  (type == TransactionType::Regular || type == TransactionType::Repeatable);
            list.push_back(TransactionInfo{outgoing ? 1 : 0, std::move(*transaction)});
        }
    }
    // Sent even if the database could not be opened, with an empty list, so a requester gets an
    // answer in either case.
    Q_EMIT response(actor_id, token, 0, list);
}

void TransactionCache::cache() {
    if (history_present_) return;
    LOG_UNTAGGED("[TransactionCache] Start first cache");
    LOG_UNTAGGED("[TransactionCache] Finish first cache");
}
