/*
 * Brings WireGuard tunnels up and down with `ip` and `sysctl` commands, and hands key and peer
 * lines to the device layer. A role method checks `state`, `connect` records the tunnel in
 * `configs`, makes the interface, configures, raises and routes it, and the role is set only once
 * that succeeds. Further clients of an exit point skip the device set-up: `updateServerConf`
 * rewrites the shared interface from the entries in `configs`. Failures lead into `cleanup`, which
 * may call `updateServerConf` again, so these nested calls rely on `mutex` being recursive. Policy
 * rules must go before the device, because the fwmark that identifies them is read from it.
 */
#include "wireguard/vpnmanagerlinux.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <QRegularExpression>
#include <QStringList>
#include <QtDebug>

namespace morvath::vpn {

namespace {

void debugLine(const QString& text) { qDebug().noquote() << text; }
void criticalLine(const QString& text) { qCritical().noquote() << text; }

QString quoted(const QString& name) { return QStringLiteral("\"") + name + QStringLiteral("\""); }

[[noreturn]] void fail(const QString& message) { throw std::runtime_error(message.toStdString()); }

// The peer lines of a Config's peers, in order.
void appendPeerLines(const VPNManager::Config& config, std::vector<std::string>& lines) {
    for (const VPNManager::PeerConfig& peer : config.peers) {
        lines.emplace_back("[Peer]");
        lines.push_back("PublicKey=" + peer.publicKey);
        std::string allowed;
        for (const std::string& block : peer.allowedIPs) allowed += (allowed.empty() ? "" : ",") + block;
        lines.push_back("AllowedIPs=" + allowed);
        if (!peer.endpoint.empty()) lines.push_back("Endpoint=" + peer.endpoint);
        if (peer.persistentKeepalive != 0)
            lines.push_back("PersistentKeepalive=" + std::to_string(peer.persistentKeepalive));
    }
}

// Logs the lines without the private key.
void logLines(const std::vector<std::string>& lines) {
    // `rfind` with position 0 matches only at the start of the line, so it is a prefix test. It
    // depends on the key line being spelled exactly "PrivateKey=", as both callers build it.
    for (const std::string& line : lines)
        if (line.rfind("PrivateKey=", 0) != 0) debugLine(QStringLiteral("Configuration DATA: ") + QString::fromStdString(line));
}

// The sort key of an allowed-ips text: the decimal between the first "/" and
// the next one (or the end); 0 when there is none or it is not a number.
int prefixKey(const QString& text) {
    const qsizetype slash = text.indexOf(QLatin1Char('/'));
    if (slash < 0) return 0;
    const qsizetype next = text.indexOf(QLatin1Char('/'), slash + 1);
    bool ok = false;
    const int value = text.mid(slash + 1, next < 0 ? -1 : next - slash - 1).toInt(&ok);
    return ok ? value : 0;
}

}  // namespace

VPNManagerLinux::VPNManagerLinux(QObject* parent) : VPNManager(parent) {
    if (!createKeysUnix())
        throw std::runtime_error("VPNManagerLinux::VPNManagerLinux, cannot generate Public and Private keys!");
    debugLine(QStringLiteral("VPN Public and Private keys created."));
}

// An exception leaving a destructor would end the process, so whatever `cleanup` throws is
// swallowed here.
VPNManagerLinux::~VPNManagerLinux() {
    try {
        cleanup(std::nullopt);
    } catch (...) {
    }
    state = NONE;
}

void VPNManagerLinux::createKeys() { createKeysUnix(); }

// `state` changes only after `connect` returns true. When `connect` throws, the exception passes
// straight to the caller and the CLIENT role is never entered.
void VPNManagerLinux::connectAsClient(Config& config) {
    if (state.load() != NONE) return;
    debugLine(QStringLiteral("Trying to init VPN Client"));
    if (connect(config)) state = CLIENT;
}

// Relay tunnels add up: the first is built from NONE, later ones from PROXY, each with its own
// entry and key pair. `maxProxy` is not tested here; `canBeProxy` answers that question
// beforehand.
void VPNManagerLinux::connectAsProxy(Config& config) {
    const int current = state.load();
    if (current != NONE && current != PROXY) return;
    // The count serves only the log line. The lock ends with this block, so it is not held while
    // `connect` runs its shell commands.
    size_t count;
    {
        std::lock_guard lock(mutex);
        count = configs.size();
    }
    debugLine(QStringLiteral("Trying to init VPN PROXY number: %1").arg(count + 1));
    if (connect(config)) state = PROXY;
}

// The first client finds `state` still NONE, so `connect` builds the interface in full. From the
// second on `state` is SERVER, and `connect` only adds the client's peers to that interface.
void VPNManagerLinux::connectAsServer(Config& config) {
    const int current = state.load();
    if (current != NONE && current != SERVER) return;
    size_t count;
    {
        std::lock_guard lock(mutex);
        count = configs.size();
    }
    debugLine(QStringLiteral("Trying to init VPN SERVER number: %1").arg(count + 1));
    if (connect(config)) state = SERVER;
}

// Each client of the exit point has one entry in `configs`, so the map size is the client count.
// With `maxServer` at 100, 99 live clients still allow one more and 100 do not.
bool VPNManagerLinux::canBeServer() {
    const int current = state.load();
    if (vpnServerPermission.load() != VPNPermission::SERVER || (current != NONE && current != SERVER)) return false;
    std::lock_guard lock(mutex);
    return static_cast<int>(configs.size()) < maxServer;
}

// The SERVER permission includes relaying, so either permission will do, but a node already acting
// as client or exit point is refused. With `maxProxy` at 8, seven live tunnels give true and eight
// give false.
bool VPNManagerLinux::canBeProxy() {
    const VPNPermission permission = vpnServerPermission.load();
    const int current = state.load();
    if ((permission != VPNPermission::PROXY && permission != VPNPermission::SERVER) ||
        (current != NONE && current != PROXY))
        return false;
    std::lock_guard lock(mutex);
    return static_cast<int>(configs.size()) < maxProxy;
}

// Returns false only when the node is already a client; otherwise it returns true or throws. The
// caller's `config` is changed too: it receives the key pair the tunnel uses.
bool VPNManagerLinux::connect(Config& config) {
    if (state.load() == CLIENT) return false;

    // The key pair: position 0 for an exit point, else the lowest one no
    // live tunnel holds, so two live tunnels never share a key.
    {
        std::lock_guard lock(mutex);
        const int position = nextKeyPosition();
        if (position < 0)
            throw std::runtime_error("VPNManagerLinux::connect, no free key pair for another tunnel!");
        const auto n = static_cast<size_t>(position);
        // A pair supplied by the caller replaces the stored one at this position, so `publicKeys`
        // and the live tunnel agree. Without one, the stored pair is copied into `config`, which
        // must happen before `config` is saved in `configs`.
        if (!config.privateKey.empty()) {
            privateKeys[n] = config.privateKey;
            publicKeys[n] = config.publicKey;
        } else {
            config.privateKey = privateKeys[n];
            config.publicKey = publicKeys[n];
        }
    }

    const int chainIndex = config.chainIndex;
    const QString name = QString::fromStdString(config.interfaceName);
    // The shared interface already exists, so the new client is recorded first and the peer list
    // is then rebuilt from `configs`. In the other order its peers would be missing from the
    // rewrite. An index that is already live keeps its stored entry.
    if (state.load() == SERVER) {
        debugLine(QStringLiteral("MUTEX linux 3"));
        std::lock_guard lock(mutex);
        if (!configs.count(chainIndex)) configs[chainIndex] = config;
        updateServerConf(config);
        return true;
    }

    debugLine(QStringLiteral("MUTEX linux 2"));
    {
        std::lock_guard lock(mutex);
        if (configs.count(chainIndex)) throw std::runtime_error("VPNManagerLinux::connect, chain index already exists!");
        // The entry is made before the device, because `cleanup` finds the interface name through
        // `configs` and does nothing for an unknown index.
        configs[chainIndex] = config;
    }
    // Used until the interface has been added. `cleanup` would be wrong at that stage: it deletes
    // the device by name, and when the name was already taken that device belongs to something
    // else.
    auto forget = [&] {
        std::lock_guard lock(mutex);
        configs.erase(chainIndex);
    };
    // From here on a failed step must remove the device as well. `scriptResolver` calls this
    // before it throws.
    auto cleanUp = [this, chainIndex] { cleanup(chainIndex); };

    QString out, err;
    if (execBashCommand(QStringLiteral("ip link show dev %1 2>/dev/null").arg(name), out, err)) {
        forget();
        fail(QStringLiteral("VPNManagerLinux::connect, interface ") + quoted(name) + QStringLiteral(" already exists"));
    }
    if (!execBashCommand(QStringLiteral("ip link add %1 type wireguard").arg(name), out, err)) {
        bool added = false;
        // Without WireGuard in the kernel the userspace implementation makes
        // the interface and its control socket, and detaches once both exist.
        if (err.contains(QStringLiteral("Unknown device type"))) {
            added = execBashCommand(
                QStringLiteral("env -u LOG_LEVEL WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 wireguard-go %1").arg(name),
                out, err);
        }
        if (!added) {
            forget();
            fail(QStringLiteral("VPNManagerLinux::connect, interface ") + quoted(name) +
                 QStringLiteral(" interface cannot be added. Error: ") + err);
        }
    }

    if (!config.preUp.empty()) scriptResolver(config.interfaceName, config.preUp, "PreUp", cleanUp);

    std::vector<std::string> lines = {"[Interface]", "PrivateKey=" + config.privateKey};
    if (!config.listenPort.empty()) lines.push_back("ListenPort=" + config.listenPort);
    appendPeerLines(config, lines);
    logLines(lines);
    const bool applied = setConf(config.interfaceName, lines, false);
    // Overwrites the text of these strings, private key included, before their memory is released.
    // It has to come after `setConf`, which still reads them.
    for (std::string& line : lines) std::fill(line.begin(), line.end(), '\0');
    if (!applied) {
        cleanup(chainIndex);
        fail(QStringLiteral("VPNManagerLinux::connect, cannot set configuration for interface."));
    }

    const QString address = config.address.ToString() + QStringLiteral("/") + QString::number(config.address.prefix);
    if (!execBashCommand(QStringLiteral("ip -4 address add %1 dev %2").arg(address, name), out, err)) {
        cleanup(chainIndex);
        fail(QStringLiteral("VPNManagerLinux::connect, ") + quoted(name) +
             QStringLiteral(" interface cannot add address: ") + address);
    }
    // 1420 is 80 bytes below Ethernet's 1500, which leaves room for an IPv6 header (40), a UDP
    // header (8) and WireGuard's data header and tag (32). The link must be up before the next
    // step, as the kernel refuses routes over a device that is down.
    if (!execBashCommand(QStringLiteral("ip link set mtu 1420 up dev %1").arg(name), out, err)) {
        cleanup(chainIndex);
        fail(QStringLiteral("VPNManagerLinux::connect, ") + quoted(name) + QStringLiteral(" interface cannot set MTU."));
    }
    addVPNRoutes(config.interfaceName, config.table, chainIndex);
    if (!config.postUp.empty()) scriptResolver(config.interfaceName, config.postUp, "PostUp", cleanUp);
    return true;
}

// Rebuilds the shared interface from every entry in `configs`; `config` supplies the key, port,
// table and the index to clean up. Pass a `Config` that lives outside `configs`, because a failure
// erases the entry of that index while `config` is still in use.
void VPNManagerLinux::updateServerConf(Config& config) {
    std::lock_guard lock(mutex);
    std::vector<std::string> lines = {"[Interface]", "PrivateKey=" + config.privateKey};
    if (!config.listenPort.empty()) lines.push_back("ListenPort=" + config.listenPort);
    for (const auto& entry : configs) appendPeerLines(entry.second, lines);
    logLines(lines);
    // With sync set, peers absent from the lines are removed from the interface. That is how a
    // client leaves: its entry is erased first and the rewrite drops its peers.
    const bool applied = setConf(config.interfaceName, lines, true);
    for (std::string& line : lines) std::fill(line.begin(), line.end(), '\0');
    if (!applied) {
        cleanup(config.chainIndex);
        fail(QStringLiteral("VPNManagerLinux::connect, cannot update configuration for interface."));
    }
    // The old policy rules go first, since `addVPNRoutes` adds them again when a peer has a
    // default route.
    try {
        deleteRoutes(config);
    } catch (const std::exception&) {
        // The interface cannot be read: nothing of it is kept.
        cleanup(config.chainIndex);
        throw;
    }
    addVPNRoutes(config.interfaceName, config.table, config.chainIndex);
}

std::string VPNManagerLinux::statusText(const std::string& interfaceName, const std::string& field) {
    std::string text;
    showMain(ShowMainInputType::INTERFACE, text, interfaceName, field);
    return text;
}

// For use during set-up only. `deleteRoutes` must call `statusText` instead: it runs inside
// `cleanup` while the entry still exists, so a failed read here would start the same clean-up over
// and over.
std::string VPNManagerLinux::readStatus(const std::string& interfaceName, const std::string& field, int chainIndex) {
    std::string text;
    try {
        text = statusText(interfaceName, field);
    } catch (const std::exception&) {
        // A tunnel whose status cannot be read is taken down before the error goes on.
        cleanup(chainIndex);
        throw;
    }
    return text;
}

// Takes the blocks from the interface, not from a `Config`, so on a shared interface the peers of
// all clients are covered.
void VPNManagerLinux::addVPNRoutes(const std::string& interfaceName, const std::string& table, int chainIndex) {
    const QString text = QString::fromStdString(readStatus(interfaceName, "allowed-ips", chainIndex));
    QStringList blockTexts;
    for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const qsizetype tab = line.indexOf(QLatin1Char('\t'));
        if (tab < 0) continue;
        const qsizetype next = line.indexOf(QLatin1Char('\t'), tab + 1);
        blockTexts.append(line.mid(tab + 1, next < 0 ? -1 : next - tab - 1).trimmed());
    }
    // Narrow routes first, so they are in place before a default route.
    std::stable_sort(blockTexts.begin(), blockTexts.end(),
                     [](const QString& a, const QString& b) { return prefixKey(a) > prefixKey(b); });
    const QString name = QString::fromStdString(interfaceName);
    const QString tableText = QString::fromStdString(table);
    for (const QString& blocks : blockTexts)
        for (const QString& block : blocks.split(QLatin1Char(' '), Qt::SkipEmptyParts))
            addRoute(block, name, tableText, chainIndex);
}

