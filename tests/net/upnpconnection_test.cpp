// The UPnP tunnel client against a fake gateway on a LAN of network namespaces.

#include "network/upnpconnection.h"

#include <regex>

#include "upnp_lan.h"

using namespace testnet;

namespace {

const std::string kServiceType = "urn:schemas-upnp-org:service:WANIPConnection:1";

// What the client under test reported.
struct Record {
    std::vector<QString> errors;
    std::vector<QString> stages;
    int successes = 0;
    int extracted = 0;

    void watch(UPNPConnection& c) {
        QObject::connect(&c, &UPNPConnection::upnpError, [this](QString e) { errors.push_back(e); });
        QObject::connect(&c, &UPNPConnection::stageSucceded, [this](QString s) { stages.push_back(s); });
        QObject::connect(&c, &UPNPConnection::success, [this] { ++successes; });
        QObject::connect(&c, &UPNPConnection::extAddressExtracted, [this] { ++extracted; });
    }
};

std::string envelope(const std::string& action, const std::string& arguments) {
    return "<?xml version=\"1.0\"?>\r\n"
           "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n"
           "<s:Body>\r\n"
           "<u:" + action + " xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">\r\n" +
           arguments + "</u:" + action + ">\r\n"
           "</s:Body>\r\n"
           "</s:Envelope>\r\n";
}

int externalPortOf(const HttpRequest& request) {
    std::smatch m;
    static const std::regex port("<NewExternalPort>(\\d+)</NewExternalPort>");
    return std::regex_search(request.body, m, port) ? std::stoi(m[1]) : -1;
}

// A gateway that behaves: description, external address, no mapping yet,
// mapping added (its answer sent in two pieces), mapping deleted.
HttpResponse goodGateway(const HttpRequest& r) {
    if (r.method == "GET" && r.target == "/rootDesc.xml")
        return {200, deviceDescription({{"urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1", "/ctl/CmnIfCfg"},
                                        {kServiceType, "/ctl/IPConn"}})};
    const std::string action = r.soapAction();
    if (action == "GetExternalIPAddress")
        return {200, soapResponse(action, "<NewExternalIPAddress>203.0.113.7</NewExternalIPAddress>")};
    if (action == "GetSpecificPortMappingEntry") return {500, soapFault(714, "NoSuchEntryInArray")};
    if (action == "AddPortMapping") {
        const std::string body = soapResponse(action, "");
        const size_t half = body.find("AddPortMappingResponse") - 3;
        HttpResponse response;
        response.pieces = {body.substr(0, half), body.substr(half)};
        response.pauseMs = 150;
        return response;
    }
    if (action == "DeletePortMapping") return {200, soapResponse(action, "")};
    return {404, ""};
}

std::vector<std::string> answerWith(const std::string& location) {
    return {ssdpAnswer(location)};
}

}  // namespace

