#include "managers/halvory_node.h"

#include <chrono>
#include <cstdlib>

#include <sodium.h>
#include <QCoreApplication>
#include <QDir>
#include <QNetworkInformation>
#include <QRandomGenerator>
#include <QThreadPool>
#include <QTimer>

#include "chain/actor_index.h"
#include "chain/dag/dag.h"
#include "chain/dag/dag_network_handler.h"
#include "chat/chat_manager.h"
#include "dfs/dfs_controller.h"
#include "dfs/dfs_network_adapter.h"
#include "managers/account_controller.h"
#include "managers/data_mining_manager.h"
#include "managers/token_manager.h"
#include "network/network_manager.h"
#include "network/responder.h"
#include "utils/constants.h"
#include "utils/halvory_settings.h"
#include "utils/hashing.h"
#include "utils/hlv_utils.h"
#include "utils/logger.h"
#include "utils/thread_pool.h"

std::atomic<bool> node_enabled{true};

namespace {

// Threads of each shared worker pool.
constexpr size_t kPoolThreads = 4;

constexpr int kActorsTimerMs = 30'000;
constexpr int kRewardTimerMs = 60'000;
constexpr int kInfoTimerMs = 10'000;

// Exit statuses of a new network whose genesis cannot be made.
constexpr int kGenesisNotPrepared = -10;
constexpr int kGenesisNotSaved = -11;

// Creates a folder of the data folder with its missing parents.
void make_folder(const QString& name) {
    if (!QDir().mkpath(name)) LOG_WARNING("Failed to create folder: {}", name);
}

}  // namespace

HalvoryNode::HalvoryNode(bool reconnection, bool spare, bool vpn)
    : QObject(nullptr), reconnection_(reconnection), spare_(spare), vpn_(vpn) {
    // The network status relies on a reachability backend; without one it
    // reports that it cannot tell, so the result is not needed here.
    QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability);
}

HalvoryNode::~HalvoryNode() {
    node_enabled.exchange(false);
    LOG_UNTAGGED("HalvoryNode::~HalvoryNode");
    // Every manager still exists, so the callback can still send.
    if (vpn_shutdown_) vpn_shutdown_();
    // Nothing the node's signals reach may run while the managers go.
    disconnect();
    stop_worker_pools();
    delete_managers();
}

void HalvoryNode::InitVPN(std::function<void()> callback) { vpn_shutdown_ = std::move(callback); }

void HalvoryNode::process() {
    // One node per process: the managers share process-wide pools, the
    // database lock and the data folder.
    static bool guard = false;
    if (guard) LOG_FATAL("Two instances of Node");
    guard = true;

    // 1 means the library was set up before, by something other than the
    // node: that breaks the rule that the node alone initialises it.
    if (sodium_init() != 0) {
        LOG_UNTAGGED("Encryption init error");
        LOG_FATAL("Encryption init error");
    }

    dfs_pool_ = ThreadPoolBoost::instance_dfs(kPoolThreads);
    ledger_pool_ = ThreadPoolBoost::instance(kPoolThreads);

    prepareFolders();

    // Each manager may use the accessors of those made before it.
    create_account_managers();
    network_ = new NetworkManager(this);
    dag_ = new Dag(this);
    ledger_handler_ = std::make_unique<DagNetworkHandler>(dag_);
    network_->set_ledger_handler(ledger_handler_.get());
    dfs_ = new DfsController(*this, this);
    dfs_handler_ = std::make_unique<DfsNetworkAdapter>(dfs_);
    network_->set_dfs_handler(dfs_handler_.get());
    // Every actor saved here gets its DFS folder and directory table.
    connect(actor_index_, &ActorIndex::actorSaved, dfs_, [this](ActorId id) { dfs_->actor_saved(id); },
            Qt::DirectConnection);
    // The reward manager has no QObject parent; delete_managers removes it.
    data_mining_manager_ = new DataMiningManager(this);
    network_->set_reward_handler(data_mining_manager_);
    token_manager_ = new TokenManager(this, this);
    // Last: its ready handler runs before those connectSignals adds.
    chat_manager_ = new ChatManager(this);

    actors_timer_ = new QTimer(this);
    connect(actors_timer_, &QTimer::timeout, this, &HalvoryNode::getAllActorsTimerCall);
    actors_timer_->start(kActorsTimerMs);
    reward_timer_ = new QTimer(this);
    connect(reward_timer_, &QTimer::timeout, this, &HalvoryNode::timer_reward_request);
    reward_timer_->start(kRewardTimerMs);
    info_timer_ = new QTimer(this);
    connect(info_timer_, &QTimer::timeout, this, &HalvoryNode::timer_info_print);
    info_timer_->start(kInfoTimerMs);

    // Blocks in a nested event loop; two empty texts when both services fail.
    public_ip_and_country_ = network_->getPublicIPAndCountry(QString(), false);

    connectSignals();

    node_enabled.exchange(true);
    Q_EMIT NodeInitialised();
}

