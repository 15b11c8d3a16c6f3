// The kernel transport: real answers of this kernel (which has no WireGuard
// family), requests decoded by pyroute2, and pyroute2's answers walked by
// the callbacks.
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/wireguard.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/oracle.h"
#include "wg/wg_test_support.h"
#include "wireguard/config.h"
#include "wireguard/ipc.h"

namespace {

// The list is a run of names, each with its own terminator, closed by an empty name: "wgk0\0\0"
// gives "wgk0,". A list that starts with the closing terminator gives an empty string.
std::string names_of(const char* list) {
    std::string text;
    // The step passes the name and its terminator and lands on the next name or on the empty one
    // that ends the loop.
    for (const char* name = list; *name; name += std::strlen(name) + 1) text += std::string(name) + ",";
    return text;
}

TEST(WgKernel, RealAnswersOfAKernelWithoutWireguard) {
    // A pointer that is neither null nor valid. Finding null after the failed call proves that
    // ipc_get_device wrote it; a null here would prove nothing.
    wgdevice* device = reinterpret_cast<wgdevice*>(1);
    errno = 0;
    // A failure is reported twice, as a negative return value and in errno. errno is zeroed
    // beforehand so that an old value can't satisfy the check.
    EXPECT_EQ(ipc_get_device(&device, "nosuch0"), -EPROTONOSUPPORT);
    EXPECT_EQ(errno, EPROTONOSUPPORT);
    EXPECT_EQ(device, nullptr);

    // Zeroed memory makes a valid empty record, with null peer pointers and no flags, so the
    // request names the interface and its mark alone.
    wgdevice* record = static_cast<wgdevice*>(std::calloc(1, sizeof(wgdevice)));
    std::strcpy(record->name, "nosuch0");
    record->flags = WGDEVICE_HAS_FWMARK;
    errno = 0;
    EXPECT_EQ(ipc_set_device(record), -EPROTONOSUPPORT);
    EXPECT_EQ(errno, EPROTONOSUPPORT);
    // ipc_set_device leaves the record with its caller, after a failure too.
    free_wgdevice(record);

    errno = 0;
    // Sixteen characters. An interface name has 16 bytes with its terminator, so 15 is the longest
    // that fits, and the name is refused rather than cut short.
    EXPECT_EQ(ipc_get_device(&device, "sixteen_letters0"), -ENAMETOOLONG);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(device, nullptr);
}

TEST(WgKernel, ListsWireguardInterfacesOnly) {
    if (!wgtest::private_run()) GTEST_SKIP() << "needs root";
    testnet::NetNamespace ns("wglist");
    ASSERT_TRUE(ns.ok());
    // A pair of links of another kind, so the empty answer below shows filtering by kind and not
    // merely a namespace without added links.
    ASSERT_TRUE(ns.ip("link add veth7 type veth peer name veth7p"));
    char* empty = nullptr;
    wgtest::in_namespace(ns, [&] { empty = ipc_list_devices(); });
    ASSERT_NE(empty, nullptr);
    // No interface found is a success: a buffer that holds just the closing terminator, and not
    // null. The caller frees it like any other list.
    EXPECT_EQ(empty[0], '\0');
    std::free(empty);

    wgtest::UserspaceDevice device("wgl0", &ns);
    ASSERT_TRUE(device.ok());
    char* list = nullptr;
    wgtest::in_namespace(ns, [&] { list = ipc_list_devices(); });
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(names_of(list), "wgl0,");
    // names_of would stop at the right place even by luck, so the six bytes are compared too: four
    // letters, the name's terminator and the one that closes the list.
    EXPECT_EQ(std::memcmp(list, "wgl0\0\0", 6), 0);
    std::free(list);
}

// Decodes netlink messages (hex, one per line) with pyroute2 and prints
// what the script makes of them.
Oracle::Result decode(const std::string& script, const std::vector<std::string>& messages) {
    // One message to a line, as the scripts read standard input line by line.
    std::string input;
    for (const std::string& message : messages) input += message + "\n";
    return Oracle::python(script, input);
}

// nlmsg_len counts header and payload, so the unused rest of the buffer stays out of the text.
std::string message_hex(const nlmsghdr* nlh) { return Oracle::hex(nlh, nlh->nlmsg_len); }

TEST(WgKernel, FamilyRequestDecodes) {
    std::vector<char> buf(mnlg_buffer_size());
    // The version 1 and the sequence number 77 are arbitrary enough to be recognised in the
    // decoded output below.
    const nlmsghdr* nlh = mnlg_family_request(buf.data(), "wireguard", 1, 77);
    const Oracle::Result result = decode(R"(
import sys
from pyroute2.netlink import ctrlmsg
from pyroute2.netlink import NLM_F_REQUEST, NLM_F_ACK
m = ctrlmsg(bytes.fromhex(sys.stdin.readline().strip())); m.decode()
print(m['header']['type'], m['header']['flags'] == NLM_F_REQUEST | NLM_F_ACK, m['header']['sequence_number'])
print(m['cmd'], m['version'], m.get_attr('CTRL_ATTR_FAMILY_NAME'))
)",
                                         {message_hex(nlh)});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // 16 is GENL_ID_CTRL, the fixed type of the generic netlink controller, which is asked for the
    // number of a family by name. "True" says the flags are exactly request and acknowledge.
    EXPECT_EQ(result.out, "16 True 77\n" + std::to_string(CTRL_CMD_GETFAMILY) + " 1 wireguard\n");
}

