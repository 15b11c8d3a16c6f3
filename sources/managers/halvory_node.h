#pragma once
// HalvoryNode: the object through which every manager of a node is created,
// found and stopped. It owns the managers, creates them in a fixed order in
// process(), wires their signals, runs the node's periodic timers and keeps
// the network identifier of the current run. Every manager receives a
// pointer to the node and reaches the others only through its accessors.
//
// Threads: the node lives on the thread that runs process() (the main thread
// in the console client); its accessors may be read from any thread once
// process() has returned (the pointers never change until the destructor).

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QObject>
#include <QString>
#include <boost/describe/enum.hpp>

#include "chain/actor.h"
#include "chain/actor_id.h"
#include "chain/dag/ledger_node.h"
#include "chain/key_public.h"
#include "chain/transaction.h"
#include "chat/chat_node.h"
#include "chat/chat_records.h"
#include "managers/reward_node.h"
#include "managers/subscription_row.h"
#include "managers/token_node.h"
#include "SRC/vpn_config_storage.h"
#include "SRC/vpn_node.h"
#include "dfs/controller_node.h"
#include "utils/bignumber.h"
#include "utils/bignumber_float.h"

class ActorIndex;
class AccountController;
class NetworkManager;
class Dag;
class DfsController;
class DataMiningManager;
class TokenManager;
class ChatManager;
class DagNetworkHandler;
class DfsNetworkAdapter;
class QTimer;
class ThreadPoolBoost;
enum class LoadError : uint32_t;

// Why the current profile could not be exported.
enum class ImportError : uint32_t {
    NoNetworkId = 0,
    EmptyProfile = 1,  // no profile loaded, or its stored seed form cannot be read
    CryptoError = 2,
    NoActor = 3,  // the profile lacks its main actor
};

// Why import_profile installed nothing; get_import_error_message gives the
// user's text.
enum class ImportProfileError : uint32_t {
    EmptyData = 0,
    EmptyLoginPassword = 1,
    WrongCredentials = 2,
    EmptyJson = 3,
    SaveFailed = 4,   // decrypted and read, but the profile could not be stored
    InvalidSeed = 5,  // the seed form opened but does not hold a 32-byte seed
};

// Why import_profile_file installed nothing (value 2 is not used).
enum class ImportProfileFileError : uint32_t {
    EmptyCredentials = 0,
    CannotOpenFile = 1,
    EmptyFile = 3,
    DecodeError = 4,
    ImportFailed = 5,
};

BOOST_DESCRIBE_ENUM(ImportError, NoNetworkId, EmptyProfile, CryptoError, NoActor)
BOOST_DESCRIBE_ENUM(ImportProfileError, EmptyData, EmptyLoginPassword, WrongCredentials, EmptyJson, SaveFailed,
                    InvalidSeed)
BOOST_DESCRIBE_ENUM(ImportProfileFileError, EmptyCredentials, CannotOpenFile, EmptyFile, DecodeError, ImportFailed)

// The user's text of an import error ("Unknown import error" for a value
// without one).
std::string get_import_error_message(ImportProfileError error);

// True from the end of the node's start-up until the node or its wrapper is
// destroyed; changed only by atomic exchange.
extern std::atomic<bool> node_enabled;

