// Configuration lines and "set" arguments, with `wg setconf` as a second
// opinion on what is accepted.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "wg/wg_test_support.h"
#include "wireguard/config.h"

namespace {

// Reads the text line by line as a configuration file is read; the record
// or null, and what was printed on standard error.
struct Parsed {
    // Stays null when a line is refused, and the tests read a null as refusal. The struct owns the
    // record, so a Parsed is handed on by reference: a copy would hold the same pointer and both
    // destructors would free it.
    wgdevice* device = nullptr;
    std::string errors;
    ~Parsed() { free_wgdevice(device); }
};

// Feeds the lines to one config_reader in order, so a section header governs the lines after it.
// With append false the record starts out with the replacing flags that ReplaceOrAppend lists;
// with append true it carries the flags of what the text names.
void parse_text(const std::string& text, Parsed& parsed, bool append = false) {
    // The lambda's return value is dropped here. Callers learn of a refusal from the null device
    // and the captured text.
    wgtest::capture_stderr(
        [&] {
            config_reader reader;
            if (!config_read_init(&reader, append)) return 1;
            std::istringstream lines(text);
            std::string line;
            // getline takes the newline off, so the reader sees bare lines, and a final newline
            // does not produce an extra empty one.
            while (std::getline(lines, line))
                if (!config_read_line(&reader, line.c_str())) return 1;
            // The record reaches the caller by this step alone. After a refused line the lambda
            // has already returned without freeing anything itself, unlike the process_line test,
            // which frees reader.device.
            parsed.device = config_read_finish(&reader);
            return 0;
        },
        parsed.errors);
}

std::string allowed_ips(const wgdevice_peer* peer) {
    std::string text;
    for (const wgdevice_allowedip* ip = peer->first_allowedip; ip; ip = ip->next_allowedip) {
        // The IPv6 length is the larger of the two text lengths and includes the terminator, so it
        // holds an IPv4 address as well.
        char address[INET6_ADDRSTRLEN];
        // ip4 and ip6 have different pointer types, and the conditional needs a common one; the
        // cast to const void* on one branch supplies it.
        inet_ntop(ip->family, ip->family == AF_INET ? static_cast<const void*>(&ip->ip4) : &ip->ip6, address,
                  sizeof(address));
        text += std::string(address) + "/" + std::to_string(ip->cidr) + " ";
    }
    return text;
}

// The pair is made at the first call and then kept for the whole run. Input lines and expected
// messages both embed these keys, so they agree only because each call returns the same pair.
const wgtest::KeyPair& keys() {
    static const wgtest::KeyPair pair = wgtest::make_key_pair();
    return pair;
}

// One row of the table. The accepted flag is held against two judges, the parser under test and
// the wg program where it is installed, so a row can't describe a deliberate difference between
// them.
struct LineCase {
    std::string name;
    std::string text;
    bool accepted;
    std::string errors;  // standard error, exactly
    // Looks into the record after a successful parse. Rows that expect a refusal leave it out, and
    // the null default tells the loop there is nothing to call.
    std::function<void(const wgdevice&)> check = nullptr;
};

std::vector<LineCase> line_cases() {
    // A peer section that is valid by itself. Rows that append one line to it can therefore blame
    // a refusal on that line and not on a missing public key.
    const std::string peer = "[Peer]\nPublicKey=" + keys().public_key + "\n";
    return {
        {"fwmark off", "[Interface]\nFwMark=off\n", true, "",
         [](const wgdevice& d) { EXPECT_EQ(d.fwmark, 0u); EXPECT_TRUE(d.flags & WGDEVICE_HAS_FWMARK); }},
        {"fwmark 0", "[Interface]\nFwMark=0\n", true, "", [](const wgdevice& d) { EXPECT_EQ(d.fwmark, 0u); }},
        {"fwmark hex", "[Interface]\nFwMark=0x10\n", true, "", [](const wgdevice& d) { EXPECT_EQ(d.fwmark, 16u); }},
        {"fwmark leading zero is decimal", "[Interface]\nFwMark=010\n", true, "",
         [](const wgdevice& d) { EXPECT_EQ(d.fwmark, 10u); }},
        {"fwmark 0x alone", "[Interface]\nFwMark=0x\n", false, "Fwmark is neither 0/off nor 0-0xffffffff: `0x'\n"},
        {"fwmark too big", "[Interface]\nFwMark=4294967296\n", false,
         "Fwmark is neither 0/off nor 0-0xffffffff: `4294967296'\n"},
        {"mixed case headers and keys",
         "[INTERFACE]\nprivatekey = " + keys().private_key + " # comment\n  \n# only a comment\n[pEeR]\npublickey=" +
             keys().public_key + "\n",
         true, "",
         [](const wgdevice& d) {
             // This row passes only if header and key names match in any case, blanks around "="
             // are ignored, and a trailing comment is cut before the key is decoded.
             EXPECT_TRUE(d.flags & WGDEVICE_HAS_PRIVATE_KEY);
             // A fatal assertion in a lambda leaves just the lambda, so the dereference below is
             // skipped while the table goes on to its next row.
             ASSERT_NE(d.first_peer, nullptr);
             EXPECT_TRUE(d.first_peer->flags & WGPEER_HAS_PUBLIC_KEY);
         }},
        {"key before a section", "PrivateKey=" + keys().private_key + "\n", false,
         "Line unrecognized: `PrivateKey=" + keys().private_key + "'\n"},
        {"empty listen port", "[Interface]\nListenPort=\n", false, "Line unrecognized: `ListenPort='\n"},
        {"peer key in the interface", "[Interface]\nPublicKey=" + keys().public_key + "\n", false,
         "Line unrecognized: `PublicKey=" + keys().public_key + "'\n"},
        {"listen port", "[Interface]\nListenPort=51820\n", true, "",
         [](const wgdevice& d) { EXPECT_EQ(d.listen_port, 51820); }},
        {"bad private key is not quoted", "[Interface]\nPrivateKey=abc\n", false,
         "Key is not the correct length or format: `'\n"},
        {"bad public key is quoted", "[Peer]\nPublicKey=abc\n", false, "Key is not the correct length or format: `abc'\n"},
        {"keepalive off", peer + "PersistentKeepalive=off\n", true, "",
         [](const wgdevice& d) { EXPECT_EQ(d.first_peer->persistent_keepalive_interval, 0); }},
        {"keepalive 65535", peer + "PersistentKeepalive=65535\n", true, "",
         [](const wgdevice& d) { EXPECT_EQ(d.first_peer->persistent_keepalive_interval, 65535); }},
        {"keepalive 65536", peer + "PersistentKeepalive=65536\n", false,
         "Persistent keepalive interval is neither 0/off nor 1-65535: `65536'\n"},
        {"keepalive -1", peer + "PersistentKeepalive=-1\n", false,
         "Persistent keepalive interval is neither 0/off nor 1-65535: `-1'\n"},
        {"host bits kept with a warning", peer + "AllowedIPs=10.0.0.1/24\n", true,
         "Warning: AllowedIP has nonzero host part: 10.0.0.1/24\n",
         [](const wgdevice& d) { EXPECT_EQ(allowed_ips(d.first_peer), "10.0.0.1/24 "); }},
        {"prefix 33", peer + "AllowedIPs=10.0.0.0/33\n", false, "AllowedIP is not in the correct format: `10.0.0.0/33'\n"},
        {"prefix x", peer + "AllowedIPs=10.0.0.0/x\n", false, "AllowedIP is not in the correct format: `10.0.0.0/x'\n"},
        {"slash without prefix", peer + "AllowedIPs=10.0.0.0/\n", false,
         "AllowedIP is not in the correct format: `10.0.0.0/'\n"},
        {"not an address", peer + "AllowedIPs=10.0.0/8\n", false, "Unable to parse IP address: `10.0.0'\n"},
        {"blocks add up", peer + "AllowedIPs=::/0,0.0.0.0/0\nAllowedIPs = 10.1.0.0/16, fd00::1\n", true, "",
         [](const wgdevice& d) {
             // The second AllowedIPs line adds to the first, and file order is kept across commas
             // and lines. fd00::1 has no prefix and is stored as a single host, /128.
             EXPECT_EQ(allowed_ips(d.first_peer), "::/0 0.0.0.0/0 10.1.0.0/16 fd00::1/128 ");
             // The flag concerns the blocks the peer already has on the interface. It does not
             // make a later AllowedIPs line drop the blocks of an earlier one.
             EXPECT_TRUE(d.first_peer->flags & WGPEER_REPLACE_ALLOWEDIPS);
         }},
        {"missing public key", "[Peer]\nAllowedIPs=10.0.0.0/8\n", false, "A peer is missing a public key\n"},
        {"bracketed endpoint", peer + "Endpoint=[::1]:51820\n", true, "",
         [](const wgdevice& d) {
             // The family tells which view of the endpoint, addr4 or addr6, holds the data, so it
             // is checked before the port is read through that view.
             EXPECT_EQ(d.first_peer->endpoint.addr.sa_family, AF_INET6);
             // The brackets separate the colons of the address from the one before the port. The
             // port is stored in network byte order, so 51820 (0xca6c) lies in memory as ca 6c and
             // needs ntohs before the comparison.
             EXPECT_EQ(ntohs(d.first_peer->endpoint.addr6.sin6_port), 51820);
         }},
        {"IPv4 endpoint", peer + "Endpoint=192.0.2.7:51900\n", true, "",
         [](const wgdevice& d) {
             EXPECT_EQ(d.first_peer->endpoint.addr.sa_family, AF_INET);
             EXPECT_EQ(ntohs(d.first_peer->endpoint.addr4.sin_port), 51900);
         }},
        {"endpoint without port", peer + "Endpoint=192.0.2.7\n", false, "Unable to find port of endpoint: `192.0.2.7'\n"},
        {"bracket then port", peer + "Endpoint=[::1]51820\n", false, "Unable to find port of endpoint: `[::1]51820'\n"},
        {"unclosed bracket", peer + "Endpoint=[::1:51820\n", false,
         "Unable to find matching brace of endpoint: `[::1:51820'\n"},
    };
}

TEST(WgConfigLines, Table) {
    testing_support::TempDir dir;
    // The range expression is a temporary vector, which the loop keeps alive to its end, so the
    // reference c stays valid for the whole body.
    for (const LineCase& c : line_cases()) {
        SCOPED_TRACE(c.name);
        Parsed parsed;
        parse_text(c.text, parsed);
        // Non-fatal on purpose of the flow below: a wrong verdict still lets the message be
        // compared, and that usually shows why the verdict differs.
        EXPECT_EQ(parsed.device != nullptr, c.accepted);
        EXPECT_EQ(parsed.errors, c.errors);
        // A row that was refused against expectation has no record, so the pointer is tested again
        // before the check dereferences it.
        if (parsed.device && c.check) c.check(*parsed.device);

        // wg refuses and accepts the same text (its own set then fails on a
        // name no interface has).
        if (!wgtest::have_program("wg")) continue;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before wg opens it. Opening also truncates, so nothing of the previous case is
        // left behind.
        std::ofstream(dir.file("case.conf")) << c.text;
        int status = 0;
        // The command fails for accepted text as well, because the interface does not exist. Its
        // exit status therefore can't give the verdict; the text can, and 2>&1 brings wg's
        // messages into the returned string.
        const std::string errors = wgtest::shell("wg setconf nosuch0 " + dir.file("case.conf").string() + " 2>&1", &status);
        // Either phrase counts as a refusal of the text. Other failures, such as the missing
        // interface, count as parsed. If wg worded its parse errors differently, refused rows
        // would fail here.
        const bool wg_parsed = errors.find("Configuration parsing error") == std::string::npos &&
                               errors.find("Invalid configuration") == std::string::npos;
        EXPECT_EQ(wg_parsed, c.accepted) << errors;
    }
}

// Parses the same text in both modes, so a difference in flags can come from the append argument
// alone.
TEST(WgConfigLines, ReplaceOrAppend) {
    Parsed whole, added;
    parse_text("[Interface]\nListenPort=1\n", whole, false);
    parse_text("[Interface]\nListenPort=1\n", added, true);
    ASSERT_NE(whole.device, nullptr);
    ASSERT_NE(added.device, nullptr);
    // ListenPort is the one setting in the text, so the other three flags come from the replacing
    // mode: a private key and a mark that are not named are still flagged as given. Comparing the
    // whole word also catches a flag too many.
    EXPECT_EQ(whole.device->flags, unsigned(WGDEVICE_REPLACE_PEERS | WGDEVICE_HAS_PRIVATE_KEY | WGDEVICE_HAS_FWMARK |
                                            WGDEVICE_HAS_LISTEN_PORT));
    // In append mode the record flags just what was named, so the peers, key and mark of a running
    // interface are not marked for change.
    EXPECT_EQ(added.device->flags, unsigned(WGDEVICE_HAS_LISTEN_PORT));
}

// process_line takes clean lines only, as the VPN manager writes them.
TEST(WgConfigLines, ProcessLineLeavesTheRecordToTheCaller) {
    config_reader reader;
    ASSERT_TRUE(config_read_init(&reader, true));
    std::string errors;
    wgtest::capture_stderr(
        [&] {
            // The header has to come first. A key outside a section is refused whatever its form,
            // and the next call would then prove nothing about blanks.
            EXPECT_TRUE(process_line(&reader, "[Interface]"));
            // The blanks around "=" cause this refusal. config_read_line accepts such a line, as
            // the mixed-case row of the table shows, so cleaning happens before a line gets to
            // process_line.
            EXPECT_FALSE(process_line(&reader, "ListenPort = 5"));
            return 0;
        },
        errors);
    EXPECT_EQ(errors, "Line unrecognized: `ListenPort = 5'\n");
    // After a refusal the record still hangs on the reader. config_read_finish was not called, so
    // no one else has taken it over, and it is released here once.
    free_wgdevice(reader.device);
}

// Owns its record just as Parsed does, with the same ban on copies.
struct ArgsResult {
    wgdevice* device = nullptr;
    std::string errors;
    ~ArgsResult() { free_wgdevice(device); }
};

// The words are taken by value so that the strings outlive the call: argv holds bare pointers into
// them.
void parse_args(std::vector<std::string> words, ArgsResult& result) {
    std::vector<const char*> argv;
    for (const std::string& word : words) argv.push_back(word.c_str());
    wgtest::capture_stderr(
        [&] {
            // argv has no closing null pointer as main's has, so the parser must go by the count
            // it is given.
            result.device = config_read_cmd(argv.data(), static_cast<int>(argv.size()));
            return 0;
        },
        result.errors);
}

TEST(WgSetArguments, SetOnlyWhatTheyName) {
    ArgsResult mark;
    parse_args({"fwmark", "51820"}, mark);
    ASSERT_NE(mark.device, nullptr);
    // Arguments behave like append mode: one word pair yields one flag, and no replacing flag
    // joins it.
    EXPECT_EQ(mark.device->flags, unsigned(WGDEVICE_HAS_FWMARK));
    EXPECT_EQ(mark.device->fwmark, 51820u);

    ArgsResult peers;
    const wgtest::KeyPair other = wgtest::make_key_pair();
    // The first list has blanks around its comma and must still give two blocks. For the second
    // peer the empty string counts as the value of allowed-ips; were it skipped,
    // "persistent-keepalive" would be read as the list and 25 as an option.
    parse_args({"listen-port", "7", "peer", keys().public_key, "allowed-ips", " 10.0.0.0/8 , ::/0", "peer",
                other.public_key, "remove", "allowed-ips", "", "persistent-keepalive", "25"},
               peers);
    ASSERT_NE(peers.device, nullptr) << peers.errors;
    const wgdevice_peer* first = peers.device->first_peer;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(allowed_ips(first), "10.0.0.0/8 ::/0 ");
    const wgdevice_peer* second = first->next_peer;
    ASSERT_NE(second, nullptr);
    // "remove" takes no value and applies to the peer named last, here the second one.
    EXPECT_TRUE(second->flags & WGPEER_REMOVE_ME);
    // An empty list stores no block but still sets the replacing flag, which is how a caller asks
    // for a peer's blocks to be emptied.
    EXPECT_TRUE(second->flags & WGPEER_REPLACE_ALLOWEDIPS);
    EXPECT_EQ(second->first_allowedip, nullptr);
    EXPECT_EQ(second->persistent_keepalive_interval, 25);

    // The refusals, in order: an option without its value, a peer option before a peer is named,
    // an interface option after one, an unknown word, and "remove" without a peer. The message
    // quotes the option and not its value.
    const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
        {{"peer"}, "Invalid argument: peer\n"},
        {{"endpoint", "192.0.2.1:5"}, "Invalid argument: endpoint\n"},
        {{"peer", keys().public_key, "fwmark", "1"}, "Invalid argument: fwmark\n"},
        {{"frobnicate", "1"}, "Invalid argument: frobnicate\n"},
        {{"remove"}, "Invalid argument: remove\n"},
    };
    for (const auto& [words, message] : refused) {
        ArgsResult result;
        parse_args(words, result);
        EXPECT_EQ(result.device, nullptr) << message;
        // The exact comparison also shows that one refusal prints one message and parsing stops
        // there.
        EXPECT_EQ(result.errors, message);
    }
}