// Prints every set-device request: device attributes, then per peer its
// key, flags, keepalive, endpoint and blocks.
const char* const set_decoder = R"(
import sys
from pyroute2.netlink.generic.wireguard import wgmsg
for line in sys.stdin:
    data = bytes.fromhex(line.strip())
    m = wgmsg(data); m.decode()
    out = ["len=%d" % len(data), "cmd=%d" % m['cmd'], "flags=%d" % m['header']['flags']]
    for name in ('WGDEVICE_A_IFNAME', 'WGDEVICE_A_LISTEN_PORT', 'WGDEVICE_A_FWMARK', 'WGDEVICE_A_FLAGS'):
        value = m.get_attr(name)
        if value is not None: out.append("%s=%s" % (name[11:], value))
    key = m.get_attr('WGDEVICE_A_PRIVATE_KEY')
    if key is not None: out.append("PRIVATE=" + key.decode())
    for peer in m.get_attr('WGDEVICE_A_PEERS') or []:
        names = [a[0][9:] for a in peer['attrs']]
        out.append("peer " + peer.get_attr('WGPEER_A_PUBLIC_KEY').decode() + " " + ",".join(names))
        for name in ('WGPEER_A_FLAGS', 'WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL'):
            value = peer.get_attr(name)
            if value is not None: out.append("%s=%s" % (name[9:], value))
        endpoint = peer.get_attr('WGPEER_A_ENDPOINT')
        if endpoint is not None: out.append("ENDPOINT=%s:%s" % (endpoint['addr'], endpoint['port']))
        blocks = peer.get_attr('WGPEER_A_ALLOWEDIPS') or []
        out.append("ips=" + " ".join(b['addr'] for b in blocks))
    print(" | ".join(out))
)";