// Chooses by table: "off" adds nothing, a named table takes every block including "/0", and empty
// or "auto" sends "/0" to `addRouteDefault` and the rest to the main table. Failures clean up the
// tunnel before throwing.
void VPNManagerLinux::addRoute(const QString& block, const QString& interfaceName, const QString& table,
                               int chainIndex) {
    const QString family = block.contains(QLatin1Char(':')) ? QStringLiteral("-6") : QStringLiteral("-4");
    if (table == QStringLiteral("off")) return;
    QString out, err;
    if (!table.isEmpty() && table != QStringLiteral("auto")) {
        if (!execBashCommand(QStringLiteral("ip %1 route add %2 dev %3 table %4").arg(family, block, interfaceName, table),
                             out, err)) {
            cleanup(chainIndex);
            fail(QStringLiteral("VPNManagerLinux::addRoute, ") + quoted(interfaceName) +
                 QStringLiteral(" cannot add route with table: ") + block);
        }
        return;
    }
    if (block.endsWith(QStringLiteral("/0"))) {
        addRouteDefault(block, interfaceName, chainIndex);
        return;
    }
    if (!execBashCommand(QStringLiteral("ip %1 route show dev %2 match %3 2>/dev/null").arg(family, interfaceName, block),
                         out, err)) {
        cleanup(chainIndex);
        fail(QStringLiteral("VPNManagerLinux::addRoute, ") + quoted(interfaceName) +
             QStringLiteral(" interface cannot check existing routes."));
    }
    if (!out.isEmpty()) return;
    if (!execBashCommand(QStringLiteral("ip %1 route add %2 dev %3").arg(family, block, interfaceName), out, err)) {
        cleanup(chainIndex);
        fail(QStringLiteral("VPNManagerLinux::addRoute, ") + quoted(interfaceName) + QStringLiteral(" cannot add route: ") +
             block);
    }
}

