// The UPnP gateway connector against a fake gateway on a LAN of network namespaces.

#include "network/upnpconnector.h"

#include "upnp_lan.h"

using namespace testnet;

namespace {

const std::string kServiceType = "urn:schemas-upnp-org:service:WANIPConnection:1";

struct Record {
    std::vector<std::pair<QString, QString>> devices;  // address, location
    std::vector<QString> errors;
    std::vector<QString> controlUrls;
    std::vector<QString> responses;
    std::vector<QString> externalAddresses;
    int added = 0;
    int removed = 0;

    void watch(UPnPConnector& c) {
        QObject::connect(&c, &UPnPConnector::deviceDiscovered, [this](const QHostAddress& a, const QString& l) {
            devices.emplace_back(a.toString(), l);
        });
        QObject::connect(&c, &UPnPConnector::errorOccurred, [this](const QString& e) { errors.push_back(e); });
        QObject::connect(&c, &UPnPConnector::controlURLFound, [this](const QString& u) { controlUrls.push_back(u); });
        QObject::connect(&c, &UPnPConnector::soapResponseReceived, [this](const QString& t) { responses.push_back(t); });
        QObject::connect(&c, &UPnPConnector::externalIPAddressObtained,
                         [this](const QString& a) { externalAddresses.push_back(a); });
        QObject::connect(&c, &UPnPConnector::portMappingAdded, [this] { ++added; });
        QObject::connect(&c, &UPnPConnector::portMappingRemoved, [this] { ++removed; });
    }
};

const QString kNotFound = QStringLiteral("Control URL for WANIPConnection not found in device description.");

}  // namespace

TEST_F(UpnpLan, ConnectorSearchReportsOnlyDevicesThatNameThemselves) {
    gateway->onSearch([](const SsdpDatagram&) {
        return std::vector<std::string>{
            ssdpAnswer(url("/rootDesc.xml")),
            ssdpAnswer("http://192.168.77.9:5000/rootDesc.xml"),  // another host: refused
            "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\n\r\n",     // no location: printed only
            "HTTP/1.1 200 OK\r\nLOCATION: " + url("/last.xml") + "  ",  // location ends the datagram
        };
    });
    UPnPConnector connector(lanEntry());
    Record rec;
    rec.watch(connector);
    connector.discoverDevices();

    ASSERT_TRUE(waitUntil([&] { return rec.devices.size() >= 2; }, 3000));
    const auto searches = gateway->searches();
    ASSERT_EQ(searches.size(), 1u);
    EXPECT_EQ(searches[0].data,
              "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
              "MX: 5\r\nST: upnp:rootdevice\r\n\r\n");
    EXPECT_EQ(searches[0].destination, "239.255.255.250");
    EXPECT_EQ(searches[0].source, kNodeIp);
    EXPECT_EQ(searches[0].sourcePort, 1901);

    // The socket listens for the whole window; answers end without an error.
    pumpEvents(UPnPConnector::SearchTimeoutMs + 500);
    using Device = std::pair<QString, QString>;
    EXPECT_EQ(rec.devices, (std::vector<Device>{{QString::fromLatin1(kGatewayIp), QString::fromStdString(url("/rootDesc.xml"))},
                                                {QString::fromLatin1(kGatewayIp), QString::fromStdString(url("/last.xml"))}}));
    EXPECT_TRUE(rec.errors.empty());

    // After the window the socket is closed: a late answer reaches nobody, and
    // a second search can bind again.
    sendUdp(gatewayHost, kGatewayIp, kNodeIp, 1901, ssdpAnswer(url("/late.xml")));
    pumpEvents(200);
    EXPECT_EQ(rec.devices.size(), 2u);
    connector.discoverDevices();
    ASSERT_TRUE(waitUntil([&] { return rec.devices.size() >= 4; }, 3000));
    EXPECT_TRUE(rec.errors.empty());
}

TEST_F(UpnpLan, ConnectorSearchWithoutAnswerReportsTheTimeout) {
    UPnPConnector connector(lanEntry());
    Record rec;
    rec.watch(connector);
    connector.discoverDevices();
    ASSERT_TRUE(waitUntil([&] { return !rec.errors.empty(); }, UPnPConnector::SearchTimeoutMs + 2000));
    EXPECT_EQ(rec.errors, std::vector<QString>{QStringLiteral("No UPnP device response received within the timeout period.")});
    EXPECT_EQ(gateway->searches().size(), 1u);
}