// Calls kernel_set_device_request with one cursor until it reports done. The cursor carries the
// position in the peer and block lists from one message to the next, so it must be neither reset
// nor shared between records.
std::vector<std::string> set_requests(const wgdevice* device, size_t size) {
    std::vector<std::string> messages;
    std::vector<char> buf(size);
    // All zeros means the start of the record.
    kernel_set_cursor cursor = {};
    // The bound ends the loop should the cursor stop advancing; the check after the loop then
    // fails instead of the test hanging.
    for (int guard = 0; guard < 100 && !cursor.done; ++guard) {
        const nlmsghdr* nlh = kernel_set_device_request(buf.data(), size, device, &cursor, 0x21, 9);
        // A null request ends the loop with the cursor not done, so it is reported by the same
        // check.
        if (!nlh) break;
        EXPECT_LE(nlh->nlmsg_len, size);
        // The hex text is a copy, which is needed because the next round overwrites buf.
        messages.push_back(message_hex(nlh));
    }
    EXPECT_TRUE(cursor.done);
    return messages;
}

TEST(WgKernel, SetRequestDecodesAttributeForAttribute) {
    const wgtest::KeyPair own = wgtest::make_key_pair(), a = wgtest::make_key_pair(), b = wgtest::make_key_pair();
    wgdevice* device = wgtest::record_from("wgk0", "[Interface]\nPrivateKey=" + own.private_key +
                                   "\nListenPort=51900\nFwMark=0xca6c\n[Peer]\nPublicKey=" + a.public_key +
                                   "\nEndpoint=192.0.2.9:51820\nPersistentKeepalive=21\nAllowedIPs=10.0.0.0/8,::/0\n"
                                   "[Peer]\nPublicKey=" + b.public_key + "\n");
    ASSERT_NE(device, nullptr);
    device->flags |= WGDEVICE_REPLACE_PEERS;
    // Marks the second peer, which has no blocks, so that its flags combine removal with
    // replacement.
    device->last_peer->flags |= WGPEER_REMOVE_ME;
    const std::vector<std::string> messages = set_requests(device, 4096);
    // The messages are text by now and do not refer to the record.
    free_wgdevice(device);
    ASSERT_EQ(messages.size(), 1u);
    const Oracle::Result result = decode(set_decoder, messages);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // Peer flags as <linux/wireguard.h> gives them (pyroute2's constants are bit numbers).
    const std::string expected =
        "len=" + std::to_string(messages[0].size() / 2) + " | cmd=" + std::to_string(WG_CMD_SET_DEVICE) +
        " | flags=5 | IFNAME=wgk0 | LISTEN_PORT=51900 | FWMARK=51820 | FLAGS=" +
        std::to_string(WGDEVICE_F_REPLACE_PEERS) + " | PRIVATE=" + own.private_key + " | peer " + a.public_key +
        " PUBLIC_KEY,ENDPOINT,PERSISTENT_KEEPALIVE_INTERVAL,FLAGS,ALLOWEDIPS | FLAGS=" +
        std::to_string(WGPEER_F_REPLACE_ALLOWEDIPS) + " | PERSISTENT_KEEPALIVE_INTERVAL=21 | ENDPOINT=192.0.2.9:51820 | "
        "ips=10.0.0.0/8 ::/0 | peer " + b.public_key + " PUBLIC_KEY,FLAGS | FLAGS=" +
        std::to_string(WGPEER_F_REMOVE_ME | WGPEER_F_REPLACE_ALLOWEDIPS) + " | ips=\n";
    // The mark 0xca6c comes back as 51820, and flags=5 is request (1) plus acknowledge (4). The
    // second peer has no ALLOWEDIPS attribute at all, so its "ips=" is empty. The attribute names
    // are compared in order, and the length rules out surplus bytes.
    EXPECT_EQ(result.out, expected);
}

