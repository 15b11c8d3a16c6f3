#pragma once
// Dag: the node's copy of the ledger. Signed transactions are grouped in
// numbered sections, each stored as one JSON file under "dag" (section n in
// dag/<n / 10000 in hex>/<n in hex>), and the range file "dag/range" records
// {"first":..,"last":..,"last_cached":..}: the first stored section, the
// current (highest) section and the section the balance cache has folded, as
// hex texts ("-1" for none). Every section that closes a control interval
// (0, 20, 40, ...) carries a control hash chained over all sections before it.
//
// The ledger also owns the balance cache (DagCache) and the history of the
// node's own transactions (TransactionCache), and reaches the node through
// LedgerNode.
//
// Threads: the ledger is used from the main thread and from the ledger worker
// pool. Section files are read under a shared lock and written under an
// exclusive one; every read-modify-write of a section file (saves, control
// writes, removals) holds `modify_mutex_` from the read to the write, so two
// of them never lose each other's changes. The position (current and first
// saved section) sits behind `position_mutex_`; status and mode are atomic.
// Lock order: the cache's advance lock, then modify_mutex_, then the section
// lock, then the range lock, then the leaf locks (positions, the cache's
// section); the saves release modify_mutex_ before they call the cache.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <QTimer>

#include "chain/dag/dag_types.h"
#include "chain/dag/ledger_node.h"
#include "chain/dag/section.h"
#include "chain/dag_cache/dag_cache.h"
#include "chain/ledger_records.h"
#include "chain/transaction.h"
#include "chain/transaction_cache/transaction_cache.h"
#include "utils/bignumber.h"

class Dag {
public:
    // Loads the mode from the settings file, the position from the range
    // file, prepares the folders and databases and learns the network id
    // from section 0.
    explicit Dag(LedgerNode* node);
    ~Dag();
    Dag(const Dag&) = delete;
    Dag& operator=(const Dag&) = delete;

    // Mode, stored in the settings file as `dag_mode`.
    void set_mode(DagMode mode);
    DagMode mode() const { return mode_.load(); }
    DagStatus status() const { return status_.load(); }
    // Sets the status and emits it through the node; Ready also stops the
    // synchronisation timer and restores the retries.
    void set_status(DagStatus status);

    BigNumber current_section() const;
    BigNumber first_saved_section() const;
    // Raises the current section to n when it is lower; never lowers it.
    void set_current_section(const BigNumber& n);
    // Used by the node when it creates a new network (to 0) and by light
    // synchronisation.
    void set_first_saved_section(const BigNumber& n);

    TransactionCache* transaction_cache() { return &transaction_cache_; }
    DagCache* cache() { return &cache_; }
    // The synchronisation timer; started and stopped only by the node's slots
    // on the main thread.
    QTimer* timer() const { return timer_.get(); }

    // Section n lives in the folder n / SECTION_SIZE.
    static BigNumber file_section(const BigNumber& n);
    static std::string file_folder(const BigNumber& n);
    static std::string file_path(const BigNumber& n);

    // The stored section n, or nothing (missing, unreadable or unparsable).
    std::optional<Section> read_section(const BigNumber& n) const;
    // Writes the whole file (atomically replaced) and then the range file;
    // false when the section number is negative or the file is not written.
    bool write_section(const Section& section);
    // True when section n is stored and holds the hash as its control.
    bool write_control(const BigNumber& n, const std::string& hash);
    // Rewrites the range file from the position and the cache's section.
    void update_range();

    // Saving (each returns whether the section files were written; the
    // position, range file and cache move only after a successful write).
    bool save_transaction(const Transaction& transaction);
    // Lowest and highest section of the batch, or nothing when the batch is
    // empty or a section was not written (the others are still written).
    std::optional<std::pair<BigNumber, BigNumber>> save_transactions(const std::set<Transaction>& transactions);
    // True when section s is stored and the transaction with that hash is no
    // longer in its file (also when it was never there).
    bool local_remove_transaction(const BigNumber& section, const std::string& hash);
    // Looks from the current section + 1 down to the first saved section;
    // gives up after `limit` + 1 non-empty sections without a match (0: no
    // limit).
    std::optional<Transaction> search_transaction(const std::string& hash, int limit) const;
    // The balances of the actors up to the last section (default: the
    // current one).
    Balances calculate_actors_balance(const std::vector<ActorId>& actors,
                                      const std::optional<BigNumber>& last = std::nullopt);

    // Control hashes.
    std::optional<std::string> hash_interval(const BigNumber& first, const BigNumber& last) const;
    std::optional<std::string> generate_hash_for_interval(const BigNumber& first, std::string& control);
    std::optional<std::string> generate_hash_from_section(const BigNumber& first, bool full);
    bool generate_hash(const BigNumber& first);
    std::optional<std::pair<BigNumber, std::string>> find_last_control(const BigNumber& section,
                                                                       bool unlimited) const;
    std::optional<std::string> read_control(const BigNumber& section) const;
    std::optional<std::string> read_control_prev(const BigNumber& section) const;
    std::optional<std::string> read_control_next(const BigNumber& section) const;
    // The check when the node has started: regenerates the controls when none
    // is found near the head.
    void start_control();

    // Whether a transaction from the network may enter the ledger, given the
    // transactions already stored in its section (it may be among them).
    // Reads the ledger, the actor directory and balances; changes nothing.
    TransactionProveError prove_transaction(const Transaction& transaction,
                                            const std::set<Transaction>& section_transactions);

    // Diagnostics for an operator (read-only): an actor's transactions with
    // its running balance (log lines), the balance cache sorted by balance
    // (log lines), the cached total of each token without the network actor,
    // and the actors rewarded in the last 30 days.
    void tx_list_log(const ActorId& actor);
    void cache_log();
    std::map<ActorId, BigNumberFloat> sum();
    std::set<ActorId> last_month();

private:
    // Stores the sender of section 0 as the network id while none is known;
    // false (and nothing stored) when another id is already held.
    bool adopt_network_id(const ActorId& sender);
    // The first saved section becomes s when none is set (a light node keeps
    // section 0 outside its range).
    void apply_first_saved(const BigNumber& s);
    // Reads section s, merges the transactions in and writes it back, all
    // under modify_mutex_. Gives whether it was written and whether it was
    // new.
    struct MergeResult {
        bool written = false;
        bool created = false;
    };
    MergeResult merge_into_section(const BigNumber& s, const std::set<Transaction>& transactions);

    LedgerNode* node_;                   // not owned
    TransactionCache transaction_cache_;  // main thread
    DagCache cache_;                      // own locks

    mutable std::shared_mutex section_mutex_;  // section files
    std::mutex range_mutex_;                   // the range file
    std::recursive_mutex modify_mutex_;        // read-modify-write of one section file

    mutable std::mutex position_mutex_;  // guards the two positions
    BigNumber current_section_{-1};
    BigNumber first_saved_section_{-1};

    std::atomic<DagMode> mode_{DagMode::Full};
    std::atomic<DagStatus> status_{DagStatus::Started};
    std::atomic<int> retry_count_{5};

    std::unique_ptr<QTimer> timer_;  // main thread
};
