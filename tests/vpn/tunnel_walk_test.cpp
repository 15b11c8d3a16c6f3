// The watchdog's tunnel walk on an injected clock and scripted handshake texts.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SRC/vpn_tunnel_walk.h"
#include "common/log_capture.h"

namespace {

constexpr int kServer = 1;
constexpr int kProxy = 2;
constexpr int kClient = 0;

// The fields the walk uses, as the node's tunnel records have them.
struct Record {
    std::string handshakeID;
    int chainIndex = 0;
    std::string requesterPublicKey = "REQ";
    std::string nextPublicKey = "NEXT";
    // The -1 values stand for "nothing read yet". They must differ from 0, because a handshake
    // time of 0 counts as a change at the first reading.
    int64_t lastCheck = -1;
    int64_t requesterHandshakeChangedAt = 0;
    int64_t nextHandshakeChangedAt = 0;
    int64_t lastRequesterHandshake = -1;
    int64_t lastNextHandshake = -1;
};

// Handshake texts by interface, changed by the test between passes.
class ScriptedReader : public vpn_watch::TunnelReader {
public:
    // The name is noted before the lookup, so a test can count readings. An interface without a
    // script gets an empty text from operator[], not an error.
    std::string latestHandshake(const std::string& name) override {
        reads.push_back(name);
        return texts[name];
    }
    // Fixed numbers, which the log of a reading must repeat as received 10 and transferred 20.
    std::pair<uint32_t, uint32_t> latestTransfer(const std::string&) override { return {10, 20}; }
    std::map<std::string, std::string> texts;
    std::vector<std::string> reads;
};

// A watchdog over records: passes every 2 s of the injected clock; a
// disconnect erases the record as disconnectVPN does.
struct Watch {
    std::map<std::string, Record> records;
    ScriptedReader reader;
    int64_t clock = 1'000'000;
    int role = kServer;
    std::vector<std::pair<std::string, int64_t>> downs;  // handshake id, time