// Sends all traffic into the tunnel without replacing the host's default route: the new default
// goes into a table of its own, reached through policy rules. One number serves as both fwmark and
// table, so `deleteRoutes` can later find the table from the mark.
void VPNManagerLinux::addRouteDefault(const QString& block, const QString& interfaceName, int chainIndex) {
    QString mark = QString::fromStdString(readStatus(interfaceName.toStdString(), "fwmark", chainIndex));
    if (mark.endsWith(QLatin1Char('\n'))) mark.chop(1);
    debugLine(QStringLiteral("Get fwmark: ") + mark);

    QString out, err;
    long long table = 0;
    if (mark.isEmpty() || mark == QStringLiteral("off")) {
        debugLine(QStringLiteral("Inside"));
        // Looks for the first number from 51820 up whose table has neither IPv4 nor IPv6 routes.
        // If 51820 holds an IPv6 route, 51821 is tried next. A failed command counts as empty,
        // because `ip` can report an error for a table that does not exist yet.
        for (table = 51820;; ++table) {
            QString shown;
            if (!execBashCommand(QStringLiteral("ip -4 route show table %1 2>/dev/null").arg(table), shown, err))
                shown.clear();
            if (shown.isEmpty() &&
                !execBashCommand(QStringLiteral("ip -6 route show table %1 2>/dev/null").arg(table), shown, err))
                shown.clear();
            if (shown.isEmpty()) break;
        }
        debugLine(QStringLiteral("Get table: %1").arg(table));
        const std::string name = interfaceName.toStdString();
        const std::string number = std::to_string(table);
        const char* argv[] = {name.c_str(), "fwmark", number.c_str()};
        if (!setMain(3, argv)) {
            cleanup(chainIndex);
            fail(QStringLiteral("VPNManagerLinux::addRouteDefault, ") + quoted(interfaceName) +
                 QStringLiteral(" cannot set fwmark inside interface."));
        }
    } else {
        QString digits = mark;
        if (digits.startsWith(QStringLiteral("0x"))) digits = digits.mid(2);
        bool ok = false;
        table = digits.toLongLong(&ok, 16);
        if (!ok || table > 0x7fffffff) {
            cleanup(chainIndex);
            fail(QStringLiteral("VPNManagerLinux::addRouteDefault, ") + quoted(interfaceName) +
                 QStringLiteral(" cannot read fwmark: ") + mark);
        }
    }

    const QString family = block.contains(QLatin1Char(':')) ? QStringLiteral("-6") : QStringLiteral("-4");
    const QString tableText = QString::number(table);
    // Every step is required: the first failure takes the tunnel down and throws, so later
    // commands do not run.
    auto run = [&](const QString& command, const char* what) {
        if (execBashCommand(command, out, err)) return;
        cleanup(chainIndex);
        fail(QStringLiteral("VPNManagerLinux::addRouteDefault, ") + quoted(interfaceName) + QString::fromLatin1(what) +
             QStringLiteral("\"") + err + QStringLiteral("\""));
    };
    // WireGuard puts the mark on its own encrypted packets. Unmarked traffic goes to the tunnel's
    // table, while marked packets skip it and leave by the normal route; without this they would
    // loop back into the tunnel.
    run(QStringLiteral("ip %1 rule add not fwmark %2 table %2").arg(family, tableText), " cannot set fwmark rule. Error:");
    // Consults the main table but ignores any result with prefix length 0, so local and other
    // specific routes still win over the tunnel. Without a given priority, `ip` places a new rule
    // ahead of the earlier ones, so this one must be added second to be checked first.
    run(QStringLiteral("ip %1 rule add table main suppress_prefixlength 0").arg(family),
        " cannot set suppress_prefixlength rule. Error:");
    run(QStringLiteral("ip %1 route add %2 dev %3 table %4").arg(family, block, interfaceName, tableText),
        " cannot add route. Error:");
    // Makes the kernel's reverse path check take the mark into account, so that replies arriving
    // on the physical interface are not dropped as coming from the wrong side.
    if (family == QStringLiteral("-4"))
        run(QStringLiteral("sysctl -q net.ipv4.conf.all.src_valid_mark=1"), " cannot set src_valid_mark for ipv4. Error:");
}