void HalvoryNode::prepareFolders() {
    LOG_UNTAGGED("Preparing folders");
    LOG_UNTAGGED("Working directory: {}", QDir::currentPath());
    // The folder of an older layout keeps its profiles. When "profiles"
    // exists too the rename fails and both stay; "profiles" is used.
    if (QDir(QStringLiteral("keystore")).exists()) {
        QDir().rename(QStringLiteral("keystore"), QStringLiteral("profiles"));
    }
    make_folder(QStringLiteral("profiles"));
    make_folder(QString::fromStdString(ChainConst::TMP_FOLDER));
    make_folder(QString::fromStdString(ChainConst::DAG_FOLDER));
    make_folder(QString::fromStdString(ChainConst::ACTORS_FOLDER));
    generate_network_identifier();
}

void HalvoryNode::connectSignals() {
    connect(
        this, &HalvoryNode::ready, this,
        [this] {
            dag_->start_control();
            // A node without an address of its own reaches no peer: the user
            // is told so rather than that all went well.
            if (network_->has_local_address()) {
                LOG_INFO("Your node successfully started");
            } else {
                LOG_INFO("Your node started without a network address: no network interface other than the "
                         "loopback is running, and no peer can be reached until one is");
            }
        },
        Qt::DirectConnection);
    connect(this, &HalvoryNode::ready, network_, &NetworkManager::startNetwork);
    connect(network_, &NetworkManager::newSocketActivated, this, &HalvoryNode::getAllActorsTimerCall);
    connect(network_, &NetworkManager::newSocketActivated, network_,
            [this] { Q_EMIT readyInitLocalizationFiles(); }, Qt::DirectConnection);
    connect(network_, &NetworkManager::newSocketActivatedWithParams, network_,
            [this](std::string address, std::string identifier) { on_new_peer(address, identifier); },
            Qt::DirectConnection);
    // Every new peer is asked for its stored size, as the profile's system
    // actor; nothing without a profile.
    connect(network_, &NetworkManager::newSocketActivated, network_,
            [this] {
                if (const auto system = own_system_actor()) dfs_->sendSizeRequestMsg(system->id());
            },
            Qt::DirectConnection);
    // The ledger's timer lives on this thread; the ledger asks for it from
    // any thread.
    connect(this, &HalvoryNode::dagTimerStart, this, &HalvoryNode::dagTimerStarting, Qt::QueuedConnection);
    connect(this, &HalvoryNode::dagTimerStop, this, &HalvoryNode::dagTimerStoping, Qt::QueuedConnection);
    connect(dag_->timer(), &QTimer::timeout, this, &HalvoryNode::dagTimerTick, Qt::QueuedConnection);
    // Answers that waited for the actors of their senders.
    connect(actor_index_, &ActorIndex::actorSaved, this, [this](ActorId id) { dag_->actor_known(id); });
}

