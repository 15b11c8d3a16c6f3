#include "managers/halvory_node.h"

#include <QTimer>

HalvoryNode::HalvoryNode(bool reconnection, bool spare, bool vpn)
    : QObject(nullptr), reconnection_(reconnection), spare_(spare), vpn_(vpn) {}

HalvoryNode::~HalvoryNode() {
    if (vpn_shutdown_) vpn_shutdown_();
}

void HalvoryNode::start() {
    if (!started_) {
        started_ = true;
        QTimer::singleShot(10, this, [this] { Q_EMIT ready(); });
    }
}
