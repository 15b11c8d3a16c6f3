/*
 * Manages WireGuard interfaces for the application: it creates key pairs, applies configurations,
 * reads the status back as text and runs shell scripts. Configurations are parsed into a wgdevice
 * record that goes to the ipc calls and is freed here. Status queries go through showMain, which
 * holds the printer lock; the handshake and transfer getters call it and turn its exceptions into
 * empty results. Keys have to be created before a key position can be looked up or a public key
 * written to a file.
 */
#include "wireguard/vpnmanager.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QNetworkInterface>
#include <QProcess>
#include <QTextStream>
#include <QtDebug>

#include "wireguard/config.h"
#include "wireguard/curve25519.h"
#include "wireguard/encoding.h"
#include "wireguard/genkey.h"
#include "wireguard/ipc.h"
#include "wireguard/setconf.h"
#include "wireguard/show.h"
#include "wireguard/terminal.h"
#include "wireguard/vpnmanagerlinux.h"

namespace morvath::vpn {

namespace {

// noquote keeps Qt from putting the text in quotation marks and escaping its special characters.
void debugLine(const QString& text) { qDebug().noquote() << text; }
void criticalLine(const QString& text) { qCritical().noquote() << text; }

// The application's directory, read once per writer.
QString applicationDirectory() { return QCoreApplication::applicationDirPath(); }

// The folder "<dir>/tmpVPN" exists and the file at path is gone.
void prepareFile(const QString& directory, const QString& path) {
    // mkpath also succeeds when the folder is already there; without the folder the caller could
    // not create its file.
    QDir().mkpath(directory + QStringLiteral("/tmpVPN"));
    if (QFile::exists(path)) QFile::remove(path);
}

}  // namespace

std::shared_ptr<VPNManager> VPNManager::create() { return std::make_shared<VPNManagerLinux>(); }

VPNManager::VPNManager(QObject* parent) : QObject(parent) {}

VPNManager::~VPNManager() = default;

// Any state but NONE counts as connected, so a running server does too.
bool VPNManager::isConnected() const { return state.load() != NONE; }

VPNState VPNManager::getState() const { return static_cast<VPNState>(state.load()); }

void VPNManager::setVPNServerPermission(VPNPermission permission) { vpnServerPermission = permission; }

// Hands out the manager's own list, not a copy, so the reference is valid only as long as the
// manager lives.
const std::vector<std::string>& VPNManager::getPublicKeys() const { return publicKeys; }

// Finds the first key pair that no entry of configs uses. With three keys of which the first and
// third are in use, the result is 1. A server uses position 0 regardless of configs, and -1 means
// that no key is free or that none exist yet.
int VPNManager::nextKeyPosition() {
    std::lock_guard lock(mutex);
    if (state.load() == SERVER) return 0;
    for (size_t position = 0; position < publicKeys.size(); ++position) {
        bool used = false;
        for (const auto& [index, config] : configs) used = used || config.publicKey == publicKeys[position];
        if (!used) return static_cast<int>(position);
    }
    return -1;
}

std::set<int> VPNManager::getBlockChainIndexes() {
    debugLine(QStringLiteral("MUTEX 3"));
    // The indexes are copied while the lock is held, so the caller can walk the returned set
    // without it.
    std::lock_guard lock(mutex);
    std::set<int> indexes;
    for (const auto& entry : configs) indexes.insert(entry.first);
    return indexes;
}

// Takes the first interface in Qt's order that is up, running and not the loopback. An empty name
// means there is none.
QString VPNManager::getMainNetworkInterface() {
    for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
        const auto flags = interface.flags();
        if ((flags & QNetworkInterface::IsUp) && (flags & QNetworkInterface::IsRunning) &&
            !(flags & QNetworkInterface::IsLoopBack))
            return interface.humanReadableName();
    }
    return {};
}

namespace {

// Prints one field of the device into text (the printer lock is held).
bool printField(wgdevice* device, const std::string& field, std::string& text) {
    // Only a starting size; ugly_print enlarges the buffer when a field needs more.
    size_t capacity = 200;
    // calloc makes the first byte NUL, which the append functions rely on because they measure the
    // existing text with strlen.
    char* buffer = static_cast<char*>(std::calloc(1, capacity));
    if (!buffer) return false;
    const bool ok = ugly_print(device, field.c_str(), false, &buffer, &capacity);
    // The text is set only on success. ugly_print may have moved the buffer, so what is read and
    // freed is the pointer it updated, not the block first allocated.
    if (ok) text = buffer;
    std::free(buffer);
    return ok;
}

}  // namespace

