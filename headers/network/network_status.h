#pragma once
// NetworkStatus: the host's reachability as a small status with a change
// signal. It follows the platform's reachability information; when no
// reachability backend is loaded it reports Unknown once and never changes.
//
// Threads: lives on the main thread; reachability changes arrive there.

#include <cstdint>

#include <QMetaType>
#include <QNetworkInformation>
#include <QObject>
#include <boost/describe/enum.hpp>

#include "utils/enum_name.h"

class NetworkStatus : public QObject {
    Q_OBJECT

public:
    enum class Status : int32_t {
        Unknown = 0,
        Online = 1,
        Offline = 2,
        Local = 3,
    };
    Q_ENUM(Status)
    BOOST_DESCRIBE_NESTED_ENUM(Status, Unknown, Online, Offline, Local)

    explicit NetworkStatus(QObject* parent);

    Status status() const { return status_; }
    // Stores the status and emits statusChanged when it differs.
    void setNetworkStatus(NetworkStatus::Status status);

    // Unknown, Disconnected, Local and Site are Offline, Online is Online;
    // any other value keeps the current status (nullopt).
    static std::optional<Status> map(QNetworkInformation::Reachability reachability);

public Q_SLOTS:
    void onReachabilityChanged(QNetworkInformation::Reachability reachability);

Q_SIGNALS:
    void statusChanged(NetworkStatus::Status status);

private:
    Status status_ = Status::Offline;
};