void HalvoryNode::on_new_peer(const std::string& address, const std::string& identifier) {
    (void)address;
    LOG_UNTAGGED("[WS] Start sync...");
    // Emptied before the first send, so a later connection sends none again.
    std::vector<Actor<KeyPublic>> pending = std::move(pending_actors_);
    pending_actors_.clear();
    for (const Actor<KeyPublic>& actor : pending) {
        network_->send_broadcast(actor, MessageType::NewActor, MessageStatus::NoStatus);
    }

    Responder responder;
    responder.manager = network_;
    if (!identifier.empty()) responder.identifiers.insert(identifier);
    actor_index_->send_system_actor(responder);
    network_->sendFromCache();
    dag_->start_check();
    actor_index_->request_actors_hash(responder);
    dfs_->sync(identifier);
}

void HalvoryNode::dagTimerStarting(int ms) {
    dag_->timer()->stop();
    dag_->timer()->start(ms);
}

void HalvoryNode::dagTimerStoping() { dag_->timer()->stop(); }

void HalvoryNode::dagTimerTick() { dag_->timer_tick(); }

void HalvoryNode::timer_reward_request() {
    if (data_mining_manager_ != nullptr) data_mining_manager_->requestCoinReward();
}

void HalvoryNode::timer_info_print() {
    const BigNumber current = dag_->current_section();
    const BigNumber cached = dag_->cache()->section();
    LOG_UNTAGGED("[Dag] Last: {} (0x{}) section, status: {}, last cache: {} (0x{})", current.to_string(NumeralBase::Dec),
                 current, dag_->status(), cached.to_string(NumeralBase::Dec), cached);
    if (dag_->status() == DagStatus::Ready && !dag_->read_section(current)) LOG_CRITICAL("[Dag] No last section");
    // A transaction a peer saved but never answered (the peer went down)
    // is looked for in the peers' sections.
    dag_->fetch_unanswered(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::system_clock::now().time_since_epoch())
                                                     .count()));
    // A ledger out of step with nothing asked polls again.
    dag_->sync_watchdog();
}

bool HalvoryNode::create_new_dag() {
    if (dag_->current_section() >= 0) return false;
    const auto system = account_controller_ != nullptr ? account_controller_->system_actor_copy() : std::nullopt;
    if (!system) return false;
    Transaction genesis;
    genesis.set_type(TransactionType::Genesis);
    genesis.set_sender(system->id());
    genesis.set_receiver(system->id());
    const auto prepared = dag_->prepare_transaction(genesis, *system, true);
    if (!prepared) {
        LOG_CRITICAL("[Node] Can't prepare transaction for new network");
        std::exit(kGenesisNotPrepared);
    }
    dag_->set_first_saved_section(0);
    if (!dag_->save_transaction(*prepared)) {
        LOG_CRITICAL("[Node] Can't save transaction for new network");
        std::exit(kGenesisNotSaved);
    }
    dag_->generate_hash(0);
    dag_->set_status(DagStatus::Ready);
    actor_index_->set_network_id(system->id());
    return true;
}

ActorId HalvoryNode::network_id() const { return actor_index_ != nullptr ? actor_index_->network_id() : ActorId(); }

void HalvoryNode::set_network_id(const ActorId& id) {
    if (actor_index_ != nullptr) actor_index_->set_network_id(id);
}

Actor<KeyPublic> HalvoryNode::actor(const ActorId& id) {
    return actor_index_ != nullptr ? actor_index_->getActor(id) : Actor<KeyPublic>();
}

std::optional<Actor<KeyPrivate>> HalvoryNode::own_actor(const ActorId& id) const {
    if (account_controller_ == nullptr) return std::nullopt;
    const std::shared_ptr<const PrivateProfile> profile = account_controller_->current_profile_copy();
    if (!profile) return std::nullopt;
    const auto actor = profile->get_actor(id);
    if (!actor) return std::nullopt;
    return actor->get();
}

std::optional<Actor<KeyPublic>> HalvoryNode::known_actor(const ActorId& id) {
    if (actor_index_ == nullptr) return std::nullopt;
    auto actor = actor_index_->get_actor(id, ActorGetType::AskNetwork);
    if (!actor) return std::nullopt;
    return std::move(*actor);
}