    // Set role before calling this: only a proxy's record gets a start time for its next hop,
    // otherwise that stays 0.
    void add(const std::string& id, int chain, int64_t now) {
        Record r;
        r.handshakeID = id;
        r.chainIndex = chain;
        r.requesterHandshakeChangedAt = now;
        r.nextHandshakeChangedAt = role == kProxy ? now : 0;
        records[id] = r;
    }
    // The callback erases the record while walkTunnels is still running, so the walk must not
    // touch that record afterwards. The id is copied into downs first, since the reference may
    // point into the erased record. The clock moves only after the walk, so downs holds the time
    // of the pass itself.
    void pass() {
        vpn_watch::walkTunnels(
            records, role, [this] { return clock; }, reader,
            [this](const std::string& id) {
                downs.emplace_back(id, clock);
                records.erase(id);
            });
        clock += 2000;
    }
    // Passes until `until` (clock time) or a disconnect.
    void runUntil(int64_t until) {
        while (clock < until && downs.empty()) pass();
    }
};

std::string line(const std::string& key, uint64_t time) { return key + "\t" + std::to_string(time) + "\n"; }

TEST(TunnelWalk, ParsesHandshakeTexts) {
    testing_support::LogCapture log;
    // A appears twice and the later 9 wins. The blank line, D with its second tab and E without a
    // tab are dropped, while a line starting with a tab is kept under an empty key. C and F have
    // the right shape but no unsigned number, so they are dropped with a warning.
    const auto times = vpn_watch::parseHandshakes("A\t5\n\nB\t7\nA\t9\nC\tx\nD\t1\t2\nE\n\t3\nF\t-1\n");
    EXPECT_EQ(times, (std::map<std::string, uint64_t>{{"A", 9}, {"B", 7}, {"", 3}}));
    EXPECT_TRUE(log.contains("[Warning] ") && log.contains("[Vpn] Checker: Failed to parse value for key: C"));
    EXPECT_TRUE(log.contains("[Vpn] Checker: Failed to parse value for key: F"));
    // A one-digit chain index gets an underscore before it, a two-digit one does not. An exit
    // point has one interface for all its chains, so 42 leaves no trace in its name.
    EXPECT_EQ(vpn_watch::watchedInterface(kProxy, 7), "MORVATH_PROXY_7");
    EXPECT_EQ(vpn_watch::watchedInterface(kProxy, 42), "MORVATH_PROXY42");
    EXPECT_EQ(vpn_watch::watchedInterface(kServer, 42), "MORVATH_SERVER");
}

// Each case: role, the handshake text of the tunnel's interface as a function
// of the time since the record was made, and when (same offset) the tunnel
// goes down with which logged side; -1: still up after 400 s. Passes run
// every 2 s, readings every 10 s.
TEST(TunnelWalk, SilenceTable) {
    using Script = std::function<std::string(int64_t)>;
    // Gives a handshake time that grows by one per period: with 120000 it is 100 up to 118 s and
    // 101 from 120 s. The inner lambda captures by copy because it outlives the parameters.
    const auto every = [](const char* key, int64_t period) {
        return [=](int64_t t) { return line(key, 100 + static_cast<uint64_t>(t / period)); };
    };
    // A side goes down 150 s after the reading that last saw its time change. A change at 60 s
    // therefore ends at 210 s, and one every 120 s never does. The 160 s case comes from the first
    // reading: it sees NEXT change and passes over REQ, so REQ is first seen at 10 s and 10 + 150
    // = 160.
    const struct {
        const char* what;
        int role;
        Script text;
        int64_t downAt;
        const char* side;
    } cases[] = {
        {"exit point, requester never seen", kServer, [](int64_t) { return std::string(); }, 150000, "false"},
        {"exit point, requester handshakes every 2 min", kServer, every("REQ", 120000), -1, nullptr},
        {"time 0 forever: down 150 s after the first reading", kServer, [](int64_t) { return line("REQ", 0); },
         150000, "false"},
        {"requester changes at 60 s, then stops", kServer,
         [](int64_t t) { return line("REQ", t < 60000 ? 1 : 2); }, 210000, "false"},
        {"proxy, next silent while the requester handshakes", kProxy,
         [=](int64_t t) { return line("NEXT", 1) + every("REQ", 100000)(t); }, 150000, "true"},
        {"proxy, both silent", kProxy, [](int64_t) { return std::string(); }, 150000, "true"},
        {"proxy, next handshakes, requester silent", kProxy,
         [=](int64_t t) { return line("REQ", 1) + every("NEXT", 100000)(t); }, 160000, "false"},
        {"proxy, both handshake", kProxy,
         [=](int64_t t) { return every("REQ", 100000)(t) + every("NEXT", 100000)(t); }, -1, nullptr},
        {"client records are skipped", kClient, [](int64_t) { return std::string(); }, -1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing_support::LogCapture log;
        Watch w;
        w.role = c.role;
        const int64_t start = w.clock;
        w.add("h1", 7, start);
        while (w.clock < start + 400000 && w.downs.empty()) {
            // The text must be in place before the pass, which reads it at the current clock and
            // then moves the clock on.
            w.reader.texts[c.role == kProxy ? "MORVATH_PROXY_7" : "MORVATH_SERVER"] = c.text(w.clock - start);
            w.pass();
        }
        if (c.downAt < 0) {
            EXPECT_TRUE(w.downs.empty());
            // Staying up is not enough for a client: its interface must not even be read.
            if (c.role == kClient) {
                EXPECT_TRUE(w.reader.reads.empty());
            }
            continue;
        }
        ASSERT_EQ(w.downs.size(), 1u);
        // An exact match, so a walk that acts one pass early or late fails by 2000 ms.
        EXPECT_EQ(w.downs[0].second - start, c.downAt);
        EXPECT_TRUE(w.records.empty());
        EXPECT_TRUE(log.contains(std::string("[Vpn] Checker: vpn shutdown. Server status: ") + c.side + ".  "));
    }
}

TEST(TunnelWalk, ReadsEachTunnelEveryTenSeconds) {
    testing_support::LogCapture log;
    Watch w;
    w.add("h1", 7, w.clock);
    // The text has a valid line but none for the requester's key, which leads to the "not found"
    // message with the whole text in it.
    w.reader.texts["MORVATH_SERVER"] = line("OTHER", 5);
    // The passes run at 0, 2, ... 18 s, so the readings fall at 0 s and 10 s.
    for (int n = 0; n < 10; ++n) w.pass();  // 20 s of passes
    EXPECT_EQ(w.reader.reads.size(), 2u);
    EXPECT_TRUE(log.contains("[Vpn] Check interface: MORVATH_SERVER..."));
    EXPECT_TRUE(log.contains("[Vpn] Received bytes: 10; Transfered bytes: 20"));
    EXPECT_TRUE(log.contains("[Vpn] Checker: last handshake timestamp for requester not found! Achieved output: " +
                             line("OTHER", 5)));
}

TEST(TunnelWalk, TwoSilentTunnelsGoOnePerPass) {
    Watch w;
    w.add("a", 1, w.clock);
    w.add("b", 2, w.clock);
    w.reader.texts["MORVATH_SERVER"] = "";
    // Both records are now exactly 150 s old. The map is ordered by id, so "a" goes first, and "b"
    // has to wait for the next pass although it is just as late.
    w.clock += 150000;
    w.pass();
    ASSERT_EQ(w.downs.size(), 1u);
    EXPECT_EQ(w.downs[0].first, "a");
    w.pass();
    ASSERT_EQ(w.downs.size(), 2u);
    EXPECT_EQ(w.downs[1].first, "b");
    EXPECT_EQ(w.downs[1].second - w.downs[0].second, 2000);
}

TEST(TunnelWalk, ProxyReadsTheChainsInterfaceAndSkipsTheRequesterOnANextChange) {
    testing_support::LogCapture log;
    Watch w;
    w.role = kProxy;
    w.add("h", 42, w.clock);
    // Both keys are new to the record. The change of NEXT ends the first reading, so REQ is not
    // taken over although its line is there.
    w.reader.texts["MORVATH_PROXY42"] = line("REQ", 5) + line("NEXT", 6);
    w.pass();
    EXPECT_EQ(w.reader.reads, std::vector<std::string>{"MORVATH_PROXY42"});
    const Record& r = w.records.at("h");
    EXPECT_EQ(r.lastNextHandshake, 6);
    EXPECT_EQ(r.lastRequesterHandshake, -1);  // seen at the next reading
    // The pass has already added 2 s, so the next one runs 12 s after the first reading, past the
    // 10 s between readings.
    w.clock += 10000;
    w.pass();
    EXPECT_EQ(w.records.at("h").lastRequesterHandshake, 5);
    EXPECT_TRUE(log.contains("[Vpn] Checker: last handshake timestamp found for next: 6"));
    EXPECT_TRUE(log.contains("[Vpn] Checker: last handshake timestamp found for requester: 5"));
}

}  // namespace
