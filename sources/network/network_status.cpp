/*
 * Turns Qt's reachability reports into the node's own offline, online or unknown status. The
 * constructor applies the current value and then follows the change signal; both go through
 * onReachabilityChanged, map and setNetworkStatus.
 */
#include "network/network_status.h"

#include "utils/logger.h"

NetworkStatus::NetworkStatus(QObject* parent) : QObject(parent) {
    QNetworkInformation* information = QNetworkInformation::instance();
    if (information == nullptr) {
        LOG_UNTAGGED("[NetworkStatus] Can't detect network status");
        setNetworkStatus(Status::Unknown);
        return;
    }
    // Applied by hand first, because the signal reports later changes and not the present state.
    onReachabilityChanged(information->reachability());
    connect(information, &QNetworkInformation::reachabilityChanged, this, &NetworkStatus::onReachabilityChanged);
}

std::optional<NetworkStatus::Status> NetworkStatus::map(QNetworkInformation::Reachability reachability) {
    switch (reachability) {
        case QNetworkInformation::Reachability::Unknown:
        case QNetworkInformation::Reachability::Disconnected:
        case QNetworkInformation::Reachability::Local:
        case QNetworkInformation::Reachability::Site:
            return Status::Offline;
        case QNetworkInformation::Reachability::Online:
            return Status::Online;
    }
    // A value outside the cases above leaves the last status in place.
    return std::nullopt;
}

// An unchanged status emits nothing, so going from Disconnected to Local, both mapped to Offline,
// stays silent.
void NetworkStatus::setNetworkStatus(NetworkStatus::Status status) {
    if (status == status_) return;
    status_ = status;
    Q_EMIT statusChanged(status);
}

void NetworkStatus::onReachabilityChanged(QNetworkInformation::Reachability reachability) {
    if (const auto mapped = map(reachability)) setNetworkStatus(*mapped);
}
