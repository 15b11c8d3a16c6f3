// The node's public address and country from an IP-geolocation service, and
// the public address peers report in their handshakes.

#include <mutex>

#include <QEventLoop>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include "network/network_manager.h"
#include "utils/halvory_settings.h"
#include "utils/logger.h"

namespace {

// Applies to each attempt separately, so a failing primary lookup followed by the fallback can
// wait for both.
constexpr int kLookupTimeoutMs = 2500;
constexpr const char* kDefaultPrimary = "ip-api.com";
constexpr const char* kDefaultFallback = "freeipapi.com";

// One table of answers for the whole process (the main thread and the VPN
// thread both ask); never cleared.
std::mutex cache_mutex;
// Callers must hold cache_mutex for as long as they use the returned reference or an iterator into
// it.
QMap<QString, QString>& country_cache() {
    static QMap<QString, QString> cache;
    return cache;
}

// What differs between the two services: how the URL is built and under which JSON keys the
// address and the country are found.
struct Service {
    QString scheme;
    QString path;
    QString address_key;
    QString country_key;
};

// The host (optionally with a port) of the service from the settings.
QString service_host(bool fallback) {
    const HalvorySettings settings = Utils::read_settings();
    const auto& configured = fallback ? settings.geolocation_fallback : settings.geolocation_service;
    // A setting that is present but empty counts as not configured.
    if (configured && !configured->empty()) return QString::fromStdString(*configured);
    return QString::fromLatin1(fallback ? kDefaultFallback : kDefaultPrimary);
}

// A given ip becomes the last path segment, so /json turns into /json/ plus the ip; with an empty
// ip the service reports on the caller's own address. The host is parsed as part of the URL text,
// which lets a configured port through.
QUrl service_url(bool fallback, const QString& ip, const Service& service) {
    QString path = service.path;
    if (!ip.isEmpty()) path += QStringLiteral("/") + ip;
    QUrl url(service.scheme + QStringLiteral("://") + service_host(fallback));
    url.setPath(path);
    return url;
}

}  // namespace

// Blocks until an answer, an error or the timeout. service selects the provider: false is the
// primary, true the fallback. A failed primary calls this function again with true, and a failed
// fallback returns an empty pair, so there are at most two requests.
std::pair<QString, QString> NetworkManager::getPublicIPAndCountry(const QString& ip, bool service) {
    // An empty ip means "my own address", which is not known before the answer, so the cache
    // cannot be asked.
    if (!ip.isEmpty()) {
        std::lock_guard lock(cache_mutex);
        const auto found = country_cache().constFind(ip);
        if (found != country_cache().constEnd()) return {ip, found.value()};
    }
    const Service chosen = service ? Service{QStringLiteral("https"), QStringLiteral("/api/json"),
                                            QStringLiteral("ipAddress"), QStringLiteral("countryName")}
                                   : Service{QStringLiteral("http"), QStringLiteral("/json"), QStringLiteral("query"),
                                             QStringLiteral("country")};
    const QUrl url = service_url(service, ip, chosen);

    QString failure;
    QByteArray body;
    {
        QNetworkAccessManager access;
        QNetworkRequest request(url);
        request.setTransferTimeout(kLookupTimeoutMs);
        QNetworkReply* reply = access.get(request);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, [&] {
            if (reply->error() != QNetworkReply::NoError) {
                failure = reply->errorString();
            } else {
                body = reply->readAll();
            }
            loop.quit();
        });
        // The nested loop keeps handling other events of this thread while it waits, so code
        // triggered by them can run before this function returns.
        if (!reply->isFinished()) loop.exec();
        reply->deleteLater();
    }

    QString address;
    QString country;
    // A network failure skips the parsing, so the first error text is the one that gets logged.
    if (failure.isEmpty()) {
        QJsonParseError parse{};
        const QJsonDocument document = QJsonDocument::fromJson(body, &parse);
        if (parse.error != QJsonParseError::NoError) {
            failure = QStringLiteral("Failed to parse JSON:") + parse.errorString();
        } else if (!document.isObject()) {
            failure = QStringLiteral("JSON is not an object");
        } else {
            const QJsonObject object = document.object();
            address = object.value(chosen.address_key).toString();
            country = object.value(chosen.country_key).toString();
        }
    }
    if (!failure.isEmpty()) {
        LOG_CRITICAL("Get public ip error: {}", failure);
        if (!service) return getPublicIPAndCountry(ip, true);
        return {};
    }

    // Brings the spellings of the two services together, so a country compares equal whichever
    // service answered. For Britain, longer names that contain the words are shortened too.
    if (country.contains(QStringLiteral("United Kingdom"))) {
        country = QStringLiteral("United Kingdom");
    } else if (country == QStringLiteral("United States of America")) {
        country = QStringLiteral("United States");
    }
    LOG_UNTAGGED("Country: {}", country);
    {
        std::lock_guard lock(cache_mutex);
        // Stored under the address in the answer, so a lookup of the own address also serves later
        // lookups of that ip.
        country_cache().insert(address, country);
    }
    return {address, country};
}

// Text that does not parse as an address, such as a host name, and loopback addresses leave the
// earlier value in place.
void NetworkManager::set_public_ip(const std::string& ip) {
    if (ip.empty()) return;
    const QHostAddress address(QString::fromStdString(ip));
    if (address.isNull() || address.isSiteLocal() || address.isLoopback()) return;
    std::lock_guard lock(info_mutex_);
    publicIp_ = ip;
}

// Returns a copy made under the lock, so the caller can use it while set_public_ip runs on another
// thread.
std::string NetworkManager::public_ip() const {
    std::lock_guard lock(info_mutex_);
    return publicIp_;
}