TEST(WgSetArguments, KeyFiles) {
    testing_support::TempDir dir;
    // Returns the path for use as an argument. The stream is a temporary that closes at the end of
    // its statement, so the text is on disk before the path is handed out.
    auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir.file(name)) << text;
        return dir.file(name).string();
    };
    // Blanks and newlines after the key are accepted, any other character is not. Twenty
    // characters fail on length; 43 dashes and "=" make the right 44 and so get as far as
    // decoding, where "-" is refused. That message leaves its quotes empty, as for a private key
    // in a configuration file.
    const struct {
        std::string text;
        bool accepted;
        std::string errors;
    } cases[] = {
        {keys().private_key + "\n", true, ""},
        {keys().private_key + "  \n\n", true, ""},
        {"", true, ""},
        {keys().private_key + "x", false, "Found trailing character in key file: `x'\n"},
        {keys().private_key.substr(0, 20), false, "Invalid length key in key file\n"},
        {std::string(43, '-') + "=", false, "Key is not the correct length or format: `'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ArgsResult result;
        // The same file name is used each round, and write runs while the argument list is being
        // built, hence before the parser opens the file.
        parse_args({"private-key", write("key", c.text)}, result);
        EXPECT_EQ(result.device != nullptr, c.accepted);
        EXPECT_EQ(result.errors, c.errors);
        if (!result.device) continue;
        EXPECT_TRUE(result.device->flags & WGDEVICE_HAS_PRIVATE_KEY);
        // An empty file is accepted and the key flag is still set, with a key of zeros in the
        // record. For the other accepted files the key must not be zero.
        EXPECT_EQ(key_is_zero(result.device->private_key), c.text.empty());
    }
    ArgsResult missing;
    // Nothing wrote this name, so opening fails and the message carries the system's text after
    // "fopen: ".
    parse_args({"private-key", dir.file("absent").string()}, missing);
    EXPECT_EQ(missing.device, nullptr);
    EXPECT_EQ(missing.errors, "fopen: No such file or directory\n");
}

}  // namespace