std::vector<ActorId> HalvoryNode::own_actor_ids() const {
    if (account_controller_ == nullptr) return {};
    const std::shared_ptr<const PrivateProfile> profile = account_controller_->current_profile_copy();
    std::vector<ActorId> ids;
    if (profile) {
        for (const Actor<KeyPrivate>& actor : profile->actors()) ids.push_back(actor.id());
    }
    return ids;
}

std::optional<Actor<KeyPrivate>> HalvoryNode::own_system_actor() const {
    return account_controller_ != nullptr ? account_controller_->system_actor_copy() : std::nullopt;
}

ActorId HalvoryNode::vpn_system_actor_id() const {
    const auto actor = own_system_actor();
    return actor ? actor->id() : ActorId();
}

std::string HalvoryNode::vpn_stored_file(const ActorId& owner, const std::string& name) {
    return dfs_ != nullptr ? dfs_->getFileFromStorage(owner, name) : std::string();
}

std::pair<QString, QString> HalvoryNode::vpn_lookup_public_ip(const QString& address) {
    return network_ != nullptr ? network_->getPublicIPAndCountry(address, false) : std::pair<QString, QString>();
}

void HalvoryNode::set_vpn_reward_factor(const std::string& decimal) {
    if (data_mining_manager_ != nullptr) data_mining_manager_->set_koef_to_koef(BigNumberFloat(decimal, NumeralBase::Dec));
}

void HalvoryNode::vpn_connected(const std::pair<QString, QString>& publicIPAndCountry, bool proxy) {
    Q_EMIT vpnConnected(publicIPAndCountry, proxy);
}

std::optional<Actor<KeyPrivate>> HalvoryNode::own_main_actor() const {
    if (account_controller_ == nullptr) return std::nullopt;
    const std::shared_ptr<const PrivateProfile> profile = account_controller_->current_profile_copy();
    if (!profile) return std::nullopt;
    const auto main = profile->main();
    if (!main) return std::nullopt;
    return main->get();
}

std::vector<ActorId> HalvoryNode::directory_actor_ids() {
    return actor_index_ != nullptr ? actor_index_->allActors() : std::vector<ActorId>();
}

int64_t HalvoryNode::disk_free_bytes() const {
    // The DFS writes into its folder of the data folder (the current
    // directory), which may be a volume of its own; what counts is the space
    // this process may still use there, not the blocks kept for root.
    const qint64 dfs = Utils::diskAvailableMemory(Dfs::Basic::DFS_FOLDER);
    return dfs >= 0 ? dfs : Utils::diskAvailableMemory(".");
}

bool HalvoryNode::connection_active(const std::string& identifier) {
    return network_ != nullptr && network_->is_connection_exists(identifier);
}

std::vector<ActorId> HalvoryNode::account_ids() {
    return account_controller_ != nullptr ? account_controller_->accounts_ids() : std::vector<ActorId>();
}

int HalvoryNode::active_connections_count() { return network_ != nullptr ? network_->active_connections_count() : 0; }

std::string HalvoryNode::send_message(const std::string& payload, MessageType type, SendMode mode,
                                      MessageStatus status, const Responder& responder) {
    if (network_ == nullptr) return {};
    Responder through = responder;
    through.manager = network_;
    if (!network_->send_message_checker(type, mode, status, through)) return {};
    return network_->send_message_send(payload, type, mode, status, through);
}

void HalvoryNode::send_interval_hash(const HashInterval& interval) {
    if (network_ != nullptr) {
        network_->send_message(interval, MessageType::DagIntervalHash, SendMode::Neighbours, MessageStatus::NoStatus);
    }
}