// Removes the policy rules made by `addRouteDefault`. It reads mark and blocks from the live
// interface, so it must run before the device is deleted, and it throws when they cannot be read.
void VPNManagerLinux::deleteRoutes(const Config& config) {
    std::string mark = statusText(config.interfaceName, "fwmark");
    if (!mark.empty() && mark.back() == '\n') mark.pop_back();
    const std::string allowed = statusText(config.interfaceName, "allowed-ips");

    const bool mainTable = config.table.empty() || config.table == "auto";
    static const QRegularExpression defaultBlock(QStringLiteral("/0(\\ |\\n|$)"));
    // Rules are added only for a "/0" block in automatic table mode, so without both of these and
    // a mark there is nothing to remove.
    if (!mainTable || mark.empty() || mark == "off" || !QString::fromStdString(allowed).contains(defaultBlock)) return;

    QString digits = QString::fromStdString(mark);
    if (digits.startsWith(QStringLiteral("0x"))) digits = digits.mid(2);
    bool ok = false;
    const qulonglong number = digits.toULongLong(&ok, 16);
    if (!ok) return;
    const QString table = QString::number(number);

    const struct {
        QString show;
        QString pattern;
        QString remove;
    } loops[] = {
        {QStringLiteral("ip -4 rule show 2>/dev/null"), QStringLiteral("lookup ") + table,
         QStringLiteral("ip -4 rule delete table ") + table},
        {QStringLiteral("ip -4 rule show 2>/dev/null"), QStringLiteral("from all lookup main suppress_prefixlength 0"),
         QStringLiteral("ip -4 rule delete table main suppress_prefixlength 0")},
        {QStringLiteral("ip -6 rule show 2>/dev/null"), QStringLiteral("lookup ") + table,
         QStringLiteral("ip -6 rule delete table ") + table},
        {QStringLiteral("ip -6 rule show 2>/dev/null"), QStringLiteral("from all lookup main suppress_prefixlength 0"),
         QStringLiteral("ip -6 rule delete table main suppress_prefixlength 0")},
    };
    for (const auto& loop : loops) {
        // One delete command removes one rule, so the list is read again after each until the
        // pattern is gone. With two matching rules, the third reading ends the loop. A failing
        // command also ends it, so it cannot spin on a rule that will not go.
        for (;;) {
            QString out, err;
            if (!execBashCommand(loop.show, out, err)) {
                criticalLine(QStringLiteral("VPNManagerLinux::deleteRoutes, check script exec error: ") + loop.show);
                break;
            }
            if (!out.contains(loop.pattern)) break;
            if (!execBashCommand(loop.remove, out, err)) {
                criticalLine(QStringLiteral("VPNManagerLinux::deleteRoutes, delete script exec error: ") + loop.remove);
                break;
            }
        }
    }
}

