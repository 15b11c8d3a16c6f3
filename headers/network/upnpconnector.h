#pragma once
// Second UPnP IGD client: a multicast SSDP search for root devices, the
// device description with the control URL of the WANIPConnection service, and
// the SOAP actions GetExternalIPAddress, AddPortMapping, DeletePortMapping and
// GetSpecificPortMappingEntry. It keeps no mapping state: each step reports
// through a signal and the caller chains the next one.
//
// Progress goes to standard output (control characters of what the network
// sent are replaced first) and, for a few lines, to the Qt message channel.
// A search answer is reported only while the search runs and only when its
// LOCATION names the host that sent it. Every HTTP reply is handled once, by
// the handler of the request that made it.
//
// Lives on the thread that created it (the main thread); all work runs in its
// slots.

#include <memory>
#include <utility>

#include <QHostAddress>
#include <QList>
#include <QNetworkAddressEntry>
#include <QObject>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;
class QUdpSocket;

class UPnPConnector : public QObject {
    Q_OBJECT

public:
    // How long the socket listens for answers after a search.
    static constexpr int SearchTimeoutMs = 5000;
    // A description or SOAP answer larger than this is cut off as an error.
    static constexpr qint64 MaxReplyBytes = 1 << 20;
    // A request that takes longer is abandoned as a network error.
    static constexpr int HttpTimeoutMs = 10000;

    explicit UPnPConnector(std::shared_ptr<QNetworkAddressEntry> entry, QObject* parent = nullptr);

    UPnPConnector(const UPnPConnector&) = delete;
    UPnPConnector& operator=(const UPnPConnector&) = delete;

    void discoverDevices();
    void retrieveDeviceDescription(const QUrl& url);
    void postSOAP(const QUrl& controlUrl, const QString& action, const QString& body);

    void getExternalIPAddress(const QUrl& controlUrl);
    void addPortMapping(const QUrl& controlUrl, int internalPort, int externalPort,
                        const QString& protocol, const QString& description,
                        const QString& internalClient);
    void removePortMapping(const QUrl& controlUrl, int externalPort, const QString& protocol);
    void getSpecificPortMappingEntry(const QUrl& controlUrl, int externalPort,
                                     const QString& protocol);

    // The exact datagram of the SSDP search.
    static QByteArray searchMessage();
    // The SOAP envelope around one action, one argument element a line; the
    // body, action and argument levels are indented by one, two and three
    // steps of indentStep blanks.
    static QString soapBody(const QString& action,
                            const QList<std::pair<QString, QString>>& arguments,
                            int indentStep);

Q_SIGNALS:
    void deviceDiscovered(const QHostAddress& address, const QString& location);
    void soapResponseReceived(const QString& text);
    void controlURLFound(const QString& url);
    void errorOccurred(const QString& text);
    void externalIPAddressObtained(const QString& address);
    void portMappingAdded();
    void portMappingRemoved();

private Q_SLOTS:
    void onUdpReadyRead();
    void onHttpFinished(QNetworkReply* reply);
    void onTimeout();

private:
    QNetworkReply* sendSoap(const QUrl& controlUrl, const QString& action, const QString& body);
    void descriptionFinished(QNetworkReply* reply, const QByteArray& data);
    void specificEntryFinished(QNetworkReply* reply);

    std::shared_ptr<QNetworkAddressEntry> entry_;
    QUdpSocket* socket_ = nullptr;
    QNetworkAccessManager* http_ = nullptr;
    QTimer* timer_ = nullptr;
    bool searching_ = false;
    bool answered_ = false;
};
