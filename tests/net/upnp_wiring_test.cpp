// The network manager's UPnP objects on a LAN of network namespaces: made only
// when the local address lies in 192.168.0.0/16, the gateway connector's
// reports printed through the terminal filter, and a found control URL mapped
// as the manager asks. Also the terminal filter itself.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "fake_gateway.h"
#include "net_support.h"
#include "network/terminal_text.h"
#include "network/upnpconnector.h"
#include "utils/halvory_settings.h"

using namespace testnet;

namespace {

TEST(TerminalText, ControlCharactersBecomeQuestionMarks) {
    struct Case {
        QString text;
        QString shown;
    };
    const std::vector<Case> cases = {
        {QStringLiteral("plain text, ünïcode"), QStringLiteral("plain text, ünïcode")},
        {QStringLiteral("lines\r\nand\ttabs"), QStringLiteral("lines\r\nand\ttabs")},
        {QStringLiteral("\x1b[31mred\x1b[0m"), QStringLiteral("?[31mred?[0m")},
        {QString(QChar(0x9b)) + QStringLiteral("2J"), QStringLiteral("?2J")},  // the 8-bit CSI
        {QStringLiteral("bell\a del\x7f nul") + QChar(0), QStringLiteral("bell? del? nul?")},
    };
    for (const auto& c : cases) EXPECT_EQ(Network::printable_text(c.text), c.shown) << c.text.toStdString();
}

constexpr const char* kNodeIp = "192.168.77.2";
constexpr const char* kGatewayIp = "192.168.77.1";
constexpr uint16_t kHttpPort = 5000;

std::string url(const std::string& path) {
    return "http://" + std::string(kGatewayIp) + ":" + std::to_string(kHttpPort) + path;
}

// A LAN where the node's address is found the way the node finds it: an
// interface named like a wired adapter, and a probe endpoint (TCP port 53 on
// the gateway) that the settings name.
class ManagerOnLan : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(node.ok() && gatewayHost.ok()) << "network namespaces need root";
        ASSERT_TRUE(linkVeth(node, "enlan0", gatewayHost, "gw0"));
        ASSERT_TRUE(node.ip("addr add 192.168.77.2/24 broadcast 192.168.77.255 dev enlan0"));
        ASSERT_TRUE(gatewayHost.ip("addr add 192.168.77.1/24 broadcast 192.168.77.255 dev gw0"));
        ASSERT_TRUE(node.ip("route add 224.0.0.0/4 dev enlan0"));
        gateway = std::make_unique<FakeGateway>(gatewayHost, kGatewayIp, kHttpPort);
        ASSERT_TRUE(gateway->ok());
        // The probe listener: the kernel completes connections to it.
        gatewayHost.run([this] {
            probe = ::socket(AF_INET, SOCK_STREAM, 0);
            const int on = 1;
            ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(53);
            ::inet_pton(AF_INET, kGatewayIp, &address.sin_addr);
            if (::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(probe, 8) != 0) {
                ::close(probe);
                probe = -1;
            }
        });
        ASSERT_GE(probe, 0);
        scope = std::make_unique<NetNamespaceScope>(node);
        ASSERT_TRUE(scope->ok());
        HalvorySettings settings = Utils::read_settings();
        settings.local_ip_probes = std::vector<std::string>{kGatewayIp};
        ASSERT_TRUE(Utils::write_settings(settings));
    }

    void TearDown() override {
        scope.reset();
        gateway.reset();
        if (probe >= 0) ::close(probe);
    }

    nettest::Workspace workspace;
    NetNamespace node{"upnpmgr-node"};
    NetNamespace gatewayHost{"upnpmgr-gw"};
    std::unique_ptr<FakeGateway> gateway;
    std::unique_ptr<NetNamespaceScope> scope;
    int probe = -1;
};