TEST(WgKernel, LargePeerIsSplitOverRequests) {
    const wgtest::KeyPair own = wgtest::make_key_pair(), big = wgtest::make_key_pair(), small = wgtest::make_key_pair();
    std::string blocks, expected_blocks;
    for (int i = 0; i < 3000; ++i) {
        // i / 250 runs from 0 to 11 and i % 250 from 0 to 249, so the 3000 addresses differ; the
        // last one is 10.11.249.1. A lost, repeated or swapped block therefore shows in the
        // comparison.
        const std::string block = "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1/32";
        blocks += (i ? "," : "") + block;
        expected_blocks += (i ? " " : "") + block;
    }
    wgdevice* device = wgtest::record_from("wgk0", "[Interface]\nPrivateKey=" + own.private_key + "\nListenPort=7\n[Peer]\nPublicKey=" +
                                   big.public_key + "\nAllowedIPs=" + blocks + "\n[Peer]\nPublicKey=" +
                                   small.public_key + "\nAllowedIPs=192.0.2.0/24\n");
    ASSERT_NE(device, nullptr);
    // Set on the peer that gets split, to see that its continuations repeat the mark.
    device->first_peer->flags |= WGPEER_REMOVE_ME;
    const std::vector<std::string> messages = set_requests(device, 4096);
    free_wgdevice(device);
    // At least three messages, so there is a middle one that neither opens nor closes the series.
    ASSERT_GT(messages.size(), 2u);
    const Oracle::Result result = decode(set_decoder, messages);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const std::vector<std::string> lines = Oracle::lines(result.out);
    ASSERT_EQ(lines.size(), messages.size());
    std::string gathered;
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i].substr(0, 200));
        const bool first = i == 0;
        // Interface settings belong to the first request; a continuation must not send them again.
        EXPECT_EQ(lines[i].find("LISTEN_PORT") != std::string::npos, first);
        EXPECT_EQ(lines[i].find("PRIVATE=") != std::string::npos, first);
        const std::string head = "peer " + big.public_key + " ";
        const size_t at = lines[i].find(head);
        // The big peer may have ended exactly where a request ended.
        if (at == std::string::npos && i + 1 == lines.size()) break;
        ASSERT_NE(at, std::string::npos);
        // The first part replaces the blocks; continuations carry the key,
        // the removal mark and the next blocks only.
        const std::string flags = "FLAGS=" + std::to_string(first ? (WGPEER_F_REMOVE_ME | WGPEER_F_REPLACE_ALLOWEDIPS)
                                                                   : WGPEER_F_REMOVE_ME);
        // 27 is the length of "PUBLIC_KEY,FLAGS,ALLOWEDIPS" and 3 that of " | ". Because the
        // comparison starts right after the key, an endpoint or keepalive attribute would break
        // it. Repeating the replacing flag in a continuation would wipe the blocks sent before it.
        EXPECT_EQ(lines[i].substr(at + head.size(), 27 + flags.size() + 3), "PUBLIC_KEY,FLAGS,ALLOWEDIPS | " + flags);
        const size_t ips = lines[i].find("ips=", at);
        const size_t end = lines[i].find(" | ", ips);
        // Where the small peer follows, the big peer's blocks end at the next " | "; otherwise
        // they run to the end of the line, and npos as the count takes the rest. Adding 4 skips
        // "ips=".
        gathered += (gathered.empty() ? "" : " ") + lines[i].substr(ips + 4, end == std::string::npos ? end : end - ips - 4);
    }
    // Equal strings mean that nothing was dropped or sent twice where one message ends and the
    // next begins.
    EXPECT_EQ(gathered, expected_blocks);
    // The small peer starts in the last request, so unlike a continuation it is a first part with
    // its own flags.
    EXPECT_NE(lines.back().find("peer " + small.public_key + " PUBLIC_KEY,FLAGS,ALLOWEDIPS"), std::string::npos);
    EXPECT_NE(lines.back().find("ips=192.0.2.0/24"), std::string::npos);
}

// Runs one walk of the callback over answers pyroute2 encoded.
template <typename Data>
int walk(const std::string& hex, int (*cb)(const nlmsghdr*, void*), Data* data) {
    // mnl_cb_run steps through the messages in the buffer and calls cb for each until one stops
    // it. The zeros for sequence and port number switch off those checks, which the encoded
    // answers could not pass in a meaningful way.
    std::vector<unsigned char> bytes = Oracle::unhex(hex);
    return mnl_cb_run(bytes.data(), bytes.size(), 0, 0, cb, data);
}

