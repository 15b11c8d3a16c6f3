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
// On the network (dag_flow.cpp, dag_sync.cpp, dag_light_sync.cpp,
// dag_interval.cpp) the ledger sends its own transactions and saves them at
// the first approval; validates, saves and answers the transactions of its
// peers, holding them while it is out of step; polls its neighbours for
// their heads and fetches what it lacks from the best of them (up to 101
// sections per request, or one light package of balances and recent
// sections); serves the same to others; and compares announced interval and
// control hashes with its own. A sections answer or light package is taken
// only as the answer to a request this ledger has open (same message id,
// same connection), only inside the requested range, and only when every
// transaction in it verifies with its sender's key; a refused answer is
// asked of the next peer.
//
// Threads: the ledger is used from the main thread and from the ledger worker
// pool. Section files are replaced atomically (a reader sees the old or the
// new content, never a mix), so reads and writes of them take the section
// lock shared only; every read-modify-write of a section file (saves, control
// writes, removals) holds `modify_mutex_` from the read to the write, so two
// of them never lose each other's changes. The position (current and first
// saved section) sits behind `position_mutex_`; status and mode are atomic.
// Lock order: apply_mutex_ (a pool job applying one answer), intake_mutex_
// (the open batch of received transactions), the cache's advance lock, then
// modify_mutex_, then the section lock, then the range
// lock, then the leaf locks (positions, the cache's section, the sync state,
// the held and the sent transactions); the saves release modify_mutex_
// before they call the cache, and no leaf lock is held while the ledger
// sends, saves or calls the node.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <QTimer>

