/*
 * Repeats a pass and a pause until the running flag clears. The flag is tested only between
 * rounds, so a stop may wait for a full pass plus 2 s. Both purges take their time from the
 * connector and share one expiry rule.
 */
#include "SRC/vpn_worker_thread.h"

#include "SRC/vpn_config_storage.h"
#include "SRC/vpn_connector_manager.h"
#include "SRC/vpn_node.h"
#include "utils/logger.h"

VPNWorkerThread::VPNWorkerThread(VPNConnectorManager* manager, VpnNode* node, QObject* parent)
    : QThread(parent), manager(manager), node(node) {}

void VPNWorkerThread::run() {
    LOG_UNTAGGED("[VPN] VPNWorkerThread thread running...");
    while (running.load()) {
        pass();
        QThread::msleep(kPauseMs);
    }
    LOG_UNTAGGED("[VPN] VPNWorkerThread thread stopped.");
}

void VPNWorkerThread::pass() {
    checkTunnels();
    purgeHandshakes();
    purgeReservations();
}

void VPNWorkerThread::purgeHandshakes() {
    const QDateTime now = manager->now();
    auto locked = *node->vpn_storage().vpnHandhakeCacheInProccess;
    auto& cache = *locked;
    for (auto it = cache.begin(); it != cache.end();) {
        if (VPNConfigStorage::expired(it->createdAt, now)) {
            LOG_UNTAGGED("[VPN] DELETED vpnHandhakeCacheInProccess {}", it->handshakeID);
            // erase returns the next entry's iterator, so only the other branch increments; doing
            // both would skip an entry or step past the end.
            it = cache.erase(it);
        } else {
            ++it;
        }
    }
}

void VPNWorkerThread::purgeReservations() {
    const QDateTime now = manager->now();
    auto locked = *manager->blockedChainIndexes;
    std::erase_if(*locked, [&](const auto& entry) { return VPNConfigStorage::expired(entry.second, now); });
}
