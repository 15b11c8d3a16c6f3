// Public address and country: two local geolocation stubs, the fallback over
// TLS with a certificate authority made by the test, and the addresses peers
// report.

#include <fstream>

#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "common/net_namespace.h"
#include "common/oracle.h"
#include "net_support.h"
#include "utils/halvory_settings.h"

using namespace nettest;

namespace {

// Runs the public address lookup against a child process that plays both geolocation services, one
// plain and one over TLS. Before each test, SetUp makes a throwaway certificate authority, trusts
// it process-wide, starts the stub and writes its two ports into the settings. Tests then build a
// Peer, ask for addresses, and compare the answers and log with the request lines the stub prints.
// The last test needs no stub and feeds addresses straight to the manager.
class PublicAddressTest : public ::testing::Test {
protected:
    Workspace workspace;
    QProcess stub;
    std::vector<std::string> requests;

    void SetUp() override {
        // A certificate authority and a certificate for 127.0.0.1 it signs.
        const std::string dir = workspace.path().string();
        auto openssl = [&](const std::vector<std::string>& args) {
            const auto result = Oracle::run("openssl", args);
            ASSERT_EQ(result.exit_code, 0) << result.err;
        };
        openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Test CA", "-keyout",
                 dir + "/ca.key", "-out", dir + "/ca.pem"});
        openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", dir + "/server.key",
                 "-out", dir + "/server.csr"});
        {
            std::ofstream(dir + "/san.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
        }
        openssl({"x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key",
                 "-CAcreateserial", "-days", "2", "-extfile", dir + "/san.cnf", "-out", dir + "/server.pem"});

        // Starts from the current default so the authorities already there stay, then adds the
        // test's own. Without it the fallback's certificate would not verify.
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(QSslCertificate::fromPath(QString::fromStdString(dir + "/ca.pem")));
        QSslConfiguration::setDefaultConfiguration(tls);

        stub.start(QStringLiteral("/usr/bin/python3"),
                   {QStringLiteral(HALVORY_TEST_SOURCE_DIR "/net/geolocation_stub.py"),
                    QString::fromStdString(dir + "/server.pem"), QString::fromStdString(dir + "/server.key")});
        ASSERT_TRUE(stub.waitForStarted(10000));
        // The stub's first line has three words, the last two being the primary and fallback
        // ports. Waiting for it means the ports are known before any lookup, and the size check
        // guards the indexing below.
        ASSERT_TRUE(testnet::waitUntil([&] { return stub.canReadLine(); }, 10000));
        const QStringList ready = QString::fromUtf8(stub.readLine()).trimmed().split(' ');
        ASSERT_EQ(ready.size(), 3);
        HalvorySettings settings = Utils::read_settings();
        settings.geolocation_service = "127.0.0.1:" + ready[1].toStdString();
        settings.geolocation_fallback = "127.0.0.1:" + ready[2].toStdString();
        Utils::write_settings(settings);
    }
    void TearDown() override {
        stub.kill();
        stub.waitForFinished(5000);
    }
    // Takes whole lines already buffered and does not wait, so callers pump events first. The
    // exchange empties the member, so each call returns just the requests since the last one.
    std::vector<std::string> take_requests() {
        while (stub.canReadLine()) requests.push_back(QString::fromUtf8(stub.readLine()).trimmed().toStdString());
        return std::exchange(requests, {});
    }
};

TEST_F(PublicAddressTest, PrimaryAnswersAndNamesAreNormalised) {
    Peer peer("node-a");
    testing_support::LogCapture log;
    const auto own = peer.manager->getPublicIPAndCountry(QString());
    EXPECT_EQ(own.first, QStringLiteral("203.0.113.9"));
    EXPECT_EQ(own.second, QStringLiteral("United States"));
    EXPECT_TRUE(log.contains("Country: United States"));

    const auto asked = peer.manager->getPublicIPAndCountry(QStringLiteral("198.51.100.20"));
    EXPECT_EQ(asked.second, QStringLiteral("United States"));
    testnet::pumpEvents(100);
    // An empty argument asks for /json and an address is appended to that path. No fallback line
    // appears, so the primary's answers were enough.
    EXPECT_EQ(take_requests(), (std::vector<std::string>{"primary /json", "primary /json/198.51.100.20"}));

    // A known address comes from the cache; the node's own never does.
    EXPECT_EQ(peer.manager->getPublicIPAndCountry(QStringLiteral("198.51.100.20")).second,
              QStringLiteral("United States"));
    peer.manager->getPublicIPAndCountry(QString());
    testnet::pumpEvents(100);
    // One line for two lookups: the repeated address sent nothing, while the empty argument asked
    // again.
    EXPECT_EQ(take_requests(), std::vector<std::string>{"primary /json"});
}

TEST_F(PublicAddressTest, FailuresOfThePrimaryFallBackOverTls) {
    Peer peer("node-a");
    struct Case {
        const char* ip;
        const char* logged;
    };
    // The address picks the failure, and each has its own log text after a common prefix.
    const std::vector<Case> cases = {
        {"10.0.0.1", "Get public ip error: "},
        {"10.0.0.2", "Get public ip error: Failed to parse JSON:"},
        {"10.0.0.3", "Get public ip error: JSON is not an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ip);
        testing_support::LogCapture log;
        const auto answer = peer.manager->getPublicIPAndCountry(QString::fromLatin1(c.ip));
        EXPECT_EQ(answer.first, QString::fromLatin1(c.ip));
        EXPECT_EQ(answer.second, QStringLiteral("United Kingdom"));
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
        // Each matching line adds 1, so the total must be exactly one critical entry per failed
        // primary lookup. The capture is new in each round, so earlier cases do not count.
        size_t critical = 0;
        for (const auto& line : Oracle::lines(log.text())) critical += line.find("[Critical]") != std::string::npos;
        EXPECT_EQ(critical, 1u);
        testnet::pumpEvents(100);
        const auto served = take_requests();
        ASSERT_FALSE(served.empty());
        // Only the last request is compared, because the fallback is asked after the primary.
        EXPECT_EQ(served.back(), std::string("fallback /api/json/") + c.ip);
    }

    testing_support::LogCapture log;
    const auto none = peer.manager->getPublicIPAndCountry(QStringLiteral("10.0.0.4"));
    // With no answer to give, both halves are empty; the asked address is not echoed as it is in
    // the loop above.
    EXPECT_TRUE(none.first.isEmpty());
    EXPECT_TRUE(none.second.isEmpty());
}

TEST(ReportedAddress, OnlyPublicAddressesAreKept) {
    Workspace workspace;
    Peer peer("node-a");
    peer.manager->set_public_ip("203.0.113.50");
    // Empty, loopback, unparsable and site-local texts must each leave the earlier value in place.
    for (const char* text : {"", "127.0.0.1", "::1", "not an address", "fec0::1"}) {
        peer.manager->set_public_ip(text);
        EXPECT_EQ(peer.manager->public_ip(), "203.0.113.50") << text;
    }
    // A further public address does replace the stored one, so the refusals above are not due to
    // the first value being locked.
    peer.manager->set_public_ip("198.51.100.1");
    EXPECT_EQ(peer.manager->public_ip(), "198.51.100.1");
}

}  // namespace
