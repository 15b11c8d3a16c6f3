#include "managers/halvory_node.h"

#include <chrono>

#include <sodium.h>
#include <QCoreApplication>
#include <QDir>
#include <QNetworkInformation>
#include <QRandomGenerator>
#include <QThreadPool>
#include <QTimer>

#include "chain/actor_index.h"
#include "managers/account_controller.h"
#include "network/network_manager.h"
#include "network/responder.h"
#include "utils/constants.h"
#include "utils/halvory_settings.h"
#include "utils/hashing.h"
#include "utils/logger.h"
#include "utils/thread_pool.h"

std::atomic<bool> node_enabled{true};

namespace {

// Threads of each shared worker pool.
constexpr size_t kPoolThreads = 4;

constexpr int kActorsTimerMs = 30'000;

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

    actors_timer_ = new QTimer(this);
    connect(actors_timer_, &QTimer::timeout, this, &HalvoryNode::getAllActorsTimerCall);
    actors_timer_->start(kActorsTimerMs);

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
    connect(this, &HalvoryNode::ready, this, [] { LOG_INFO("Your node successfully started"); },
            Qt::DirectConnection);
    connect(this, &HalvoryNode::ready, network_, &NetworkManager::startNetwork);
    connect(network_, &NetworkManager::newSocketActivated, this, &HalvoryNode::getAllActorsTimerCall);
    connect(network_, &NetworkManager::newSocketActivated, network_,
            [this] { Q_EMIT readyInitLocalizationFiles(); }, Qt::DirectConnection);
    connect(network_, &NetworkManager::newSocketActivatedWithParams, network_,
            [this](std::string address, std::string identifier) { on_new_peer(address, identifier); },
            Qt::DirectConnection);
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
    actor_index_->request_actors_hash(responder);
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

ActorId HalvoryNode::network_id() const { return actor_index_ != nullptr ? actor_index_->network_id() : ActorId(); }

void HalvoryNode::notificationToken(QString os, QString actorId, QString token) {
    if (os.isEmpty() || actorId.isEmpty() || token.isEmpty() || actor_index_ == nullptr) return;
    const ActorId id = network_id();
    if (id.is_zero()) return;
    (void)actor_index_->getActor(id);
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
    delete network_;
    network_ = nullptr;
    delete account_controller_;
    account_controller_ = nullptr;
    delete actor_index_;
    actor_index_ = nullptr;
}
