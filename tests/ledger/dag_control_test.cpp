// Control hashes: the chain over a 45-section ledger checked against a Python
// reference that recomputes every transaction hash and uses b3sum; which
// intervals close; the limited and unlimited searches; the start-up check.
#include "common/log_capture.h"
#include "dag_test_support.h"

using namespace ledger_test;

namespace {

class LedgerControls : public LedgerFolder {
protected:
    // Sections first..last, each with one or two transactions (a few left out).
    void fill(Dag& dag, int first, int last, const std::set<int>& gaps = {}) {
        std::set<Transaction> batch;
        for (int s = first; s <= last; ++s) {
            if (gaps.contains(s)) continue;
            batch.insert(plain_tx(s, static_cast<uint64_t>(1000 + s), s + 1));
            if (s % 3 == 0) batch.insert(plain_tx(s, static_cast<uint64_t>(1000 + s), s + 2));
        }
        put(dag, batch);
    }

    std::string b3(const std::string& text) { return b3sum(text); }
};

// Recomputes the controls of sections 0, 20, 40, ... up to `current` from the
// section files alone: each transaction's hash from its members (amounts are
// whole numbers here), the order by timestamp and hash, and BLAKE3 by b3sum.
const char* kReference = R"PY(
import json, os, subprocess, sys
current = int(sys.argv[1])
def b3(text):
    return subprocess.run(['b3sum', '--no-names'], input=text.encode(), capture_output=True, check=True).stdout.split()[0].decode()
def section(n):
    path = 'dag/%x/%x' % (n // 10000, n)
    if not os.path.exists(path):
        return None
    txs = json.load(open(path))['transactions']
    hashes = []
    for t in txs:
        text = '%x%d%s%s%s%x%d%s%s' % (int(t['section'], 16), t['type'], t['sender'], t['receiver'], t['token'],
                                       int(t['amount'], 16), t['timestamp'], t.get('meta', ''), ''.join(sorted(t['prev_hashs'])))
        h = b3(text)
        assert h == t['hash'], (n, h, t['hash'])
        hashes.append((t['timestamp'], h))
    return b3(''.join(h for _, h in sorted(hashes)))
def interval(f, t):
    acc = ''
    for s in range(f, t + 1):
        h = section(s)
        acc += b3(str(s) + h) if h is not None else b3(str(s))
    return b3(acc)
control = interval(0, 0)
print(0, control)
f = 1
while f + 20 <= current:
    control = b3(control + interval(f, f + 19))
    print(f + 19, control)
    f += 20
)PY";

}  // namespace

TEST_F(LedgerControls, ChainOfA45SectionLedgerMatchesTheReference) {
    auto dag = make_dag();
    fill(*dag, 0, 45, {7, 33});
    node_.controls_started = node_.controls_ended = 0;
    ASSERT_TRUE(dag->generate_hash(0));
    EXPECT_EQ(node_.controls_started, 1);
    EXPECT_EQ(node_.controls_ended, 1);

    // The reference reads the section files of the current folder.
    const auto reference = Oracle::run("/usr/bin/python3", {"-c", kReference, "45"});
    ASSERT_EQ(reference.exit_code, 0) << reference.err;
    const auto lines = Oracle::lines(reference.out);
    ASSERT_EQ(lines.size(), 3u);
    for (const std::string& line : lines) {
        const auto space = line.find(' ');
        const BigNumber s(line.substr(0, space), NumeralBase::Dec);
        EXPECT_EQ(dag->read_control(s), std::optional<std::string>(line.substr(space + 1))) << line;
    }
    EXPECT_EQ(dag->generate_hash_from_section(41, false), dag->read_control(40));
}

TEST_F(LedgerControls, IntervalsCloseOnlyOnceTheLedgerIsPastThem) {
    auto dag = make_dag();
    fill(*dag, 0, 20);
    ASSERT_TRUE(dag->generate_hash(0));
    EXPECT_TRUE(dag->read_control(0).has_value());
    EXPECT_FALSE(dag->read_control(20).has_value());  // current 20: 1-20 still open
    fill(*dag, 21, 21);
    const auto chain = dag->generate_hash_from_section(1, false);
    ASSERT_TRUE(chain.has_value());
    EXPECT_EQ(dag->read_control(20), chain);
    EXPECT_EQ(*chain, b3(*dag->read_control(0) + *dag->hash_interval(1, 20)));

    // Interval hashes: an empty interval is BLAKE3 of nothing; past the
    // current section there is none.
    EXPECT_EQ(dag->hash_interval(5, 3), b3(""));
    testing_support::LogCapture log;
    EXPECT_FALSE(dag->hash_interval(20, 22).has_value());
    EXPECT_TRUE(log.contains("[Dag] Section to (0x16) > current (0x15)"));
}

