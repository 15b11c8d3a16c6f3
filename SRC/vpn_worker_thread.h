#pragma once
// VPNWorkerThread: the tunnel watchdog. Every 2 seconds it walks the tunnel
// records and takes down tunnels whose peers went quiet, then purges the
// handshake entries and the chain-index reservations that are 10 seconds
// old or older.
//
// Threads: run() is the watchdog thread; `running` is the only member other
// threads touch. The connector owns the object and deletes it after the
// thread has ended.

#include <atomic>

#include <QThread>

class VPNConnectorManager;
class VpnNode;

class VPNWorkerThread : public QThread {
    Q_OBJECT

public:
    static constexpr unsigned long kPauseMs = 2000;

    VPNWorkerThread(VPNConnectorManager* manager, VpnNode* node, QObject* parent = nullptr);

    // The loop ends after its current pass and pause.
    void stop() { running.store(false); }

    // One pass without the pause: the tunnel walk and the two purges.
    void pass();
    // Drops handshake entries whose age is 10 s or more.
    void purgeHandshakes();
    // Drops chain-index reservations whose age is 10 s or more.
    void purgeReservations();
    // Takes down the first silent tunnel of this pass.
    void checkTunnels();

    VPNConnectorManager* manager;
    VpnNode* node;
    std::atomic<bool> running{true};

protected:
    void run() override;
};
