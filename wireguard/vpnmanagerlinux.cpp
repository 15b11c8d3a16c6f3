#include "wireguard/vpnmanagerlinux.h"

namespace morvath::vpn {

VPNManagerLinux::VPNManagerLinux(QObject* parent) : VPNManager(parent) {}

VPNManagerLinux::~VPNManagerLinux() { state = NONE; }

void VPNManagerLinux::connectAsClient(Config&) {}
void VPNManagerLinux::connectAsProxy(Config&) {}
void VPNManagerLinux::connectAsServer(Config&) {}
bool VPNManagerLinux::canBeServer() { return false; }
bool VPNManagerLinux::canBeProxy() { return false; }
void VPNManagerLinux::createKeys() {}
void VPNManagerLinux::disconnect(std::optional<int>) {}

bool VPNManagerLinux::connect(Config&) { return false; }
void VPNManagerLinux::updateServerConf(Config&) {}
void VPNManagerLinux::addVPNRoutes(const std::string&, const std::string&, int) {}
void VPNManagerLinux::addRoute(const QString&, const QString&, const QString&, int) {}
void VPNManagerLinux::addRouteDefault(const QString&, const QString&, int) {}
void VPNManagerLinux::deleteRoutes(const Config&) {}
void VPNManagerLinux::cleanup(std::optional<int>) {}

}  // namespace morvath::vpn
