/*
 * Turns signals from the network manager, the DFS controller and the node, and the ticks of a
 * timer, into log lines and update checks. connectNodeLines feeds two network signals into one
 * NetworkStatusLine and passes own transactions to logOwnTransaction. checkAndUpdate serves
 * start-up directly and, through periodicUpdateCheck, the timer set by armUpdateTimer. That timer
 * fires only once the event loop runs.
 */
#include "SRC/console_events.h"

#include <algorithm>
#include <memory>
#include <random>

#include <QCoreApplication>
#include <QTimer>

#include "SRC/updater.h"
#include "chain/actor_id.h"
#include "chain/transaction.h"
#include "dfs/dfs_controller.h"
#include "dfs/dir_row.h"
#include "managers/account_controller.h"
#include "managers/halvory_node.h"
#include "network/network_manager.h"
#include "utils/bignumber_float.h"
#include "utils/logger.h"

namespace ConsoleEvents {

// A first call with false is silent, since last_ starts as false. A drop after an online spell is
// logged here and sets offline_shown_, so the failed dials that follow add no second line.
void NetworkStatusLine::operator()(bool connected) {
    if (connected == last_) return;
    last_ = connected;
    offline_shown_ = !connected;
    if (connected) {
        LOG_INFO("Halvory decentralized network is online");
    } else {
        LOG_INFO("Halvory decentralized network is offline");
    }
}

// Leaves last_ alone, so a later connection still counts as a change and is logged. Three failed
// dials before the first connection give one line.
void NetworkStatusLine::first_node_unreachable(const QString& address) {
    if (last_ || offline_shown_) return;
    offline_shown_ = true;
    LOG_INFO("Halvory decentralized network is offline: the first node {} can not be reached, trying again", address);
}

void logOwnTransaction(const Transaction& transaction, const std::vector<ActorId>& own_actors) {
    const std::string amount = transaction.amount().to_string(NumeralBase::Dec);
    const TransactionType type = transaction.type();
    if (type == TransactionType::Conversion) {
        LOG_INFO("Mining Reward: {}", amount);
        return;
    }
    // A transfer between two own actors counts as sent: 5 moved between them shows as -5.
    const bool sent = std::find(own_actors.begin(), own_actors.end(), transaction.sender()) != own_actors.end();
    const bool transfer = type == TransactionType::Regular || type == TransactionType::Repeatable;
    LOG_INFO("Transaction. Sender: {}, receiver: {}, amount: {}{}", transaction.sender(), transaction.receiver(),
             sent && transfer ? "-" : "", amount);
}

void connectDfsLines(DfsController& dfs) {
    QObject::connect(&dfs, &DfsController::added, &dfs,
                     [](const ActorId&, const Dfs::DirRow& row) { LOG_UNTAGGED("[Console/DFS] Added {}", row); });
    QObject::connect(&dfs, &DfsController::uploaded, &dfs,
                     [](const ActorId&, const Dfs::DirRow& row) { LOG_UNTAGGED("[Console/DFS] Uploaded {}", row); });
    QObject::connect(&dfs, &DfsController::downloaded, &dfs, [](const ActorId&, const Dfs::DirRow& row) {
        LOG_UNTAGGED("[Console/DFS] Downloaded {}", row);
    });
    QObject::connect(&dfs, &DfsController::downloadProgress, &dfs,
                     [](const ActorId& owner, const std::string& file_id, int progress) {
                         LOG_UNTAGGED("[Console/DFS] Download progress: {} {} {}", owner, file_id, progress);
                     });
    QObject::connect(&dfs, &DfsController::uploadProgress, &dfs,
                     [](const ActorId& owner, const std::string& file_id, int progress) {
                         LOG_UNTAGGED("[Console/DFS] Upload progress: {} {} {}", owner, file_id, progress);
                     });
}

void connectNodeLines(HalvoryNode& node) {
    NetworkManager* network = node.network();
    // Shared by the two lambdas below, which keep it alive after this function returns; with
    // separate objects, neither would see the flags the other had set.
    auto line = std::make_shared<NetworkStatusLine>();
    QObject::connect(network, &NetworkManager::connectionStatusChanged, network,
                     [line](bool connected) { (*line)(connected); });
    QObject::connect(network, &NetworkManager::firstNodeUnreachable, network,
                     [line](const QString& address, int) { line->first_node_unreachable(address); });
    QObject::connect(&node, &HalvoryNode::selfTxAdded, &node, [&node](const Transaction& transaction) {
        // The ids are asked for at each signal, not once at connection time.
        logOwnTransaction(transaction, node.accountController()->accounts_ids());
    });
}

// False covers both no newer version and an update that did not install; callers carry on in
// either case.
bool checkAndUpdate(Updater& updater) {
    const auto [newer, version] = updater.checkForUpdates();
    if (!newer) return false;
    LOG_INFO("New version available: {}", version);
    return updater.update();
}

void periodicUpdateCheck(Updater& updater) {
    if (checkAndUpdate(updater)) QCoreApplication::exit(0);
}

int armUpdateTimer(QTimer& timer) {
    std::random_device device;
    std::mt19937 generator(device());
    const int minutes = std::uniform_int_distribution<int>(50, 70)(generator);
    QObject::connect(&timer, &QTimer::timeout, &timer, [] {
        Updater updater;
        periodicUpdateCheck(updater);
    });
    timer.setSingleShot(false);
    // 50 to 70 minutes become 3,000,000 to 4,200,000 ms, which fits an int; the first check comes
    // one full interval after this call.
    timer.start(minutes * 60000);
    return minutes;
}

}  // namespace ConsoleEvents
