/*
 * Searches for a UPnP gateway over SSDP, reads its device description and manages port mappings
 * through SOAP requests, reporting results as Qt signals. The class does not chain these steps:
 * the location in deviceDiscovered is what retrieveDeviceDescription fetches, and the URL in
 * controlURLFound is what the mapping calls need. Two checks tie the chain to one host: the
 * description must lie on the host that answered, and the control URL on the host of the
 * description. HTTP results arrive later from the event loop, and each finished handler releases
 * its reply with deleteLater.
 */
#include "network/upnpconnector.h"

#include <cstdio>

#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkDatagram>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUdpSocket>
#include <QXmlStreamReader>

#include "network/terminal_text.h"
#include "utils/logger.h"

namespace {

const QHostAddress kSsdpGroup(QStringLiteral("239.255.255.250"));
constexpr quint16 kSsdpPort = 1900;
constexpr quint16 kSearchPort = 1901;
const QString kServiceType = QStringLiteral("urn:schemas-upnp-org:service:WANIPConnection:1");

// Text from the network goes to standard output through the terminal filter.
void printOut(const QString& text) { Network::print_out(text); }

// Compares the addresses as 32-bit numbers, so an IPv4 address mapped into IPv6 equals its plain
// form. An address without an IPv4 value, such as the null one built from a host name, leaves its
// flag false and matches nothing, not even itself.
bool sameIpv4(const QHostAddress& a, const QHostAddress& b) {
    bool okA = false;
    bool okB = false;
    const quint32 va = a.toIPv4Address(&okA);
    const quint32 vb = b.toIPv4Address(&okB);
    return okA && okB && va == vb;
}

// Aborts a reply whose answer grows beyond the limit; it then ends as a
// network error.
void limitReply(QNetworkReply* reply, qint64 limit) {
    // The reply is also the context object, so the connection ends with it. The running count is
    // tested and not the announced total, which a server may leave out.
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                     [reply, limit](qint64 received, qint64) {
                         if (received > limit) reply->abort();
                     });
}

}  // namespace

// A null entry is replaced by a default one, so discoverDevices can read entry_ without a check.
// The socket, the HTTP manager and the timer are children of this object and are deleted with it.
UPnPConnector::UPnPConnector(std::shared_ptr<QNetworkAddressEntry> entry, QObject* parent)
    : QObject(parent),
      entry_(entry ? std::move(entry) : std::make_shared<QNetworkAddressEntry>()),
      socket_(new QUdpSocket(this)),
      http_(new QNetworkAccessManager(this)),
      timer_(new QTimer(this)) {
    // Requests go only to the URLs the caller gave, never where a reply redirects.
    http_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    timer_->setSingleShot(true);
    connect(socket_, &QUdpSocket::readyRead, this, &UPnPConnector::onUdpReadyRead);
    connect(timer_, &QTimer::timeout, this, &UPnPConnector::onTimeout);
}

// The HOST line repeats kSsdpGroup and kSsdpPort as plain text, so a change to either constant has
// to be made here too. MX lets devices spread their answers over up to five seconds, which is why
// they trickle in while the search timer runs.
QByteArray UPnPConnector::searchMessage() {
    return QStringLiteral(
               "M-SEARCH * HTTP/1.1\r\n"
               "HOST: 239.255.255.250:1900\r\n"
               "MAN: \"ssdp:discover\"\r\n"
               "MX: 5\r\n"
               "ST: upnp:rootdevice\r\n"
               "\r\n")
        .toUtf8();
}

// Builds the envelope with indents of one, two and three times indentStep: a step of 2 puts the
// Body at 2 spaces, the action at 4 and the arguments at 6. An empty argument list gives an action
// element with only a line break inside.
QString UPnPConnector::soapBody(const QString& action,
                                const QList<std::pair<QString, QString>>& arguments,
                                int indentStep) {
    const QString body(indentStep, QLatin1Char(' '));
    const QString act(2 * indentStep, QLatin1Char(' '));
    const QString arg(3 * indentStep, QLatin1Char(' '));
    QString text = QStringLiteral(
                       "<?xml version=\"1.0\"?>\r\n"
                       "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                       "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n"
                       "%1<s:Body>\r\n"
                       "%2<u:%3 xmlns:u=\"%4\">\r\n")
                       .arg(body, act, action, kServiceType);
    // Only the values are escaped; names and the action go in as they are and must be valid XML
    // names. The three texts are filled in by a single arg call, so a "%1" inside a value stays
    // literal and is not replaced in a later pass.
    for (const auto& [name, value] : arguments)
        text += QStringLiteral("%1<%2>%3</%2>\r\n").arg(arg, name, value.toHtmlEscaped());
    text += QStringLiteral("%1</u:%2>\r\n%3</s:Body>\r\n</s:Envelope>\r\n").arg(act, action, body);
    return text;
}

