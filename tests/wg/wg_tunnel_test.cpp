// Two hosts (network namespaces on a veth) whose wireguard-go devices are
// configured only through this layer carry TCP both ways.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/oracle.h"
#include "common/temp_dir.h"
#include "wg/wg_test_support.h"
#include "wireguard/config.h"
#include "wireguard/ipc.h"
#include "wireguard/setconf.h"
#include "wireguard/show.h"

namespace {

// Reads the device afresh on each call and returns one printed field. A failed read gives
// "(unreadable)", which makes the caller's comparison fail with a visible reason.
std::string field(const char* name, const char* param) {
    wgdevice* device = nullptr;
    if (ipc_get_device(&device, name) != 0) return "(unreadable)";
    size_t capacity = 200;
    // ugly_print may replace the block while growing it, so text is copied and freed only after
    // the call, through the updated pointer.
    char* text = static_cast<char*>(std::calloc(1, capacity));
    {
        std::lock_guard lock(printer_mutex());
        ugly_print(device, param, false, &text, &capacity);
    }
    std::string out = text;
    std::free(text);
    free_wgdevice(device);
    return out;
}

// The counterpart of field for the dump format: dump_print writes to standard output, so the text
// is taken by capture. The lock is released when the lambda returns, before the captured text is
// read.
std::string our_dump(const char* name) {
    wgdevice* device = nullptr;
    if (ipc_get_device(&device, name) != 0) return "(unreadable)";
    std::string out;
    wgtest::capture_stdout(
        [&] {
            std::lock_guard lock(printer_mutex());
            dump_print(device, false);
            return 0;
        },
        out);
    free_wgdevice(device);
    return out;
}

// Sends a line over TCP from one namespace to a listener in the other and
// returns what came back.
std::string tcp_exchange(const testnet::NetNamespace& from, const testnet::NetNamespace& to, const std::string& address) {
    // The listener runs in the background and answers one connection with the upper-cased data and
    // the address it saw as the sender. That address tells whether the traffic came through the
    // tunnel. The 30 second limit on accept lets it end even if nobody connects.
    const std::string server = "ip netns exec " + to.name() +
                               " /usr/bin/python3 -c 'import socket\n"
                               "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                               "s.bind((\"" + address + "\", 5000)); s.listen(1); s.settimeout(30)\n"
                               "c, peer = s.accept(); data = c.recv(100); c.sendall(data.upper() + b\" from \" + peer[0].encode())' &";
    // Listener and client start together, so the client retries a refused connection every 0.1
    // seconds, for up to 100 attempts.
    const std::string client = "ip netns exec " + from.name() +
                               " /usr/bin/python3 -c 'import socket, time\n"
                               "for attempt in range(100):\n"
                               "    try:\n"
                               "        c = socket.create_connection((\"" + address + "\", 5000), timeout=5); break\n"
                               "    except OSError: time.sleep(0.1)\n"
                               "c.sendall(b\"hello\"); print(c.recv(100).decode())'";
    // The final wait holds the shell until the background listener has ended, so none outlives the
    // exchange.
    return wgtest::shell(server + "\n" + client + "\nwait");
}

TEST(WgTunnel, TwoHostsConfiguredThroughTheLayer) {
    if (!wgtest::private_run() || !wgtest::have_program("wireguard-go")) GTEST_SKIP() << "needs root and wireguard-go";
    testnet::NetNamespace a("wgta"), b("wgtb");
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_TRUE(testnet::linkVeth(a, "veth0", b, "veth0"));
    ASSERT_TRUE(a.ip("addr add 198.18.0.1/24 dev veth0"));
    ASSERT_TRUE(b.ip("addr add 198.18.0.2/24 dev veth0"));
    // Declared after the namespaces, the devices are destroyed before them. Their names must
    // differ although each has its own network namespace, because the control sockets share one
    // directory.
    wgtest::UserspaceDevice wga("wga0", &a), wgb("wgb0", &b);
    ASSERT_TRUE(wga.ok() && wgb.ok());

    const wgtest::KeyPair ka = wgtest::make_key_pair(), kb = wgtest::make_key_pair();
    testing_support::TempDir dir;
    auto conf = [&](const std::string& file, const wgtest::KeyPair& own, const wgtest::KeyPair& peer, int port,
                    const std::string& allowed, const std::string& endpoint) {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before its path is returned.
        std::ofstream(dir.file(file)) << "[Interface]\nPrivateKey = " << own.private_key << "\nListenPort = " << port
                                      << "\n\n[Peer]\nPublicKey = " << peer.public_key << "\nAllowedIPs = " << allowed
                                      << "\nEndpoint = " << endpoint << "\n";
        return dir.file(file).string();
    };
    const std::string fa = conf("a.conf", ka, kb, 51820, "198.18.9.2/32", "198.18.0.2:51821");
    const std::string fb = conf("b.conf", kb, ka, 51821, "198.18.9.1/32", "198.18.0.1:51820");
    // argv borrows the characters of fa and fb, so both strings must outlive the calls. The first
    // element is the subcommand name, and the count of 3 includes it.
    const char* seta[] = {"setconf", "wga0", fa.c_str()};
    const char* setb[] = {"setconf", "wgb0", fb.c_str()};
    ASSERT_EQ(setconf_main(3, seta), 0);
    ASSERT_EQ(setconf_main(3, setb), 0);
    for (const char* name : {"wga0", "wgb0"}) {
        // The mark goes in by the command-line form of the parser, as a second change after
        // setconf. The record gets no interface name from these arguments, so it is filled in
        // before the call. The traffic below shows that the keys and peers set earlier stay in
        // place.
        const char* args[] = {"fwmark", "51820"};
        wgdevice* mark = config_read_cmd(args, 2);
        ASSERT_NE(mark, nullptr);
        std::strcpy(mark->name, name);
        EXPECT_EQ(ipc_set_device(mark), 0);
        free_wgdevice(mark);
    }
    // The /24 on the tunnel interface gives the route to the other host's tunnel address.
    ASSERT_TRUE(wga.ip("addr add 198.18.9.1/24 dev wga0") && wga.ip("link set wga0 up"));
    ASSERT_TRUE(wgb.ip("addr add 198.18.9.2/24 dev wgb0") && wgb.ip("link set wgb0 up"));

    EXPECT_EQ(tcp_exchange(a, b, "198.18.9.2"), "HELLO from 198.18.9.1\n");
    EXPECT_EQ(tcp_exchange(b, a, "198.18.9.1"), "HELLO from 198.18.9.2\n");

    for (const char* name : {"wga0", "wgb0"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(field(name, "fwmark"), "0xca6c\n");
        const std::string handshakes = field(name, "latest-handshakes");
        // The line is the peer key, a tab and the time in seconds. The number starts after the
        // tab, and a value above 0 means that a handshake took place.
        const size_t tab = handshakes.find('\t');
        ASSERT_NE(tab, std::string::npos) << handshakes;
        EXPECT_GT(std::strtoull(handshakes.c_str() + tab + 1, nullptr, 10), 0u) << handshakes;
        // Counters move while packets are in flight: compare once two reads agree.
        std::string ours, theirs;
        // Up to 50 attempts 200 ms apart, about 10 seconds. If the two never agree, the last pair
        // goes to the comparison below and shows the difference.
        for (int attempt = 0; attempt < 50; ++attempt) {
            ours = our_dump(name);
            theirs = wgtest::shell(std::string("wg show ") + name + " dump");
            if (ours == theirs) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        EXPECT_EQ(ours, theirs);
    }
}

// Each case fails before a device is needed, so the test runs without root.
TEST(WgTunnel, SetconfRefusesNamesThatDoNotFit) {
    testing_support::TempDir dir;
    std::ofstream(dir.file("x.conf")) << "[Interface]\nListenPort = 1\n";
    const std::string file = dir.file("x.conf").string();
    // The name has 16 characters, while an interface name holds at most 15 and a terminator.
    const char* argv[] = {"setconf", "sixteen_letters0", file.c_str()};
    std::string errors;
    EXPECT_EQ(wgtest::capture_stderr([&] { return setconf_main(3, argv); }, errors), 1);
    EXPECT_EQ(errors, "Unable to modify interface: File name too long\n");
    // With only two arguments the file name is absent, and the usage text repeats the subcommand
    // given as the first argument. The string errors can be reused because each capture clears it.
    const char* usage[] = {"addconf", "wg0"};
    EXPECT_EQ(wgtest::capture_stderr([&] { return setconf_main(2, usage); }, errors), 1);
    EXPECT_EQ(errors, "Usage: veltrane addconf <interface> <configuration filename>\n");
    // A key without a value is rejected. The message quotes the line with its spaces removed:
    // "ListenPort =" appears as "ListenPort=".
    std::ofstream(dir.file("bad.conf")) << "[Interface]\nListenPort =\n";
    const std::string bad = dir.file("bad.conf").string();
    const char* parse[] = {"setconf", "wg0", bad.c_str()};
    EXPECT_EQ(wgtest::capture_stderr([&] { return setconf_main(3, parse); }, errors), 1);
    EXPECT_EQ(errors, "Line unrecognized: `ListenPort='\nConfiguration parsing error\n");
}

}  // namespace
