// Status text of a device, against `wg show` on the same wireguard-go device.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/oracle.h"
#include "wg/wg_test_support.h"
#include "wireguard/config.h"
#include "wireguard/ipc.h"
#include "wireguard/show.h"

namespace {

// A printer buffer as the VPN manager makes one: 200 bytes, empty text.
struct Buffer {
    // The zeroed allocation is already an empty string. Printers get both fields by address
    // because growing the buffer may replace both, and the destructor frees whichever block is
    // current. A copied Buffer would free the same block twice, so hand over the fields and not
    // the object.
    Buffer() {
        text = static_cast<char*>(std::calloc(1, 200));
        capacity = 200;
    }
    ~Buffer() { std::free(text); }
    char* text;
    size_t capacity;
};

// Configures one device, reads it back and compares each printed field, then the whole readable
// status, with the output of the wg program. The second peer has neither allowed IPs nor a
// keepalive, so the listings also meet absent values.
TEST(WgShow, FieldsEqualTheWgTool) {
    if (!wgtest::private_run() || !wgtest::have_program("wireguard-go")) GTEST_SKIP() << "needs root and wireguard-go";
    testnet::NetNamespace ns("wgshow");
    ASSERT_TRUE(ns.ok());
    wgtest::UserspaceDevice device("wgs0", &ns);
    ASSERT_TRUE(device.ok());
    const wgtest::KeyPair own = wgtest::make_key_pair(), a = wgtest::make_key_pair(), b = wgtest::make_key_pair();
    wgdevice* config = wgtest::record_from(
        "wgs0", "[Interface]\nPrivateKey=" + own.private_key + "\nListenPort=51902\nFwMark=51820\n[Peer]\nPublicKey=" +
                    a.public_key +
                    "\nAllowedIPs=10.0.0.0/8,::/0,fd12:3456:789a:bcde:f012:3456:789a:bcde/128\nEndpoint=192.0.2.5:51820\n"
                    "PersistentKeepalive=25\n[Peer]\nPublicKey=" + b.public_key + "\nEndpoint=[fd00::9]:4000\n");
    ASSERT_NE(config, nullptr);
    ASSERT_EQ(ipc_set_device(config), 0);
    free_wgdevice(config);

    // wireguard-go lists its peers in another order at every read, so the
    // texts are compared one output unit (line, or peer section) at a time.
    auto units = [](const std::string& text, const std::string& separator) {
        // Cuts at the separator, strips trailing newlines from each part and sorts. "b\n\na\n" cut
        // at "\n\n" gives "b" and "a", returned as {a, b}. Without the stripping, the section that
        // happens to come last would differ from the same section found earlier in the other text.
        std::vector<std::string> parts;
        for (size_t start = 0; start < text.size();) {
            const size_t end = text.find(separator, start);
            std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
            while (!part.empty() && part.back() == '\n') part.pop_back();
            parts.push_back(part);
            if (end == std::string::npos) break;
            // A text that ends with the separator leaves start equal to its size, so "x\ny\n"
            // gives two parts and no empty third one.
            start = end + separator.size();
        }
        std::sort(parts.begin(), parts.end());
        return parts;
    };
    wgdevice* read = nullptr;
    ASSERT_EQ(ipc_get_device(&read, "wgs0"), 0);
    for (const char* field : {"public-key", "fwmark", "endpoints", "allowed-ips", "latest-handshakes"}) {
        SCOPED_TRACE(field);
        Buffer buffer;
        {
            // The lock covers the printing only; the block ends before the wg program is started.
            std::lock_guard lock(printer_mutex());
            ASSERT_TRUE(ugly_print(read, field, false, &buffer.text, &buffer.capacity));
        }
        int status = 0;
        const std::string theirs = device.wg(std::string("show wgs0 ") + field, &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(units(buffer.text, "\n"), units(theirs, "\n"));
        // Stripping hides a missing or extra newline at the end, and the equal length catches it.
        EXPECT_EQ(std::string(buffer.text).size(), theirs.size());
    }
    Buffer named;
    // With the flag set, the interface name and a tab come before the value. The mark 51820 is
    // printed in hexadecimal, as 0xca6c.
    ASSERT_TRUE(ugly_print(read, "fwmark", true, &named.text, &named.capacity));
    EXPECT_STREQ(named.text, "wgs0\t0xca6c\n");

    // The human-readable status, without colour, with the private key hidden.
    setenv("WG_COLOR_MODE", "never", 1);
    std::string pretty;
    // pretty_print writes to standard output and not to a buffer, hence the capture.
    wgtest::capture_stdout(
        [&] {
            pretty_print(read);
            return 0;
        },
        pretty);
    EXPECT_EQ(pretty.find('\x1b'), std::string::npos);
    EXPECT_NE(pretty.find("private key: (hidden)"), std::string::npos);
    // Sections are sorted before the comparison, so this checks their content and not that the
    // interface comes first.
    EXPECT_EQ(units(pretty, "\n\n"), units(device.wg("show wgs0"), "\n\n"));
    free_wgdevice(read);
}

// The record is filled by hand, so no device or root is needed and the peers keep the order in
// which they were written.
TEST(WgShow, TransferCountersRunTogether) {
    const wgtest::KeyPair a = wgtest::make_key_pair(), b = wgtest::make_key_pair();
    wgdevice* device = wgtest::record_from("wgt0", "[Peer]\nPublicKey=" + a.public_key + "\n[Peer]\nPublicKey=" + b.public_key + "\n");
    ASSERT_NE(device, nullptr);
    device->first_peer->rx_bytes = 5;
    device->first_peer->tx_bytes = 7;
    // 4294967301 is 2^32 + 5, and the expected text shows it as 5: the printed counter keeps the
    // low 32 bits. The field carries no peer key and no separator between peers.
    device->last_peer->rx_bytes = 4294967301ULL;
    device->last_peer->tx_bytes = 9;
    Buffer buffer;
    ASSERT_TRUE(ugly_print(device, "transfer", false, &buffer.text, &buffer.capacity));
    EXPECT_STREQ(buffer.text, "(5) (7)(5) (9)");

    Buffer handshakes;
    // Neither peer has had a handshake, which is printed as 0 and not left out.
    ASSERT_TRUE(ugly_print(device, "latest-handshakes", false, &handshakes.text, &handshakes.capacity));
    EXPECT_EQ(std::string(handshakes.text), a.public_key + "\t0\n" + b.public_key + "\t0\n");
    free_wgdevice(device);

    // Without peers a per-peer field still succeeds and leaves the text empty.
    wgdevice* lonely = wgtest::record_from("wgt1", "[Interface]\nListenPort=3\n");
    Buffer nothing;
    EXPECT_TRUE(ugly_print(lonely, "allowed-ips", false, &nothing.text, &nothing.capacity));
    EXPECT_STREQ(nothing.text, "");
    free_wgdevice(lonely);
}

// Three chunks of 150 need 151, 301 and 451 bytes with the terminator. The first fits in 200, the
// second doubles the capacity to 400 and the third to 800, with the earlier text kept each time.
TEST(WgShow, BufferGrowsByDoubling) {
    Buffer buffer;
    const std::string chunk(150, 'x');
    ASSERT_TRUE(safe_append(&buffer.text, &buffer.capacity, chunk.c_str()));
    EXPECT_EQ(buffer.capacity, 200u);
    ASSERT_TRUE(safe_append(&buffer.text, &buffer.capacity, chunk.c_str()));
    EXPECT_EQ(buffer.capacity, 400u);
    ASSERT_TRUE(safe_append(&buffer.text, &buffer.capacity, chunk.c_str()));
    EXPECT_EQ(buffer.capacity, 800u);
    EXPECT_EQ(std::string(buffer.text), chunk + chunk + chunk);
    // Doubling goes on until the request fits: 800, 1600, 3200 for 2000 bytes.
    ASSERT_TRUE(resize_buffer(&buffer.text, &buffer.capacity, 2000));
    EXPECT_EQ(buffer.capacity, 3200u);
    EXPECT_EQ(std::string(buffer.text), chunk + chunk + chunk);
}

// An unknown field name must return false, print the usage on standard error and leave the text
// already in the buffer alone.
TEST(WgShow, UnknownFieldLeavesTheBuffer) {
    wgdevice* device = wgtest::record_from("wgt2", "[Interface]\nListenPort=3\n");
    Buffer buffer;
    std::strcpy(buffer.text, "kept");
    std::string errors;
    const int ok = wgtest::capture_stderr(
        [&] { return ugly_print(device, "colour", false, &buffer.text, &buffer.capacity) ? 1 : 0; }, errors);
    EXPECT_EQ(ok, 0);
    EXPECT_STREQ(buffer.text, "kept");
    EXPECT_EQ(errors,
              "Invalid parameter: `colour'\nUsage: veltrane show { <interface> | all | interfaces } [public-key | "
              "private-key | listen-port | fwmark | peers | preshared-keys | endpoints | allowed-ips | "
              "latest-handshakes | transfer | persistent-keepalive | dump]\n");
    free_wgdevice(device);
}

TEST(WgShow, TimesAndByteCounts) {
    char text[1024];
    // 90061 is 86400 + 3600 + 60 + 1, one of each unit. The return value is the length of the
    // text, colour escapes included.
    const size_t length = pretty_time(text, sizeof(text), 90061);
    EXPECT_EQ(length, std::strlen(text));
    EXPECT_STREQ(text,
                 "1 \x1b[36mday\x1b[0m, 1 \x1b[36mhour\x1b[0m, 1 \x1b[36mminute\x1b[0m, 1 \x1b[36msecond\x1b[0m");
    pretty_time(text, sizeof(text), 120);
    EXPECT_STREQ(text, "2 \x1b[36mminutes\x1b[0m");
    // Units with a zero count are left out, so zero seconds gives an empty text and length 0.
    EXPECT_EQ(pretty_time(text, sizeof(text), 0), 0u);
    EXPECT_STREQ(text, "");
    // A year counts as 365 days; the empty days, hours and minutes in between are skipped.
    pretty_time(text, sizeof(text), 2 * 365 * 86400ULL + 5);
    EXPECT_STREQ(text, "2 \x1b[36myears\x1b[0m, 5 \x1b[36mseconds\x1b[0m");
    EXPECT_STREQ(bytes(1023), "1023 \x1b[36mB\x1b[0m");
    // Below 1024 the count is whole; from 1024 on it has two decimals and the next unit.
    EXPECT_STREQ(bytes(1024), "1.00 \x1b[36mKiB\x1b[0m");
    EXPECT_STREQ(bytes(1048576), "1.00 \x1b[36mMiB\x1b[0m");
    // 1536 << 20 is 1.5 times 2^30, and 1536 << 30 is 1.5 times 2^40.
    EXPECT_STREQ(bytes(1536ULL << 20), "1.50 \x1b[36mGiB\x1b[0m");
    EXPECT_STREQ(bytes(1536ULL << 30), "1.50 \x1b[36mTiB\x1b[0m");
}

}  // namespace
