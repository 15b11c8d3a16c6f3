/*
 * Finds an internet gateway by SSDP and has it map a port over SOAP. makeTunnel sends the search
 * and starts a timer; getUdp takes the first fitting answer and fetches the device description;
 * processReq reads the control URL from it and asks for the external address. From there getHttp
 * drives the steps: the address leads to checkTunnels, and a "no such entry" error leads to
 * setTunnel. Ports, protocol and the retry count are shared by these steps, and results come out
 * as signals.
 */
#include "network/upnpconnection.h"

#include <QNetworkAccessManager>
#include <QNetworkDatagram>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QTimer>
#include <QUdpSocket>
#include <QXmlStreamReader>

#include "utils/logger.h"

namespace {

constexpr quint16 kSsdpPort = 1900;
// Used in three places that must agree: the match in the description, the namespace of the SOAP
// body and the Soapaction header.
const QString kServiceType = QStringLiteral("urn:schemas-upnp-org:service:WANIPConnection:1");
const QString kRetriesExhausted = QStringLiteral("UPnP gateway keeps answering with errors, giving up");

// The text after "LOCATION: " up to the first character that is not printable.
QString locationOf(const QString& text) {
    static const QString marker = QStringLiteral("LOCATION: ");
    const qsizetype at = text.indexOf(marker);
    if (at < 0) return {};
    // The marker has 10 characters. For "LOCATION: abc" followed by a carriage return, at is 0 and
    // end runs from 10 to 13, so 13 - 0 - 10 = 3 characters are taken: "abc".
    qsizetype end = at + marker.size();
    while (end < text.size() && text.at(end).isPrint()) ++end;
    return text.mid(at + marker.size(), end - at - marker.size());
}

// Line breaks and tabs go as well, while spaces stay.
QString withoutNonPrintable(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text)
        if (c.isPrint()) out.append(c);
    return out;
}

QString element(const QString& name, const QString& value) {
    // Escaping keeps a less-than sign or ampersand in the description from breaking the XML. Both
    // values go into one arg call, so a "%1" inside the value is not replaced in a second pass.
    return QStringLiteral("<%1>%2</%1>").arg(name, value.toHtmlEscaped());
}

// False as soon as one side has no IPv4 form, so two unparsable addresses never count as equal. An
// IPv4-mapped IPv6 address compares by its IPv4 part.
bool sameIpv4(const QHostAddress& a, const QHostAddress& b) {
    bool okA = false;
    bool okB = false;
    const quint32 va = a.toIPv4Address(&okA);
    const quint32 vb = b.toIPv4Address(&okB);
    return okA && okB && va == vb;
}

}  // namespace

// A null entry is replaced by an empty one, so entry_ can be dereferenced everywhere.
// localAddress_ is initialised from entry_, so entry_ must stay declared before it in the class.
UPNPConnection::UPNPConnection(std::shared_ptr<QNetworkAddressEntry> entry, QObject* parent)
    : QObject(parent),
      entry_(entry ? std::move(entry) : std::make_shared<QNetworkAddressEntry>()),
      localAddress_(entry_->ip()),
      socket_(new QUdpSocket(this)),
      http_(new QNetworkAccessManager(this)),
      timer_(new QTimer(this)) {
    // Gateway traffic stays with the host that answered the search.
    http_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    timer_->setSingleShot(true);
    // A failure here is only logged; makeTunnel binds again and reports it through upnpError.
    bindSocket();
    connect(socket_, &QUdpSocket::readyRead, this, &UPNPConnection::getUdp, Qt::UniqueConnection);
    connect(timer_, &QTimer::timeout, this, &UPNPConnection::timeExpired, Qt::UniqueConnection);
}

// Disconnects running replies first, so no finished signal reaches a half-destroyed object.
UPNPConnection::~UPNPConnection() { abortRequests(); }

// Does nothing on a socket that is already bound. It is needed again for each new search, because
// getUdp closes the socket once it has an answer. Gateways reply to the port the search came from,
// which is this one.
bool UPNPConnection::bindSocket() {
    if (socket_->state() == QAbstractSocket::BoundState) return true;
    if (socket_->bind(localAddress_, kSsdpPort)) return true;
    LOG_UNTAGGED("[UPnP] Can't bind {}:{}: {}", localAddress_.toString(), kSsdpPort,
                 socket_->errorString());
    return false;
}

