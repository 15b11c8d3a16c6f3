#pragma once
// A small Internet gateway device for the UPnP tests: it answers SSDP
// searches on UDP port 1900 and serves HTTP (device description and SOAP
// control) on one TCP port, from a thread that lives in the test's network
// namespace. The test decides every answer and reads back what arrived.

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/net_namespace.h"

namespace testnet {

struct SsdpDatagram {
    std::string data;
    std::string source;       // sender address
    uint16_t sourcePort = 0;
    std::string destination;  // address the datagram was sent to
};

struct HttpRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // as received
    std::string body;

    // The value of a header, name compared without letter case; empty if absent.
    std::string header(const std::string& name) const;
    // The SOAP action named by the SOAPAction header ("…#Action" → "Action").
    std::string soapAction() const;
};

struct HttpResponse {
    HttpResponse() = default;
    HttpResponse(int code, std::string text) : status(code), body(std::move(text)) {}

    int status = 200;
    std::string body;
    // When set, the body is sent in these pieces with a pause between them.
    std::vector<std::string> pieces;
    int pauseMs = 0;
};

class FakeGateway {
public:
    using SearchHandler = std::function<std::vector<std::string>(const SsdpDatagram&)>;
    using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

    // lanAddress: the gateway's address on the test LAN, where it joins the
    // SSDP multicast group.
    FakeGateway(const NetNamespace& ns, std::string lanAddress, uint16_t httpPort);
    ~FakeGateway();
    FakeGateway(const FakeGateway&) = delete;
    FakeGateway& operator=(const FakeGateway&) = delete;

    bool ok() const { return ready_.load() == 1; }

    // Answers to each search datagram (each answer is one datagram back to the sender).
    void onSearch(SearchHandler handler);
    void onHttp(HttpHandler handler);

    std::vector<SsdpDatagram> searches() const;
    std::vector<HttpRequest> requests() const;
    // Requests whose SOAPAction names the action.
    std::vector<HttpRequest> requests(const std::string& action) const;

private:
    void serve();
    void handleDatagram();
    void handleClient(int fd);

    std::string ns_;
    std::string lanAddress_;
    uint16_t httpPort_;
    int udp_ = -1;
    int tcp_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<int> ready_{0};  // 0 starting, 1 serving, -1 failed

    mutable std::mutex mutex_;  // guards the handlers and the records below
    SearchHandler searchHandler_;
    HttpHandler httpHandler_;
    std::vector<SsdpDatagram> searches_;
    std::vector<HttpRequest> requests_;

    std::thread thread_;
};

// Texts a gateway sends.
std::string ssdpAnswer(const std::string& location);
std::string deviceDescription(const std::vector<std::pair<std::string, std::string>>& services);
std::string soapResponse(const std::string& action, const std::string& inner);
std::string soapFault(int code, const std::string& description);

}  // namespace testnet
