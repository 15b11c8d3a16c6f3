// The roles of a tunnel chain: the connection negotiation, the disconnect
// and the watchdog's tunnel walk. Until they are built, CONNECTION and
// DISCONNECT messages end at the dispatch and the walk reads nothing.
#include "SRC/vpn_connector_manager.h"
#include "SRC/vpn_worker_thread.h"

void VPNConnectorManager::processConnection(const VPNMessage&, const NetworkPackageStorage&) {}

void VPNConnectorManager::processDisconnect(const VPNMessage&, const NetworkPackageStorage&) {}

void VPNWorkerThread::checkTunnels() {}