QByteArray UPNPConnection::searchMessage() {
    return QStringLiteral(
               "M-SEARCH * HTTP/1.1\r\n"
               "HOST:239.255.255.250:1900\r\n"
               "ST:urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
               "Man:\"ssdp:discover\"\r\n"
               "MX:3\r\n"
               "\r\n")
        .toLatin1();
}

// The arguments are inserted as they are, so they must be ready XML, as element() produces it.
QString UPNPConnection::soapBody(const QString& action, const QString& arguments) {
    return QStringLiteral(
               "<?xml version=\"1.0\"?>\r\n"
               "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
               "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n"
               "<s:Body>\r\n"
               "<u:%1 xmlns:u=\"%2\">\r\n"
               "%3</u:%1>\r\n"
               "</s:Body>\r\n"
               "</s:Envelope>\r\n")
        .arg(action, kServiceType, arguments);
}

// Starts a new search and returns at once; the outcome arrives by signal. The protocol must be
// exactly "TCP" or "UDP". It is checked before anything is changed, so a refused call leaves a
// running search alone.
void UPNPConnection::makeTunnel(int internalPort, int externalPort, const QString& protocol,
                                const QString& description) {
    if (protocol != QLatin1String("TCP") && protocol != QLatin1String("UDP")) {
        Q_EMIT upnpError(QStringLiteral("Invalid protocol"));
        return;
    }
    internalPort_ = internalPort;
    externalPort_ = externalPort;
    protocol_ = protocol;
    description_ = description;
    // The retry allowance belongs to one tunnel request, and this is where it starts anew.
    retries_ = 0;

    // A new search replaces whatever the previous one still had in flight.
    abortRequests();
    timer_->stop();
    // Cleared before the steps that can fail, so after a failed bind or write no late datagram is
    // taken as an answer.
    searching_ = false;
    if (!bindSocket()) {
        Q_EMIT upnpError(socket_->errorString());
        return;
    }
    // Whatever arrived before the search is no answer to it.
    while (socket_->hasPendingDatagrams()) socket_->receiveDatagram();
    const QHostAddress broadcast = entry_->broadcast();
    if (socket_->writeDatagram(searchMessage(), broadcast, kSsdpPort) < 0) {
        Q_EMIT upnpError(socket_->errorString());
        return;
    }
    // Opened once the search is really out; from here either getUdp or timeExpired ends the
    // window.
    searching_ = true;
    timer_->start(timeout_);
}

// Decides whether a datagram is a usable search answer. location is written only when the result
// is true. The host in the URL must be an IPv4 literal equal to the sender; a host name does not
// parse as an address and is refused.
bool UPNPConnection::acceptAnswer(const QHostAddress& sender, const QString& text,
                                  QUrl& location) const {
    const QString where = locationOf(text);
    if (where.isEmpty()) return false;
    const QUrl url(where, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("http")) return false;
    // The description must come from the host that answered, so a third host
    // cannot make the node fetch a URL of its choosing.
    if (!sameIpv4(QHostAddress(url.host()), sender)) return false;
    location = url;
    return true;
}