// Starts one search: bind, send, then wait for the timer. A failed bind reports an error and
// returns before the flags and the timer are touched, so no timeout error follows it.
void UPnPConnector::discoverDevices() {
    printOut(QStringLiteral("UDP socket state before bind: %1\n").arg(static_cast<int>(socket_->state())));
    if (!socket_->bind(entry_->ip(), kSearchPort,
                       QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint)) {
        Q_EMIT errorOccurred(QStringLiteral("Failed to bind UDP socket: ") + socket_->errorString());
        return;
    }
    printOut(QStringLiteral("Sending SSDP discovery request...\n"));
    // Both flags are set before the request goes out, because onUdpReadyRead drops datagrams while
    // searching_ is false and onTimeout reads answered_ to tell whether the search failed.
    answered_ = false;
    searching_ = true;
    // A failed send is only logged. The timer still starts, so unless a datagram arrives the
    // caller hears of it as the timeout error.
    if (socket_->writeDatagram(searchMessage(), kSsdpGroup, kSsdpPort) < 0)
        LOG_UNTAGGED("[UPnP] SSDP search not sent: {}", socket_->errorString());
    timer_->start(SearchTimeoutMs);
}

void UPnPConnector::onUdpReadyRead() {
    static const QString marker = QStringLiteral("LOCATION: ");
    // All waiting datagrams are read in one go, even those that are then ignored: QUdpSocket does
    // not signal readyRead again while an earlier datagram is left unread.
    while (socket_->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = socket_->receiveDatagram();
        if (!searching_) continue;
        // Any datagram during the search counts as an answer, even one rejected below. The timeout
        // error therefore means that nothing arrived at all, not that no usable device was found.
        answered_ = true;
        const QHostAddress sender = datagram.senderAddress();
        const QString text = QString::fromUtf8(datagram.data());
        printOut(QStringLiteral("Received UDP response from: %1port: %2\nResponse:%3\n")
                     .arg(sender.toString(), QString::number(datagram.senderPort()), text));

        const qsizetype at = text.indexOf(marker);
        if (at < 0) continue;
        // The marker is 10 characters long: found at 40, the value starts at 50, and a line end at
        // 90 gives 40 characters. A last line without a line end runs to the end of the text.
        const qsizetype start = at + marker.size();
        qsizetype end = text.indexOf(QLatin1String("\r\n"), start);
        if (end < 0) end = text.size();
        const QString location = text.mid(start, end - start).trimmed();

        // Only the host that answered may name the description to fetch.
        const QUrl url(location, QUrl::StrictMode);
        // The host must be written as an IPv4 address. A host name gives a null QHostAddress,
        // which sameIpv4 never matches, so no name lookup takes place here.
        if (!url.isValid() || url.scheme() != QLatin1String("http") ||
            !sameIpv4(QHostAddress(url.host()), sender)) {
            LOG_UNTAGGED("[UPnP] Ignored SSDP answer from {}", sender.toString());
            continue;
        }
        Q_EMIT deviceDiscovered(sender, location);
    }
}

void UPnPConnector::onTimeout() {
    qInfo() << "SSDP response timeout reached.";
    // Closing also releases the binding, so that a later discoverDevices can bind the socket
    // again.
    socket_->close();
    searching_ = false;
    if (!answered_)
        Q_EMIT errorOccurred(QStringLiteral("No UPnP device response received within the timeout period."));
}

// Collects the body piece by piece in a buffer that both handlers share and that lives as long as
// their connections. The result goes to descriptionFinished, whether the transfer succeeded or
// not.
void UPnPConnector::retrieveDeviceDescription(const QUrl& url) {
    QNetworkRequest request(url);
    request.setTransferTimeout(HttpTimeoutMs);
    QNetworkReply* reply = http_->get(request);
    auto buffer = std::make_shared<QByteArray>();
    connect(reply, &QNetworkReply::readyRead, this, [reply, buffer] {
        buffer->append(reply->readAll());
        // The abort makes the reply finish with an error, so descriptionFinished reports it and
        // never parses the partial text.
        if (buffer->size() > MaxReplyBytes) reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, buffer] {
        buffer->append(reply->readAll());
        descriptionFinished(reply, *buffer);
    });
}