// Holds `mutex` for the whole removal, commands included. With an index, a tunnel whose interface
// is still used by others loses only its own peers; otherwise the device goes. An unknown index
// removes nothing.
void VPNManagerLinux::cleanup(std::optional<int> chainIndex) {
    debugLine(QStringLiteral("VPNManagerLinux::cleanup, start cleanup ") +
              (chainIndex ? QString::number(*chainIndex) + QStringLiteral(" index") : QStringLiteral("all")));
    debugLine(QStringLiteral("MUTEX linux 4"));
    std::lock_guard lock(mutex);
    if (chainIndex) {
        const auto found = configs.find(*chainIndex);
        if (found != configs.end() && !found->second.interfaceName.empty()) {
            if (sharesInterface(*chainIndex))
                dropSharedPeers(*chainIndex);
            else
                removeTunnel(*chainIndex);
        }
    } else {
        for (auto entry = configs.begin(); entry != configs.end();) {
            // `removeTunnel` erases the current entry, so the next position is taken first;
            // erasing from a map leaves other iterators valid. When entries share one interface,
            // the first removal deletes it and the later ones log errors but still drop their
            // entries.
            const auto next = std::next(entry);
            if (!entry->second.interfaceName.empty()) removeTunnel(entry->first);
            entry = next;
        }
    }
    // No tunnel is left, so no role either: an exit point whose shared
    // interface went must build it anew with its next client.
    if (configs.empty()) state = NONE;
}

