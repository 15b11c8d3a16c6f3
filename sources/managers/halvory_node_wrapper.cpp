#include "managers/halvory_node_wrapper.h"

#include <QThread>

#include "managers/halvory_node.h"
#include "utils/logger.h"

HalvoryNodeWrapper::HalvoryNodeWrapper(QObject* parent, bool reconnection, bool spare, bool vpn)
    : QObject(parent), node_(new HalvoryNode(reconnection, spare, vpn)) {}

HalvoryNodeWrapper::~HalvoryNodeWrapper() {
    LOG_UNTAGGED("HalvoryNodeWrapper::~HalvoryNodeWrapper");
    node_enabled.exchange(false);
    LOG_UNTAGGED("Set node_enabled to {}", node_enabled.load());
    if (thread_ == nullptr) {
        delete node_;
        return;
    }
    // The node's destructor (or cleanUp, when the thread ended first) stops
    // the worker pools before any manager goes.
    if (thread_->isRunning()) {
        // The node and its managers are deleted on their own thread, where
        // their timers and sockets live.
        HalvoryNode* node = node_;
        QMetaObject::invokeMethod(node, [node] { delete node; }, Qt::BlockingQueuedConnection);
        thread_->quit();
        thread_->wait();
    } else {
        // The thread ended before (cleanUp has run): nothing runs on it any more.
        delete node_;
    }
    delete thread_;
}

void HalvoryNodeWrapper::Init(bool threaded) {
    if (!threaded) {
        node_->process();
        return;
    }
    thread_ = new QThread();
    node_->moveToThread(thread_);
    connect(thread_, &QThread::started, node_, &HalvoryNode::process);
    connect(thread_, &QThread::finished, node_, &HalvoryNode::cleanUp);
    thread_->start(QThread::InheritPriority);
}