void VPNManager::showMain(ShowMainInputType type, std::string& out, const std::string& interfaceName,
                          const std::string& field) {
    // Held until the function returns, since the printers and the texts they return belong to the
    // whole process.
    std::lock_guard printing(printer_mutex());
    if (type == ShowMainInputType::INTERFACE) {
        wgdevice* device = nullptr;
        if (ipc_get_device(&device, interfaceName.c_str()) < 0)
            throw std::runtime_error("VPNManager::showMain, Unable to access interface");
        if (field.empty()) {
            pretty_print(device);
            // The status went to standard output and out is left as it was; the flush makes the
            // text appear even when the stream is buffered.
            std::fflush(stdout);
            free_wgdevice(device);
            return;
        }
        std::string text;
        const bool ok = printField(device, field, text);
        // Freed before the result is checked, so that the exception below does not leak the
        // record.
        free_wgdevice(device);
        if (!ok) throw std::runtime_error("VPNManager::showMain, unknown error.");
        out = text;
        return;
    }

    char* names = ipc_list_devices();
    if (!names) throw std::runtime_error("VPNManager::showMain, Unable to list interfaces");
    if (type == ShowMainInputType::INTERFACES) {
        // The names follow one another, each ended by a NUL, and an empty name closes the list.
        // Stepping by the length plus one lands on the next name or on that end mark.
        for (const char* name = names; *name; name += std::strlen(name) + 1) {
            out += name;
            // Looks at the byte behind the NUL to see whether another name follows: "wg0" and
            // "wg1" give "wg0 wg1" and a newline. The names are added to what out already holds,
            // and an empty list adds nothing.
            out += name[std::strlen(name) + 1] ? " " : "\n";
        }
        std::free(names);
        return;
    }
    // Asking for all interfaces when there are none is an error, unlike listing the names, which
    // then simply gives nothing.
    if (!names[0]) {
        std::free(names);
        throw std::runtime_error("VPNManager::showMain, unknown error.");
    }
    std::string result;
    bool first = true;
    for (const char* name = names; *name; name += std::strlen(name) + 1) {
        wgdevice* device = nullptr;
        if (ipc_get_device(&device, name) < 0) {
            debugLine(QStringLiteral("VPNManager::showMain, Unable to access interface %1: %2")
                          .arg(QString::fromUtf8(name), QString::fromUtf8(std::strerror(errno))));
            // An interface that cannot be read is logged and passed over, so the others are still
            // shown.
            continue;
        }
        if (field.empty()) {
            // The blank line goes between interfaces, and only those that were really printed
            // count as first.
            if (!first) terminal_printf("\n");
            pretty_print(device);
            first = false;
        } else {
            std::string text;
            if (!printField(device, field, text)) {
                // The record and the name list both belong to this function, and neither is freed
                // by the exception.
                free_wgdevice(device);
                std::free(names);
                throw std::runtime_error("VPNManager::showMain, unknown error.");
            }
            result += text;
        }
        free_wgdevice(device);
    }
    std::fflush(stdout);
    std::free(names);
    // Replaces the caller's text. When whole interfaces were printed, result is empty and so out
    // is cleared.
    out = result;
}

// The text has one line per peer: public key, tab, time in seconds. An empty text means either
// that the query failed or that the interface has no peers.
std::string VPNManager::getLatestHandshake(const std::string& interfaceName) {
    std::string text;
    try {
        showMain(ShowMainInputType::INTERFACE, text, interfaceName, "latest-handshakes");
    } catch (const std::exception&) {
        return {};
    }
    return text;
}

std::pair<uint32_t, uint32_t> VPNManager::getLatestTransfer(const std::string& interfaceName) {
    std::string text;
    try {
        showMain(ShowMainInputType::INTERFACE, text, interfaceName, "transfer");
    } catch (const std::exception&) {
        return {0, 0};
    }
    unsigned received = 0, sent = 0;
    // Both numbers must be found. sscanf stops after the first pair, so with several peers the
    // result is that of the first one; without peers the text is empty and zeros are returned.
    if (std::sscanf(text.c_str(), "(%u) (%u)", &received, &sent) == 2) return {received, sent};
    std::fprintf(stderr, "VPNManager::getLatestTransfer, Failed to parse input string: %s\n", text.c_str());
    return {0, 0};
}