// Takes the first service whose type contains WANIPConnection and emits its control URL in
// absolute form. Malformed XML ahead of that service stops the loop and ends in the same "not
// found" error as a description without one.
void UPnPConnector::descriptionFinished(QNetworkReply* reply, const QByteArray& data) {
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
        qWarning() << "Network error:" << reply->errorString();
        Q_EMIT errorOccurred(QStringLiteral("Network error: ") + reply->errorString());
        return;
    }
    const QString text = QString::fromUtf8(data);
    qInfo() << "Device Description XML:" << text;

    QXmlStreamReader xml(text);
    bool found = false;
    QString control;
    while (!found && !xml.atEnd() && !xml.hasError()) {
        xml.readNext();
        if (!xml.isStartElement() || xml.name() != QLatin1String("service")) continue;
        QString type;
        QString url;
        // Reads one service element up to its own end tag. The type and the URL are kept until
        // then because they may come in either order; readElementText consumes the end tags of the
        // children.
        while (!xml.atEnd() && !xml.hasError()) {
            xml.readNext();
            if (xml.isEndElement() && xml.name() == QLatin1String("service")) break;
            if (!xml.isStartElement()) continue;
            if (xml.name() == QLatin1String("serviceType"))
                type = xml.readElementText(QXmlStreamReader::IncludeChildElements);
            else if (xml.name() == QLatin1String("controlURL"))
                url = xml.readElementText(QXmlStreamReader::IncludeChildElements).trimmed();
        }
        // A substring match, so the version number at the end of the type does not matter.
        if (type.contains(QLatin1String("WANIPConnection"), Qt::CaseInsensitive)) {
            found = true;
            control = url;
        }
    }

    // A relative control URL is resolved against the address of the reply: "/ctl" on a description
    // at port 5000 becomes "/ctl" on the same host and port. An absolute one may name another
    // port, since only scheme and host are compared.
    const QUrl base = reply->url();
    const QUrl resolved = control.isEmpty() ? QUrl() : base.resolved(QUrl(control));
    // The control URL must stay on the host the description came from.
    if (!found || control.isEmpty() || !resolved.isValid() ||
        resolved.scheme() != QLatin1String("http") || resolved.host() != base.host()) {
        Q_EMIT errorOccurred(QStringLiteral("Control URL for WANIPConnection not found in device description."));
        return;
    }
    const QString controlUrl = resolved.toString();
    printOut(QStringLiteral("Found WANIPConnection control URL: %1\n").arg(controlUrl));
    Q_EMIT controlURLFound(controlUrl);
}

// Sends one action and returns the reply unconnected; the caller must attach a finished handler
// that reads and releases it.
QNetworkReply* UPnPConnector::sendSoap(const QUrl& controlUrl, const QString& action,
                                       const QString& body) {
    const QByteArray data = body.toUtf8();
    QNetworkRequest request(controlUrl);
    request.setTransferTimeout(HttpTimeoutMs);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("text/xml; charset=\"utf-8\""));
    request.setRawHeader("SOAPACTION", QStringLiteral("\"%1#%2\"").arg(kServiceType, action).toUtf8());
    // The length is that of the UTF-8 bytes, not of the QString, which differs as soon as a
    // description holds a non-ASCII character.
    request.setRawHeader("Content-Length", QByteArray::number(data.size()));
    QNetworkReply* reply = http_->post(request, data);
    limitReply(reply, MaxReplyBytes);
    return reply;
}

void UPnPConnector::postSOAP(const QUrl& controlUrl, const QString& action, const QString& body) {
    // Each reply is read by the handler of its own action, so overlapping
    // requests cannot be mistaken for one another.
    QNetworkReply* reply = sendSoap(controlUrl, action, body);
    // onHttpFinished reads this property back to choose the signal for the action.
    reply->setProperty("upnpAction", action);
    connect(reply, &QNetworkReply::finished, this, [this, reply] { onHttpFinished(reply); });
}