TEST_F(UpnpLan, TunnelClientMapsThePortThroughTheGateway) {
    gateway->onSearch([](const SsdpDatagram&) { return answerWith(url("/rootDesc.xml")); });
    gateway->onHttp(goodGateway);

    UPNPConnection client(lanEntry());
    Record rec;
    rec.watch(client);
    client.makeTunnel(17593, 17594, QStringLiteral("TCP"), QStringLiteral("Halvory "));

    ASSERT_TRUE(waitUntil([&] { return rec.successes > 0 || !rec.errors.empty(); }, 8000));
    pumpEvents(300);
    EXPECT_EQ(rec.successes, 1);
    EXPECT_TRUE(rec.errors.empty()) << rec.errors.front().toStdString();
    EXPECT_EQ(client.getState(), UPNPConnection::StateMapped);
    EXPECT_EQ(client.getExternalAddress(), QStringLiteral("203.0.113.7"));
    EXPECT_EQ(rec.extracted, 1);
    EXPECT_EQ(client.getPort(), 17594);

    // The search: one datagram to the subnet's broadcast address, from port 1900.
    const auto searches = gateway->searches();
    ASSERT_EQ(searches.size(), 1u);
    EXPECT_EQ(searches[0].data,
              "M-SEARCH * HTTP/1.1\r\nHOST:239.255.255.250:1900\r\n"
              "ST:urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
              "Man:\"ssdp:discover\"\r\nMX:3\r\n\r\n");
    EXPECT_EQ(searches[0].destination, "192.168.77.255");
    EXPECT_EQ(searches[0].source, kNodeIp);
    EXPECT_EQ(searches[0].sourcePort, 1900);

    // The chain, each step once; the missing entry leads to one AddPortMapping.
    const auto requests = gateway->requests();
    std::vector<std::string> steps;
    for (const auto& r : requests) steps.push_back(r.method + " " + r.target + " " + r.soapAction());
    EXPECT_EQ(steps, (std::vector<std::string>{"GET /rootDesc.xml ",
                                               "POST /ctl/IPConn GetExternalIPAddress",
                                               "POST /ctl/IPConn GetSpecificPortMappingEntry",
                                               "POST /ctl/IPConn AddPortMapping"}));

    const auto add = gateway->requests("AddPortMapping");
    ASSERT_EQ(add.size(), 1u);
    EXPECT_EQ(add[0].body,
              envelope("AddPortMapping",
                       "<NewRemoteHost></NewRemoteHost><NewExternalPort>17594</NewExternalPort>"
                       "<NewProtocol>TCP</NewProtocol><NewInternalPort>17593</NewInternalPort>"
                       "<NewInternalClient>192.168.77.2</NewInternalClient><NewEnabled>1</NewEnabled>"
                       "<NewPortMappingDescription>Halvory 192.168.77.2:17593</NewPortMappingDescription>"
                       "<NewLeaseDuration>0</NewLeaseDuration>"));
    EXPECT_EQ(add[0].header("Host"), "192.168.77.1:5000");
    EXPECT_EQ(add[0].header("Content-Type"), "text/xml; charset=\"utf-8\"");
    EXPECT_EQ(add[0].header("Content-Length"), std::to_string(add[0].body.size()));
    EXPECT_EQ(add[0].header("Soapaction"), "\"" + kServiceType + "#AddPortMapping\"");

    EXPECT_EQ(gateway->requests("GetExternalIPAddress").at(0).body, envelope("GetExternalIPAddress", ""));
    EXPECT_EQ(gateway->requests("GetSpecificPortMappingEntry").at(0).body,
              envelope("GetSpecificPortMappingEntry",
                       "<NewRemoteHost></NewRemoteHost><NewExternalPort>17594</NewExternalPort>"
                       "<NewProtocol>TCP</NewProtocol>"));

    client.removeTunnel();
    ASSERT_TRUE(waitUntil([&] { return client.getState() == UPNPConnection::StateRemoved; }, 5000));
    EXPECT_EQ(gateway->requests("DeletePortMapping").at(0).body,
              envelope("DeletePortMapping",
                       "<NewRemoteHost></NewRemoteHost><NewExternalPort>17594</NewExternalPort>"
                       "<NewProtocol>TCP</NewProtocol>"));
    EXPECT_EQ(rec.successes, 1);
    EXPECT_TRUE(rec.errors.empty());
}

// Answers the client must not act on: each leaves the search to time out and
// makes no HTTP request.
TEST_F(UpnpLan, TunnelClientTakesOnlyAnswersOfTheGatewayInsideTheSearch) {
    struct Case {
        const char* name;
        std::string location;  // what the gateway answers to the search; empty: no answer
        bool ownAddress;       // a forged answer from the node's own address during the search
        bool beforeSearch;     // a valid answer that arrives before the search starts
    };
    const Case cases[] = {
        {"location names another host", url("/rootDesc.xml").replace(7, 12, "192.168.77.9"), false, false},
        {"location is not http", "file:///etc/passwd", false, false},
        {"location with a user part", "http://192.168.77.1:5000@192.168.77.9/rootDesc.xml", false, false},
        {"answer from the node's own address", "", true, false},
        {"answer before the search", "", false, true},
    };
    gateway->onHttp(goodGateway);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string location = c.location;
        gateway->onSearch([location](const SsdpDatagram&) {
            return location.empty() ? std::vector<std::string>{} : answerWith(location);
        });
        const size_t requestsBefore = gateway->requests().size();

        UPNPConnection client(lanEntry());
        Record rec;
        rec.watch(client);
        const std::string valid = ssdpAnswer(url("/rootDesc.xml"));
        if (c.beforeSearch) {
            sendUdp(gatewayHost, kGatewayIp, kNodeIp, 1900, valid);
            pumpEvents(200);
        }
        client.makeTunnel(17593, 17593, QStringLiteral("UDP"), QStringLiteral("Halvory"));
        if (c.ownAddress) sendUdp(node, kNodeIp, kNodeIp, 1900, ssdpAnswer("http://192.168.77.2:5000/rootDesc.xml"));

        ASSERT_TRUE(waitUntil([&] { return !rec.errors.empty(); }, 3000));
        EXPECT_EQ(rec.errors, std::vector<QString>{QStringLiteral("Time expired!")});
        EXPECT_TRUE(rec.stages.empty());

        // Once the search has ended, even a valid answer is not taken.
        sendUdp(gatewayHost, kGatewayIp, kNodeIp, 1900, valid);
        pumpEvents(300);
        EXPECT_EQ(gateway->requests().size(), requestsBefore);
        EXPECT_EQ(rec.errors.size(), 1u);
    }
}

TEST_F(UpnpLan, TunnelClientRefusesAnUnknownProtocol) {
    UPNPConnection client(lanEntry());
    Record rec;
    rec.watch(client);
    client.makeTunnel(17593, 17593, QStringLiteral("tcp"), QStringLiteral("Halvory"));
    EXPECT_EQ(rec.errors, std::vector<QString>{QStringLiteral("Invalid protocol")});
    pumpEvents(300);
    EXPECT_TRUE(gateway->searches().empty());
    EXPECT_EQ(rec.errors.size(), 1u);
}