TEST_F(LedgerControls, ControlOfAnEmptySectionZeroAndOfAnEmptyLedger) {
    auto dag = make_dag();
    testing_support::LogCapture log;
    // Nothing stored: no control, no value, nothing written.
    EXPECT_FALSE(dag->generate_hash_from_section(0, false).has_value());
    EXPECT_FALSE(dag->generate_hash(0));
    EXPECT_TRUE(log.contains("[Dag] Section to (0x0) > current (0x-1)"));
    EXPECT_FALSE(std::filesystem::exists(file("dag/0/0")));

    ASSERT_TRUE(dag->write_section(Section{0, {}, std::nullopt}));
    dag->set_current_section(0);
    ASSERT_TRUE(dag->generate_hash(0));
    EXPECT_EQ(dag->read_control(0), b3(b3("0" + b3(""))));
}

TEST_F(LedgerControls, ChainsNeedAPreviousControlWithinReach) {
    auto dag = make_dag();
    fill(*dag, 0, 41);
    // No control anywhere: a chain from 21 gives nothing and writes nothing.
    EXPECT_FALSE(dag->generate_hash_from_section(21, false).has_value());
    EXPECT_FALSE(dag->read_control(40).has_value());
    // With the control of 20, the chain from 21 stores 40 chained to it.
    const std::string twenty(64, '2');
    ASSERT_TRUE(dag->write_control(20, twenty));
    const auto forty = dag->generate_hash_from_section(21, false);
    ASSERT_TRUE(forty.has_value());
    EXPECT_EQ(*forty, b3(twenty + *dag->hash_interval(21, 40)));
    EXPECT_EQ(dag->read_control(40), forty);

    EXPECT_EQ(dag->read_control_prev(39), std::optional<std::string>(twenty));
    EXPECT_EQ(dag->read_control_next(21), forty);
    ASSERT_TRUE(dag->write_control(0, std::string(64, '0')));
    auto section = *dag->read_section(20);
    section.control.reset();
    ASSERT_TRUE(dag->write_section(section));
    EXPECT_FALSE(dag->read_control_prev(39).has_value());  // 20 has none; 0 is not looked at
    EXPECT_FALSE(dag->read_control_next(41).has_value());
}

TEST_F(LedgerControls, LimitedAndUnlimitedSearches) {
    auto dag = make_dag();
    fill(*dag, 0, 100);
    ASSERT_TRUE(dag->write_control(0, std::string(64, '0')));
    ASSERT_TRUE(dag->write_control(60, std::string(64, '6')));
    // From 100 down over 26 stored sections without a control: the limited
    // search gives up, the unlimited one reaches section 60.
    EXPECT_FALSE(dag->find_last_control(100, false).has_value());
    const auto found = dag->find_last_control(100, true);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->first, BigNumber(60));
    EXPECT_EQ(dag->find_last_control(85, false)->first, BigNumber(60));
    // Missing sections at a multiple of 20 start the count again.
    std::filesystem::remove(file("dag/0/50"));
    std::filesystem::remove(file("dag/0/3c"));
    std::filesystem::remove(file("dag/0/3d"));
    ASSERT_TRUE(dag->write_control(40, std::string(64, '4')));
    EXPECT_EQ(dag->find_last_control(100, false)->first, BigNumber(40));
    // Section 0 stored without a control: the unlimited search stops at once.
    ASSERT_TRUE(dag->write_control(0, ""));
    EXPECT_FALSE(dag->find_last_control(100, true).has_value());
    // An empty control text is no control.
    ASSERT_TRUE(dag->write_control(40, ""));
    EXPECT_FALSE(dag->read_control(40).has_value());
}

TEST_F(LedgerControls, StartCheckRegeneratesMissingControls) {
    std::string twenty, forty;
    {
        auto dag = make_dag();
        fill(*dag, 0, 45);
        ASSERT_TRUE(dag->generate_hash(0));
        twenty = *dag->read_control(20);
        forty = *dag->read_control(40);
        for (int s : {20, 40}) {
            auto section = *dag->read_section(s);
            section.control.reset();
            ASSERT_TRUE(dag->write_section(section));
        }
    }
    testing_support::LogCapture log;
    auto dag = make_dag();
    dag->start_control();
    EXPECT_TRUE(log.contains("[Dag] Check controls..."));
    EXPECT_TRUE(log.contains("[Dag] Generate AcyclicChain controls..."));
    EXPECT_EQ(dag->read_control(20), twenty);
    EXPECT_EQ(dag->read_control(40), forty);

    // Now a control lies near the head: the check only reports it.
    testing_support::LogCapture again;
    dag->start_control();
    EXPECT_TRUE(again.contains("[Dag] Find control in section 0x28 / 40"));
    EXPECT_FALSE(again.contains("Generate AcyclicChain"));
}
