#pragma once
// VPNManager: the one object through which the VPN service builds, removes
// and watches the node's WireGuard tunnels. It holds the role the node plays,
// the live tunnels by chain index, the node's eight WireGuard key pairs, the
// role limits and the permission, and reads and changes WireGuard devices
// through the device layer of this folder. VPNManagerLinux implements the
// role operations with ip and sysctl commands run through bash.
//
// Errors are std::runtime_error whose text starts with the class and method
// name and a comma; diagnostics go through qDebug and qCritical, which the
// node's Qt message handler turns into log lines. Private keys are never
// logged.
//
// Threads: the VPN connector's thread (set-up and most removals), its worker
// thread (status reads, removal of dead tunnels) and the main thread
// (permission, key files) use one manager. `mutex` (recursive) guards
// `configs`; `state` is atomic; status reads serialise on the device layer's
// printer lock.

#include <QObject>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "wireguard/morvathcore.h"

namespace morvath::vpn {

// The role the node plays now (the manager's `state`).
enum VPNState : int {
    NONE = 0,    // no tunnel
    CLIENT = 1,  // one tunnel as a VPN user
    PROXY = 2,   // one to eight relay tunnels
    SERVER = 3,  // exit point: every client is a peer of one shared interface
};

class VPNManager : public QObject {
    Q_OBJECT

public:
    // Roles the node may take.
    enum class VPNPermission : int {
        NONE = 0,
        PROXY = 1,   // may relay
        SERVER = 2,  // may be an exit point and may relay
    };

    // What showMain reads.
    enum class ShowMainInputType : int {
        ALL = 0,         // every WireGuard interface of the host
        INTERFACE = 1,   // one interface by name
        INTERFACES = 2,  // the names of the WireGuard interfaces
    };

    // One peer of a tunnel. Values that came from a peer are form-checked by
    // the VPN service before they are put here: they reach shell commands.
    struct PeerConfig {
        std::string publicKey;              // base64, 44 characters
        std::list<std::string> allowedIPs;  // CIDR texts
        std::string endpoint;               // "host:port"; empty: none
        int persistentKeepalive = 0;        // seconds; 0: none
    };

    // One tunnel. The manager keeps its own copy in `configs`.
    struct Config {
        int chainIndex = 0;         // key in `configs`, unique among live tunnels
        std::string interfaceName;  // at most 15 characters
        std::string publicKey;      // base64; empty: taken from the key pair
        std::string privateKey;     // base64; empty: taken from the key pair
        morvath::IPLocalInterface address;
        std::string listenPort;  // decimal UDP port; empty: none
        // Empty or "auto": main table, "/0" through a policy table; "off": no
        // routes; any other text: every route into that table.
        std::string table;
        std::list<std::string> preUp;
        std::list<std::string> postUp;
        std::list<std::string> preDown;
        std::list<std::string> postDown;
        std::list<PeerConfig> peers;
    };

    // Number of key pairs the manager makes: one per tunnel it may carry
    // outside the exit-point role.
    static constexpr int keyPairCount = 8;

    // Makes the Linux manager (no parent). Throws std::runtime_error when
    // its key pairs cannot be made.
    static std::shared_ptr<VPNManager> create();

    explicit VPNManager(QObject* parent = nullptr);
    ~VPNManager() override;

    // --- role operations (VPNManagerLinux) ---

    // Build a tunnel in that role; nothing happens when the current state
    // does not allow the role. Throw std::runtime_error when the set-up
    // fails, after removing what was built. The outcome is read from
    // isConnected() and getBlockChainIndexes().
    virtual void connectAsClient(Config& config) = 0;
    virtual void connectAsProxy(Config& config) = 0;
    virtual void connectAsServer(Config& config) = 0;
    // Whether one more tunnel of that role may be offered now.
    virtual bool canBeServer() = 0;
    virtual bool canBeProxy() = 0;
    // Makes the key pairs (the constructor already did).
    virtual void createKeys() = 0;

    // --- state ---

    // state is not NONE.
    bool isConnected() const;
    VPNState getState() const;
    void setVPNServerPermission(VPNPermission permission);
    // The eight base64 public keys; position n belongs to the tunnel built
    // with key position n.
    const std::vector<std::string>& getPublicKeys() const;
    // The position whose key the next tunnel will use: 0 as an exit point,
    // otherwise the lowest position whose key no live tunnel holds; -1 when
    // every key is in use. The VPN service announces the key at this position
    // to the peer the tunnel will be built with.
    int nextKeyPosition();
    // Chain indexes of the live tunnels.
    std::set<int> getBlockChainIndexes();

    // --- device status ---

    // Name of the first host interface that is up, running and not loopback;
    // empty when there is none.
    QString getMainNetworkInterface();
    // INTERFACES: appends the names of the WireGuard interfaces. INTERFACE:
    // the status text of one field of interfaceName into out (an empty field
    // prints the full status on standard output). ALL: the field of every
    // interface. Throws std::runtime_error when a read fails.
    void showMain(ShowMainInputType type, std::string& out, const std::string& interfaceName,
                  const std::string& field);
    // "latest-handshakes" text of the interface; empty when it cannot be read.
    std::string getLatestHandshake(const std::string& interfaceName);
    // (received, sent) of the interface's first peer; (0, 0) when unreadable.
    std::pair<uint32_t, uint32_t> getLatestTransfer(const std::string& interfaceName);
    // Applies configuration lines to the interface, keeping what they do not
    // name; with sync, peers the lines do not name are removed.
    bool setConf(const std::string& interfaceName, const std::vector<std::string>& lines, bool sync);
    // argv[0] is the interface, the rest "set" arguments ("fwmark", "51820").
    bool setMain(int argc, const char** argv);

    // --- shell ---

    // Runs "bash -c command"; true on exit code 0 (out gets standard output),
    // otherwise false with err set. Bounded by the command timeout.
    bool execBashCommand(const QString& command, QString& out, QString& err);
    // Runs the hook commands in order; on the first failure calls onFailure
    // (when set) and throws std::runtime_error naming label, interface and
    // command.
    void scriptResolver(const std::string& interfaceName, const std::list<std::string>& scripts,
                        const std::string& label, std::function<void()> onFailure);
    // Time limit of one command, 30000 ms unless a test sets another.
    void setCommandTimeout(int milliseconds);

    // --- keys and files ---

    bool createKeysUnix();
    // Writes the public key of the position to "<app>/tmpVPN/<prefix>publicKey_<index>".
    QString setPublicKeyToFile(const std::string& namePrefix, int index);
    // Writes "Country: <first>\n" to "<app>/tmpVPN/localizationInfo".
    QString setLocalizationFile(const std::pair<QString, QString>& info);
    void removePublicKeyToFile(const QString& path);

public Q_SLOTS:
    // Takes down the tunnel of that chain index, or every tunnel without one.
    virtual void disconnect(std::optional<int> proxyChainIndex = std::nullopt) = 0;

protected:
    std::atomic<int> state{NONE};
    std::recursive_mutex mutex;       // guards configs
    std::map<int, Config> configs;    // live tunnels by chain index
    std::vector<std::string> privateKeys;
    std::vector<std::string> publicKeys;
    int maxProxy = 8;
    int maxServer = 100;
    std::atomic<VPNPermission> vpnServerPermission{VPNPermission::NONE};
    std::atomic<int> commandTimeoutMs{30000};
};

}  // namespace morvath::vpn