TEST_F(UpnpLan, ConnectorFindsTheControlUrlOfTheFirstWanIpService) {
    struct Case {
        const char* name;
        int status;
        std::vector<std::pair<std::string, std::string>> services;
        QString expected;  // the control URL, or the error text
    };
    const Case cases[] = {
        {"first of two services, resolved against the description", 200,
         {{"urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1", "/ctl/CmnIfCfg"},
          {kServiceType, " ctl/IP1 "},
          {"urn:schemas-upnp-org:service:WANIPConnection:2", "/ctl/IP2"}},
         QStringLiteral("http://192.168.77.1:5000/desc/ctl/IP1")},
        {"any letter case of the type", 200, {{"urn:schemas-upnp-org:service:wanipconnection:1", "/c"}},
         QStringLiteral("http://192.168.77.1:5000/c")},
        {"no WANIPConnection service", 200, {{"urn:schemas-upnp-org:service:WANPPPConnection:1", "/ctl/PPP"}}, kNotFound},
        {"empty control URL", 200, {{kServiceType, "  "}}, kNotFound},
        {"control URL on another host", 200, {{kServiceType, "http://192.168.77.9:5000/ctl"}}, kNotFound},
        {"description missing", 404, {}, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int status = c.status;
        const std::string description = deviceDescription(c.services);
        gateway->onHttp([&](const HttpRequest&) { return HttpResponse{status, description}; });
        UPnPConnector connector(lanEntry());
        Record rec;
        rec.watch(connector);
        connector.retrieveDeviceDescription(QUrl(QString::fromStdString(url("/desc/root.xml"))));
        ASSERT_TRUE(waitUntil([&] { return !rec.errors.empty() || !rec.controlUrls.empty(); }, 5000));
        pumpEvents(100);
        if (status != 200) {
            ASSERT_EQ(rec.errors.size(), 1u);
            EXPECT_TRUE(rec.errors[0].startsWith(QStringLiteral("Network error: "))) << rec.errors[0].toStdString();
        } else if (c.expected == kNotFound) {
            EXPECT_EQ(rec.errors, std::vector<QString>{kNotFound});
            EXPECT_TRUE(rec.controlUrls.empty());
        } else {
            EXPECT_EQ(rec.controlUrls, std::vector<QString>{c.expected});
            EXPECT_TRUE(rec.errors.empty());
        }
        // The description reply is not taken for a SOAP answer.
        EXPECT_TRUE(rec.responses.empty());
    }
}

TEST_F(UpnpLan, ConnectorSoapActions) {
    gateway->onHttp([](const HttpRequest& r) {
        if (r.target == "/broken") return HttpResponse{500, soapFault(501, "ActionFailed")};
        const std::string action = r.soapAction();
        if (action == "GetExternalIPAddress")
            return HttpResponse{200, soapResponse(action, "<NewExternalIPAddress> 203.0.113.7 </NewExternalIPAddress>")};
        if (action == "GetSpecificPortMappingEntry")
            return HttpResponse{200, soapResponse(action, "<NewInternalPort>8081</NewInternalPort>")};
        return HttpResponse{200, soapResponse(action, "")};
    });
    const QUrl control(QString::fromStdString(url("/ctl/IPConn")));
    UPnPConnector connector(lanEntry());
    Record rec;
    rec.watch(connector);

    // What the node does once it knows the control URL: map, then check at once.
    connector.addPortMapping(control, 8081, 8080, QStringLiteral("TCP"), QStringLiteral("ZeZad Evezez"),
                             QString::fromLatin1(kNodeIp));
    connector.getSpecificPortMappingEntry(control, 8080, QStringLiteral("TCP"));
    ASSERT_TRUE(waitUntil([&] { return rec.responses.size() >= 2; }, 5000));
    pumpEvents(200);
    EXPECT_EQ(rec.added, 1);
    EXPECT_EQ(rec.responses.size(), 2u);
    EXPECT_TRUE(rec.errors.empty());

    const auto add = gateway->requests("AddPortMapping");
    ASSERT_EQ(add.size(), 1u);
    EXPECT_EQ(add[0].target, "/ctl/IPConn");
    EXPECT_EQ(add[0].body,
              "<?xml version=\"1.0\"?>\r\n"
              "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
              "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n"
              " <s:Body>\r\n"
              "  <u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">\r\n"
              "   <NewRemoteHost></NewRemoteHost>\r\n"
              "   <NewExternalPort>8080</NewExternalPort>\r\n"
              "   <NewProtocol>TCP</NewProtocol>\r\n"
              "   <NewInternalPort>8081</NewInternalPort>\r\n"
              "   <NewInternalClient>192.168.77.2</NewInternalClient>\r\n"
              "   <NewEnabled>1</NewEnabled>\r\n"
              "   <NewPortMappingDescription>ZeZad Evezez</NewPortMappingDescription>\r\n"
              "   <NewLeaseDuration>0</NewLeaseDuration>\r\n"
              "  </u:AddPortMapping>\r\n"
              " </s:Body>\r\n"
              "</s:Envelope>\r\n");
    EXPECT_EQ(add[0].header("Content-Type"), "text/xml; charset=\"utf-8\"");
    EXPECT_EQ(add[0].header("SOAPACTION"), "\"" + kServiceType + "#AddPortMapping\"");
    EXPECT_EQ(add[0].header("Content-Length"), std::to_string(add[0].body.size()));

    const auto check = gateway->requests("GetSpecificPortMappingEntry");
    ASSERT_EQ(check.size(), 1u);
    EXPECT_EQ(check[0].body,
              "<?xml version=\"1.0\"?>\r\n"
              "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
              "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n"
              "  <s:Body>\r\n"
              "    <u:GetSpecificPortMappingEntry xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">\r\n"
              "      <NewRemoteHost></NewRemoteHost>\r\n"
              "      <NewExternalPort>8080</NewExternalPort>\r\n"
              "      <NewProtocol>TCP</NewProtocol>\r\n"
              "    </u:GetSpecificPortMappingEntry>\r\n"
              "  </s:Body>\r\n"
              "</s:Envelope>\r\n");

    connector.getExternalIPAddress(control);
    connector.removePortMapping(control, 8080, QStringLiteral("TCP"));
    ASSERT_TRUE(waitUntil([&] { return rec.removed == 1 && rec.externalAddresses.size() == 1; }, 5000));
    EXPECT_EQ(rec.externalAddresses, std::vector<QString>{QStringLiteral("203.0.113.7")});
    EXPECT_EQ(gateway->requests("GetExternalIPAddress").at(0).body,
              "<?xml version=\"1.0\"?>\r\n"
              "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
              "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n"
              " <s:Body>\r\n"
              "  <u:GetExternalIPAddress xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">\r\n"
              "  </u:GetExternalIPAddress>\r\n"
              " </s:Body>\r\n"
              "</s:Envelope>\r\n");
    EXPECT_EQ(rec.added, 1);

    // A gateway's error answer arrives as an HTTP error of the reply.
    const QUrl broken(QString::fromStdString(url("/broken")));
    connector.addPortMapping(broken, 8080, 8080, QStringLiteral("TCP"), QStringLiteral("x"), QString::fromLatin1(kNodeIp));
    connector.getSpecificPortMappingEntry(broken, 8080, QStringLiteral("TCP"));
    ASSERT_TRUE(waitUntil([&] { return rec.errors.size() >= 2; }, 5000));
    pumpEvents(200);
    ASSERT_EQ(rec.errors.size(), 2u);
    EXPECT_TRUE(rec.errors[0].startsWith(QStringLiteral("HTTP error: ")) ||
                rec.errors[1].startsWith(QStringLiteral("HTTP error: ")));
    EXPECT_TRUE(rec.errors[0].startsWith(QStringLiteral("GetSpecificPortMappingEntry error: ")) ||
                rec.errors[1].startsWith(QStringLiteral("GetSpecificPortMappingEntry error: ")));
    EXPECT_EQ(rec.added, 1);
}
