/*
 * Sets up and takes down the host that VPN manager tests run on, and reads back which commands
 * were logged there. The VpnHost constructor captures the log, enters a new namespace, then puts
 * stub scripts at the front of PATH; ok_ is set last, so a test must check ok() before it uses the
 * namespace. The destructor sweeps links, restores PATH and leaves the namespace, in that order.
 */
#include "wg/vpn_test_support.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <sys/stat.h>

#include "common/oracle.h"
#include "managers/logs_manager.h"
#include "wg/wg_test_support.h"

namespace wgtest {

std::string ProbeManager::statusText(const std::string& interfaceName, const std::string& field) {
    if (field == failingField) throw std::runtime_error("VPNManager::showMain, Unable to access interface");
    return VPNManagerLinux::statusText(interfaceName, field);
}

VpnHost::VpnHost(const std::string& tag) {
    LogsManager::etHandler();
    log_ = std::make_unique<testing_support::LogCapture>();
    if (!private_run()) return;
    ns_ = std::make_unique<testnet::NetNamespace>(tag);
    if (!ns_->ok()) return;
    scope_ = std::make_unique<testnet::NetNamespaceScope>(*ns_);
    // ufw would write the host's /etc/ufw; sudo only runs its command here.
    std::ofstream(dir_.file("ufw")) << "#!/bin/sh\necho \"$*\" >> \"" << dir_.file("ufw.calls").string() << "\"\n";
    std::ofstream(dir_.file("sudo")) << "#!/bin/sh\nexec \"$@\"\n";
    chmod(dir_.file("ufw").c_str(), 0755);
    chmod(dir_.file("sudo").c_str(), 0755);
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
    setenv("PATH", (dir_.path().string() + ":" + oldPath_).c_str(), 1);
    ok_ = scope_->ok();
}

VpnHost::~VpnHost() {
    if (ns_ && ns_->ok()) {
        // Whatever the test left: links first (a wireguard-go stops with its link).
        const std::string links = Oracle::run("ip", {"-n", ns_->name(), "-o", "link", "show"}).out;
        std::istringstream lines(links);
        std::string line;
        while (std::getline(lines, line)) {
            const size_t colon = line.find(": ");
            if (colon == std::string::npos) continue;
            // For "7: eth0@if6: <UP>" the first ": " is at 1, so the name starts at 3 and runs to
            // the next colon, giving "eth0@if6". The next line cuts the suffix, which is not part
            // of the device name.
            std::string name = line.substr(colon + 2, line.find(':', colon + 2) - colon - 2);
            name = name.substr(0, name.find('@'));
            if (name != "lo") ns_->ip("link delete dev " + name);
        }
    }
    // oldPath_ is still empty after an early return in the constructor, and PATH was not changed
    // then.
    if (!oldPath_.empty()) setenv("PATH", oldPath_.c_str(), 1);
    scope_.reset();
}

std::string VpnHost::run(const std::string& command, int* status) const {
    const Oracle::Result result = Oracle::run("/bin/sh", {"-c", command}, {}, 60000);
    if (status) *status = result.exit_code;
    return result.out;
}

std::vector<std::string> VpnHost::commands() const {
    std::vector<std::string> found;
    std::istringstream lines(log_->text());
    std::string line;
    while (std::getline(lines, line)) {
        // The marker is 8 characters long, so "] Exec: ip link" yields "ip link"; a command
        // spanning several lines keeps only its first.
        const size_t at = line.find("] Exec: ");
        if (at != std::string::npos) found.push_back(line.substr(at + 8));
    }
    return found;
}

morvath::vpn::VPNManager::PeerConfig peer(const std::string& key, std::list<std::string> blocks,
                                          const std::string& endpoint, int keepalive) {
    morvath::vpn::VPNManager::PeerConfig p;
    p.publicKey = key;
    p.allowedIPs = std::move(blocks);
    p.endpoint = endpoint;
    p.persistentKeepalive = keepalive;
    return p;
}

}  // namespace wgtest
