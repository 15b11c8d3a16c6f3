#pragma once
// UPnP IGD client that asks the gateway of the local network for the node's
// external address and for one port mapping ("tunnel") to this host.
//
// A tunnel request runs as one chain of steps on the event loop:
// SSDP search to the subnet's broadcast address -> the gateway's answer names
// its device description -> the description names the control URL of the
// WANIPConnection service -> GetExternalIPAddress -> GetSpecificPortMappingEntry
// -> AddPortMapping when the mapping does not exist yet.
//
// Only an answer that arrives inside the search window (from makeTunnel until
// the first accepted answer or the time-out) and whose LOCATION names the host
// that sent it is taken, so no other host on the LAN can steer the client to
// another URL. Error answers of the gateway lead to a bounded number of
// retries, and every HTTP reply is read once, when it has finished.
//
// Lives on the thread that created it (the main thread); all work runs in its
// slots.

#include <memory>

#include <QHostAddress>
#include <QNetworkAddressEntry>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkRequest;
class QTimer;
class QUdpSocket;

class UPNPConnection : public QObject {
    Q_OBJECT

public:
    // State values reported by getState().
    static constexpr int StateMapped = 0;
    static constexpr int StateIdle = 1;
    static constexpr int StateRemoved = 2;

    // Answers to error replies of the gateway (a new random port, or the
    // AddPortMapping that follows a missing entry) stop after this many.
    static constexpr int MaxErrorRetries = 10;
    // A description or SOAP answer larger than this is cut off as an error.
    static constexpr qint64 MaxReplyBytes = 1 << 20;
    // A description fetch or SOAP request that takes longer is abandoned.
    static constexpr int HttpTimeoutMs = 10000;

    UPNPConnection(std::shared_ptr<QNetworkAddressEntry> entry, QObject* parent = nullptr);
    ~UPNPConnection() override;

    UPNPConnection(const UPNPConnection&) = delete;
    UPNPConnection& operator=(const UPNPConnection&) = delete;

    // Starts the chain for a mapping of externalPort on the gateway to
    // internalPort of this host. protocol is "TCP" or "UDP".
    void makeTunnel(int internalPort, int externalPort, const QString& protocol,
                    const QString& description);
    // Asks the gateway to delete the mapping of the external port.
    void removeTunnel();

    int getState() const { return state_; }
    int getPort() const { return externalPort_; }
    QString getExternalAddress() const { return externalAddress_; }

    // SOAP actions of the chain.
    void checkTunnels();   // GetSpecificPortMappingEntry
    void setTunnel();      // AddPortMapping
    void getExternalIP();  // GetExternalIPAddress
    void postSOAP(const QString& action, const QString& body);

    // Readers of SOAP answers.
    void extractExternalIP(const QString& text);
    void extractUPNPError(const QString& text);

    // The exact datagram of the SSDP search.
    static QByteArray searchMessage();
    // The SOAP envelope around one action element and its arguments.
    static QString soapBody(const QString& action, const QString& arguments);

Q_SIGNALS:
    void success();
    void stageSucceded(QString text);
    void udpResponse();
    void extAddressExtracted();
    void upnpError(QString text);

private Q_SLOTS:
    void getUdp();
    void processReq(QNetworkReply* reply);
    void getHttp();
    void getHttpError(QNetworkReply::NetworkError code);
    void timeExpired();

private:
    bool bindSocket();
    // Checks an SSDP answer; on success fills the gateway's address and port.
    bool acceptAnswer(const QHostAddress& sender, const QString& text, QUrl& location) const;
    void abortRequests();
    void prepareRequest(QNetworkRequest& request) const;
    void limitReply(QNetworkReply* reply);
    bool takeRetry();

    std::shared_ptr<QNetworkAddressEntry> entry_;
    QHostAddress localAddress_;

    int internalPort_ = 0;
    int externalPort_ = 0;
    QString protocol_;
    QString description_;

    QHostAddress gatewayAddress_;
    QString gatewayPort_;
    QUrl controlUrl_;
    QString externalAddress_;

    int state_ = StateIdle;
    int timeout_ = 1000;
    bool searching_ = false;
    int retries_ = 0;

    QUdpSocket* socket_ = nullptr;
    QNetworkAccessManager* http_ = nullptr;
    QTimer* timer_ = nullptr;
    QPointer<QNetworkReply> reply_;
    QPointer<QNetworkReply> descriptionReply_;
};
