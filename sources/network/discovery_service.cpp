/*
 * Binds a UDP socket whose incoming datagrams are dropped, and walks the IPv4 address range one
 * StepInterval at a time without sending anything. process blocks its thread: it logs the Wi-Fi
 * interfaces and then repeats walkAddresses until running_ is cleared. The destructor clears that
 * flag, wakes the pause in waitStep and waits for walking_ to fall, with mutex_ and wake_ tying
 * the two threads together.
 */
#include "network/discovery_service.h"

#include <limits>
#include <random>

#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QUdpSocket>

#include "utils/logger.h"
#include "utils/qt_network_format.h"

DiscoveryService::DiscoveryService(quint16 listenPort, quint16 secondPort, QNetworkAddressEntry* entry)
    : QObject(nullptr),
      secondPort_(secondPort),
      listenPort_(listenPort),
      entry_(entry),
      socket_(new QUdpSocket()) {
    LOG_UNTAGGED("[DiscoveryService] constructor");
    if (!socket_->bind(QHostAddress::Any, listenPort_))
        LOG_UNTAGGED("[DiscoveryService] Can't bind port {}: {}", listenPort_, socket_->errorString());
    connect(socket_, &QUdpSocket::readyRead, this, &DiscoveryService::recieveMsg);
}

DiscoveryService::~DiscoveryService() {
    Q_EMIT finished();
    {
        // The flag changes under the mutex, or a walker between its test and its sleep could miss
        // the wake-up. The wait then keeps the members alive until process has left its loop.
        std::unique_lock lock(mutex_);
        running_ = false;
        wake_.notify_all();
        wake_.wait(lock, [this] { return !walking_; });
    }
    delete socket_;
}

void DiscoveryService::recieveMsg() {
    LOG_UNTAGGED("[DiscoveryService] recieveMsg");
    // Nothing is expected on this port yet: whatever arrives is read and dropped.
    while (socket_->hasPendingDatagrams()) socket_->receiveDatagram();
}

std::uint64_t DiscoveryService::walkAddresses(std::uint32_t start, const std::function<bool()>& pause) {
    // A 64-bit counter, so the walk ends after 255.255.255.255 instead of
    // wrapping around to 0.0.0.0.
    constexpr std::uint64_t top = std::numeric_limits<std::uint32_t>::max();
    std::uint64_t visited = 0;
    for (std::uint64_t value = start; value <= top; ++value) {
        // The pause comes between addresses, not before the first: a start of 4294967293 visits
        // three addresses with two pauses.
        if (value != start && !pause()) break;
        ++visited;  // nothing is sent to the address yet
    }
    return visited;
}

bool DiscoveryService::waitStep() {
    std::unique_lock lock(mutex_);
    // wait_for gives the predicate's value, so this is true when the interval ran out with the
    // service still running and false once it is stopped.
    return !wake_.wait_for(lock, StepInterval, [this] { return !running_; });
}

void DiscoveryService::process() {
    {
        std::lock_guard lock(mutex_);
        running_ = true;
        walking_ = true;
    }
    LOG_UNTAGGED("[DiscoveryService] process start");

    const QHostAddress localHost(QHostAddress::LocalHost);
    for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
        if (interface.type() != QNetworkInterface::Wifi) continue;
        LOG_UNTAGGED("{}", interface);
        for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
            if (!entry.broadcast().isNull() && entry.ip().protocol() == QAbstractSocket::IPv4Protocol &&
                entry.broadcast() != localHost)
                LOG_UNTAGGED("{} {}", entry.broadcast(), localHost);
        }
    }

    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (!running_) break;
        }
        std::mt19937 generator(1);
        std::uniform_int_distribution<std::uint32_t> below(0, 4294967293u);
        walkAddresses(below(generator), [this] { return waitStep(); });
    }

    std::lock_guard lock(mutex_);
    walking_ = false;
    // Notified with the mutex held, so the destructor cannot destroy wake_ before this call
    // returns.
    wake_.notify_all();
}