// The index must be in `configs`, as `at` throws otherwise; `cleanup` checks this before calling.
bool VPNManagerLinux::sharesInterface(int chainIndex) {
    std::lock_guard lock(mutex);
    const std::string& name = configs.at(chainIndex).interfaceName;
    return std::any_of(configs.begin(), configs.end(), [&](const auto& entry) {
        return entry.first != chainIndex && entry.second.interfaceName == name;
    });
}

// Call only when `sharesInterface` is true, since the search result is used without a check. A
// failing rewrite comes back here through `cleanup`, but each round erases an entry. With clients
// 1, 2 and 3 and a failure for 3, it retries with 1, then 2, whose removal finally deletes the
// device.
void VPNManagerLinux::dropSharedPeers(int chainIndex) {
    const std::string name = configs.at(chainIndex).interfaceName;
    configs.erase(chainIndex);
    // A copy: a failed rewrite removes the entry it came from.
    Config rest = std::find_if(configs.begin(), configs.end(), [&](const auto& entry) {
                      return entry.second.interfaceName == name;
                  })->second;
    try {
        updateServerConf(rest);
    } catch (const std::exception& e) {
        criticalLine(QStringLiteral("VPNManagerLinux::cleanup, failed with exception: ") + QString::fromUtf8(e.what()));
    }
}

