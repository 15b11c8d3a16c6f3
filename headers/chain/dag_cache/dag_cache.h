#pragma once
// DagCache: the ledger's balance cache and its actor-section index.
//
// Balance cache: for one section of the ledger, the cached section, the
// balance of every (actor, token) pair after all transactions up to it, in
// "dag/cache/BalanceCache.db", table balance_cache (actor_id, token_id,
// balance as the hex pair text of BigNumberFloat; primary key actor and
// token). The cached section itself is kept in the ledger's range file, not
// in the database. It trails the ledger's head and only moves forward.
//
// Actor-section index: "dag/cache/Index.db", tables actors (id, actor_id) and
// actor_sections (actor_pk, section_id as hex text, timestamp_ms): one row
// per actor and section with the time of the latest recorded transaction.
// Its operations raise std::runtime_error with the messages below when the
// database cannot be prepared or an actor cannot be inserted.
//
// Threads: used from the main thread and the ledger worker pool.
// - `db_mutex_` (recursive) guards the balance connection and its ready flag
//   and is held across every multi-statement sequence on it (an advance,
//   a batch write), so no other thread's statements fall between BEGIN and
//   COMMIT. Advances of the cache therefore run one after the other.
// - `section_mutex_` guards the cached section alone and is never held while
//   anything else is called, so the ledger may read the section under its
//   own locks.
// - `index_mutex_` guards the index connection and keeps the multi-statement
//   index operations apart; `index_once_` runs its opening once (again after
//   a failure).
// Every id and value reaches SQL as a bound parameter.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chain/actor_id.h"
#include "chain/dag/ledger_node.h"
#include "chain/dag/section.h"
#include "chain/ledger_records.h"
#include "chain/transaction.h"
#include "utils/bignumber.h"
#include "utils/bignumber_float.h"
#include "utils/db_connector.h"

class Dag;

// Result of an advance check: whether the cache advanced, the first section
// folded in and the new cached section (-1 and -1 without an advance).
struct CacheResult {
    bool updated = false;
    BigNumber from{-1};
    BigNumber to{-1};
};

// Applies one transaction to balances in reverse (undoes process_transaction).
void reverse_transaction(const Transaction& transaction, Balances& balances);

class DagCache {
public:
    // A stored section, shared and never changed; null when not stored.
    using SectionReader = std::function<std::shared_ptr<const Section>(const BigNumber&)>;

    DagCache(LedgerNode* node, Dag* dag);
    ~DagCache();
    DagCache(const DagCache&) = delete;
    DagCache& operator=(const DagCache&) = delete;

    // The owning ledger. The ledger's destructor sets none, which first waits
    // for an announcement job that is running; later jobs and cache work that
    // needs the ledger then do nothing.
    void set_dag(Dag* dag);

    // --- Balance database ---------------------------------------------------

    BigNumber section() const;
    // Takes the section only when it is greater than the cached one.
    void set_section(const BigNumber& section);
    // Opens the database (creating "dag", "dag/cache", the file and the
    // table as needed); true when ready. A failed opening or creation leaves
    // it not ready, so the next call tries again.
    bool init_db();
    // Closes the connection and clears the ready flag; rows are kept.
    void reset_db();
    // The section the stored balances were folded up to, as the database
    // recorded it in the same SQL transaction as the balances (the range
    // file, written after the commit, may lag behind it after a crash);
    // nothing when the database holds no such record.
    std::optional<BigNumber> folded_section();

    // Every row, with the cached section; (-1, {}) when the database cannot
    // be opened. Rows whose ids or balance do not read are left out.
    std::pair<BigNumber, Balances> read_cached_balances();
    // The rows of the pairs (read in chunks of 100), with the cached section;
    // nothing when the database cannot be opened or a read fails. A pair
    // without a row is absent.
    std::optional<std::pair<BigNumber, Balances>> read_cached_balances(
        const std::vector<std::pair<ActorId, ActorId>>& pairs);
    // Every row of the actors (in chunks of 100); nothing on failure.
    std::optional<Balances> get_cached_balances_for_actors(const std::vector<ActorId>& actors);
    // Replaces the rows of the map in one SQL transaction, then moves the
    // cached section to `section` when given (0 counts as none) and greater.
    // False, with the transaction rolled back and the section unchanged, when
    // a statement fails.
    bool write_cached_balances(const Balances& balances, const std::optional<BigNumber>& section);
    // The balance of one pair; 0 when there is no row or it does not read.
    BigNumberFloat read_cached_balance(const ActorId& actor, const ActorId& token);
    // Replaces one row (no transaction of its own); false when not written.
    bool write_cached_balance(const ActorId& actor, const ActorId& token, const BigNumberFloat& balance);

    // --- Balance algorithm ---------------------------------------------------