void UPNPConnection::getUdp() {
    while (socket_->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = socket_->receiveDatagram();
        if (!searching_) continue;  // outside the search window nothing is taken
        // Reduces the sender to plain IPv4, so it prints and compares the same way when the socket
        // delivers it in IPv6 form.
        const QHostAddress sender(datagram.senderAddress().toIPv4Address());
        // The search is a broadcast from this same port, so the node can receive its own datagram.
        if (sameIpv4(sender, localAddress_)) continue;

        const QString text = QString::fromUtf8(datagram.data());
        QUrl location;
        if (!acceptAnswer(sender, text, location)) {
            LOG_UNTAGGED("[UPnP] Ignored SSDP answer from {}", sender.toString());
            continue;
        }
        // The first accepted answer wins: stopping the timer prevents a false "Time expired!", and
        // the flag makes later datagrams be ignored.
        timer_->stop();
        searching_ = false;
        gatewayAddress_ = sender;
        // A URL without a port means 80; the number is kept as text because it is later put into
        // the control URL and the Host header.
        gatewayPort_ = QString::number(location.port(80));
        Q_EMIT stageSucceded(QStringLiteral("%1: %2;\n%3\n")
                                 .arg(sender.toString(), QString::number(datagram.senderPort()), text));

        QNetworkRequest request(location);
        prepareRequest(request);
        QNetworkReply* reply = http_->get(request);
        // processReq compares against this pointer to recognise the current request.
        descriptionReply_ = reply;
        limitReply(reply);
        connect(reply, &QNetworkReply::finished, this, [this, reply] { processReq(reply); });
        // Frees the port and drops answers from further gateways. The loop must not go on after
        // this, hence the return.
        socket_->close();
        return;
    }
}

void UPNPConnection::processReq(QNetworkReply* reply) {
    reply->deleteLater();
    // A description fetched for an earlier search is ignored; deleteLater has already been called,
    // so it is still released.
    if (reply != descriptionReply_) return;
    descriptionReply_ = nullptr;
    if (reply->error() != QNetworkReply::NoError) {
        Q_EMIT upnpError(reply->errorString());
        return;
    }

    const QString text = withoutNonPrintable(QString::fromUtf8(reply->readAll()));
    QXmlStreamReader xml(text);
    QString control;
    bool found = false;
    // Looks for a serviceType equal to kServiceType, then takes the next controlURL in document
    // order. Other services that come earlier are passed over. If no controlURL follows, the outer
    // break ends the search with found still false.
    while (!found && !xml.atEnd() && !xml.hasError()) {
        xml.readNext();
        if (!xml.isStartElement() || xml.name() != QLatin1String("serviceType")) continue;
        if (xml.readElementText() != kServiceType) continue;
        while (!xml.atEnd() && !xml.hasError()) {
            xml.readNext();
            if (xml.isStartElement() && xml.name() == QLatin1String("controlURL")) {
                control = xml.readElementText();
                found = true;
                break;
            }
        }
        break;
    }

    // Cleared first, so the URL of a gateway from an earlier search cannot remain in use.
    controlUrl_ = QUrl();
    if (found) {
        // The control text is appended directly to the port. With port 80 and a text of "5" the
        // result would be port 805, which the port comparison below refuses.
        const QUrl url(QStringLiteral("http://%1:%2%3")
                           .arg(gatewayAddress_.toString(), gatewayPort_, control),
                       QUrl::StrictMode);
        // The control URL keeps the gateway's host and port; a path that would
        // turn it into another host leaves the client without a control URL.
        if (url.isValid() && sameIpv4(QHostAddress(url.host()), gatewayAddress_) &&
            QString::number(url.port(80)) == gatewayPort_)
            controlUrl_ = url;
        else
            LOG_UNTAGGED("[UPnP] Refused control URL {}", control);
    }
    getExternalIP();
}

// First SOAP step, without arguments. The answer returns through getHttp to extractExternalIP,
// which goes on with checkTunnels.
void UPNPConnection::getExternalIP() {
    postSOAP(QStringLiteral("GetExternalIPAddress"),
             soapBody(QStringLiteral("GetExternalIPAddress"), QString()));
}

// Asks whether the external port and protocol are already mapped. The gateway's error for a
// missing entry is the normal way forward here: extractUPNPError reacts to it by calling
// setTunnel.
void UPNPConnection::checkTunnels() {
    const QString arguments = element(QStringLiteral("NewRemoteHost"), QString()) +
                              element(QStringLiteral("NewExternalPort"), QString::number(externalPort_)) +
                              element(QStringLiteral("NewProtocol"), protocol_);
    postSOAP(QStringLiteral("GetSpecificPortMappingEntry"),
             soapBody(QStringLiteral("GetSpecificPortMappingEntry"), arguments));
}