void UPnPConnector::onHttpFinished(QNetworkReply* reply) {
    reply->deleteLater();
    // A SOAP fault sent with HTTP status 500 also counts as a network error in Qt, so it ends here
    // and no success signal is emitted.
    if (reply->error() != QNetworkReply::NoError) {
        Q_EMIT errorOccurred(QStringLiteral("HTTP error: ") + reply->errorString());
        return;
    }
    const QString text = QString::fromUtf8(reply->readAll());
    printOut(QStringLiteral("HTTP Response:%1\n").arg(text));
    // Emitted for every successful reply, ahead of the signal that belongs to the action.
    Q_EMIT soapResponseReceived(text);

    const QString action = reply->property("upnpAction").toString();
    if (action == QLatin1String("GetExternalIPAddress")) {
        static const QString open = QStringLiteral("<NewExternalIPAddress>");
        static const QString close = QStringLiteral("</NewExternalIPAddress>");
        const qsizetype start = text.indexOf(open);
        if (start < 0) return;
        const qsizetype end = text.indexOf(close, start + open.size());
        if (end < 0) return;
        // The opening tag has 22 characters: with start at 100 and end at 133, the address is the
        // 11 characters from 122 on. If either tag is absent, only soapResponseReceived has been
        // emitted.
        Q_EMIT externalIPAddressObtained(text.mid(start + open.size(), end - start - open.size()).trimmed());
    } else if (action == QLatin1String("AddPortMapping")) {
        Q_EMIT portMappingAdded();
    } else if (action == QLatin1String("DeletePortMapping")) {
        Q_EMIT portMappingRemoved();
    }
}

void UPnPConnector::getExternalIPAddress(const QUrl& controlUrl) {
    postSOAP(controlUrl, QStringLiteral("GetExternalIPAddress"),
             soapBody(QStringLiteral("GetExternalIPAddress"), {}, 1));
}

// The internal port comes before the external one. Both are plain int and are sent unchecked, so
// swapped arguments compile and ask for the reverse mapping.
void UPnPConnector::addPortMapping(const QUrl& controlUrl, int internalPort, int externalPort,
                                   const QString& protocol, const QString& description,
                                   const QString& internalClient) {
    const QList<std::pair<QString, QString>> arguments{
        {QStringLiteral("NewRemoteHost"), QString()},
        {QStringLiteral("NewExternalPort"), QString::number(externalPort)},
        {QStringLiteral("NewProtocol"), protocol},
        {QStringLiteral("NewInternalPort"), QString::number(internalPort)},
        {QStringLiteral("NewInternalClient"), internalClient},
        {QStringLiteral("NewEnabled"), QStringLiteral("1")},
        {QStringLiteral("NewPortMappingDescription"), description},
        {QStringLiteral("NewLeaseDuration"), QStringLiteral("0")},
    };
    postSOAP(controlUrl, QStringLiteral("AddPortMapping"),
             soapBody(QStringLiteral("AddPortMapping"), arguments, 1));
}

void UPnPConnector::removePortMapping(const QUrl& controlUrl, int externalPort,
                                      const QString& protocol) {
    // These three values identify the mapping, so port and protocol must be the ones given to
    // addPortMapping.
    const QList<std::pair<QString, QString>> arguments{
        {QStringLiteral("NewRemoteHost"), QString()},
        {QStringLiteral("NewExternalPort"), QString::number(externalPort)},
        {QStringLiteral("NewProtocol"), protocol},
    };
    postSOAP(controlUrl, QStringLiteral("DeletePortMapping"),
             soapBody(QStringLiteral("DeletePortMapping"), arguments, 1));
}

void UPnPConnector::getSpecificPortMappingEntry(const QUrl& controlUrl, int externalPort,
                                                const QString& protocol) {
    const QList<std::pair<QString, QString>> arguments{
        {QStringLiteral("NewRemoteHost"), QString()},
        {QStringLiteral("NewExternalPort"), QString::number(externalPort)},
        {QStringLiteral("NewProtocol"), protocol},
    };
    // Goes round postSOAP to have its own finished handler: the result appears only as
    // soapResponseReceived, and errors carry the name of this action.
    QNetworkReply* reply = sendSoap(controlUrl, QStringLiteral("GetSpecificPortMappingEntry"),
                                    soapBody(QStringLiteral("GetSpecificPortMappingEntry"), arguments, 2));
    connect(reply, &QNetworkReply::finished, this, [this, reply] { specificEntryFinished(reply); });
}

void UPnPConnector::specificEntryFinished(QNetworkReply* reply) {
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
        Q_EMIT errorOccurred(QStringLiteral("GetSpecificPortMappingEntry error: ") + reply->errorString());
        return;
    }
    const QString text = QString::fromUtf8(reply->readAll());
    qDebug() << "GetSpecificPortMappingEntry SOAP response:" << text;
    Q_EMIT soapResponseReceived(text);
}
