/*
 * Plays a UPnP gateway on one background thread that polls a wake pipe, the SSDP socket and the
 * HTTP listener. Each datagram or request is parsed, recorded under the mutex and passed to the
 * test's handler, whose answer is sent after the lock is released. The constructor returns once
 * the sockets are listening or setup has failed, so ok() is final by then. The destructor wakes
 * the thread through the pipe and joins it before closing the descriptors. The free functions at
 * the end build the SSDP, XML and SOAP texts that handlers can return.
 */
#include "fake_gateway.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <future>

namespace testnet {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Strips spaces and tabs only. Text made of nothing else returns early, since find_last_not_of
// would have no position to give.
std::string trim(const std::string& text) {
    const auto start = text.find_first_not_of(" \t");
    if (start == std::string::npos) return {};
    const auto end = text.find_last_not_of(" \t");
    return text.substr(start, end - start + 1);
}

// send() may accept only part of the data, so the loop continues from what was taken. MSG_NOSIGNAL
// turns a closed peer into an error return; otherwise SIGPIPE could end the whole test process.
bool sendAll(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

}  // namespace

// The first matching header wins when a name is repeated.
std::string HttpRequest::header(const std::string& name) const {
    const std::string wanted = lower(name);
    for (const auto& [key, value] : headers)
        if (lower(key) == wanted) return value;
    return {};
}

// The header value looks like "urn:...#AddPortMapping", usually in quotes. Everything up to the
// first '#' is cut, then one closing quote. A missing header or a value without '#' gives an empty
// string.
std::string HttpRequest::soapAction() const {
    std::string value = header("SOAPAction");
    const auto hash = value.find('#');
    if (hash == std::string::npos) return {};
    value = value.substr(hash + 1);
    if (!value.empty() && value.back() == '"') value.pop_back();
    return value;
}

FakeGateway::FakeGateway(const NetNamespace& ns, std::string lanAddress, uint16_t httpPort)
    : ns_(ns.name()), lanAddress_(std::move(lanAddress)), httpPort_(httpPort) {
    // Without the pipe the thread could not be stopped, so none is started and ok() stays false.
    if (::pipe(wake_) != 0) {
        ready_ = -1;
        return;
    }
    std::promise<void> started;
    auto startedFuture = started.get_future();
    // A socket belongs to the network namespace of the thread that creates it, so the sockets are
    // made here, after the thread has entered the namespace, and not in the constructor's own
    // thread.
    thread_ = std::thread([this, &started] {
        const bool up = enterNamespace(ns_);
        if (up) {
            udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        }
        const int one = 1;
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        ip_mreq group{};
        ::inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
        ::inet_pton(AF_INET, lanAddress_.c_str(), &group.imr_interface);
        // If entering the namespace failed, both descriptors are still -1 and setup stops here.
        bool ok = up && udp_ >= 0 && tcp_ >= 0;
        if (ok) {
            ::setsockopt(udp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            ::setsockopt(udp_, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
            // The IP_PKTINFO option set just above makes the kernel attach the destination address
            // that handleDatagram() looks for. Joining the group on lanAddress_ selects the
            // interface on which multicast searches are received.
            any.sin_port = htons(1900);
            ok = ::bind(udp_, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
                 ::setsockopt(udp_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0;
        }
        if (ok) {
            ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            any.sin_port = htons(httpPort_);
            ok = ::bind(tcp_, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
                 ::listen(tcp_, 16) == 0;
        }
        // Stored before the promise is fulfilled, so the constructor's caller sees 1 or -1 and not
        // the starting value 0.
        ready_ = ok ? 1 : -1;
        started.set_value();
        // Runs until the destructor writes to the pipe. After a failed setup the thread simply
        // ends and waits to be joined.
        if (ok) serve();
    });
    startedFuture.wait();
}

// The join comes before the closes, so the serving thread cannot touch a descriptor that is
// already closed or reused. If the pipe failed there is no thread to join.
FakeGateway::~FakeGateway() {
    if (wake_[1] >= 0) {
        const char byte = 0;
        [[maybe_unused]] auto n = ::write(wake_[1], &byte, 1);
    }
    if (thread_.joinable()) thread_.join();
    for (int fd : {udp_, tcp_, wake_[0], wake_[1]})
        if (fd >= 0) ::close(fd);
}

// Handlers may be replaced while the gateway is serving, but not from inside a handler: those run
// with mutex_ held, and std::mutex cannot be locked twice by one thread.
void FakeGateway::onSearch(SearchHandler handler) {
    std::lock_guard lock(mutex_);
    searchHandler_ = std::move(handler);
}

void FakeGateway::onHttp(HttpHandler handler) {
    std::lock_guard lock(mutex_);
    httpHandler_ = std::move(handler);
}

// Returns a copy, so the caller can walk it while the thread goes on recording.
std::vector<SsdpDatagram> FakeGateway::searches() const {
    std::lock_guard lock(mutex_);
    return searches_;
}

std::vector<HttpRequest> FakeGateway::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Takes no lock itself because requests() already does, and filters the copy that it returns.
std::vector<HttpRequest> FakeGateway::requests(const std::string& action) const {
    std::vector<HttpRequest> out;
    for (auto& request : requests())
        if (request.soapAction() == action) out.push_back(request);
    return out;
}

// Handles one event at a time, so a slow HTTP client also delays search answers and shutdown.
void FakeGateway::serve() {
    for (;;) {
        pollfd fds[3] = {{wake_[0], POLLIN, 0}, {udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
        // An interrupted poll() is simply retried.
        if (::poll(fds, 3, -1) < 0) continue;
        // The pipe is checked first, so shutdown wins over traffic that is waiting.
        if (fds[0].revents) return;
        if (fds[1].revents & POLLIN) handleDatagram();
        if (fds[2].revents & POLLIN) {
            const int client = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                handleClient(client);
                ::close(client);
            }
        }
    }
}

// Uses recvmsg() because the destination address arrives as control data, which recvfrom() does
// not deliver.
void FakeGateway::handleDatagram() {
    // Larger than the biggest UDP payload over IPv4 (65507 bytes), so a datagram is not cut.
    char buffer[65536];
    char control[256];
    sockaddr_in from{};
    iovec iov{buffer, sizeof buffer};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(udp_, &message, 0);
    if (n < 0) return;

    SsdpDatagram datagram;
    datagram.data.assign(buffer, static_cast<size_t>(n));
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    datagram.source = text;
    datagram.sourcePort = ntohs(from.sin_port);
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            // Copied out because control data need not be aligned for in_pktinfo. The address lets
            // a test tell a multicast search from a unicast one.
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            ::inet_ntop(AF_INET, &info.ipi_addr, text, sizeof text);
            datagram.destination = text;
        }
    }

    std::vector<std::string> answers;
    {
        // The search is recorded even when no handler is set. The block ends before sending, so
        // the lock covers the handler but not the socket calls.
        std::lock_guard lock(mutex_);
        searches_.push_back(datagram);
        if (searchHandler_) answers = searchHandler_(datagram);
    }
    for (const auto& answer : answers)
        ::sendto(udp_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
}

// Serves one request per connection; the caller closes the descriptor.
void FakeGateway::handleClient(int fd) {
    // A client that stays silent for 3 seconds makes recv() fail, so it cannot hold the only
    // thread, and the destructor's join, forever.
    timeval limit{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string data;
    char buffer[4096];
    size_t headerEnd = std::string::npos;
    // Searches all data received so far, so a blank line split between two reads is still found.
    // If the client stops before it, nothing is recorded.
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        data.append(buffer, static_cast<size_t>(n));
    }

    HttpRequest request;
    const std::string head = data.substr(0, headerEnd);
    size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const auto space = requestLine.find(' ');
    request.method = requestLine.substr(0, space);
    // The target lies between the first and the last space: in "POST /ctl HTTP/1.1" these are at 4
    // and 9, which leaves the 4 characters "/ctl".
    request.target = requestLine.substr(space + 1, requestLine.rfind(' ') - space - 1);
    // head excludes the final line break, so the last header line finds no further one; lineEnd
    // becomes npos and the loop ends after that line is stored.
    while (lineEnd != std::string::npos && lineEnd < head.size()) {
        const size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const auto colon = line.find(':');
        if (colon != std::string::npos)
            request.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    }
    const std::string length = request.header("Content-Length");
    const size_t bodyLength = length.empty() ? 0 : std::stoul(length);
    // Skips the 4 bytes of the blank line. Part or all of the body may have arrived with the
    // headers.
    request.body = data.substr(headerEnd + 4);
    while (request.body.size() < bodyLength) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // A body cut short by a timeout or a close is still recorded, as far as it came.
        if (n <= 0) break;
        request.body.append(buffer, static_cast<size_t>(n));
    }

    HttpResponse response;
    {
        std::lock_guard lock(mutex_);
        // Recorded before the handler runs. The handler must not call requests() or searches(),
        // which would lock mutex_ again.
        requests_.push_back(request);
        if (httpHandler_)
            response = httpHandler_(request);
        else
            response.status = 404;
    }
    // When pieces are given they replace body altogether.
    std::vector<std::string> pieces = response.pieces;
    if (pieces.empty()) pieces.push_back(response.body);
    // Content-Length covers all pieces, so the client knows the full size from the start and has
    // to wait for the rest.
    size_t total = 0;
    for (const auto& piece : pieces) total += piece.size();

    std::string header = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) +
                         "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: " +
                         std::to_string(total) + "\r\nConnection: close\r\n\r\n";
    if (!sendAll(fd, header)) return;
    for (size_t i = 0; i < pieces.size(); ++i) {
        // Pauses fall between pieces only: three pieces have two pauses.
        if (i > 0 && response.pauseMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(response.pauseMs));
        if (!sendAll(fd, pieces[i])) return;
    }
    ::shutdown(fd, SHUT_WR);
}

// The closing blank line ends the header block; an SSDP answer has no body.
std::string ssdpAnswer(const std::string& location) {
    return "HTTP/1.1 200 OK\r\n"
           "CACHE-CONTROL: max-age=120\r\n"
           "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
           "USN: uuid:7d2b1c3e-0000-4000-8000-000000000001::urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
           "EXT:\r\n"
           "SERVER: Test/1.0 UPnP/1.1 FakeGateway/1.0\r\n"
           "LOCATION: " + location + "\r\n"
           "\r\n";
}

// The services sit in a nested WANConnectionDevice, so a client has to search below the root
// device to find them. Types and control URLs are inserted unescaped, in the given order.
std::string deviceDescription(const std::vector<std::pair<std::string, std::string>>& services) {
    std::string list;
    for (const auto& [type, control] : services)
        list += "<service><serviceType>" + type + "</serviceType><serviceId>urn:upnp-org:serviceId:X</serviceId>"
                "<SCPDURL>/scpd.xml</SCPDURL><controlURL>" + control + "</controlURL>"
                "<eventSubURL>/evt</eventSubURL></service>\r\n";
    return "<?xml version=\"1.0\"?>\r\n"
           "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\r\n"
           "<specVersion><major>1</major><minor>0</minor></specVersion>\r\n"
           "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>\r\n"
           "<friendlyName>Test gateway</friendlyName>\r\n"
           "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>\r\n"
           "<serviceList>\r\n" + list + "</serviceList></device></deviceList></device>\r\n"
           "</root>\r\n";
}

// inner is inserted as raw XML, so the caller supplies whole elements. The action name forms the
// element name, as in u:GetExternalIPAddressResponse.
std::string soapResponse(const std::string& action, const std::string& inner) {
    return "<?xml version=\"1.0\"?>\r\n"
           "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
           "<u:" + action + "Response xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">" +
           inner + "</u:" + action + "Response></s:Body></s:Envelope>\r\n";
}

// Builds the body only. HttpResponse defaults to status 200, so a handler that wants an HTTP error
// must set the status itself.
std::string soapFault(int code, const std::string& description) {
    return "<?xml version=\"1.0\"?>\r\n"
           "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><s:Fault>"
           "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
           "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" + std::to_string(code) +
           "</errorCode><errorDescription>" + description + "</errorDescription></UPnPError>"
           "</detail></s:Fault></s:Body></s:Envelope>\r\n";
}

}  // namespace testnet