// Maps the external port to this host's address and internal port. The description gets the local
// address and port appended. A lease duration of 0 asks for a mapping that does not expire.
void UPNPConnection::setTunnel() {
    const QString local = localAddress_.toString();
    const QString arguments =
        element(QStringLiteral("NewRemoteHost"), QString()) +
        element(QStringLiteral("NewExternalPort"), QString::number(externalPort_)) +
        element(QStringLiteral("NewProtocol"), protocol_) +
        element(QStringLiteral("NewInternalPort"), QString::number(internalPort_)) +
        element(QStringLiteral("NewInternalClient"), local) +
        element(QStringLiteral("NewEnabled"), QStringLiteral("1")) +
        element(QStringLiteral("NewPortMappingDescription"),
                description_ + local + QLatin1Char(':') + QString::number(internalPort_)) +
        element(QStringLiteral("NewLeaseDuration"), QStringLiteral("0"));
    postSOAP(QStringLiteral("AddPortMapping"), soapBody(QStringLiteral("AddPortMapping"), arguments));
}

// Uses the ports and protocol held at this moment, including a port that extractUPNPError picked.
// A makeTunnel call with other values in between makes this address the new mapping. state_
// changes once the gateway confirms.
void UPNPConnection::removeTunnel() {
    const QString arguments = element(QStringLiteral("NewRemoteHost"), QString()) +
                              element(QStringLiteral("NewExternalPort"), QString::number(externalPort_)) +
                              element(QStringLiteral("NewProtocol"), protocol_);
    postSOAP(QStringLiteral("DeletePortMapping"),
             soapBody(QStringLiteral("DeletePortMapping"), arguments));
}

void UPNPConnection::prepareRequest(QNetworkRequest& request) const {
    request.setTransferTimeout(HttpTimeoutMs);
}

// Aborts a reply that has delivered more than MaxReplyBytes; exactly that many still pass. The
// abort ends in the usual finished handling as a cancelled request, which getHttp treats as cut
// off.
void UPNPConnection::limitReply(QNetworkReply* reply) {
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        if (received > MaxReplyBytes) reply->abort();
    });
}

void UPNPConnection::postSOAP(const QString& action, const QString& body) {
    Q_EMIT stageSucceded(QStringLiteral("POST: \nAction: %1\nMessage: %2\n\n").arg(action, body));

    // One SOAP request at a time: a reply that is still running is dropped.
    if (reply_) {
        // abort() emits finished, so the member is cleared and the signal disconnected beforehand;
        // otherwise getHttp would run for the dropped request and report an error.
        QNetworkReply* old = reply_;
        reply_ = nullptr;
        old->disconnect(this);
        old->abort();
        old->deleteLater();
    }

    const QByteArray data = body.toLatin1();
    QNetworkRequest request(controlUrl_);
    prepareRequest(request);
    request.setRawHeader("Host", QStringLiteral("%1:%2").arg(gatewayAddress_.toString(), gatewayPort_).toLatin1());
    request.setRawHeader("Content-Type", "text/xml; charset=\"utf-8\"");
    request.setRawHeader("Content-Length", QByteArray::number(data.size()));
    request.setRawHeader("Soapaction",
                         QStringLiteral("\"%1#%2\"").arg(kServiceType, action).toLatin1());
    QNetworkReply* reply = http_->post(request, data);
    // Stored before control returns to the event loop, since getHttp accepts a reply only if it is
    // this one.
    reply_ = reply;
    limitReply(reply);
    connect(reply, &QNetworkReply::finished, this, &UPNPConnection::getHttp);
}

