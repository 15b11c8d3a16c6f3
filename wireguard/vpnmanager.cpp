#include "wireguard/vpnmanager.h"

#include "wireguard/vpnmanagerlinux.h"

namespace morvath::vpn {

std::shared_ptr<VPNManager> VPNManager::create() { return std::make_shared<VPNManagerLinux>(); }

VPNManager::VPNManager(QObject* parent) : QObject(parent) {}

VPNManager::~VPNManager() = default;

bool VPNManager::isConnected() const { return state.load() != NONE; }

VPNState VPNManager::getState() const { return static_cast<VPNState>(state.load()); }

void VPNManager::setVPNServerPermission(VPNPermission permission) { vpnServerPermission = permission; }

const std::vector<std::string>& VPNManager::getPublicKeys() const { return publicKeys; }

int VPNManager::nextKeyPosition() { return 0; }

std::set<int> VPNManager::getBlockChainIndexes() { return {}; }

QString VPNManager::getMainNetworkInterface() { return {}; }

void VPNManager::showMain(ShowMainInputType, std::string&, const std::string&, const std::string&) {}

std::string VPNManager::getLatestHandshake(const std::string&) { return {}; }

std::pair<uint32_t, uint32_t> VPNManager::getLatestTransfer(const std::string&) { return {0, 0}; }

bool VPNManager::setConf(const std::string&, const std::vector<std::string>&, bool) { return false; }

bool VPNManager::setMain(int, const char**) { return false; }

bool VPNManager::execBashCommand(const QString&, QString&, QString&) { return false; }

void VPNManager::scriptResolver(const std::string&, const std::list<std::string>&, const std::string&,
                                std::function<void()>) {}

void VPNManager::setCommandTimeout(int milliseconds) { commandTimeoutMs = milliseconds; }

bool VPNManager::createKeysUnix() { return true; }

QString VPNManager::setPublicKeyToFile(const std::string&, int) { return {}; }

QString VPNManager::setLocalizationFile(const std::pair<QString, QString>&) { return {}; }

void VPNManager::removePublicKeyToFile(const QString&) {}

}  // namespace morvath::vpn