TEST_F(ManagerOnLan, FoundGatewayIsAskedToMapThePortAndItsTextsAreFiltered) {
    // The gateway's search answer carries an escape sequence in a header
    // the connector prints, and its SOAP answers one in their body.
    const std::string location = url("/rootDesc.xml");
    gateway->onSearch([&](const SsdpDatagram&) {
        std::string answer = ssdpAnswer(location);
        answer.insert(answer.find("\r\n") + 2, "X-NOTE: \x1b[2J\r\n");
        return std::vector<std::string>{answer};
    });
    gateway->onHttp([](const HttpRequest& request) {
        if (request.method == "GET") {
            return HttpResponse{200, deviceDescription({{"urn:schemas-upnp-org:service:WANIPConnection:1", "/ctl"}})};
        }
        return HttpResponse{200, soapResponse(request.soapAction(), "<NewExternalPort>8080</NewExternalPort>\x1b]0;x\a")};
    });

    testing_support::LogCapture log;
    ::testing::internal::CaptureStdout();
    nettest::Peer peer("node-u");
    EXPECT_TRUE(log.contains("[NetworkManager] Found local IP: 192.168.77.2")) << log.text();
    EXPECT_TRUE(log.contains("Sub: true")) << log.text();
    UPnPConnector* connector = peer.manager->upnp_connector();
    ASSERT_NE(connector, nullptr);

    // The node starts nothing; the test starts the search the node would.
    connector->discoverDevices();
    const bool mapped = waitUntil(
        [&] {
            return !gateway->requests("AddPortMapping").empty() &&
                   !gateway->requests("GetSpecificPortMappingEntry").empty();
        },
        10000);
    pumpEvents(300);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(mapped) << printed;

    const HttpRequest add = gateway->requests("AddPortMapping")[0];
    for (const char* part : {"<NewExternalPort>8080</NewExternalPort>", "<NewInternalPort>8080</NewInternalPort>",
                             "<NewProtocol>TCP</NewProtocol>", "<NewPortMappingDescription>ZeZad Evezez",
                             "<NewInternalClient>192.168.77.2</NewInternalClient>"}) {
        EXPECT_NE(add.body.find(part), std::string::npos) << part << "\n" << add.body;
    }
    const HttpRequest entry = gateway->requests("GetSpecificPortMappingEntry")[0];
    EXPECT_NE(entry.body.find("<NewExternalPort>8080</NewExternalPort>"), std::string::npos) << entry.body;

    EXPECT_NE(printed.find("Discovered device at 192.168.77.1 with location: " + location),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("X-NOTE: ?[2J"), std::string::npos) << printed;
    EXPECT_NE(printed.find("SOAP response: "), std::string::npos) << printed;
    EXPECT_NE(printed.find("</NewExternalPort>?]0;x?"), std::string::npos) << printed;
    EXPECT_EQ(printed.find('\x1b'), std::string::npos) << "no escape reaches the terminal";
    EXPECT_EQ(printed.find('\a'), std::string::npos);
}

TEST_F(ManagerOnLan, NoUpnpObjectsOutsideHomeAddresses) {
    // The same LAN renumbered out of 192.168.0.0/16: the manager makes none.
    ASSERT_TRUE(node.ip("addr add 10.77.0.2/24 dev enlan0"));
    ASSERT_TRUE(gatewayHost.ip("addr add 10.77.0.1/24 dev gw0"));
    ASSERT_TRUE(node.ip("addr del 192.168.77.2/24 dev enlan0"));
    HalvorySettings settings = Utils::read_settings();
    settings.local_ip_probes = std::vector<std::string>{"10.77.0.1"};
    ASSERT_TRUE(Utils::write_settings(settings));
    gatewayHost.run([this] {
        ::close(probe);
        probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        ::inet_pton(AF_INET, "10.77.0.1", &address.sin_addr);
        ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(probe, 8);
    });

    testing_support::LogCapture log;
    nettest::Peer peer("node-u");
    EXPECT_TRUE(log.contains("[NetworkManager] Found local IP: 10.77.0.2")) << log.text();
    EXPECT_TRUE(log.contains("Sub: false")) << log.text();
    EXPECT_EQ(peer.manager->upnp_connector(), nullptr);
}

}  // namespace