TEST(WgKernel, CallbacksReadPyroute2Answers) {
    const wgtest::KeyPair peer = wgtest::make_key_pair();
    // The script prints two lines. The first holds two device messages for the same peer key, with
    // blocks 0 to 2 and then 3 to 4; the second holds three links, of kind wireguard, of kind tun
    // and without a kind. The key arrives on standard input.
    const Oracle::Result encoded = Oracle::python(R"(
import sys, socket
from pyroute2.netlink.generic.wireguard import wgmsg
from pyroute2.netlink.rtnl.ifinfmsg import ifinfmsg
from pyroute2.netlink import NLM_F_MULTI
key = sys.argv[1] if len(sys.argv) > 1 else sys.stdin.readline().strip()
def block(address):
    return {'attrs': [['WGALLOWEDIP_A_FAMILY', socket.AF_INET], ['WGALLOWEDIP_A_IPADDR', socket.inet_aton(address)],
                      ['WGALLOWEDIP_A_CIDR_MASK', 32]]}
out = b''
for part, first in ((range(0, 3), True), (range(3, 5), False)):
    m = wgmsg()
    m['cmd'] = 0; m['version'] = 1
    m['header']['type'] = 0x21; m['header']['flags'] = NLM_F_MULTI
    attrs = [['WGDEVICE_A_IFNAME', 'wgk0']]
    if first:
        attrs += [['WGDEVICE_A_IFINDEX', 9], ['WGDEVICE_A_LISTEN_PORT', 51900], ['WGDEVICE_A_FWMARK', 51820]]
    peer = [['WGPEER_A_PUBLIC_KEY', key], ['WGPEER_A_ALLOWEDIPS', [block('10.0.0.%d' % i) for i in part]]]
    if first:
        peer += [['WGPEER_A_RX_BYTES', 5], ['WGPEER_A_TX_BYTES', 7]]
    attrs.append(['WGDEVICE_A_PEERS', [{'attrs': peer}]])
    m['attrs'] = attrs
    m.encode()
    out += m.data
print(out.hex())
out = b''
for index, (name, kind) in enumerate((('wgk0', 'wireguard'), ('tun0', 'tun'), ('eth0', None))):
    m = ifinfmsg()
    m['header']['type'] = 16; m['header']['flags'] = NLM_F_MULTI
    m['index'] = index + 1
    attrs = [['IFLA_IFNAME', name]]
    if kind: attrs.append(['IFLA_LINKINFO', {'attrs': [['IFLA_INFO_KIND', kind]]}])
    m['attrs'] = attrs
    m.encode()
    out += m.data
print(out.hex())
)",
                                                  peer.public_key + "\n");
    ASSERT_EQ(encoded.exit_code, 0) << encoded.err;
    const std::vector<std::string> lines = Oracle::lines(encoded.out);
    ASSERT_EQ(lines.size(), 2u);

    wgdevice* device = static_cast<wgdevice*>(std::calloc(1, sizeof(wgdevice)));
    EXPECT_EQ(walk(lines[0], read_device_cb, device), MNL_CB_OK);
    // The peer's key arrived in both messages, as happens when a long answer is split. This step
    // joins the parts, so it has to run before the checks for a single peer.
    coalesce_peers(device);
    EXPECT_STREQ(device->name, "wgk0");
    EXPECT_EQ(device->ifindex, 9u);
    EXPECT_EQ(device->listen_port, 51900);
    EXPECT_EQ(device->fwmark, 51820u);
    ASSERT_NE(device->first_peer, nullptr);
    EXPECT_EQ(device->first_peer->next_peer, nullptr);
    // The tail pointer must move back as well, or it would point to the record that was merged
    // away.
    EXPECT_EQ(device->last_peer, device->first_peer);
    EXPECT_EQ(device->first_peer->rx_bytes, 5u);
    std::string blocks;
    for (wgdevice_allowedip* ip = device->first_peer->first_allowedip; ip; ip = ip->next_allowedip) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &ip->ip4, text, sizeof(text));
        blocks += std::string(text) + "/" + std::to_string(ip->cidr) + " ";
    }
    // The blocks of the second part follow those of the first, in the order they were sent.
    EXPECT_EQ(blocks, "10.0.0.0/32 10.0.0.1/32 10.0.0.2/32 10.0.0.3/32 10.0.0.4/32 ");
    char key_text[WG_KEY_LEN_BASE64];
    key_to_base64(key_text, device->first_peer->public_key);
    EXPECT_EQ(key_text, peer.public_key);
    free_wgdevice(device);

    string_list list = {};
    EXPECT_EQ(walk(lines[1], read_devices_cb, &list), MNL_CB_OK);
    ASSERT_NE(list.buffer, nullptr);
    // tun0 has another kind and eth0 has no link information; both must be passed over without
    // ending the walk.
    EXPECT_EQ(names_of(list.buffer), "wgk0,");
    std::free(list.buffer);
}

