/*
 * Mixes commands run through HostProcess::run with direct file and id calls to take down a tunnel
 * or hand over a folder. In processInterface the output of ifconfig steers the flow: the name
 * found there selects the configuration file, a missing file is built from the interface's own
 * address, and the take-down and removal follow. The folder hand-over takes its input from the
 * environment that sudo sets.
 */
#include "SRC/helper_linux.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include "SRC/host_process.h"
#include "utils/logger.h"

namespace MorvathLinux {

namespace {

// Bounds the ifconfig calls only; the other commands use the default of HostProcess::run and wait
// without limit.
constexpr int kCommandTimeoutMs = 30000;

void remove_configuration_files() {
    // A shell is needed here because HostProcess::run passes arguments literally and rm does not
    // expand "*" itself. With -f, a pattern that matches no file is not an error.
    HostProcess::run(QStringLiteral("sudo"),
                     {QStringLiteral("bash"), QStringLiteral("-c"),
                      QStringLiteral("rm -f /etc/wireguard/MORVATH_*.conf")});
}

// At least one digit is required, so an empty or unset variable fails, as does "-1".
bool is_decimal(const QString& text) {
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    return digits.match(text).hasMatch();
}

}  // namespace

bool isRunningAsRoot() { return ::getuid() == 0; }

bool processInterface() {
    const auto listing = HostProcess::run(QStringLiteral("ifconfig"), {}, kCommandTimeoutMs);
    // The name ends before the first colon: "MORVATH_ab: flags=" gives "MORVATH_ab". Empty output
    // from ifconfig counts as no interface.
    static const QRegularExpression tunnel(QStringLiteral("MORVATH_[^:]*"));
    const QRegularExpressionMatch found = tunnel.match(QString::fromUtf8(listing.output));
    if (!found.hasMatch()) {
        LOG_UNTAGGED("No MORVATH interface found");
        LOG_UNTAGGED("Checking for leftover configuration files...");
        remove_configuration_files();
        return false;
    }

    const QString name = found.captured(0);
    LOG_UNTAGGED("Processing interface: {}", name);
    const QString path = QStringLiteral("/etc/wireguard/%1.conf").arg(name);
    if (QFileInfo::exists(path)) {
        LOG_UNTAGGED("Found configuration file: {}", path);
    } else {
        LOG_UNTAGGED("Configuration file not found. Creating: {}", path);
        const auto details = HostProcess::run(QStringLiteral("ifconfig"), {name}, kCommandTimeoutMs);
        static const QRegularExpression inet(QStringLiteral("inet (\\d+\\.\\d+\\.\\d+\\.\\d+)"));
        const QRegularExpressionMatch address = inet.match(QString::fromUtf8(details.output));
        if (!address.hasMatch()) {
            LOG_UNTAGGED("Failed to get current IP address for {}", name);
            return true;
        }
        QStringList parts = address.captured(1).split(QLatin1Char('.'));
        parts[2] = QStringLiteral("101");
        const QString standby = parts.join(QLatin1Char('.'));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
            LOG_UNTAGGED("Failed to create configuration file");
            return true;
        }
        file.write(QStringLiteral("[Interface]\nAddress = %1/24\n").arg(standby).toUtf8());
        file.close();
        LOG_UNTAGGED("Created configuration file with address: {}", standby);
    }

    // wg-quick looks the name up in /etc/wireguard, so the file must be written and closed before
    // this call and removed only after it.
    HostProcess::run(QStringLiteral("sudo"), {QStringLiteral("wg-quick"), QStringLiteral("down"), name});
    LOG_UNTAGGED("Removing all MORVATH configuration files...");
    remove_configuration_files();
    return false;
}

void folderWriteUser() {
    const QString user = qEnvironmentVariable("SUDO_USER");
    const QString uid = qEnvironmentVariable("SUDO_UID");
    const QString gid = qEnvironmentVariable("SUDO_GID");
    if (user.isEmpty()) return;
    // Both go into a command's arguments.
    if (!is_decimal(uid) || !is_decimal(gid)) return;

    ::umask(002);
    bool readable = false;
    // Digits alone can still overflow: 4294967296 passes is_decimal but leaves readable false, and
    // the group change is skipped.
    const uint group = gid.toUInt(&readable);
    // Reports nothing: the commands below still hand the folder over.
    if (readable) (void)::setegid(static_cast<gid_t>(group));
    const QString folder = QDir::current().absolutePath();
    HostProcess::run(QStringLiteral("chown"), {QStringLiteral("-R"), QStringLiteral("%1:%2").arg(uid, gid), folder});
    // Must follow chown, which can clear set-id bits on files.
    HostProcess::run(QStringLiteral("chmod"), {QStringLiteral("-R"), QStringLiteral("2775"), folder});
    HostProcess::run(QStringLiteral("find"), {folder, QStringLiteral("-type"), QStringLiteral("d"),
                                              QStringLiteral("-exec"), QStringLiteral("chmod"),
                                              QStringLiteral("g+s"), QStringLiteral("{}"), QStringLiteral("+")});
}

}  // namespace MorvathLinux