    static BigNumber calculate_genesis_section(const BigNumber& section);
    // Applies one transaction to balances by the rules of its type.
    static void process_transaction(const Transaction& transaction, Balances& balances);
    // The sections are read through `reader` when one is given, else from
    // the ledger.
    Balances calculate_balances(const std::vector<ActorId>& actors, const BigNumber& current_section,
                                const BigNumber& first_saved_section,
                                const std::optional<BigNumber>& last_section = std::nullopt,
                                const SectionReader& reader = {});
    CacheResult check_and_update_cache(const BigNumber& current_section);
    // Whether check_and_update_cache would try an advance for the current
    // section (it still may fail); changes nothing.
    bool advance_due(const BigNumber& current_section) const;
    std::pair<bool, BigNumber> update_to_genesis_section(const BigNumber& target, const BigNumber& first_saved,
                                                         const SectionReader& reader);
    std::set<ActorId> local_clear_less_balances(const BigNumber& from, const Balances& balances);
    // Transactions that joined sections the cache has already folded (at or
    // below the cached section): their changes go into the cached rows in
    // one SQL transaction, so the rows stay what a fold of the section files
    // gives. False when they could not be written.
    bool fold_late(const std::vector<Transaction>& transactions);
    // Forgets the cached balances and, in full mode, folds the ledger again
    // from its first saved section up to the safe section of its head. For
    // rows that can no longer be trusted.
    bool rebuild(std::string_view reason);
    // A fold of late transactions is pending: recorded (in the state table)
    // before a section the cache has folded is written, cleared by the fold
    // that follows (in its own SQL transaction) or by a rebuild. A record
    // found at start means the node stopped in between: the cache is
    // rebuilt. False when the record could not be written.
    bool mark_fold_pending();
    void clear_fold_pending();
    bool fold_pending();
    // Test seam: runs at the start of fold_late (a test stops the process
    // there to leave what a stop between the write and the fold leaves).
    void set_before_fold(std::function<void()> hook);
    // While held, the cached section does not move (no advance, no rebuild):
    // a writer that decides by the cached section holds it across the write.
    std::unique_lock<std::recursive_mutex> hold_advances();
    // After transactions were saved: advance check, then control hashes and,
    // when the ledger is Ready, the interval announcement on the ledger pool.
    void check_and_update_cache_thread(const BigNumber& section);

    // --- Actor-section index -------------------------------------------------

    void ensure_index_db_initialized();
    void write_index(const ActorId& first, const ActorId& second, const BigNumber& section, uint64_t timestamp_ms);
    std::vector<BigNumber> read_index(const ActorId& actor);
    bool has_section(const ActorId& actor, const BigNumber& section);
    uint64_t count_sections(const ActorId& actor);
    std::vector<ActorId> get_actors_with_section(const BigNumber& section);
    // Whether the actor has a row in every whole day of the period (days laid
    // end to end from now - period); under a day: any row since then.
    bool has_daily_activity(const ActorId& actor, const std::string& period);
    bool has_daily_activity_ms(const ActorId& actor, uint64_t period_ms);
    int64_t get_or_create_actor_pk(const std::string& actor_text);

    // The clock of the daily-activity windows, in ms since the epoch (the
    // system clock unless a test replaces it).
    void set_clock(std::function<uint64_t()> clock);

private:
    // Pool jobs reach the cache only through this guard, which they hold
    // while they run; the cache clears it before the ledger goes away.
    struct JobGuard {
        std::mutex mutex;
        DagCache* cache = nullptr;
    };

    // The announcing job: the control chain from `from`, then the interval
    // (from, to, last control) to the neighbours.
    void announce_interval(const BigNumber& from, const BigNumber& to);
    // The section check_and_update_cache would advance to, if any (quiet:
    // without the line about a cache ahead of its target).
    std::optional<BigNumber> advance_target(const BigNumber& current_section, const BigNumber& ledger_current,
                                            bool quiet) const;
    // Reads a balance row into the map; false when a column is missing.
    static void read_row(const DbRow& row, Balances& balances, bool log_missing);
    bool init_db_locked();
    // The database did not open, check or read: it is moved aside (as
    // "<file>.damaged", or ".damaged.<n>", Utils::set_aside: the three
    // newest copies stay) and a new, empty one is opened; nothing is cached
    // any more, so balances come from the sections until the next fold.
    bool replace_damaged_locked(const std::string& reason);
    // Every row reads and SQLite finds the file sound.
    std::optional<std::string> damage_locked();
    // The state table's row that records a pending fold.
    static constexpr const char* kFoldPendingKey = "fold_pending";
    // Records the folded section inside the open SQL transaction.
    bool write_folded_section_locked(const BigNumber& section);
    // The actor's key; index_mutex_ held by the caller.
    int64_t actor_pk_locked(const std::string& actor_text);

    LedgerNode* node_;  // not owned
    std::atomic<Dag*> dag_;  // not owned; none once the ledger is going

    mutable std::mutex section_mutex_;
    BigNumber cached_section_{-1};

    std::recursive_mutex db_mutex_;
    std::unique_ptr<DbConnector> db_;
    bool db_initialized_ = false;

    std::mutex index_mutex_;
    std::unique_ptr<DbConnector> index_db_;
    std::once_flag index_once_;

    std::function<uint64_t()> clock_;
    std::function<void()> before_fold_;  // db_mutex_

    std::shared_ptr<JobGuard> jobs_;
};