#include "chain/dag/dag_types.h"
#include "chain/dag/ledger_node.h"
#include "chain/dag/section.h"
#include "chain/dag/section_cache.h"
#include "chain/dag_cache/dag_cache.h"
#include "chain/ledger_records.h"
#include "chain/transaction.h"
#include "chain/transaction_cache/transaction_cache.h"
#include "network/responder.h"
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
    // The same without a copy: the section as its file holds it, shared and
    // never changed (null when not stored). Files read or written recently
    // are not parsed again (SectionCache).
    std::shared_ptr<const Section> load_section(const BigNumber& n) const;
    // The hashes of the stored section's transactions (null when not stored).
    std::shared_ptr<const HashSet> load_hashes(const BigNumber& n) const;
    // Writes the whole file (atomically replaced) and then the range file;
    // false when the section number is negative or the file is not written.
    // Content that would not read back as itself is not written: the old
    // file stays and a Critical line says so (as for the range file).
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
    // Whatever any save adds to a section the balance cache has already
    // folded is folded into the cache too (`fold_late`), so the cache stays
    // what a fold of the section files gives; only a light package, whose
    // balances already hold those sections, saves without.
    std::optional<std::pair<BigNumber, BigNumber>> save_transactions(const std::set<Transaction>& transactions,
                                                                     bool fold_late = true);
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

    // --- Transaction flow ----------------------------------------------------

    // A copy of the transaction placed in the next section, linked to the
    // hashes of the current section, stamped now and signed by the actor.
    // NoLastSection when the ledger is empty (and the genesis is not allowed)
    // or the previous section is not stored; InvalidText when the meta is no
    // UTF-8 text without NUL; Unknown when signing fails.
    std::expected<Transaction, TransactionError> prepare_transaction(const Transaction& transaction,
                                                                     const Actor<KeyPrivate>& actor,
                                                                     bool allow_genesis);
    // Prepares, remembers and broadcasts the transaction; it is saved here at
    // the first approval from a peer.
    std::expected<Transaction, TransactionError> send_transaction(const Transaction& transaction,
                                                                  const Actor<KeyPrivate>& actor);
    // Remembers an own transaction until a peer approves it.
    void add_transaction_sended(const Transaction& transaction);
    // A transaction from a peer: held while the ledger is neither Ready nor
    // Final (true); otherwise validated, saved when valid and answered with
    // the verdict through the responder. True when held or saved.
    bool network_transaction(const Transaction& transaction, const Responder& responder);
    // Holds a transaction for the replay after the synchronisation.
    void add_to_cached_tx(const Transaction& transaction);
    // Ends a synchronisation: replays the held transactions (Final), then
    // Ready.
    void process_cached_transactions();
    // A peer's verdict on an own transaction; the first approval saves it.
    void network_transaction_result(const std::string& hash, TransactionProveError error);

    // --- Intake (group commit) -------------------------------------------------
    //
    // Transactions enter the ledger one at a time, a peer's after its
    // validation and an own one at its first approval, and are merged into
    // their sections in memory; a batch is written together, with one atomic
    // replace per section and one range file, when it closes: kBatchWindow
    // after its first transaction, at kMaxBatch transactions, or at once
    // after a transaction that lets the balance cache advance or that
    // creates section 0 (later verdicts depend on what those change).
    // Validation sees the batch: each transaction is judged as if the ones
    // before it were saved. Nothing is answered, signalled, passed on or
    // counted as saved before the write that holds it has returned; a write
    // that fails answers its transactions as a failed save does.
    //
    // network_transaction and network_transaction_result close the batch
    // with their transaction and return once it is written; the two below
    // leave it open for the window, whose timer runs on the ledger's thread
    // (the main thread; from any other thread they close it at once).
    static constexpr std::chrono::milliseconds kBatchWindow{50};
    static constexpr size_t kMaxBatch = 500;
    // As network_transaction; `settled` runs once the transaction is held,
    // refused or written (after its verdict went out), with whether it was
    // held or saved.
    void take_transaction(const Transaction& transaction, const Responder& responder,
                          std::function<void(bool)> settled);
    // As network_transaction_result.
    void take_transaction_result(const std::string& hash, TransactionProveError error);
    // Writes the open batch now and settles its transactions.
    void flush_intake();
    // Transactions of the open batch.
    size_t intake_size() const;
    // Hands a saved transaction that concerns one of the profile's actors to
    // the history and to the node.
    void check_self(const Transaction& transaction);
    size_t cached_transactions_count() const;
    size_t sended_transactions_count() const;
    // Own transactions still unapproved kUnansweredMs after they were made:
    // a peer may have saved one and gone down before its answer left, and a
    // ledger in step polls nobody, so the copy would never come here. The
    // neighbours are asked for their heads under an id of the ask's own
    // (the answers feed no poll, so the status stays as it is), and the
    // sections of such transactions are fetched from the first kStartWalks
    // peers that answer with a head at or past them. While a transaction is
    // not held, this is done again every kUnansweredRetryMs, kUnansweredAsks
    // times in all (the peer that held it may have been down). A transaction
    // is no longer waited for once its section holds it or kUnansweredRetryMs
    // after its last ask; a peer's refusal does not end the wait (a peer
    // that lags refuses what another saved). Each call reads only the
    // sections of the transactions due at `now`. A light ledger asks nobody but gives its transactions up
    // alike. Called from the node's periodic timer; `now` in milliseconds
    // since the epoch.
    void fetch_unanswered(uint64_t now);
    static constexpr uint64_t kUnansweredMs = 20'000;
    static constexpr uint64_t kUnansweredRetryMs = 30'000;
    static constexpr int kUnansweredAsks = 5;

    // --- Synchronisation -----------------------------------------------------

    // A connection became active: a Ready ledger polls its neighbours' heads
    // (check poll); any other opens a sync poll.
    void start_check();
    // Opens a sync poll (nothing while one runs).
    void start_sync();
    // The sync timer expired: a new poll with a lower quorum.
    void timer_tick();
    // A neighbour's poll: a Ready full ledger answers its head.
    void network_status_sync_request(const Responder& responder);
    // A neighbour's head, for the open poll.
    void network_status_sync_response(const DagLastInfo& info, const Responder& responder);
    // Evaluates the answers of a poll once its quorum is reached.
    void send_sync_request();
    // Asks the responder's peer for the sections from..to (from -1: from 0).
    void request_sections(const BigNumber& from, const BigNumber& to, const Responder& responder);
    // Serves the stored sections from..to (at most kMaxServedSpan + 1).
    void network_request_sections(const BigNumber& from, const BigNumber& to, const Responder& responder);
    // A sections answer (compressed SectionSync), checked and saved on the
    // ledger pool.
    void network_request_sections_response(const std::string& packed, const Responder& responder);
    void set_sync_status(DagSyncStatus status);
    DagSyncStatus sync_status() const;
    int check_status() const;
    BigNumber sync_target() const;
    int retry_count() const { return retry_count_.load(); }
    // The actor directory stored an actor: answers that waited for it are
    // checked again. Main thread.
    void actor_known(const ActorId& id);

    // --- Light synchronisation -------------------------------------------------

    // Builds and sends a light package on the ledger pool.
    void network_request_light(const Responder& responder);
    // A light package: checked and applied on the ledger pool; ends the sync.
    void network_response_light(const DagLightPackage& package, const Responder& responder);

    // --- Interval hash and control checks --------------------------------------

    // A neighbour's interval hash: a Ready ledger compares it with its own
    // and fetches the interval from the neighbour when they differ.
    void network_hash_interval(const HashInterval& interval, const Responder& responder);
    // A neighbour's control of a control section. A Request is compared
    // with the own control: on a difference the own control of the interval
    // before goes back to the sender (a step of the walk below), on
    // agreement the own control goes back as a Response. A Response is such
    // an agreement and answers nothing.
    void network_request_control_section(const DagControl& control, const Responder& responder,
                                         MessageStatus status = MessageStatus::Request);
    // Sends the own control of the section to the responder's peer.
    void request_control_section(const BigNumber& section, const Responder& responder);

    // --- Walking back over the controls -----------------------------------------
    //
    // A ledger that may lack transactions behind its head (it was stopped
    // while sections were on their way, or an announced interval still
    // differs once fetched) compares its controls with one peer from a
    // control section downwards, one interval per message, over the
    // DagControl exchange: each side answers a difference with its own
    // control of the interval before. At the first agreement (or section 0)
    // the walk ends and the sections from that control on (kRequestSpan + 1)
    // are fetched from the peer. When they brought transactions behind the
    // head (at or below the balance cache's section, where a transaction
    // from the network is refused, so only a hole can lack them), the walk
    // starts again from the head's control, so that the next differing
    // interval is found: kMaxWalkRestarts times at most. Transactions the
    // fetch brings above the cache's section are the peer's new traffic,
    // which reaches this node anyway; they start no walk. A walk that still
    // brings transactions behind the head after its restarts looks again
    // after kWalkPause, and until then no walk with that peer starts.
    // At most one walk per peer at a time (kMaxWalks in all); a step left
    // unanswered for kWalkStepTimeout ends it.
    //
    // Why start_walk started a walk or none.
    enum class WalkStart {
        Started,
        Walking,  // a walk with the peer runs already
        Paused,   // the peer's pause has not ended (a new walk)
        NoSlot,   // kMaxWalks walks run
        Refused,  // no peer, a ledger that is not full, no control to start from, or the step not sent
    };
    // Starts a walk with the peer from the highest own control at or below
    // `below` (negative: the head's), and says why none started. The reason
    // is decided under the lock that decides the walk, so a slot freed
    // afterwards does not hide a full-slots refusal.
    WalkStart start_walk(const std::string& peer, const BigNumber& below);
    // Peers a walk runs with.
    std::vector<std::string> walking() const;
    // Starts the walks whose pause has ended by `now` (a Ready full ledger;
    // the others keep waiting). A peer whose walk finds every slot taken
    // stays paused until a later call. Called by sync_watchdog.
    void resume_walks(std::chrono::steady_clock::time_point now);
    // Peers whose next walk waits for the end of a pause.
    std::vector<std::string> walks_paused() const;
    static constexpr size_t kMaxWalks = 8;
    static constexpr std::chrono::seconds kWalkStepTimeout{15};
    static constexpr int kMaxWalkRestarts = 3;
    static constexpr std::chrono::seconds kWalkPause{60};
    // The first time in a run that the ledger is Ready after a poll, it
    // walks with up to kStartWalks of the peers that answered.
    static constexpr size_t kStartWalks = 3;

    // A saved transaction names in its previous hashes transactions of the
    // section before it. Those this ledger does not hold are fetched: the
    // section is asked of the peer the transaction came from, once per
    // section within kParentPause, at most kMaxParentFetches at a time.
    static constexpr std::chrono::seconds kParentPause{30};
    static constexpr size_t kMaxParentFetches = 4;

    // A ledger out of step whose sync timer is not running (nothing asked
    // and nothing awaited) opens a new poll. A Ready ledger whose controls
    // changed since the last call (late transactions merged behind them)
    // announces its last control's interval, so that neighbours that lack
    // what it gained find the difference, and starts the walks whose pause
    // has ended. Called from the node's periodic timer on the main thread.
    void sync_watchdog();

    // Pool jobs of this ledger that are posted and not finished.
    size_t jobs_in_flight() const;

    // --- Gaps ------------------------------------------------------------------
    //
    // A gap is a section known to lack transactions the network holds: one
    // whose write failed (the disk was full, say) or whose file is refused
    // as damaged. A full ledger with a gap is not Ready: it polls its
    // neighbours and fetches the gap's sections again, whatever their heads,
    // and the balance cache does not fold over it. A gap closes when a
    // sections answer that covers it is saved.
    std::set<BigNumber> gaps() const;
    // The lowest gap, if any.
    std::optional<BigNumber> lowest_gap() const;

    // A request's span (last - first) the serving side accepts; the node's
    // own requests span at most kRequestSpan.
    static constexpr int kMaxServedSpan = 150;
    // Signatures of a sections answer are checked on up to kVerifyThreads
    // threads, kVerifyPerThread at a time.
    static constexpr size_t kVerifyThreads = 4;
    static constexpr size_t kVerifyPerThread = 64;
    // How far from the current section a transaction from the network may be.
    static constexpr int kMaxSectionDistance = 15;
    static constexpr int kRequestSpan = 100;
    // How long a ledger that could not close its gaps waits for the next poll.
    static constexpr int kGapRetryMs = 5000;
    // Section numbers a peer may name: -1 (none) up to 2^62. Larger numbers
    // cannot belong to a real ledger; they are refused before any work that
    // grows with their size (decimal text, section reads).
    static bool plausible_section(const BigNumber& n);
    // Transactions held while out of step, and light packages built at once;
    // what passes these is dropped (the next synchronisation brings it).
    static constexpr size_t kMaxHeldTransactions = 20000;
    static constexpr size_t kMaxLightBuilds = 2;

