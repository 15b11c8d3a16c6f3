/*
 * Drives the update from the version request to the installed files. checkForUpdates sends the
 * usage report without waiting, then waits for the version answer and leaves an accepted text in
 * latest_version_. update reads that member, so a version request has to come before it; it then
 * downloads into a staging folder and passes the files through the UpdateInstaller steps, stopping
 * at the first refusal. Requests that are waited for share manager_, while the usage report has a
 * manager of its own.
 */
#include "SRC/updater.h"

#include <regex>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSettings>
#include <QUrl>

#include "SRC/console_startup.h"
#include "SRC/update_installer.h"
#include "build_info.h"
#include "utils/constants.h"
#include "utils/halvory_settings.h"
#include "utils/hlv_utils.h"
#include "utils/json_convert.h"
#include "utils/logger.h"

namespace {

// The version enters the archive's address: only dot-separated decimal
// numbers are taken.
bool usable_version(const std::string& text) {
    // One to eight numbers of one to nine digits each: "1.2.10" matches, "1.2-rc" and "1..2" do
    // not. regex_match demands the whole text, so nothing can trail a valid beginning.
    static const std::regex pattern(R"([0-9]{1,9}(\.[0-9]{1,9}){0,7})");
    return std::regex_match(text, pattern);
}

// Waits in a nested event loop until the reply has finished.
void wait_for(QNetworkReply* reply) {
    // A reply that has already finished does not emit the signal again, so entering the loop would
    // wait forever.
    if (reply->isFinished()) return;
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace

Updater::Config Updater::programConfig() {
    Config config{QStringLiteral(MORVATH_UPDATE_SERVICE), MORVATH_UPDATE_PUBLIC_KEY, morvath_version};
    const QString path = QCoreApplication::applicationDirPath() + QStringLiteral("/") +
                         QString::fromUtf8(kPublicDataFolder) + QStringLiteral("/") +
                         QString::fromUtf8(Utils::kSettingsFileName);
    if (const auto file = FsPath::create(path.toStdString())) {
        const HalvorySettings settings = Utils::read_settings(*file);
        // Each setting replaces its own default independently; a file that names only the service
        // keeps the built-in key.
        if (settings.update_service) config.service = QString::fromStdString(*settings.update_service);
        if (settings.update_public_key) config.public_key = *settings.update_public_key;
    }
    return config;
}

Updater::Updater() : Updater(programConfig()) {}

Updater::Updater(Config config) : manager_(new QNetworkAccessManager()), config_(std::move(config)) {}

Updater::~Updater() { delete manager_; }

std::pair<bool, std::string> Updater::checkForUpdates() {
    QFile::remove(QStringLiteral("Veltrane_Updater.exe"));
    // Returns before its reply has come; the nested event loop of the version request below may
    // already handle that reply.
    patchUpdate();
    if (!getLatestVersion() || latest_version_.empty()) return {false, {}};
    if (!usable_version(latest_version_)) {
        LOG_WARNING("[Updater] Version text refused: {}", latest_version_);
        // Cleared so that a later update() finds no version and refuses, instead of using the
        // rejected text.
        latest_version_.clear();
        return {false, {}};
    }
    return {Utils::is_newer_version(config_.program_version, latest_version_), latest_version_};
}

void Updater::patchUpdate() {
    QSettings store;
    const std::string reported = store.value(QString::fromUtf8(kVersionPatchKey)).toString().toStdString();
    // Sends when nothing was reported yet or the program is newer than the stored version: 1.4.0
    // stored and 1.5.0 running sends, equal versions or a downgrade do not.
    if (!reported.empty() && !Utils::is_newer_version(reported, config_.program_version)) return;
    LOG_UNTAGGED("[Updater] Patch version... {}", app_system_);

    // A manager of its own that outlives this updater until the reply has
    // finished; the application takes it along should the run end first.
    auto* manager = new QNetworkAccessManager(QCoreApplication::instance());
    const QUrl url(config_.service + app_name_ + QStringLiteral("/increment-statistic?app_system=") + app_system_);
    QNetworkReply* reply = manager->sendCustomRequest(QNetworkRequest(url), "PATCH");
    const std::string version = config_.program_version;
    // The handler captures copies and not this, because the updater may be gone when the reply
    // arrives. With manager as context object, the connection ends when the manager is destroyed.
    QObject::connect(reply, &QNetworkReply::finished, manager, [reply, manager, version] {
        if (reply->error() != QNetworkReply::NoError) {
            LOG_UNTAGGED("[Updater] Failed to update data: {}", reply->errorString());
        } else {
            LOG_UNTAGGED("[Updater] Data updated successfully");
            QSettings store;
            // The marker is written only after success, so a failed report is tried again at the
            // next call.
            store.setValue(QString::fromUtf8(kVersionPatchKey), QString::fromStdString(version));
            store.sync();
        }
        // deleteLater is needed because this code runs inside a signal of the reply; deleting it
        // directly would destroy the sender during its own emission.
        reply->deleteLater();
        manager->deleteLater();
    });
}

bool Updater::getLatestVersion() {
    const QUrl url(config_.service + app_name_ + QStringLiteral("/actual-version?app_system=") + app_system_);
    QNetworkReply* reply = manager_->get(QNetworkRequest(url));
    wait_for(reply);
    if (reply->error() != QNetworkReply::NoError) {
        LOG_CRITICAL("[Updater] Network error: {}", reply->errorString());
        reply->deleteLater();
        return false;
    }
    const QByteArray body = reply->readAll();
    // The body has been copied out by now; the reply itself is deleted once control is back in an
    // event loop.
    reply->deleteLater();
    const auto answer =
        Json::deserialize<UpdaterVersion>(std::string_view(body.constData(), static_cast<size_t>(body.size())));
    // An answer that cannot be parsed leaves latest_version_ as it was, as does a network error
    // above.
    if (!answer) return false;
    latest_version_ = answer->version;
    return true;
}

bool Updater::compareVersions(const std::string& a, const std::string& b) const {
    return Utils::is_newer_version(a, b);
}

bool Updater::downloadFile(const QString& url, const QString& file) {
    QNetworkReply* reply = manager_->get(QNetworkRequest(QUrl(url)));
    wait_for(reply);
    if (reply->error() != QNetworkReply::NoError) {
        reply->deleteLater();
        return false;
    }
    const QByteArray body = reply->readAll();
    reply->deleteLater();
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    // A short write counts as failure. Since write may only fill a buffer, the error state is read
    // again after close has flushed it.
    const bool written = out.write(body) == body.size();
    out.close();
    return written && out.error() == QFileDevice::NoError;
}

bool Updater::downloadUpdate(const std::string& version, const QString& folder) {
    const QString url = config_.service + QStringLiteral("assets/apps/%1_%2%3.tar.gz")
                                              .arg(QStringLiteral("Veltrane_Console"),
                                                   QString::fromStdString(version), QString());
    const QString archive = folder + QStringLiteral("/") + QString::fromUtf8(kUpdateArchiveName);
    // The signature is requested only once the archive is stored, and both must succeed. Its
    // address and its file name are the archive's with ".sig" added.
    return downloadFile(url, archive) && downloadFile(url + QStringLiteral(".sig"), archive + QStringLiteral(".sig"));
}

bool Updater::update() {
    LOG_INFO("Downloading update...");
    // Checked here as well because getLatestVersion can be called directly and stores the text
    // unchecked.
    if (!usable_version(latest_version_)) {
        LOG_INFO("[Updater] Update not installed: no usable version");
        return false;
    }
    // The staging folder is made inside the target folder so that both normally share a
    // filesystem, which the renames of install depend on.
    const std::filesystem::path current = std::filesystem::current_path();
    // Everything of this attempt lives in a fresh private folder that goes
    // away with it; an archive left by anything else is never looked at.
    const UpdateInstaller::StagingFolder staging(current);
    if (staging.path().empty()) {
        LOG_INFO("[Updater] Update not installed: no staging folder in {}", current.string());
        return false;
    }
    const QString folder = QString::fromStdString(staging.path().string());
    if (!downloadUpdate(latest_version_, folder)) {
        LOG_INFO("[Updater] Update not installed: the download failed");
        return false;
    }
    const QString archive = folder + QStringLiteral("/") + QString::fromUtf8(kUpdateArchiveName);
    QFile archive_file(archive);
    QFile signature_file(archive + QStringLiteral(".sig"));
    if (!archive_file.open(QIODevice::ReadOnly) || !signature_file.open(QIODevice::ReadOnly)) {
        LOG_INFO("[Updater] Update not installed: the download cannot be read");
        return false;
    }
    // Comes before any tar call, so an archive that does not verify is never listed or unpacked.
    // At most 1024 bytes of the signature file are read, ample for 128 characters with white space
    // around them.
    if (const auto verified = UpdateInstaller::verify_signature(archive_file.readAll(), signature_file.read(1024),
                                                                config_.public_key);
        !verified) {
        LOG_INFO("[Updater] Update not installed: {}", verified.error());
        return false;
    }

    LOG_INFO("Extract archive...");
    if (const auto listed = UpdateInstaller::check_listing(archive); !listed) {
        LOG_INFO("[Updater] Update not installed: {}", listed.error());
        return false;
    }
    const std::filesystem::path unpacked = staging.path() / "new";
    // Only named here; install makes folders below it when it first replaces a file. After a
    // successful update the replaced files vanish with the staging folder, so there is no going
    // back once this function returns.
    const std::filesystem::path aside = staging.path() / "old";
    std::error_code ec;
    // ec is not looked at: without this folder tar cannot change into it, and extract reports the
    // failure.
    std::filesystem::create_directory(unpacked, ec);
    if (const auto extracted = UpdateInstaller::extract(archive, unpacked); !extracted) {
        LOG_INFO("Failed to extract update archive: {}", archive);
        LOG_INFO("[Updater] Update not installed: {}", extracted.error());
        return false;
    }
    if (const auto installed = UpdateInstaller::install(unpacked, current, aside); !installed) {
        LOG_INFO("[Updater] Update not installed: {}", installed.error());
        return false;
    }
    LOG_INFO("Done. Please, restart");
    return true;
}