// Feeds the lines to the parser one by one, finishes the record, names it and hands it to the
// interface. With sync, peers the lines do not name are removed as well.
bool VPNManager::setConf(const std::string& interfaceName, const std::vector<std::string>& lines, bool sync) {
    config_reader reader;
    if (!config_read_init(&reader, true)) return false;
    for (const std::string& line : lines) {
        if (!process_line(&reader, line.c_str())) {
            // The unfinished record still belongs to the reader at this point, so it is freed
            // through it.
            free_wgdevice(reader.device);
            criticalLine(QStringLiteral("VPNManager::setConf, Configuration parsing error"));
            return false;
        }
    }
    wgdevice* device = config_read_finish(&reader);
    if (!device) {
        criticalLine(QStringLiteral("VPNManager::setConf, Invalid configuration"));
        return false;
    }
    // A name that does not fit is refused rather than cut to another interface's.
    bool ok = interfaceName.size() < WG_IFNAMSIZ;
    if (ok) {
        std::strncpy(device->name, interfaceName.c_str(), WG_IFNAMSIZ - 1);
        device->name[WG_IFNAMSIZ - 1] = '\0';
        // Has to come after the name is set, because sync_conf looks up the running interface by
        // it, and before ipc_set_device, because it adds the removals to the record that call
        // sends.
        if (sync && !sync_conf(device)) {
            free_wgdevice(device);
            return false;
        }
        ok = ipc_set_device(device) == 0;
    }
    if (!ok) criticalLine(QStringLiteral("VPNManager::setConf, Unable to modify interface"));
    free_wgdevice(device);
    return ok;
}

// argv[0] is the interface name and the options follow it, so the parser gets the array from the
// second entry on. At least three entries are needed: the name, an option and its value.
bool VPNManager::setMain(int argc, const char** argv) {
    if (argc <= 2) {
        debugLine(QStringLiteral(
            "Usage: <device name> [listen-port <port>] [fwmark <mark>] [private-key <file path>] [peer <base64 public "
            "key> [remove] [preshared-key <file path>] [endpoint <ip>:<port>] [persistent-keepalive <interval "
            "seconds>] [allowed-ips <ip1>/<cidr1>[,<ip2>/<cidr2>]...] ]..."));
        return false;
    }
    wgdevice* device = config_read_cmd(argv + 1, argc - 1);
    if (!device) return false;
    // The name needs room for its NUL; one that is too long is refused and nothing is sent.
    bool ok = std::strlen(argv[0]) < WG_IFNAMSIZ;
    if (ok) {
        std::strncpy(device->name, argv[0], WG_IFNAMSIZ - 1);
        device->name[WG_IFNAMSIZ - 1] = '\0';
        ok = ipc_set_device(device) == 0;
    }
    if (!ok) debugLine(QStringLiteral("Unable to modify interface"));
    free_wgdevice(device);
    return ok;
}

// The command is read as shell syntax, so pipes and variables work and the caller has to quote its
// values. On success only out is set, on failure only err; what a successful command writes to
// standard error is dropped.
bool VPNManager::execBashCommand(const QString& command, QString& out, QString& err) {
    QProcess process;
    process.setProgram(QStringLiteral("bash"));
    process.setArguments({QStringLiteral("-c"), command});
    // Its own process group, so a command that runs too long goes with
    // everything it started.
    process.setChildProcessModifier([] { setpgid(0, 0); });
    process.start();
    debugLine(QStringLiteral("Exec: ") + command);
    // This is also false when bash could not be started, so the message covers both that and a
    // command that ran too long.
    if (!process.waitForFinished(commandTimeoutMs.load())) {
        err = QStringLiteral("Bash command not finished, Error: ") + process.errorString() +
              QStringLiteral(". Command: ") + command;
        const qint64 pid = process.processId();
        // A negative number addresses the whole process group, whose id equals the shell's because
        // of the setpgid call above. The pid must be above zero: with 0, the signal would go to
        // the application's own group.
        if (pid > 0) ::kill(-static_cast<pid_t>(pid), SIGKILL);
        process.kill();
        // Gives the killed shell up to five seconds to be collected before process is destroyed.
        process.waitForFinished(5000);
        return false;
    }
    // The exit code means something only after a normal exit, so the status is checked as well.
    if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0) {
        out = QString::fromUtf8(process.readAllStandardOutput());
        return true;
    }
    err = QString::fromUtf8(process.readAllStandardError());
    return false;
}

// Runs the scripts in order and stops at the first that fails; those before it are not undone
// here. onFailure may be empty; if set, it runs before the exception is thrown, so a caller can
// clean up there.
void VPNManager::scriptResolver(const std::string& interfaceName, const std::list<std::string>& scripts,
                                const std::string& label, std::function<void()> onFailure) {
    for (const std::string& script : scripts) {
        QString out, err;
        if (execBashCommand(QString::fromStdString(script), out, err)) continue;
        if (onFailure) onFailure();
        throw std::runtime_error("VPNManager::scriptResolver, " + label + " scripts execution failed. \"" +
                                 interfaceName + "\" interface cannot resolve script: " + script +
                                 ". Error: " + err.toStdString());
    }
}

