#pragma once
// Updater: asks the update service which version of the console client is
// current, reports once per installed version that it is in use, and, when
// the service names a newer version, downloads its archive and installs it
// into the current folder.
//
// An archive is installed only when a detached Ed25519 signature (the file
// at the archive's address + ".sig": 128 hex characters over the BLAKE3 hash
// text of the archive) verifies under the update key. The archive is
// downloaded into a fresh private staging folder inside the current folder,
// listed first (only regular files and folders with relative names free of
// ".." are accepted), unpacked there without the archive's owners and
// permissions, stripped of set-id bits, and then moved over the current
// folder's files by rename; the files it replaces are kept aside and put
// back when a step fails. The staging folder is always removed.
//
// Everything runs on the main thread; the waits for the service run nested
// event loops.

#include <string>
#include <utility>

#include <QString>
#include <boost/describe/class.hpp>

class QNetworkAccessManager;
class QNetworkReply;

// The update service's answer to the version request.
struct UpdaterVersion {
    std::string version;
};
BOOST_DESCRIBE_STRUCT(UpdaterVersion, (), (version))

class Updater {
public:
    struct Config {
        // Base address of the service, ending in "/".
        QString service;
        // Ed25519 public key of the archives, 64 hex characters; anything
        // else installs nothing.
        std::string public_key;
        // The running program's version.
        std::string program_version;
    };

    // The configuration of the program: the settings file of the data
    // folder beside the executable (read by its full path, so it works
    // before that folder is the current one), else the build's defaults.
    static Config programConfig();

    Updater();
    explicit Updater(Config config);
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // Deletes a left-over "Veltrane_Updater.exe", sends the usage report
    // when due and asks for the latest version. (true, version) when it is
    // newer than the program; (false, version) when it is not; (false, "")
    // when no usable version came (the request failed, the reply named none,
    // or its text is not dot-separated decimal numbers).
    std::pair<bool, std::string> checkForUpdates();
    // Sends the usage report unless the service has accepted one for this
    // version (the marker "MorvathVersionPatch" of the application's
    // settings store); returns at once, the reply is handled later.
    void patchUpdate();
    // Blocking version request; fills the latest version text.
    bool getLatestVersion();
    // Whether b is a newer version than a.
    bool compareVersions(const std::string& a, const std::string& b) const;
    // Downloads the archive of the version and its signature into folder.
    bool downloadUpdate(const std::string& version, const QString& folder);
    // Blocking download of one address into one file.
    bool downloadFile(const QString& url, const QString& file);
    // Downloads, verifies and installs the latest version found by
    // checkForUpdates into the current folder. True when it was installed
    // (the user is told to restart); false, with the reason logged, when
    // nothing was installed.
    bool update();

    const std::string& latestVersion() const { return latest_version_; }

private:
    QNetworkAccessManager* manager_;
    std::string latest_version_;
    const QString app_name_ = QStringLiteral("vpn");
    const QString app_system_ = QStringLiteral("MINING_LINUX_CLIENT_ARCHIVE");
    Config config_;
};

// The update archive's file name in the staging folder.
inline constexpr const char* kUpdateArchiveName = "Veltrane_Update.tar.gz";
// The key of the application's settings store that holds the version whose
// usage report the service accepted.
inline constexpr const char* kVersionPatchKey = "MorvathVersionPatch";