// Handles the end of a SOAP request and picks the next step from the text of the answer, not from
// which action was sent. A reply that is no longer the current one is released and ignored.
void UPNPConnection::getHttp() {
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    if (!reply) return;
    reply->deleteLater();
    if (reply != reply_) return;

    // The answer is read once, when it is complete. A gateway's error answer
    // comes with an HTTP error status and a UPnPError body; it is handled as
    // the error answer it is, not a second time as a network failure.
    const QNetworkReply::NetworkError error = reply->error();
    // A timeout or an abort can leave half an answer. Its text is discarded, so it takes the
    // network error branch below instead of being parsed.
    const bool cut = error == QNetworkReply::OperationCanceledError ||
                     error == QNetworkReply::TimeoutError;
    const QString text = cut ? QString() : QString::fromUtf8(reply->readAll());
    if (!text.isEmpty()) LOG_UNTAGGED("UPnP Reply: {}", text);

    if (!text.contains(QLatin1String("UPnPError")) && error != QNetworkReply::NoError) {
        // Must come before reply_ is cleared, because getHttpError takes the error text from it.
        getHttpError(error);
        reply_ = nullptr;
        return;
    }
    // Cleared before the answer is handled: extractExternalIP and extractUPNPError can post the
    // next request, and clearing afterwards would lose that new reply.
    reply_ = nullptr;

    if (text.contains(QLatin1String("UPnPError"))) {
        extractUPNPError(text);
    } else {
        if (text.contains(QLatin1String("<NewExternalIPAddress>"))) extractExternalIP(text);
        if (text.contains(QLatin1String("AddPortMappingResponse"))) {
            state_ = StateMapped;
            LOG_UNTAGGED("UPNP emit success() ");
            Q_EMIT success();
        }
        if (text.contains(QLatin1String("DeletePortMappingResponse"))) state_ = StateRemoved;
    }
    // Comes last, so when handling this answer has posted another request, listeners see the POST
    // text of that request before this answer.
    Q_EMIT stageSucceded(text + QLatin1Char('\n'));
}

void UPNPConnection::getHttpError(QNetworkReply::NetworkError code) {
    Q_EMIT upnpError(reply_ ? reply_->errorString()
                            : QStringLiteral("Network error %1").arg(static_cast<int>(code)));
}

// Stores the address and announces it before the next request is posted, so listeners can read it
// in their slot.
void UPNPConnection::extractExternalIP(const QString& text) {
    QXmlStreamReader xml(text);
    while (!xml.atEnd() && !xml.hasError()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == QLatin1String("NewExternalIPAddress")) {
            externalAddress_ = xml.readElementText();
            break;
        }
    }
    Q_EMIT extAddressExtracted();
    checkTunnels();
}

// One allowance for both retry paths of extractUPNPError. It ends the cycle in which a gateway
// answers each new request with another error: after MaxErrorRetries uses it reports the failure
// once and returns false.
bool UPNPConnection::takeRetry() {
    if (retries_ >= MaxErrorRetries) {
        Q_EMIT upnpError(kRetriesExhausted);
        return false;
    }
    ++retries_;
    return true;
}

// Sorts error answers by their description text, which must match exactly. A missing mapping leads
// to setTunnel with the same ports; another error is reported and tried again with a new port.
void UPNPConnection::extractUPNPError(const QString& text) {
    QXmlStreamReader xml(text);
    QString description;
    while (!xml.atEnd() && !xml.hasError()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == QLatin1String("errorDescription")) {
            description = xml.readElementText();
            break;
        }
    }
    if (description == QLatin1String("NoSuchEntryInArray") ||
        description == QLatin1String("Invalid ExternalPort")) {
        // The mapping does not exist yet.
        if (takeRetry()) setTunnel();
        return;
    }
    // This signal is not final: a retry may follow it and still end in success().
    Q_EMIT upnpError(description);
    if (!takeRetry()) return;
    // The upper bound is excluded, so the port lies between 1000 and 1999. It replaces both the
    // internal and the external port the caller asked for, so read the ports again after
    // success().
    const int port = static_cast<int>(QRandomGenerator::global()->bounded(1000, 2000));
    internalPort_ = port;
    externalPort_ = port;
    checkTunnels();
}

void UPNPConnection::timeExpired() {
    timer_->stop();
    // A timeout already queued when an answer was accepted must not report an error.
    if (!searching_) return;
    searching_ = false;
    Q_EMIT upnpError(QStringLiteral("Time expired!"));
}

// Covers the SOAP request and the description request alike. Clearing the pointer and
// disconnecting come before abort(), whose finished signal would otherwise call back into this
// object.
void UPNPConnection::abortRequests() {
    for (QPointer<QNetworkReply>* slot : {&reply_, &descriptionReply_}) {
        if (QNetworkReply* reply = *slot) {
            *slot = nullptr;
            reply->disconnect(this);
            reply->abort();
            reply->deleteLater();
        }
    }
}