// Failures are logged and the next step still runs, so the entry is erased whatever happens to the
// device. The order matters: PreDown and the rule removal need the interface, PostDown runs once
// it has been deleted.
void VPNManagerLinux::removeTunnel(int chainIndex) {
    // A copy: the entry leaves the table at the end.
    const Config config = configs.at(chainIndex);
    const QString name = QString::fromStdString(config.interfaceName);
    if (!config.preDown.empty()) {
        try {
            // No failure callback is given, because the usual one would enter `cleanup` again for
            // this same tunnel.
            scriptResolver(config.interfaceName, config.preDown, "PreDown", nullptr);
        } catch (const std::exception& e) {
            criticalLine(QString::fromUtf8(e.what()));
        }
    }
    // An interface that can no longer be read keeps its rules until the next
    // clean-up on their table; the tunnel itself still goes.
    try {
        deleteRoutes(config);
    } catch (const std::exception& e) {
        criticalLine(QStringLiteral("VPNManagerLinux::cleanup, failed with exception: ") + QString::fromUtf8(e.what()));
    }
    QString out, err;
    if (!execBashCommand(QStringLiteral("ip link delete dev %1").arg(name), out, err))
        criticalLine(QStringLiteral("VPNManagerLinux::cleanup, cannot delete ") + quoted(name) +
                     QStringLiteral(" interface."));
    if (!config.postDown.empty()) {
        try {
            scriptResolver(config.interfaceName, config.postDown, "PostDown", nullptr);
        } catch (const std::exception& e) {
            criticalLine(QString::fromUtf8(e.what()));
        }
    }
    configs.erase(chainIndex);
}

void VPNManagerLinux::disconnect(std::optional<int> proxyChainIndex) {
    if (state.load() == SERVER && proxyChainIndex) {
        debugLine(QStringLiteral("MUTEX linux 1"));
        std::unique_lock lock(mutex);
        // While other clients remain, only this one's peers go: the interface and the SERVER role
        // stay. The last client falls through to `cleanup`, which deletes the device.
        if (configs.size() > 1) {
            configs.erase(*proxyChainIndex);
            // The shared interface is rewritten from a copy: a failed rewrite
            // removes the entry it came from.
            Config first = configs.begin()->second;
            try {
                updateServerConf(first);
            } catch (...) {
                // The rewrite's own clean-up may have removed the remaining tunnels, so the role
                // is dropped before the error goes on to the caller.
                if (configs.empty()) state = NONE;
                throw;
            }
            return;
        }
    }
    cleanup(proxyChainIndex);
    std::lock_guard lock(mutex);
    if (state.load() == CLIENT || configs.empty()) state = NONE;
}

}  // namespace morvath::vpn