TEST(WgKernel, ControlMessages) {
    // An acknowledgement stops, an error sets errno, a short error is malformed.
    std::vector<char> buf(256);
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = NLMSG_ERROR;
    // err points into buf, so changing err->error below changes the message that nlh describes.
    auto* err = static_cast<nlmsgerr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nlmsgerr)));
    err->error = 0;
    EXPECT_EQ(mnlg_cb_error(nlh, nullptr), MNL_CB_STOP);
    // Netlink sends error numbers negated; the callback stores the positive number in errno.
    err->error = -ENODEV;
    errno = 0;
    EXPECT_EQ(mnlg_cb_error(nlh, nullptr), MNL_CB_ERROR);
    EXPECT_EQ(errno, ENODEV);
    // Leaves 2 bytes of payload, too few for an nlmsgerr. The old -ENODEV is still in the buffer,
    // so EBADMSG shows that the length is judged before the error field is read.
    nlh->nlmsg_len = mnl_nlmsg_size(2);
    EXPECT_EQ(mnlg_cb_error(nlh, nullptr), MNL_CB_ERROR);
    EXPECT_EQ(errno, EBADMSG);

    // Writing a new header at the start of the same buffer resets the length, so the payload added
    // next is counted from zero.
    nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = NLMSG_DONE;
    nlh->nlmsg_flags = NLM_F_MULTI;
    *static_cast<int*>(mnl_nlmsg_put_extra_header(nlh, sizeof(int))) = -EINTR;
    // The closing message of a multi-part answer can carry an error of its own. A dump that was
    // interrupted must not pass for a complete one; with 0 in the same place the walk stops
    // normally.
    EXPECT_EQ(mnlg_cb_stop(nlh, nullptr), MNL_CB_ERROR);
    EXPECT_EQ(errno, EINTR);
    *static_cast<int*>(mnl_nlmsg_get_payload(nlh)) = 0;
    EXPECT_EQ(mnlg_cb_stop(nlh, nullptr), MNL_CB_STOP);
}

TEST(WgKernel, StringListGrowth) {
    string_list list = {};
    EXPECT_TRUE(string_list_add(&list, "a"));
    // Succeeds but adds nothing, since an empty name would read as the end of the list and hide
    // the names after it.
    EXPECT_TRUE(string_list_add(&list, ""));
    EXPECT_TRUE(string_list_add(&list, "interface_name1"));
    EXPECT_EQ(names_of(list.buffer), "a,interface_name1,");
    // 2 bytes for "a" and 16 for the fifteen-character name, terminators included. The terminator
    // that closes the list is not counted.
    EXPECT_EQ(list.len, 18u);
    std::free(list.buffer);
}

}  // namespace