// A gateway that refuses every port: each refusal is reported and retried on
// a new random port, until the retries run out.
TEST_F(UpnpLan, TunnelClientRetriesOtherPortsABoundedNumberOfTimes) {
    gateway->onSearch([](const SsdpDatagram&) { return answerWith(url("/rootDesc.xml")); });
    gateway->onHttp([](const HttpRequest& r) {
        if (r.soapAction() == "GetSpecificPortMappingEntry") return HttpResponse{500, soapFault(718, "ConflictInMappingEntry")};
        return goodGateway(r);
    });

    UPNPConnection client(lanEntry());
    Record rec;
    rec.watch(client);
    client.makeTunnel(17593, 17593, QStringLiteral("TCP"), QStringLiteral("Halvory"));

    const size_t expectedErrors = UPNPConnection::MaxErrorRetries + 2;
    ASSERT_TRUE(waitUntil([&] { return rec.errors.size() >= expectedErrors; }, 15000));
    pumpEvents(500);

    ASSERT_EQ(rec.errors.size(), expectedErrors);
    for (size_t i = 0; i + 1 < rec.errors.size(); ++i) EXPECT_EQ(rec.errors[i], QStringLiteral("ConflictInMappingEntry"));
    EXPECT_NE(rec.errors.back(), QStringLiteral("ConflictInMappingEntry"));

    const auto checks = gateway->requests("GetSpecificPortMappingEntry");
    ASSERT_EQ(checks.size(), static_cast<size_t>(UPNPConnection::MaxErrorRetries + 1));
    EXPECT_EQ(externalPortOf(checks[0]), 17593);
    for (size_t i = 1; i < checks.size(); ++i) {
        EXPECT_GE(externalPortOf(checks[i]), 1000);
        EXPECT_LE(externalPortOf(checks[i]), 1999);
    }
    EXPECT_EQ(client.getPort(), externalPortOf(checks.back()));
    EXPECT_TRUE(gateway->requests("AddPortMapping").empty());
    EXPECT_EQ(rec.successes, 0);
    EXPECT_EQ(client.getState(), UPNPConnection::StateIdle);
}

// A gateway whose description leads nowhere, or whose answers are unusable,
// ends the chain with an error and never maps a port.
TEST_F(UpnpLan, TunnelClientReportsBrokenGatewayAnswers) {
    struct Case {
        const char* name;
        FakeGateway::HttpHandler handler;
    };
    const Case cases[] = {
        {"description fetch fails", [](const HttpRequest&) { return HttpResponse{404, "no"}; }},
        {"no WANIPConnection service",
         [](const HttpRequest& r) {
             if (r.method == "GET") return HttpResponse{200, deviceDescription({{"urn:x:service:Other:1", "/ctl"}})};
             return goodGateway(r);
         }},
        {"description larger than the client reads",
         [](const HttpRequest& r) {
             if (r.method == "GET")
                 return HttpResponse{200, std::string(UPNPConnection::MaxReplyBytes + 4096, ' ')};
             return goodGateway(r);
         }},
        {"control URL that names another host",
         [](const HttpRequest& r) {
             if (r.method == "GET") return HttpResponse{200, deviceDescription({{kServiceType, "@192.168.77.9/ctl"}})};
             return goodGateway(r);
         }},
    };
    gateway->onSearch([](const SsdpDatagram&) { return answerWith(url("/rootDesc.xml")); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gateway->onHttp(c.handler);
        const size_t before = gateway->requests().size();
        UPNPConnection client(lanEntry());
        Record rec;
        rec.watch(client);
        client.makeTunnel(17593, 17593, QStringLiteral("TCP"), QStringLiteral("Halvory"));
        ASSERT_TRUE(waitUntil([&] { return !rec.errors.empty(); }, 5000));
        pumpEvents(300);
        EXPECT_EQ(rec.errors.size(), 1u);
        EXPECT_EQ(rec.successes, 0);
        // Only the description was fetched from the gateway.
        EXPECT_EQ(gateway->requests().size(), before + 1);
    }
}

TEST(UpnpConnection, ExternalAddressAnswerThatIsNotWellFormedStillEndsTheWalk) {
    NetNamespace alone("upnp-alone");
    NetNamespaceScope scope(alone);
    ASSERT_TRUE(scope.ok());
    UPNPConnection client(std::make_shared<QNetworkAddressEntry>());
    int extracted = 0;
    QObject::connect(&client, &UPNPConnection::extAddressExtracted, [&] { ++extracted; });
    client.extractExternalIP(QStringLiteral("<a><NewExternalIPAddress>198.51.100.4</b><NewExternalIPAddress>"));
    EXPECT_EQ(extracted, 1);
    client.extractExternalIP(QStringLiteral("no xml at all"));
    EXPECT_EQ(extracted, 2);
    EXPECT_TRUE(client.getExternalAddress().isEmpty() ||
                client.getExternalAddress() == QStringLiteral("198.51.100.4"));
}