std::string HalvoryNode::generate_network_identifier() {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    // A uniform 32-bit value times 100,000, the upper 32 bits of the product.
    const quint32 random = QRandomGenerator::global()->bounded(100'000u);
    const std::string identifier = Utils::calculate_hash(std::to_string(seconds) + std::to_string(random));

    std::lock_guard lock(identifier_mutex_);
    HalvorySettings settings = Utils::read_settings();
    settings.network_identifier = identifier;
    if (!Utils::write_settings(settings)) LOG_WARNING("Failed to store the network identifier");
    identifier_ = identifier;
    return identifier;
}

void HalvoryNode::set_network_identifier(std::string identifier) {
    std::lock_guard lock(identifier_mutex_);
    identifier_ = std::move(identifier);
}

std::string HalvoryNode::network_identifier() const {
    {
        std::lock_guard lock(identifier_mutex_);
        if (!identifier_.empty()) return identifier_;
        const HalvorySettings settings = Utils::read_settings();
        if (settings.network_identifier && !settings.network_identifier->empty()) {
            identifier_ = *settings.network_identifier;
            return identifier_;
        }
    }
    return const_cast<HalvoryNode*>(this)->generate_network_identifier();
}

void HalvoryNode::create_account_managers() {
    if (actor_index_ == nullptr) actor_index_ = new ActorIndex(this);
    if (account_controller_ == nullptr) account_controller_ = new AccountController(this);
}

std::expected<void, LoadError> HalvoryNode::login(const std::string& hash) {
    return account_controller_->load(hash);
}

std::expected<void, LoadError> HalvoryNode::login(const std::string& login, const std::string& password) {
    return this->login(AccountController::login_hash(login, password));
}

void HalvoryNode::logout() {
    if (account_controller_ != nullptr) account_controller_->clear();
    QCoreApplication::exit(0);
}


void HalvoryNode::notificationToken(QString os, QString actorId, QString token) {
    if (os.isEmpty() || actorId.isEmpty() || token.isEmpty() || actor_index_ == nullptr) return;
    const ActorId id = network_id();
    if (id.is_zero()) return;
    (void)actor_index_->getActor(id);
}

QMetaObject::Connection HalvoryNode::connect_ready(std::function<void()> handler) {
    return connect(this, &HalvoryNode::ready, this, std::move(handler), Qt::DirectConnection);
}

void HalvoryNode::dfsConnection() {
    if (network_ != nullptr) connect(this, &HalvoryNode::ready, network_, &NetworkManager::startNetwork);
}

void HalvoryNode::start() {
    if (!started_) {
        started_ = true;
        QTimer::singleShot(10, this, [this] { Q_EMIT ready(); });
    }
    QThreadPool::globalInstance()->start([] { QDir(QStringLiteral("blocks")).removeRecursively(); });
}

void HalvoryNode::cleanUp() {
    stop_worker_pools();
    delete_managers();
}

void HalvoryNode::stop_worker_pools() {
    // The actor directory's jobs answer peers through the network manager:
    // its gate drops the queued ones and waits for those running.
    if (actor_index_ != nullptr) actor_index_->stop_jobs();
    if (dfs_ != nullptr) dfs_->stop_jobs();
    if (!dfs_pool_ && !ledger_pool_) return;
    ThreadPoolBoost::terminate();
    if (dfs_pool_) dfs_pool_->join();
    if (ledger_pool_) ledger_pool_->join();
    dfs_pool_.reset();
    ledger_pool_.reset();
}

void HalvoryNode::delete_managers() {
    // Timers first, so that none fires into a manager being deleted; then
    // the managers, the latest created first, since a manager may use the
    // ones made before it until it is gone.
    delete actors_timer_;
    actors_timer_ = nullptr;
    delete reward_timer_;
    reward_timer_ = nullptr;
    delete info_timer_;
    info_timer_ = nullptr;
    delete chat_manager_;
    chat_manager_ = nullptr;
    delete token_manager_;
    token_manager_ = nullptr;
    if (network_ != nullptr) network_->set_reward_handler(nullptr);
    delete data_mining_manager_;
    data_mining_manager_ = nullptr;
    if (network_ != nullptr) network_->set_dfs_handler(nullptr);
    dfs_handler_.reset();
    delete dfs_;
    dfs_ = nullptr;
    // The ledger sends through the network manager: it goes first, after
    // the dispatcher lets go of its handler.
    if (network_ != nullptr) network_->set_ledger_handler(nullptr);
    ledger_handler_.reset();
    delete dag_;
    dag_ = nullptr;
    delete network_;
    network_ = nullptr;
    delete account_controller_;
    account_controller_ = nullptr;
    delete actor_index_;
    actor_index_ = nullptr;
}