// The value is read each time a command is waited for, so a change does not shorten a wait that
// has begun. Qt takes -1 as no limit.
void VPNManager::setCommandTimeout(int milliseconds) { commandTimeoutMs = milliseconds; }

// Makes keyPairCount pairs and appends them, so the same index in both lists is one pair. If a
// pass fails, the pairs of earlier passes stay in the lists.
bool VPNManager::createKeysUnix() {
    privateKeys.reserve(keyPairCount);
    publicKeys.reserve(keyPairCount);
    for (int pass = 0; pass < keyPairCount; ++pass) {
        uint8_t secret[WG_KEY_LEN_BYTES] = {};
        char privateText[WG_KEY_LEN_BASE64] = {};
        if (get_random_bytes(secret, sizeof(secret))) {
            // Clamping comes before the encoding, so the stored text is the exact secret the
            // public key is derived from.
            curve25519_clamp_secret(secret);
            key_to_base64(privateText, secret);
        } else {
            criticalLine(QStringLiteral("myGenKey, getrandom error."));
        }
        // memzero_explicit is used because a plain memset of memory that is not read again may be
        // optimised away. Every way out of the loop body has to call this.
        auto wipe = [&] {
            memzero_explicit(secret, sizeof(secret));
            memzero_explicit(privateText, sizeof(privateText));
        };
        // The text was zeroed at the start, so an empty one shows that no random bytes were
        // obtained.
        if (!privateText[0]) {
            criticalLine(QStringLiteral("VPNManager::createKeysUnix, failed to generate Private Key."));
            wipe();
            return false;
        }
        uint8_t checked[WG_KEY_LEN_BYTES];
        // The secret is decoded from its own text again, so the public key matches what is stored
        // and a malformed text is caught here.
        if (!key_from_base64(checked, privateText)) {
            criticalLine(QStringLiteral("VPNManager::createKeysUnix, private key is not the correct length or format."));
            criticalLine(QStringLiteral("VPNManager::createKeysUnix, failed to generate Public Key."));
            memzero_explicit(checked, sizeof(checked));
            wipe();
            return false;
        }
        uint8_t pub[WG_KEY_LEN_BYTES];
        char publicText[WG_KEY_LEN_BASE64] = {};
        curve25519_generate_public(pub, checked);
        memzero_explicit(checked, sizeof(checked));
        key_to_base64(publicText, pub);
        if (!publicText[0]) {
            criticalLine(QStringLiteral("VPNManager::createKeysUnix, failed to generate Public Key."));
            wipe();
            return false;
        }
        privateKeys.emplace_back(privateText);
        publicKeys.emplace_back(publicText);
        wipe();
        debugLine(QStringLiteral("Created PublicKey: ") + QString::fromLatin1(publicText));
    }
    return true;
}

QString VPNManager::setPublicKeyToFile(const std::string& namePrefix, int index) {
    static const QString execDir = applicationDirectory();
    // The list can be shorter than keyPairCount when creating keys failed or has not run, so both
    // limits are checked before the access.
    if (index < 0 || index >= keyPairCount || static_cast<size_t>(index) >= publicKeys.size())
        throw std::runtime_error("VPNManager::setPublicKeyFilePath, invalid index.");
    // The prefix "a" with index 2 gives "apublicKey_2" in the tmpVPN folder.
    const QString path = execDir + QStringLiteral("/tmpVPN/") + QString::fromStdString(namePrefix) +
                         QStringLiteral("publicKey_") + QString::number(index);
    prepareFile(execDir, path);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        throw std::runtime_error("VPNManager::setPublicKeyFilePath, could not open file for writing.");
    // The temporary stream writes out its buffer when it is destroyed at the end of this
    // statement, which is before the file is closed.
    QTextStream(&file) << QString::fromStdString(publicKeys[static_cast<size_t>(index)]);
    file.close();
    return path;
}

QString VPNManager::setLocalizationFile(const std::pair<QString, QString>& info) {
    static const QString execDir = applicationDirectory();
    // The name is fixed, so each call replaces the file of the call before.
    const QString path = execDir + QStringLiteral("/tmpVPN/localizationInfo");
    prepareFile(execDir, path);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        throw std::runtime_error("VPNManager::setLocalizationFile, could not open file for writing.");
    QTextStream(&file) << QStringLiteral("Country: ") << info.first << QStringLiteral("\n");
    file.close();
    return path;
}

void VPNManager::removePublicKeyToFile(const QString& path) {
    // A file that is already gone is no error, so this can be called twice for one path.
    if (QFile::exists(path)) QFile::remove(path);
}

}  // namespace morvath::vpn