// The node is also the ledger's LedgerNode: the ledger reaches the actor
// directory, the account controller and the network manager through it, and
// its ledger signals are the node's (emitted from the main thread or the
// ledger pool; the timer signals reach the timer through queued slots). It is
// the reward manager's RewardNode, the token manager's TokenNode and the DFS
// controller's ControllerNode (the current profile's actors, the actor
// directory, the disk and the network) and the chat manager's ChatNode in
// the same way.
class HalvoryNode : public QObject,
                    public LedgerNode,
                    public RewardNode,
                    public TokenNode,
                    public Dfs::ControllerNode,
                    public VpnNode,
                    public ChatNode {
    Q_OBJECT

public:
    // reconnection: the network manager runs its periodic reconnection;
    // spare: kept, nothing reads it; vpn: received custom messages go to
    // the VPN service.
    HalvoryNode(bool reconnection, bool spare, bool vpn);
    // Runs the VPN shutdown callback while every manager still exists, stops
    // and joins the worker pools, then deletes the managers, the latest
    // created first.
    ~HalvoryNode() override;

    HalvoryNode(const HalvoryNode&) = delete;
    HalvoryNode& operator=(const HalvoryNode&) = delete;

    AccountController* accountController() const { return account_controller_; }
    DfsController* dfs() const override { return dfs_; }
    ActorIndex* actorIndex() const { return actor_index_; }
    Dag* dag() { return dag_; }
    NetworkManager* network() override { return network_; }
    TokenManager* tokenManager() const { return token_manager_; }
    ChatManager* chat_manager() { return chat_manager_; }
    DataMiningManager* dataMiningManager() const { return data_mining_manager_; }

    bool reconnection_enabled() const { return reconnection_; }
    bool vpn_enabled() const override { return vpn_; }

    // The network identifier of this run (64 lowercase hex characters), the
    // one kept in ".settings"; made and stored when there is none yet. Any
    // thread.
    std::string network_identifier() const override;
    // Sets this run's identifier without storing it (a node of a test).
    void set_network_identifier(std::string identifier);
    // Makes a new network identifier: the BLAKE3 hash text of the Unix time
    // in seconds followed by a random number below 100,000, both in decimal.
    // Stores it under "network_identifier" in ".settings" and returns it.
    std::string generate_network_identifier();

    std::pair<QString, QString> getInitPublicIPAndCountry() const override { return public_ip_and_country_; }
    // Always 0.
    uint64_t getBlockCount() const { return block_count_; }

    // Own new actors that could not be broadcast because no connection was
    // active; drained when a connection becomes active. Main thread only.
    std::vector<Actor<KeyPublic>>& pending_actors() { return pending_actors_; }

    // Creates the first two managers, the actor directory and then the
    // account controller, when they do not exist yet (process() starts with
    // them; tests of the wallet need no more).
    void create_account_managers();

    // Logs in with the login hash (the BLAKE3 hash text of the login
    // immediately followed by the password), or with login and password:
    // loads the one profile that opens with it and starts the node.
    std::expected<void, LoadError> login(const std::string& hash);
    std::expected<void, LoadError> login(const std::string& login, const std::string& password);
    // Drops the loaded profiles and ends the event loop with status 0.
    void logout();

    // Profile export and import. Both forms travel as base64 text: the seed
    // form is the stored profile file itself (the seed in a fixed-nonce
    // password box under the login hash), the legacy form the profile's JSON
    // in a random-nonce password box under the login hash. Decoded data of
    // at most 99 bytes is taken as the seed form, longer data as the legacy
    // form.
    //
    // The text to write into an export file for the current profile.
    std::expected<std::string, ImportError> export_profile();
    // Installs the profile that data (decoded) carries under the login hash
    // of login and password and returns that hash; nothing is written before
    // the data has been decrypted and read. The profile is not loaded.
    std::expected<std::string, ImportProfileError> import_profile(const std::string& data, const std::string& login,
                                                                  const std::string& password);
    // Reads the export file at path, decodes its base64 text and imports it;
    // logs the outcome for the user.
    std::expected<std::string, ImportProfileFileError> import_profile_file(const std::string& path,
                                                                           const std::string& login,
                                                                           const std::string& password);

    // Called after each profile creation and each successful profile load:
    // the first call emits ready() 10 ms later on the event loop; every call
    // removes the folder "blocks" of an older layout on Qt's global pool.
    void start();

    // Stores the callback that announces the end of the VPN service; the
    // destructor runs it. Replaces an earlier one.
    void InitVPN(std::function<void()> callback);

    // Founds a new network on a node without any profile, ledger section or
    // network id: a new profile of the login and password whose system actor
    // (type DAppMaster) becomes the network id and signs the genesis. False,
    // with a line, when the node has any of them or a step fails.
    bool create_new_network(const std::string& login, const std::string& password);
    // Founds a new network's ledger: only on a ledger without any section, a
    // genesis transaction of the system actor to itself in section 0, its
    // control, status Ready and the system actor as the network id. False
    // when the ledger already has a section or no profile is loaded; a
    // genesis that cannot be prepared or saved ends the program (-10, -11).
    bool create_new_dag();

    // The network's built-in templates and vectors in the DFS. Each stores
    // its template(s) or makes its vector from the template the network id
    // stored; false (with a Critical line for a failed store) when it did
    // not. "Usernames" template and vector of the system actor.
    bool create_usernames_vector();
    // "MyChats", then "Chat", both of the system actor; stops after a failed
    // first store.
    bool create_chat_templates();
    // "Subscription" of the system actor.
    bool create_subscription_template();
    // "TokensCache" of the network id.
    bool create_token_template();
    // The network id's "TokensCache" vector with the native coin as its
    // first row; false without a line when the template is not held.
    bool create_token_vector();
    // "Renames" of the system actor.
    bool create_renames_template();
    // The main actor's "Renames" vector, its values boxed to the main actor.
    bool create_renames_vector();
    // A subscription vector of the system actor under that name.
    bool create_subscription_vector(const std::string& name);

    // --- Transactions on the user's behalf (main thread) ---

    // Signs a prepared transaction with the current wallet when the wallet is
    // its sender (otherwise it comes back unsigned). ZeroAmount for an amount
    // not above 0; NoCurrentUser without a current wallet with a key.
    std::expected<Transaction, TransactionError> createTransaction(Transaction tx);
    // A transfer of the amount of the token from the current wallet, signed.
    // InsufficientFunds when the wallet's balance does not cover it.
    std::expected<Transaction, TransactionError> createTransaction(ActorId receiver, BigNumberFloat amount,
                                                                   ActorId token);
    // A transfer from one of the current profile's actors (the zero id: the
    // current wallet), signed by that actor. NoSender when `from` is none of
    // them, then ZeroAmount, then Unknown (to the zero id) or NoCurrentUser
    // for an actor without a key, then InsufficientFunds when the actor's
    // balance does not cover the amount (every peer would refuse it).
    std::expected<Transaction, TransactionError> createTransactionFrom(ActorId from, ActorId to, BigNumberFloat amount,
                                                                       ActorId token);
    // An actor's balance in the token as this node's ledger holds it, up to
    // its current section; 0 without a ledger or an entry.
    BigNumberFloat balance_of(const ActorId& actor, const ActorId& token);
    // The ledger places the transaction in the next section, signs it with
    // the actor and broadcasts it (DagTransaction, Broadcast, NoStatus); the
    // transaction as sent.
    std::expected<Transaction, TransactionError> send_transaction(const Transaction& tx,
                                                                  const Actor<KeyPrivate>& actor) override;
    // The user's text of an error; empty for NoSender and for a value
    // without one.
    static std::string transactionErrorDescription(const TransactionError& error);
    // The ledger stored an own Repeatable transaction: a payment of the
    // pending subscription by the system actor completes its row, which is
    // added to the subscription vector.
    void selfTxRepeatableAdded(const Transaction& tx);
    // The ledger stored an own InitContract transaction: the token manager
    // finishes the token it creates.
    void selfTxInitContractAdded(const Transaction& tx);

    // Subscribes to the vector file_id of owner_id: sends the system actor's
    // recurring payment of 500 of the token to the owner (meta: the type in
    // decimal) and keeps the subscription pending until the ledger stores
    // the payment. False while one is pending, without a profile, or when
    // the payment cannot be sent (nothing is kept then).
    bool add_subscription(const ActorId& owner_id, const std::string& file_id, int type, bool auto_renew,
                          const ActorId& token);
    const std::optional<SubscriptionRow>& pending_subscription() const { return pending_subscription_; }

    // LedgerNode. network_id() is the id kept by the actor directory (the
    // sender of the genesis transaction); zero until known or without one.
    ActorId network_id() const override;
    void set_network_id(const ActorId& id) override;
    Actor<KeyPublic> actor(const ActorId& id) override;
    std::vector<ActorId> account_ids() override;
    void dag_status(DagStatus status) override { Q_EMIT dagStatus(status); }
    void dag_sync_start(const BigNumber& from, const BigNumber& target) override { Q_EMIT dagSyncStart(from, target); }
    void dag_sync_progress(const BigNumber& current) override { Q_EMIT dagSyncProgress(current); }
    void dag_timer_start(int interval_ms) override { Q_EMIT dagTimerStart(interval_ms); }
    void dag_timer_stop() override { Q_EMIT dagTimerStop(); }
    void dag_control_started() override { Q_EMIT dagControlStarted(); }
    void dag_control_ended() override { Q_EMIT dagControlEnded(); }
    void self_tx_added(const Transaction& transaction) override { Q_EMIT selfTxAdded(transaction); }
    // Queued to the node's thread (the ledger reports from its pool too).
    void self_tx_init_contract_added(const Transaction& transaction) override;
    void self_tx_repeatable_added(const Transaction& transaction) override;
    int active_connections_count() override;
    std::string send_message(const std::string& payload, MessageType type, SendMode mode, MessageStatus status,
                             const Responder& responder) override;
    void send_interval_hash(const HashInterval& interval) override;

    // RewardNode.
    bool has_profile() const override;
    std::optional<Actor<KeyPrivate>> reward_actor() const override;
    Dag* reward_ledger() override { return dag_; }
    DfsMode dfs_mode() const override;
    uint64_t dfs_size_taken() const override;
    uint64_t dfs_total_size() const override;
    std::pair<uint64_t, uint64_t> traffic_totals() const override;
    std::string send_reward_request(const Dfs::Reward::RequestReward& request) override;

    // TokenNode (send_transaction above).
    bool has_active_connection() override;
    std::optional<Actor<KeyPrivate>> profile_actor(const ActorId& id) override;
    std::optional<Actor<KeyPrivate>> add_service_actor(std::optional<Actor<KeyPrivate>> actor) override;
    bool store_token_description(const ActorId& owner, const std::string& description) override;

    // Dfs::DfsNode, from any thread: the current profile through its
    // published copy, the directory through its file lookups.
    std::optional<Actor<KeyPrivate>> own_actor(const ActorId& id) const override;
    std::optional<Actor<KeyPublic>> known_actor(const ActorId& id) override;
    // Dfs::ControllerNode (network_id, send_message and has_active_connection
    // above), from any thread.
    std::vector<ActorId> own_actor_ids() const override;
    std::optional<Actor<KeyPrivate>> own_system_actor() const override;
    std::optional<Actor<KeyPrivate>> own_main_actor() const override;
    std::vector<ActorId> directory_actor_ids() override;
    int64_t disk_free_bytes() const override;
    bool connection_active(const std::string& identifier) override;
    // ChatNode (dfs, network_id, own_main_actor and known_actor above): the
    // chat's handler of ready, and its signals.
    QMetaObject::Connection connect_ready(std::function<void()> handler) override;
    void emit_chats_loaded() override { Q_EMIT chatsLoaded(); }
    void emit_chat_added(const Chat::Chat& chat) override { Q_EMIT chatAdded(chat); }
    void emit_message_added(const ActorId& owner_id, const std::string& file_id,
                            const Chat::Message& message) override {
        Q_EMIT messageAdded(owner_id, file_id, message);
    }
    void emit_message_removed(const ActorId& owner_id, const std::string& file_id, const std::string& id) override {
        Q_EMIT messageRemoved(owner_id, file_id, id);
    }

    // VpnNode (network, network_identifier, vpn_enabled and
    // getInitPublicIPAndCountry above), from any thread.
    VPNConfigStorage& vpn_storage() override { return vpn_storage_; }
    ActorId vpn_system_actor_id() const override;
    std::string vpn_stored_file(const ActorId& owner, const std::string& name) override;
    std::pair<QString, QString> vpn_lookup_public_ip(const QString& address) override;
    void set_vpn_reward_factor(const std::string& decimal) override;
    void vpn_connected(const std::pair<QString, QString>& publicIPAndCountry, bool proxy) override;

public Q_SLOTS:
    // The start-up sequence: guard, libsodium, worker pools, folders and
    // network identifier, managers in order, timers, signal wiring. Called
    // once per process; a second call is fatal.
    void process();
    // Threaded mode: called when the node's thread ends; deletes the
    // managers that have no QObject parent.
    void cleanUp();
    // Does nothing; the account controller calls it after a registration.
    void calculateBlockCount() {}
    // Looks the network id's actor up in the actor directory (which asks the
    // neighbours when it is unknown) when all three texts are given and the
    // network id is known; the result is not used.
    void notificationToken(QString os, QString actorId, QString token);
    // One more connection from ready() to the opening of the server.
    void dfsConnection();
    // The ledger's synchronisation timer, on the node's thread: restarted
    // with the interval, stopped, and its expiry handed to the ledger.
    void dagTimerStarting(int ms);
    void dagTimerStoping();
    void dagTimerTick();

Q_SIGNALS:
    void InitNode();
    void finished();
    void NodeInitialised();
    void ready();
    void coinResponse(ActorId receiver, BigNumberFloat amount, ActorId plsr);
    void readyInitLocalizationFiles();
    void vpnConnected(std::pair<QString, QString> publicIPAndCountry, bool proxy);
    void vpnDisconnect();
    void subscriptionAdded(ActorId owner_id, std::string file_id);
    void selfTxAdded(Transaction tx);
    void dagStatus(DagStatus status);
    void dagSyncStart(BigNumber from, BigNumber target);
    void dagSyncProgress(BigNumber current);
    void dagTimerStart(int ms = 15000);
    void dagTimerStop();
    void dagControlStarted();
    void dagControlEnded();
    // Emitted by the chat manager; nothing here receives them.
    void chatsLoaded();
    void chatAdded(Chat::Chat chat);
    void messageAdded(ActorId owner_id, std::string file_id, Chat::Message msg);
    void messageRemoved(ActorId owner_id, std::string file_id, std::string id);

private Q_SLOTS:
    // Empty: driven by the actors timer and by every new connection.
    void getAllActorsTimerCall() {}
    // The reward request, every 60 s.
    void timer_reward_request();
    // The ledger status line, every 10 s.
    void timer_info_print();

private:
    void prepareFolders();
    void connectSignals();
    // A connection completed its handshake: hands over the pending actors
    // and starts the synchronisations with that peer.
    void on_new_peer(const std::string& address, const std::string& identifier);
    // Closes the actor directory's job gate, then stops both worker pools
    // and waits for the work that runs on them, so that no pool job
    // outlives the managers it uses. Idempotent.
    void stop_worker_pools();
    // Deletes the managers, the latest created first.
    void delete_managers();
    // Adds a completed subscription row to its vector as the writer; false
    // when it was not stored.
    bool add_subscription_row(const SubscriptionRow& row, const ActorId& writer);
    // Whether the actor's balance in the token covers the amount; logs a
    // Warning line when it does not.
    bool covers(const ActorId& actor, const BigNumberFloat& amount, const ActorId& token);

protected:
    // The managers, created in order at start-up; a test node may set the
    // ones it needs.
    DfsController* dfs_ = nullptr;
    ActorIndex* actor_index_ = nullptr;
    Dag* dag_ = nullptr;
    NetworkManager* network_ = nullptr;
    AccountController* account_controller_ = nullptr;
    DataMiningManager* data_mining_manager_ = nullptr;
    TokenManager* token_manager_ = nullptr;
    ChatManager* chat_manager_ = nullptr;

private:
    QTimer* actors_timer_ = nullptr;
    QTimer* reward_timer_ = nullptr;
    QTimer* info_timer_ = nullptr;
    // The ledger's and the DFS's handlers of the network manager's dispatcher.
    std::unique_ptr<DagNetworkHandler> ledger_handler_;
    std::unique_ptr<DfsNetworkAdapter> dfs_handler_;

    bool started_ = false;
    const bool reconnection_;
    const bool spare_;
    const uint64_t block_count_ = 0;
    std::function<void()> vpn_shutdown_;
    std::pair<QString, QString> public_ip_and_country_;
    // Filled by add_subscription, cleared once its row is stored. Main thread.
    std::optional<SubscriptionRow> pending_subscription_;
    std::vector<Actor<KeyPublic>> pending_actors_;
    const bool vpn_;
    // The VPN service's shared state; made with the node so that it exists
    // before the VPN connector, and destroyed with it.
    VPNConfigStorage vpn_storage_;

    // The pools made by process(), held so that the destructor can join them.
    std::shared_ptr<ThreadPoolBoost> dfs_pool_;
    std::shared_ptr<ThreadPoolBoost> ledger_pool_;

    // The network identifier of this run as last stored; guards identifier_.
    mutable std::mutex identifier_mutex_;
    mutable std::string identifier_;
};
