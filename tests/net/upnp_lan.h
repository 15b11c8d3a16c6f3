#pragma once
// A two-host LAN for the UPnP tests: the node's namespace (192.168.77.2) and
// a gateway's namespace (192.168.77.1) joined by a veth pair, with a fake
// gateway serving SSDP and HTTP port 5000. The test's main thread, where the
// Qt objects live, runs inside the node's namespace.

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <QNetworkAddressEntry>
#include <gtest/gtest.h>

#include "common/net_namespace.h"
#include "fake_gateway.h"

namespace testnet {

inline constexpr const char* kNodeIp = "192.168.77.2";
inline constexpr const char* kGatewayIp = "192.168.77.1";
inline constexpr uint16_t kHttpPort = 5000;

// Sends one datagram from address `from` (any port) inside ns.
inline void sendUdp(const NetNamespace& ns, const std::string& from, const std::string& to,
                    uint16_t port, const std::string& data) {
    ns.run([&] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(port);
        ::inet_pton(AF_INET, to.c_str(), &target.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
        ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
        ::close(fd);
    });
}

class UpnpLan : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(node.ok() && gatewayHost.ok()) << "network namespaces need root";
        ASSERT_TRUE(linkVeth(node, "lan0", gatewayHost, "gw0"));
        ASSERT_TRUE(node.ip("addr add 192.168.77.2/24 broadcast 192.168.77.255 dev lan0"));
        ASSERT_TRUE(gatewayHost.ip("addr add 192.168.77.1/24 broadcast 192.168.77.255 dev gw0"));
        // SSDP multicast leaves through the LAN interface.
        ASSERT_TRUE(node.ip("route add 224.0.0.0/4 dev lan0"));
        gateway = std::make_unique<FakeGateway>(gatewayHost, kGatewayIp, kHttpPort);
        ASSERT_TRUE(gateway->ok());
        scope = std::make_unique<NetNamespaceScope>(node);
        ASSERT_TRUE(scope->ok());
    }

    void TearDown() override {
        scope.reset();
        gateway.reset();
    }

    static std::shared_ptr<QNetworkAddressEntry> lanEntry() {
        auto entry = std::make_shared<QNetworkAddressEntry>();
        entry->setIp(QHostAddress(QString::fromLatin1(kNodeIp)));
        entry->setNetmask(QHostAddress(QStringLiteral("255.255.255.0")));
        entry->setBroadcast(QHostAddress(QStringLiteral("192.168.77.255")));
        return entry;
    }

    static std::string url(const std::string& path) {
        return "http://" + std::string(kGatewayIp) + ":" + std::to_string(kHttpPort) + path;
    }

    NetNamespace node{"upnp-node"};
    NetNamespace gatewayHost{"upnp-gw"};
    std::unique_ptr<FakeGateway> gateway;
    std::unique_ptr<NetNamespaceScope> scope;
};

}  // namespace testnet
