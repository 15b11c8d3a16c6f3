#pragma once
// UDP listener meant for finding peers on the same local network. It binds
// its port and discards what arrives; process() logs the Wi-Fi interfaces and
// then walks the IPv4 range from a fixed pseudo-random start up to
// 255.255.255.255, one value a second, without sending anything. It announces
// nothing and reports no peer; the node does not start it.
//
// process() blocks the thread that calls it until the service is destroyed,
// so a creator whose event loop must go on runs it on a thread of its own.
// The socket belongs to the thread that created the service.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include <QHostAddress>
#include <QNetworkAddressEntry>
#include <QObject>

class QUdpSocket;

class DiscoveryService : public QObject {
    Q_OBJECT

public:
    // The pause between two values of the walk.
    static constexpr std::chrono::milliseconds StepInterval{1000};

    DiscoveryService(quint16 listenPort, quint16 secondPort, QNetworkAddressEntry* entry);
    // Stops a running process() and waits until it has returned.
    ~DiscoveryService() override;

    DiscoveryService(const DiscoveryService&) = delete;
    DiscoveryService& operator=(const DiscoveryService&) = delete;

    // Visits the values from start up to 255.255.255.255 inclusive and ends
    // there; pause runs between two values and ends the walk early when it
    // gives false. Gives the number of values visited.
    static std::uint64_t walkAddresses(std::uint32_t start, const std::function<bool()>& pause);

public Q_SLOTS:
    void process();

Q_SIGNALS:
    void ClientDiscovered(QHostAddress address, ushort port);
    void finished();

private Q_SLOTS:
    void recieveMsg();

private:
    // Waits one step; false once the service stops running.
    bool waitStep();

    quint16 secondPort_;
    quint16 listenPort_;
    QNetworkAddressEntry* entry_;  // given by the creator, not owned
    QUdpSocket* socket_ = nullptr;

    // running_ and walking_ are shared by the thread in process() and the
    // thread that destroys the service; both are guarded by mutex_.
    std::mutex mutex_;
    std::condition_variable wake_;
    bool running_ = false;
    bool walking_ = false;
};
