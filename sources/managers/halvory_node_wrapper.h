#pragma once
// HalvoryNodeWrapper: owns one node and decides on which thread it starts:
// on the caller's thread (unthreaded, as the console client runs it) or on a
// thread of its own (threaded).
//
// Threads: created, initialised and destroyed on one thread (the main
// thread); the node lives on that thread or on the wrapper's node thread.

#include <QObject>

class HalvoryNode;
class QThread;

class HalvoryNodeWrapper : public QObject {
    Q_OBJECT

public:
    // Creates the node with its three switches; no thread yet.
    HalvoryNodeWrapper(QObject* parent, bool reconnection, bool spare, bool vpn);
    // Stops the worker pools before anything else, then deletes the node on
    // the thread it lives on (and ends that thread when it is the wrapper's).
    ~HalvoryNodeWrapper() override;

    HalvoryNodeWrapper(const HalvoryNodeWrapper&) = delete;
    HalvoryNodeWrapper& operator=(const HalvoryNodeWrapper&) = delete;

    // false: runs the node's start-up on the caller's thread and returns when
    // it is done. true: starts a thread of its own, moves the node there and
    // runs the start-up when the thread starts.
    void Init(bool threaded);

    HalvoryNode* node() const { return node_; }

private:
    HalvoryNode* node_;
    QThread* thread_ = nullptr;
};