private:
    // A sections or light request this ledger sent and waits for.
    struct OpenRequest {
        std::string identifier;  // the connection it went to
        MessageType kind = MessageType::DagSections;
        BigNumber first;
        BigNumber last;
        bool sync = false;  // part of the running synchronisation (else a repair)
        bool walk = false;  // ends a control walk with the peer
        int walk_round = 0;  // the walk's restarts before it
        std::optional<HashInterval> check;  // fetched because this announcement differed
        std::chrono::steady_clock::time_point sent;
    };
    // A peer kept from the last evaluated poll, best first.
    struct Candidate {
        std::string identifier;
        BigNumber section;
    };
    // An answer whose transactions name senders the directory does not hold
    // yet; applied once they are stored.
    struct PendingAnswer {
        OpenRequest request;
        Responder responder;
        std::variant<SectionSync, DagLightPackage> content;
        std::set<ActorId> missing;
    };
    // Why an answer is refused.
    enum class AnswerCheck { Accepted, WaitForActors, Refused };

    // Sends a value as a ledger message through the node.
    template <typename T>
    std::string send(const T& value, MessageType type, SendMode mode, MessageStatus status,
                     const Responder& responder) {
        if (node_ == nullptr) return {};
        return node_->send_message(MessagePack::serialize(value), type, mode, status, responder);
    }
    // The number of answers a poll waits for, from the active connections.
    int compute_expected_answers() const;
    // Records a sent request; old entries are forgotten.
    void open_request(const std::string& message_id, OpenRequest request);
    // Takes the open request a response answers (same id and connection).
    std::optional<OpenRequest> take_request(MessageType kind, const Responder& responder);
    // Sends a sections request to the responder's peer and records it.
    void send_sections_request(const BigNumber& from, const BigNumber& to, const Responder& responder, bool sync);
    void send_sections_request(const BigNumber& from, const BigNumber& to, const Responder& responder,
                               OpenRequest open);
    // Whether the own chain gives the announced hash (nothing when it cannot
    // be computed here).
    std::optional<bool> interval_agrees(const HashInterval& interval);
    // The walk with the peer found agreement at the control section: it ends
    // and the sections from there on are fetched from the peer. False when
    // no walk with the peer was open.
    bool walk_agreed(const std::string& peer, const BigNumber& section);
    // A peer's answer to the head query of fetch_unanswered: the sections
    // asked for, up to its head, are fetched from it (the first kStartWalks
    // peers that answer).
    void fetch_asked_sections(const DagLastInfo& info, const std::string& peer);
    // Announces the last control's interval to the neighbours (after late
    // transactions changed the controls).
    void announce_mend();
    // Forgets walks whose last step is older than kWalkStepTimeout.
    void expire_walks();
    // After an answer of a repair request was saved: what it adds up to.
    // `behind`: the transactions it added at or below the cache's section.
    void after_repair(const OpenRequest& request, const Responder& responder, size_t behind);
    // start_walk as the `round`-th restart of a walk (0: a new walk, which
    // a pause of the peer holds back).
    WalkStart start_walk(const std::string& peer, const BigNumber& below, int round);
    // Fetches the sections before saved transactions whose previous hashes
    // this ledger does not hold, from the peer they came from.
    void fetch_missing_parents(const std::vector<Transaction>& saved, const std::string& peer);
    // The ledger became Ready at the end of a synchronisation.
    void became_ready();
    // Keeps an answer until the actors of its senders are stored.
    void park_answer(PendingAnswer answer);
    // Sends the next sync request (sections or light) to the best remaining
    // candidate; false when none is left.
    bool request_from_best(int timer_ms);
    // An answer of the running sync was refused or brought nothing: the
    // same range is asked of the next candidate, or the timer restarts.
    void retry_sync_elsewhere(const OpenRequest& request, const std::string& reason);
    // Checks an answer's transactions: range, network id, signatures (the
    // senders not held are asked for and listed in `missing`).
    AnswerCheck check_answer(const std::set<Transaction>& transactions, const OpenRequest& request,
                             const std::optional<BigNumber>& light_cache_section, std::set<ActorId>& missing,
                             std::string& reason);
    // The ledger-pool work on a sections answer and on a light package.
    void apply_sections(const OpenRequest& request, const Responder& responder, SectionSync sync,
                        bool actors_asked);
    void apply_light(const OpenRequest& request, const Responder& responder, DagLightPackage package,
                     bool actors_asked);
    void build_light_package(const Responder& responder);
    // Runs the job on the ledger pool while the ledger exists.
    void post_job(std::function<void(Dag&)> job);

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
        size_t added = 0;  // transactions the section did not hold before
    };

    // The open batch of the intake (dag_intake.cpp), under intake_mutex_.
    struct PendingSection {
        Section merged;                // the stored section with what the batch adds
        std::set<Transaction> added;   // what the batch adds
        HashSet hashes;                // of `merged`
        bool stored = false;           // the section was stored when the batch first touched it
    };
    struct IntakeItem {
        bool own = false;  // an own transaction a peer approved (else a peer's)
        Transaction transaction;
        Responder responder;               // a peer's: where its verdict goes
        TransactionResult result;          // a peer's: its verdict
        bool merged = false;               // part of a section write
        bool saved = false;                // written
        std::function<void(bool)> settled;
    };
    struct Batch {
        std::map<BigNumber, PendingSection> sections;
        std::vector<IntakeItem> items;
        BigNumber current{-1};  // the highest section the batch raises the head to
        // Stored sections (and absent ones) validation looked at while the
        // batch is open, so that each is looked up once per batch instead of
        // once per transaction; forgotten when a section file is written.
        mutable std::map<BigNumber, SectionCache::Hit> seen;
        mutable uint64_t seen_writes = 0;  // store_writes_ when `seen` was filled
    };
    enum class Close { Now, Window, ByCaller };
    void intake(const Transaction& transaction, const Responder& responder, std::function<void(bool)> settled,
                Close close);
    void approval(const std::string& hash, TransactionProveError error, Close close);
    // Adds the item to the batch (merging it when it is to be written);
    // true when the batch must close after it.
    bool add_to_batch(IntakeItem item);
    // Writes the batch and moves the position; gives its items to settle.
    std::vector<IntakeItem> commit_batch();
    // Answers, signals and callbacks of written (or refused) items.
    void settle(std::vector<IntakeItem> items);
    // Closes the batch as `close` says after an item was added.
    void close_batch(std::unique_lock<std::mutex>& lock, bool due, Close close);
    // What validation reads while the batch is open: the head, sections and
    // hashes as they will be once the batch is written. With `batch` false
    // these are the stored ones.
    BigNumber view_current(bool batch) const;
    std::shared_ptr<const Section> view_section(const BigNumber& n, bool batch) const;
    std::shared_ptr<const HashSet> view_hashes(const BigNumber& n, bool batch) const;
    bool view_holds(const std::string& hash, int limit, bool batch) const;
    TransactionProveError prove(const Transaction& transaction, const std::set<Transaction>& section_transactions,
                                bool batch);
    MergeResult merge_into_section(const BigNumber& s, const std::set<Transaction>& transactions);
    // What a merge may do beyond adding transactions: take a peer's whole
    // sections in place of damaged files (sync answers), and fold what it
    // adds to sections the cache holds into the cache (all but light
    // packages, whose balances already hold them).
    struct MergeFrom {
        bool peer_sections = false;
        bool fold_late = true;
    };
    // The same for several sections under one hold of modify_mutex_; the
    // files are written side by side (kParallelWrites at a time), so their
    // flushes to the disk overlap.
    std::map<BigNumber, MergeResult> merge_sections(const std::map<BigNumber, std::set<Transaction>>& groups,
                                                    MergeFrom from);
    // save_transactions that also gives, by section, how many transactions
    // were new here.
    std::optional<std::pair<BigNumber, BigNumber>> save_counted(const std::set<Transaction>& transactions,
                                                                bool fold_late, std::map<BigNumber, size_t>& added);
    static constexpr size_t kParallelWrites = 8;
    // The stored section (whole) or its hashes as the open batch saw them
    // first; intake_mutex_ held.
    SectionCache::Hit view_stored(const BigNumber& n, bool whole) const;
    // The section store behind read_section, load_section and load_hashes:
    // the cache's entry, read from the file when the cache has none.
    SectionCache::Hit load(const BigNumber& n, bool whole) const;
    // write_section without the range file.
    bool write_section_file(const Section& section);
    // A section file that is there but does not read, parse, or match its
    // entries' hashes and signatures: why, or nothing when it is sound.
    std::optional<std::string> damage_of(const Section& section, std::string_view text) const;
    // Notes a refused file (once per content: the log line names it and the
    // reason) and its gap.
    void refuse_file(const BigNumber& n, const FileStamp& stamp, const std::string& file,
                     const std::string& reason) const;
    // Whether section n's file is there and refused as it is now.
    bool refused(const BigNumber& n) const;
    // A damaged file is kept beside the section as "<file>.damaged" (or
    // ".damaged.<n>", Utils::set_aside: the three newest copies stay) before
    // a peer's copy of the section takes its place.
    bool set_damaged_aside(const BigNumber& n);
    // Records gaps; a Ready full ledger then leaves Ready and polls soon.
    void note_gaps(const std::set<BigNumber>& sections) const;
    // Closes the gaps from..to (a sections answer covering them was saved).
    void close_gaps(const BigNumber& from, const BigNumber& to);
    // Forgets gaps above the head of every peer that were noted more than
    // kGapPatience ago (nobody holds them; a newer one may be a section the
    // peers are still saving).
    void forget_gaps_above(const BigNumber& head);
    static constexpr std::chrono::seconds kGapPatience{30};

    LedgerNode* node_;                   // not owned
    TransactionCache transaction_cache_;  // main thread
    DagCache cache_;                      // own locks

    mutable std::shared_mutex section_mutex_;  // section files
    mutable SectionCache sections_;            // own lock; filled under section_mutex_
    std::mutex range_mutex_;                   // the range file
    std::recursive_mutex modify_mutex_;        // read-modify-write of one section file
    std::atomic<uint64_t> store_writes_{0};    // section files written (or tried) so far

    mutable std::mutex position_mutex_;  // guards the two positions
    BigNumber current_section_{-1};
    BigNumber first_saved_section_{-1};

    std::atomic<DagMode> mode_{DagMode::Full};
    // Mutable: finding a gap, even in a read, takes a Ready ledger out of step.
    mutable std::atomic<DagStatus> status_{DagStatus::Started};
    std::atomic<int> retry_count_{5};

    // Own transactions sent and not yet approved, by hash, and those whose
    // approval waits in the open batch.
    mutable std::mutex sended_mutex_;
    std::unordered_map<std::string, Transaction> sended_transactions_;
    std::set<std::string> approving_;
    // Sent transactions whose sections fetch_unanswered has asked for: how
    // often, and when last (ms since the epoch). Only for transactions of
    // sended_transactions_.
    struct Asked {
        int count = 0;
        uint64_t last = 0;
    };
    std::map<std::string, Asked> unanswered_asked_;

    // The intake's open batch (taken before modify_mutex_; never held while
    // answering or calling the node) and its window's timer.
    mutable std::mutex intake_mutex_;
    Batch batch_;
    std::unique_ptr<QTimer> intake_timer_;  // the ledger's thread

    // Transactions received while the ledger was out of step.
    mutable std::shared_mutex cached_mutex_;
    std::set<Transaction> cached_transactions_;

    // The polls and the requests of a synchronisation (main thread and the
    // ledger pool). Never held while sending or saving.
    mutable std::mutex sync_mutex_;
    DagSyncStatus sync_status_ = DagSyncStatus::Idle;
    int check_status_ = 0;
    BigNumber sync_target_{0};
    int expected_answers_ = 0;
    std::unordered_map<std::string, DagLastInfo> last_infos_;
    std::vector<Candidate> candidates_;
    std::map<std::string, OpenRequest> open_requests_;  // by message id
    std::vector<PendingAnswer> pending_answers_;
    // The last head query of fetch_unanswered (its message id), the sections
    // it fetches and the peers they were asked of.
    std::string unanswered_query_;
    std::set<BigNumber> unanswered_sections_;
    std::set<std::string> unanswered_peers_;
    // Whether the open poll reached any connection (one that reached none
    // is sent again when a connection becomes active).
    bool poll_reached_ = false;
    // Peers whose sync request went unanswered until the timer expired: the
    // next poll asks the others first.
    std::set<std::string> unresponsive_;
    // Control walks by peer, with the time of their last step and their
    // restarts so far; peers whose next walk waits until a time; and the
    // peers of the last evaluated poll (for the walks at the first Ready).
    struct Walk {
        std::chrono::steady_clock::time_point step;
        int round = 0;
    };
    std::map<std::string, Walk> walks_;
    std::map<std::string, std::chrono::steady_clock::time_point> walks_paused_;
    std::vector<std::string> poll_peers_;
    bool start_walks_done_ = false;
    // Ready at least once in this run: the ledger then answers polls even
    // while it fetches gaps (two nodes out of step would otherwise each wait
    // for the other for good).
    std::atomic<bool> ever_ready_{false};
    // Controls were made again since the last announcement of a mend.
    std::atomic<bool> controls_mended_{false};
    // Sections asked for because saved transactions name transactions of
    // them that are not held here, and when.
    std::map<BigNumber, std::chrono::steady_clock::time_point> parents_asked_;

    // One answer is checked and saved at a time.
    std::mutex apply_mutex_;

    // Known gaps and the files refused as damaged, under the stamp they were
    // refused with (leaf lock; written from const reads too).
    mutable std::mutex gap_mutex_;
    mutable std::map<BigNumber, std::chrono::steady_clock::time_point> gaps_;  // when noted
    mutable std::map<BigNumber, FileStamp> refused_;

    // Pool jobs reach the ledger through this guard, held shared while they
    // run; the destructor clears it (waiting for running jobs) first.
    struct JobGuard {
        std::shared_mutex mutex;
        Dag* dag = nullptr;
        std::atomic<size_t> in_flight{0};
    };
    std::atomic<size_t> light_builds_{0};  // light packages queued or being built
    std::shared_ptr<JobGuard> jobs_;

    std::unique_ptr<QTimer> timer_;  // main thread
};
