// The userspace transport, on wireguard-go and on a fake control socket.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <memory>

#include <gtest/gtest.h>

#include "common/oracle.h"

#include "wg/wg_test_support.h"
#include "wireguard/config.h"
#include "wireguard/ipc.h"
#include "wireguard/setconf.h"

namespace {

// Turns the raw key of a record into base64 text, the form KeyPair holds, so the two can be
// compared directly.
std::string key_of(const uint8_t key[WG_KEY_LEN_BYTES]) {
    char text[WG_KEY_LEN_BASE64];
    key_to_base64(text, key);
    return text;
}

std::string blocks_of(const wgdevice_peer* peer) {
    std::string text;
    for (const wgdevice_allowedip* ip = peer->first_allowedip; ip; ip = ip->next_allowedip) {
        char address[INET6_ADDRSTRLEN];
        // The cast gives both branches of the conditional a common pointer type, since the two
        // address types differ.
        inet_ntop(ip->family, ip->family == AF_INET ? static_cast<const void*>(&ip->ip4) : &ip->ip6, address,
                  sizeof(address));
        text += std::string(address) + "/" + std::to_string(ip->cidr) + ",";
    }
    return text;
}

// Gives each test a fresh network namespace. A skip or a fatal failure in SetUp keeps the test
// body from running, so the bodies use ns_ without checking it.
class WgUserspace : public ::testing::Test {
protected:
    void SetUp() override {
        if (!wgtest::private_run() || !wgtest::have_program("wireguard-go")) GTEST_SKIP() << "needs root and wireguard-go";
        ns_ = std::make_unique<testnet::NetNamespace>("wgus");
        ASSERT_TRUE(ns_->ok());
    }
    // Created only after the skip check, hence the pointer. Devices are locals of the test bodies
    // and are gone before this member is released.
    std::unique_ptr<testnet::NetNamespace> ns_;
};

// Writes a full configuration, frees it and reads the device into a new record, so what is
// compared comes from the device and not from the input.
TEST_F(WgUserspace, SettingsAndPeersReadBack) {
    wgtest::UserspaceDevice device("wgu0", ns_.get());
    ASSERT_TRUE(device.ok());
    const wgtest::KeyPair own = wgtest::make_key_pair(), a = wgtest::make_key_pair(), b = wgtest::make_key_pair();
    wgdevice* config = wgtest::record_from("wgu0", "[Interface]\nPrivateKey=" + own.private_key +
                                               "\nListenPort=51901\nFwMark=51820\n[Peer]\nPublicKey=" + a.public_key +
                                               "\nAllowedIPs=10.1.0.0/16,fd00::/64\nEndpoint=[fd00::7]:51820\n"
                                               "PersistentKeepalive=21\n[Peer]\nPublicKey=" + b.public_key +
                                               "\nAllowedIPs=192.0.2.1/32\nEndpoint=192.0.2.1:51820\n");
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(ipc_set_device(config), 0);
    free_wgdevice(config);

    wgdevice* read = nullptr;
    ASSERT_EQ(ipc_get_device(&read, "wgu0"), 0);
    EXPECT_STREQ(read->name, "wgu0");
    EXPECT_EQ(key_of(read->private_key), own.private_key);
    // The configuration gives only the private key; the public key read back has to be the one
    // derived from it.
    EXPECT_EQ(key_of(read->public_key), own.public_key);
    EXPECT_EQ(read->listen_port, 51901);
    EXPECT_EQ(read->fwmark, 51820u);
    // wireguard-go lists peers in its own order.
    std::vector<std::pair<std::string, std::string>> peers;
    for (wgdevice_peer* peer = read->first_peer; peer; peer = peer->next_peer)
        peers.emplace_back(key_of(peer->public_key), blocks_of(peer));
    // The keys are random, so neither list has a known order. Both are sorted by key, and each
    // peer's blocks travel with it in the pair.
    std::sort(peers.begin(), peers.end());
    std::vector<std::pair<std::string, std::string>> expected = {{a.public_key, "10.1.0.0/16,fd00::/64,"},
                                                                 {b.public_key, "192.0.2.1/32,"}};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(peers, expected);
    for (wgdevice_peer* peer = read->first_peer; peer; peer = peer->next_peer) {
        // Only the first configured peer has a keepalive and an IPv6 endpoint, so the other is
        // passed over.
        if (key_of(peer->public_key) != a.public_key) continue;
        EXPECT_EQ(peer->persistent_keepalive_interval, 21);
        // The family says which member of the address union is valid, so it is checked before the
        // IPv6 port is read. The port is stored in network byte order.
        ASSERT_EQ(peer->endpoint.addr.sa_family, AF_INET6);
        EXPECT_EQ(ntohs(peer->endpoint.addr6.sin6_port), 51820);
    }
    free_wgdevice(read);
}

// A single peer with 3000 blocks makes a message of more than 36,000 characters each way, so it
// cannot be handled as one small read or write.
TEST_F(WgUserspace, ThousandsOfBlocksKeepTheirOrder) {
    wgtest::UserspaceDevice device("wgu1", ns_.get());
    ASSERT_TRUE(device.ok());
    const wgtest::KeyPair peer = wgtest::make_key_pair();
    std::string blocks, expected;
    for (int i = 0; i < 3000; ++i) {
        // Descending, so an implementation that sorted them would show it.
        const int n = 2999 - i;
        const std::string block = "10." + std::to_string(n / 250) + "." + std::to_string(n % 250) + ".0/24";
        // Commas stand between the blocks in the configuration, but after every block in the
        // expected text, as blocks_of writes them.
        blocks += (i ? "," : "") + block;
        expected += block + ",";
    }
    wgdevice* config = wgtest::record_from("wgu1", "[Peer]\nPublicKey=" + peer.public_key + "\nAllowedIPs=" + blocks + "\n");
    ASSERT_NE(config, nullptr);
    ASSERT_EQ(ipc_set_device(config), 0);
    free_wgdevice(config);
    wgdevice* read = nullptr;
    ASSERT_EQ(ipc_get_device(&read, "wgu1"), 0);
    ASSERT_NE(read->first_peer, nullptr);
    // The blocks must all sit in one peer record and not be spread over several.
    EXPECT_EQ(read->first_peer->next_peer, nullptr);
    EXPECT_EQ(blocks_of(read->first_peer), expected);
    free_wgdevice(read);
}

// The device runs with a, b and c, and the wanted configuration names b and d. sync_conf compares
// the two and extends the wanted record; applying it is a separate step.
TEST_F(WgUserspace, SyncRemovesUnnamedPeers) {
    wgtest::UserspaceDevice device("wgu2", ns_.get());
    ASSERT_TRUE(device.ok());
    const wgtest::KeyPair a = wgtest::make_key_pair(), b = wgtest::make_key_pair(), c = wgtest::make_key_pair(),
                          d = wgtest::make_key_pair();
    wgdevice* running = wgtest::record_from("wgu2", "[Peer]\nPublicKey=" + a.public_key + "\n[Peer]\nPublicKey=" + b.public_key +
                                                "\n[Peer]\nPublicKey=" + c.public_key + "\n");
    ASSERT_EQ(ipc_set_device(running), 0);
    free_wgdevice(running);

    wgdevice* wanted = wgtest::record_from("wgu2", "[Peer]\nPublicKey=" + b.public_key + "\nAllowedIPs=10.2.0.0/16\n[Peer]\nPublicKey=" +
                                               d.public_key + "\n");
    ASSERT_TRUE(sync_conf(wanted));
    int removals = 0;
    for (wgdevice_peer* peer = wanted->first_peer; peer; peer = peer->next_peer)
        if (peer->flags & WGPEER_REMOVE_ME) ++removals;
    EXPECT_EQ(removals, 2);
    ASSERT_EQ(ipc_set_device(wanted), 0);
    free_wgdevice(wanted);

    // The wg program reads the result independently: a and c are gone, b stays and d is new.
    std::vector<std::string> peers = Oracle::lines(device.wg("show wgu2 peers"));
    std::sort(peers.begin(), peers.end());
    std::vector<std::string> expected = {b.public_key, d.public_key};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(peers, expected);

    // A configuration without peers is applied without reading the interface.
    wgdevice* empty = wgtest::record_from("absent0", "[Interface]\nListenPort=9\n");
    EXPECT_TRUE(sync_conf(empty));
    free_wgdevice(empty);
}

// A Unix socket at a control socket's path, with nothing listening.
void make_stale_socket(const std::string& path) {
    // The directory may exist already, so the result is ignored.
    mkdir("/var/run/wireguard", 0755);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    // bind creates the socket file, and closing the descriptor does not remove it. A later connect
    // finds the path but is refused, which is what makes the socket stale.
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    close(fd);
}

TEST_F(WgUserspace, StaleSocketGoesAtTheFirstListing) {
    make_stale_socket("/var/run/wireguard/stale0.sock");
    struct stat st;
    ASSERT_EQ(stat("/var/run/wireguard/stale0.sock", &st), 0);
    char* list = nullptr;
    // Listing inside the test's own namespace keeps interfaces of the surrounding one out of the
    // result, so the list must be empty.
    wgtest::in_namespace(*ns_, [&] { list = ipc_list_devices(); });
    ASSERT_NE(list, nullptr);
    // An empty list is a valid pointer to a lone terminator, not null, and the caller frees it.
    EXPECT_EQ(list[0], '\0');
    std::free(list);
    EXPECT_NE(stat("/var/run/wireguard/stale0.sock", &st), 0);

    // A read of a name whose socket is stale goes to the kernel.
    make_stale_socket("/var/run/wireguard/stale1.sock");
    wgdevice* device = nullptr;
    // The error is the one from the kernel path, and the stale file is removed on the way there.
    EXPECT_EQ(ipc_get_device(&device, "stale1"), -EPROTONOSUPPORT);
    EXPECT_NE(stat("/var/run/wireguard/stale1.sock", &st), 0);
}

// Serves one connection on a control socket with a fixed answer.
class FakeControlSocket {
public:
    FakeControlSocket(const std::string& name, std::string answer) : path_("/var/run/wireguard/" + name + ".sock") {
        mkdir("/var/run/wireguard", 0755);
        // bind fails on a path that exists, so a leftover file goes first.
        unlink(path_.c_str());
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        // Listening starts before the thread does, so a client can connect as soon as the
        // constructor returns, even if accept has not been reached yet.
        listen(fd_, 4);
        server_ = std::thread([this, answer = std::move(answer)] {
            // The first connection is the presence check; the second is the request.
            for (int i = 0; i < 2; ++i) {
                const int client = accept(fd_, nullptr, nullptr);
                if (client < 0) return;
                if (i == 1) {
                    std::string request;
                    char chunk[512];
                    ssize_t got;
                    // A request ends with a blank line and may arrive in several pieces, so
                    // reading goes on until that line or the end of the stream.
                    while (request.find("\n\n") == std::string::npos && (got = read(client, chunk, sizeof(chunk))) > 0)
                        request.append(chunk, static_cast<size_t>(got));
                    // Stored before the answer goes out, so the request is in place once the
                    // client has its answer.
                    received = request;
                    [[maybe_unused]] ssize_t sent = write(client, answer.data(), answer.size());
                }
                close(client);
            }
        });
    }
    ~FakeControlSocket() {
        // Shutting the socket down wakes a thread still blocked in accept, which then returns an
        // error and ends the loop. Without it the join below could wait forever when fewer than
        // two connections were made.
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        server_.join();
        unlink(path_.c_str());
    }
    std::string received;

private:
    std::string path_;
    int fd_ = -1;
    std::thread server_;
};

TEST_F(WgUserspace, FakeSocketAnswers) {
    // 64 hexadecimal digits make a key of 32 bytes.
    const std::string key_hex(64, 'a');
    {
        // The answer ends without an errno line, which counts as a protocol error even though its
        // one setting is readable.
        FakeControlSocket fake("fake0", "listen_port=5\n\n");
        // A pointer that is not null shows that a failed read resets it to null. Likewise errno is
        // cleared so that the value checked comes from this call.
        wgdevice* device = reinterpret_cast<wgdevice*>(1);
        errno = 0;
        EXPECT_EQ(ipc_get_device(&device, "fake0"), -EPROTO);
        EXPECT_EQ(errno, EPROTO);
        EXPECT_EQ(device, nullptr);
    }
    {
        // The error number in the answer is passed on unchanged: -22 as the result and 22 in
        // errno. The request carries only the setting that the record holds, then the blank line.
        FakeControlSocket fake("fake1", "errno=-22\n\n");
        wgdevice* config = wgtest::record_from("fake1", "[Interface]\nListenPort=5\n");
        errno = 0;
        EXPECT_EQ(ipc_set_device(config), -22);
        EXPECT_EQ(errno, 22);
        free_wgdevice(config);
        EXPECT_EQ(fake.received, "set=1\nlisten_port=5\n\n");
    }
    {
        // The peer begins well but its endpoint has no numeric port. The read fails as a whole,
        // and the peer parsed so far is not handed out.
        FakeControlSocket fake("fake2", "public_key=" + key_hex + "\nendpoint=[::1]:notaport\nerrno=0\n\n");
        wgdevice* device = reinterpret_cast<wgdevice*>(1);
        EXPECT_EQ(ipc_get_device(&device, "fake2"), -ENETUNREACH);
        EXPECT_EQ(errno, ENETUNREACH);
        EXPECT_EQ(device, nullptr);
        EXPECT_EQ(fake.received, "get=1\n\n");
    }
    {
        // A public_key line opens a peer, and the lines after it belong to that peer. The
        // unfamiliar protocol_version line is passed over without an error.
        FakeControlSocket fake("fake3", "private_key=" + key_hex + "\nlisten_port=7\nprotocol_version=1\npublic_key=" + key_hex +
                                            "\nrx_bytes=9\nallowed_ip=10.0.0.0/8\nerrno=0\n\n");
        wgdevice* device = nullptr;
        ASSERT_EQ(ipc_get_device(&device, "fake3"), 0);
        EXPECT_EQ(device->listen_port, 7);
        // The answer has no public key for the interface itself; the flag is set because one
        // follows from the private key.
        EXPECT_TRUE(device->flags & WGDEVICE_HAS_PUBLIC_KEY);
        ASSERT_NE(device->first_peer, nullptr);
        EXPECT_EQ(device->first_peer->rx_bytes, 9u);
        EXPECT_EQ(blocks_of(device->first_peer), "10.0.0.0/8,");
        free_wgdevice(device);
    }
}

}  // namespace
