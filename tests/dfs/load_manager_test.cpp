// The download queue on a fake clock and network: queueing rules, the
// scheduling pass, fragments served and received, the content check, and
// the file-state exchange that feeds the queue.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <chrono>
#include <random>
#include <thread>

#include "controller_fixture.h"
#include "dfs/dirs_file.h"
#include "network/network_manager.h"

using namespace dfs_test;
using namespace std::chrono_literals;

namespace {

// The common modification time of the test rows. A case that needs a newer row adds 1 to it.
constexpr uint64_t kTime = 1'700'000'000'000ULL;
constexpr uint64_t kFragment = LoadManager::kFragmentSize;

// A fixed seed gives the same bytes on each run, and different seeds keep contents of equal size
// apart, which the tests with forged or differing content need.
std::string random_bytes(size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
    return bytes;
}

// The fixture puts the download manager on a clock that moves only when a test moves it. Spacing
// rules are thus checked to the nanosecond, while the work started by a fragment or a request
// still runs in real time and is awaited with eventually.
class LoadTest : public ControllerTest {
protected:
    LoadManager::TimePoint clock = LoadManager::TimePoint(std::chrono::hours(500'000));

    void SetUp() override {
        ControllerTest::SetUp();
        // The lambda reads the member at each call, so clock += 10s takes effect at once. The base
        // SetUp must run first, because lm() reaches the manager through the controller.
        lm().set_clock([this] { return clock; });
        // A holder is asked only while its id is in this set; the scheduling test removes p2 to
        // show it.
        node.connections = {"p1", "p2", "p3"};
    }

    LoadManager& lm() { return *dfs->download_manager(); }

    // A file of the peer's directory with that content, recorded here Known.
    Dfs::DirRow known_file(const std::string& content, const std::string& file_id, uint64_t time = kTime) {
        // Only the row is recorded, with the size and hash of the content. The bytes are not
        // written, so the file is known here but still has to be fetched.
        Dfs::DirRow row = signed_row(peer.id(), peer, file_id, "f-" + file_id.substr(0, 4), time);
        row.prev_file_id = "p" + file_id;  // rows of one directory never share it
        row.hash = b3sum(content);
        row.size = content.size();
        row.state = Dfs::FileState::Known;
        // signed_row signed the row as it was before these changes, so it is signed again once
        // they are complete.
        row.sign = row.signature(peer.id(), peer.key()).value();
        EXPECT_TRUE(Dfs::Tables::ActorDirFile::add_dir_rows(peer.id(), {row}));
        return row;
    }
    Dfs::FileLink link_of(const Dfs::DirRow& row) const { return {peer.id(), row.file_id}; }

    // Fragment n of the content, as a holder sends it.
    Dfs::Packets::FragmentData fragment(const Dfs::DirRow& row, const std::string& content, uint64_t n) const {
        // Fragment numbers start at 1. For 1,000,000 bytes, fragment 4 starts at 768,000 and
        // substr cuts it to the remaining 232,000; a number past the end would make substr throw.
        const uint64_t offset = (n - 1) * kFragment;
        std::string bytes = content.substr(offset, kFragment);
        return {peer.id(), row.file_id, bytes, offset, bytes.size(), n, LoadManager::fragment_count(content.size())};
    }

    std::vector<Dfs::FileLinkFragment> requests() const {
        std::vector<Dfs::FileLinkFragment> found;
        for (const auto& sent : node.sent_of(MessageType::DfsFileRequest)) {
            found.push_back(FakeControllerNode::payload_of<Dfs::FileLinkFragment>(sent));
        }
        return found;
    }
    // An empty text stands for a message without a receiver, so a comparison with "p1" fails
    // instead of reading past an empty set.
    std::string target(const FakeControllerNode::Sent& sent) const {
        return sent.responder.identifiers.empty() ? std::string() : *sent.responder.identifiers.begin();
    }
    // Returns a copy, so later passes do not change what the caller holds. at() throws for a link
    // that is not queued, hence the check with queued() before it.
    LoadManager::LoadInfo entry(const Dfs::FileLink& link) {
        auto queue = *lm().queue();
        return queue->at(link);
    }
    bool queued(const Dfs::FileLink& link) { return lm().queue()->contains(link); }
    // Counts records, not requests: one request for five fragments leaves five.
    size_t in_flight() { return lm().active_downloads()->size(); }
    // A file without a storage entry counts as not received, so this can be polled before the
    // first fragment arrives.
    bool received(const Dfs::FileLink& link, uint64_t n) {
        auto storage = *lm().read_storage();
        const auto found = storage->find(link);
        return found != storage->end() && found->second.received.contains(n);
    }
};

}  // namespace

TEST(LoadManagerFragments, CountsOfFileSizes) {
    // The division rounds up, so one byte past 256,000 makes a second fragment. The largest size
    // shows that rounding must not add to the size first, since that would wrap around to a tiny
    // count.
    const std::vector<std::pair<uint64_t, uint64_t>> cases = {
        {0, 0}, {1, 1}, {256'000, 1}, {256'001, 2}, {1'000'000, 4}, {UINT64_MAX, UINT64_MAX / 256'000 + 1}};
    for (const auto& [size, count] : cases) EXPECT_EQ(LoadManager::fragment_count(size), count) << size;
}

TEST(LoadManagerKeys, FileLinkHashAndFragmentOrder) {
    const ActorId a = ActorId::create(std::string(40, 'a')).value();
    const ActorId b = ActorId::create(std::string(40, 'b')).value();
    // The hash is that of the owner text followed directly by the file id, so it can be computed
    // here from the plain string.
    EXPECT_EQ((Dfs::FileLink{a, "0f"}).hash(), std::hash<std::string>{}(std::string(40, 'a') + "0f"));
    // Owner text, then file id (a shorter prefix first), then the sets.
    EXPECT_LT((Dfs::FileLinkFragment{{a, "ff"}, {9}}), (Dfs::FileLinkFragment{{b, "00"}, {1}}));
    // The sets are given the opposite order, 9 against 1, so these comparisons come out right only
    // if the file id decides before the set is looked at.
    EXPECT_LT((Dfs::FileLinkFragment{{a, "0"}, {9}}), (Dfs::FileLinkFragment{{a, "00"}, {1}}));
    EXPECT_LT((Dfs::FileLinkFragment{{a, "0"}, {1, 2}}), (Dfs::FileLinkFragment{{a, "0"}, {1, 3}}));
    EXPECT_LT((Dfs::FileLinkFragment{{a, "0"}, {1}}), (Dfs::FileLinkFragment{{a, "0"}, {1, 2}}));
}

TEST_F(LoadTest, ServingSendsTheRequestedFragmentsPaced) {
    // The sizes give 4, 2 and 3 fragments: 1,000,000 needs a fourth for its last 232,000 bytes,
    // 256,001 a second for one byte, and 600,000 a third for 88,000.
    const std::string big = random_bytes(1'000'000, 1);
    const std::string odd = random_bytes(256'001, 2);
    const std::string three = random_bytes(600'000, 3);
    const auto big_row = store_plain("big", big);
    const auto odd_row = store_plain("odd", odd);
    const auto three_row = store_plain("three", three);
    const auto empty_row = store_plain("empty", "");
    // Drops whatever was sent while the files were stored, so that the counts below begin at zero.
    node.sent.clear();

    // numbers is what p1 asks for, sent is what must go out in that order, and total is the count
    // each fragment announces.
    struct Case {
        const char* name;
        Dfs::DirRow row;
        std::set<uint64_t> numbers;
        std::vector<uint64_t> sent;
        uint64_t total;
    };
    // Numbers past the end are skipped, so {2, 9} still yields fragment 2. A 0 refuses the whole
    // request: {0, 1} sends nothing although 1 exists.
    const std::vector<Case> cases = {
        {"1,000,000 bytes, all four", big_row, {1, 2, 3, 4}, {1, 2, 3, 4}, 4},
        {"one byte past a fragment", odd_row, {2}, {2}, 2},
        {"{2, 9} of three", three_row, {2, 9}, {2}, 3},
        {"nothing asked", three_row, {}, {}, 3},
        {"empty file", empty_row, {1}, {}, 0},
        {"fragment 0", three_row, {0, 1}, {}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        node.sent.clear();
        lm().share_stored_file({{system.id(), c.row.file_id}, c.numbers}, FakeControllerNode::peer("p1"));
        EXPECT_TRUE(eventually([&] { return node.sent_of(MessageType::DfsFileFragment).size() >= c.sent.size(); }));
        // Fragments leave 100 ms apart, so a surplus one would show up within this wait. Where
        // nothing is expected, eventually returns at once and this is the only waiting done.
        std::this_thread::sleep_for(250ms);
        const auto sent = node.sent_of(MessageType::DfsFileFragment);
        ASSERT_EQ(sent.size(), c.sent.size());
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].mode, SendMode::Focused);
            EXPECT_EQ(sent[i].status, MessageStatus::NoStatus);
            EXPECT_EQ(target(sent[i]), "p1");
            const auto got = FakeControllerNode::payload_of<Dfs::Packets::FragmentData>(sent[i]);
            // Picks the bytes that belong to the row of the case. The empty file also lands on
            // three, without effect, since nothing is sent for it.
            const std::string& content = c.row.file_id == big_row.file_id ? big : c.row.file_id == odd_row.file_id
                                                                                    ? odd
                                                                                    : three;
            const uint64_t n = c.sent[i];
            EXPECT_EQ(got.fragment, n);
            EXPECT_EQ(got.total, c.total);
            EXPECT_EQ(got.offset, (n - 1) * kFragment);
            EXPECT_EQ(got.data, content.substr((n - 1) * kFragment, kFragment));
            EXPECT_EQ(got.size, got.data.size());
            // The spacing is real time taken from the send stamps; the fake clock stands still
            // throughout this test.
            if (i > 0) EXPECT_GE(sent[i].at - sent[i - 1].at, 100ms);
        }
    }
    // The last fragment of the odd file holds one byte; its bytes are the
    // array of 7 as python3-msgpack writes it (the bytes as a str).
    node.sent.clear();
    lm().share_stored_file({{system.id(), odd_row.file_id}, {2}}, FakeControllerNode::peer("p1"));
    ASSERT_TRUE(eventually([&] { return !node.sent_of(MessageType::DfsFileFragment).empty(); }));
    const auto payload = node.sent_of(MessageType::DfsFileFragment)[0].payload;
    // The array holds owner, file id, bytes, offset 256000, size 1, fragment 2 and total 2. The
    // bytes are written by hand as a short string, 0xa0 plus the length, because they need not be
    // valid UTF-8. That form holds up to 31 bytes, which is why the one-byte fragment is used.
    const auto python = Oracle::python(
        "import sys,msgpack\n"
        "o,f,b=sys.stdin.read().split()\n"
        "b=bytes.fromhex(b)\n"
        "p=msgpack.Packer()\n"
        "raw=p.pack_array_header(7)+p.pack(o)+p.pack(f)\n"
        "raw+=bytes([0xa0|len(b)])+b+p.pack(256000)+p.pack(1)+p.pack(2)+p.pack(2)\n"
        "sys.stdout.write(raw.hex())\n",
        system.id().to_string() + " " + odd_row.file_id + " " + Oracle::hex(odd.substr(256'000)));
    EXPECT_EQ(python.out, Oracle::hex(payload)) << python.err;
}

TEST_F(LoadTest, SchedulingAsksOneHolderWithinTheSpacing) {
    // 3,000,000 bytes make 12 fragments, more than the five that one request may carry.
    const std::string content = random_bytes(3'000'000, 4);
    const auto row = known_file(content, std::string(64, 'c'));
    const auto link = link_of(row);
    lm().add_to_queue(peer.id(), row, "p1", false);
    ASSERT_TRUE(queued(link));
    EXPECT_EQ(entry(link).row.state, Dfs::FileState::Known);
    // A second report of the queued file adds no holder.
    lm().add_to_queue(peer.id(), row, "p2", false);
    EXPECT_EQ(entry(link).holders.size(), 1u);

    // A new file is asked for fragment 1 only.
    lm().timer_runner({});
    // The number of fragments is not yet set for a new entry. It is filled when fragment 1
    // arrives, so there is nothing more to ask for until then.
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0], (Dfs::FileLinkFragment{link, {1}}));
    EXPECT_EQ(target(node.sent_of(MessageType::DfsFileRequest)[0]), "p1");
    EXPECT_EQ(node.sent_of(MessageType::DfsFileRequest)[0].mode, SendMode::Focused);

    // Count 1: not asked again within 10 s (a record exactly 10 s old stays).
    clock += 10s;
    lm().timer_runner({});
    // At exactly 10 s the pass sends nothing and the record stays, so the limit itself still
    // belongs to the waiting time. One nanosecond more tips it.
    EXPECT_EQ(requests().size(), 1u);
    EXPECT_EQ(in_flight(), 1u);
    // Past 10 s: the record expires, the sole holder is asked again and the
    // neighbours once for further holders.
    clock += 1ns;
    lm().timer_runner({});
    EXPECT_EQ(in_flight(), 1u);
    EXPECT_EQ(requests().size(), 2u);
    // With p1 as the only holder and no answer from it, the neighbours are asked who else has the
    // file. The request to p1 goes out in the same pass.
    ASSERT_EQ(node.sent_of(MessageType::DfsFileRequestContinueUpload).size(), 1u);
    const auto query = node.sent_of(MessageType::DfsFileRequestContinueUpload)[0];
    EXPECT_EQ(query.mode, SendMode::Neighbours);
    EXPECT_EQ(query.status, MessageStatus::Request);
    EXPECT_EQ(FakeControllerNode::payload_of<Dfs::FileLink>(query), link);
    // Third ask after another 10 s; then the holder is retired.
    clock += 10s + 1ns;
    lm().timer_runner({});
    EXPECT_EQ(requests().size(), 3u);
    // Each of these passes lies beyond the spacing, so time alone would allow another request. The
    // count of 3 is what stops it: p1 stays in the list but is used up.
    for (int i = 0; i < 3; ++i) {
        clock += 11s;
        lm().timer_runner({});
    }
    EXPECT_EQ(requests().size(), 3u);
    EXPECT_EQ(entry(link).holders[0].second.count, 3);
    EXPECT_EQ(node.sent_of(MessageType::DfsFileRequestContinueUpload).size(), 1u);

    // A holder learnt from a 63 reply starts at count 0 and is asked at once.
    EXPECT_TRUE(lm().add_network_identifier(link, "p2"));
    // Adding succeeds once per holder and only for a queued file, so the second p2 and the file
    // made of d are both refused.
    EXPECT_FALSE(lm().add_network_identifier(link, "p2"));
    EXPECT_FALSE(lm().add_network_identifier({peer.id(), std::string(64, 'd')}, "p2"));
    // The new holder has its own count and is not held back by the requests made to p1, so the
    // clock need not move before the next pass.
    EXPECT_EQ(entry(link).holders[1].second.count, 0);
    lm().timer_runner({});
    ASSERT_EQ(requests().size(), 4u);
    EXPECT_EQ(target(node.sent_of(MessageType::DfsFileRequest)[3]), "p2");

    // Fragment 1 from p2: the plan is the other numbers; the pass after it
    // asks for up to five of them in one request, a record per prefix.
    lm().file_fragment_achieved(fragment(row, content, 1), "p2");
    // No pass is called here. Handling the fragment starts one by itself, away from this thread,
    // so the request is awaited.
    ASSERT_TRUE(eventually([&] { return requests().size() == 5; }));
    EXPECT_EQ(requests()[4], (Dfs::FileLinkFragment{link, {2, 3, 4, 5, 6}}));
    // The count of 12 includes the fragment received, while the plan of 11 still includes the five
    // just asked for. A number leaves the plan when its fragment arrives, not when it is
    // requested.
    EXPECT_EQ(entry(link).fragments_count, 12u);
    EXPECT_EQ(entry(link).fragments.size(), 11u);
    EXPECT_EQ(in_flight(), 5u);
    // The request for 2 to 6 leaves the records {2}, {2, 3}, {2, 3, 4} and so on up to all five.
    // This looks up the second.
    EXPECT_TRUE(lm().active_downloads()->contains({link, {2, 3}}));
    // A connection that is gone is not asked.
    node.connections.erase("p2");
    // The records have expired and p2 has been asked too few times to be used up, so only the lost
    // connection can explain that nothing is sent.
    clock += 11s;
    lm().timer_runner({});
    EXPECT_EQ(requests().size(), 5u);
}

TEST_F(LoadTest, FragmentsCompleteADownloadInAnyOrder) {
    // Collects the names of both signals in one list, because separate spies would count them but
    // not show which came first.
    std::vector<std::string> order;
    QObject::connect(dfs.get(), &DfsController::added, [&] { order.push_back("added"); });
    QObject::connect(dfs.get(), &DfsController::downloaded, [&] { order.push_back("downloaded"); });
    QSignalSpy downloaded(dfs.get(), &DfsController::downloaded);
    const std::string content = random_bytes(1'000'000, 5);
    const auto row = known_file(content, std::string(64, 'e'));
    const auto link = link_of(row);
    // A holder's report with another hash queues the row held here, notify set.
    dfs->network_response_file_state({peer.id(), row.file_id, Dfs::FileState::Ready, std::string(64, '0'), true},
                                     FakeControllerNode::peer("p1"));
    ASSERT_TRUE(queued(link));
    // The report named a hash of zeros, but the entry keeps the hash of the row held here. What
    // the download is checked against does not come from the holder's report.
    EXPECT_EQ(entry(link).row.hash, row.hash);
    EXPECT_TRUE(entry(link).notify);

    lm().timer_runner({});
    lm().file_fragment_achieved(fragment(row, content, 1), "p1");
    ASSERT_TRUE(eventually([&] { return requests().size() == 2; }));
    // The content has four fragments, so the rest fits in one request.
    EXPECT_EQ(requests()[1], (Dfs::FileLinkFragment{link, {2, 3, 4}}));
    // Fragments are gathered in this partial file, apart from the final path, until all are there
    // and the content has been checked.
    const auto partial = LoadManager::partial_path(peer.id(), row.file_id).value();
    EXPECT_TRUE(partial.exists());
    // The last fragment comes before the second. Waiting for each keeps the order of arrival
    // certain, since they are handled away from this thread.
    for (const uint64_t n : {4, 2}) {
        lm().file_fragment_achieved(fragment(row, content, n), "p1");
        ASSERT_TRUE(eventually([&] { return received(link, n); }));
    }
    // Fragment 3 is still outstanding, so having the end of the file must not count as having all
    // of it.
    EXPECT_EQ(downloaded.count(), 0);
    lm().file_fragment_achieved(fragment(row, content, 3), "p1");
    ASSERT_TRUE(eventually([&] { return downloaded.count() == 1; }));

    EXPECT_FALSE(queued(link));
    EXPECT_FALSE(partial.exists());
    EXPECT_EQ(row_of(peer.id(), row.file_id)->state, Dfs::FileState::Ready);
    // The hash is taken again with the outside tool over the file at its final path, so the
    // placing of each fragment is checked as well as the signal.
    EXPECT_EQ(b3sum(read_file_bytes(Dfs::Path::filePath(peer.id(), row.file_id))), row.hash);
    EXPECT_EQ(dfs->sizeTaken(), content.size()) << "the content held counts at once";
    // Listeners may rely on this order: the file is announced as added before it is reported as
    // downloaded.
    EXPECT_EQ((std::vector<std::string>{"added", "downloaded"}), order);
    EXPECT_EQ(downloaded.at(0).at(1).value<Dfs::DirRow>().file_id, row.file_id);
    // notify: one 58 to the neighbours.
    const auto notices = node.sent_of(MessageType::DfsFileExistNotification);
    // notify was set by the report, so the finished file is passed on to the neighbours with the
    // row's own hash.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].mode, SendMode::Neighbours);
    const auto notice = FakeControllerNode::payload_of<Dfs::Packets::FileState>(notices[0]);
    EXPECT_EQ(notice.state, Dfs::FileState::Ready);
    EXPECT_EQ(notice.hash, row.hash);
    EXPECT_TRUE(notice.notify);

    // Without notify, a one-fragment file completes on its only fragment and
    // announces nothing.
    const std::string small = random_bytes(256'000, 6);
    // Exactly 256,000 bytes are one fragment, so the first answer is also the last and no second
    // request is needed.
    const auto small_row = known_file(small, std::string(64, 'f'));
    lm().add_to_queue(peer.id(), small_row, "p1", false);
    lm().timer_runner({});
    lm().file_fragment_achieved(fragment(small_row, small, 1), "p1");
    ASSERT_TRUE(eventually([&] { return downloaded.count() == 2; }));
    // Still the one notice from the first file, since this one was queued with notify off.
    EXPECT_EQ(node.sent_of(MessageType::DfsFileExistNotification).size(), 1u);
}

TEST_F(LoadTest, FragmentsThatDoNotFitAreDropped) {
    const std::string content = random_bytes(600'000, 7);
    const auto row = known_file(content, std::string(64, 'a'));
    const auto link = link_of(row);
    // Recorded here but not put in the queue, to show that knowing a file is not enough for its
    // fragments to be taken.
    const auto unqueued = known_file(content, std::string(64, 'b'));
    lm().add_to_queue(peer.id(), row, "p1", false);
    lm().timer_runner({});  // {1} asked of p1

    // Each of these copies alters one field and leaves the others as they should be. The offset
    // would put the bytes far past the end of a 600,000-byte file.
    auto shifted = fragment(row, content, 1);
    shifted.offset = 1'000'000'000'000ULL;
    auto short_size = fragment(row, content, 1);
    short_size.size = 10;
    // The size field still says 256,000 while 100 bytes are carried, so the field and the data
    // must be compared with each other.
    auto short_data = fragment(row, content, 1);
    short_data.data.resize(100);
    // The true total is 3 and follows from the size in the row, so the sender's number is only
    // checked and not adopted.
    auto other_total = fragment(row, content, 1);
    other_total.total = 1ULL << 60;
    struct Case {
        const char* name;
        Dfs::Packets::FragmentData fragment;
        std::string sender;
    };
    // The acceptable answer is fragment 1 of the queued row from p1. Each case departs from it in
    // one point, so a drop can be put down to that point.
    const std::vector<Case> cases = {
        {"file not queued", fragment(unqueued, content, 1), "p1"},
        {"holder not asked", fragment(row, content, 1), "p2"},
        {"number not asked", fragment(row, content, 2), "p1"},
        {"another offset", shifted, "p1"},
        {"another size", short_size, "p1"},
        {"fewer bytes", short_data, "p1"},
        {"another total", other_total, "p1"},
    };
    const auto partial = LoadManager::partial_path(peer.id(), row.file_id).value();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lm().file_fragment_achieved(c.fragment, c.sender);
        // Handling does not end with the call, and a drop gives no signal to wait for, so real
        // time must pass before the absence of a file means anything.
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(partial.exists());
        EXPECT_FALSE(LoadManager::partial_path(peer.id(), unqueued.file_id)->exists());
        EXPECT_TRUE(lm().read_storage()->empty());
    }
    // The holder's record went with its malformed answers: asked again after
    // the spacing, its fragment goes in.
    clock += 11s;
    lm().timer_runner({});
    lm().file_fragment_achieved(fragment(row, content, 1), "p1");
    // The same fragment from the same holder is now taken, so the malformed answers did not
    // exclude p1.
    EXPECT_TRUE(eventually([&] { return received(link, 1); }));
}

TEST_F(LoadTest, AFailedCheckRestartsFromOtherHolders) {
    testing_support::LogCapture log;
    const std::string content = random_bytes(300'000, 8);
    // The forged bytes have the right length, so their fragments pass the checks on offset, size
    // and total. Just the hash of the whole content tells them apart.
    const std::string forged = random_bytes(300'000, 9);
    const auto row = known_file(content, std::string(64, '7'));
    const auto link = link_of(row);
    lm().add_to_queue(peer.id(), row, "p1", false);
    lm().timer_runner({});
    lm().file_fragment_achieved(fragment(row, forged, 1), "p1");
    ASSERT_TRUE(eventually([&] { return requests().size() == 2; }));
    lm().file_fragment_achieved(fragment(row, forged, 2), "p1");
    // The failed check has no signal of its own, so its log line marks the moment from which the
    // results can be examined.
    ASSERT_TRUE(eventually([&] { return log.contains("[Fragment] Ooops, something wrong. File not downloaded"); }));
    std::this_thread::sleep_for(200ms);  // the pass after the check

    EXPECT_FALSE(LoadManager::partial_path(peer.id(), row.file_id)->exists());
    EXPECT_FALSE(std::filesystem::exists(Dfs::Path::filePath(peer.id(), row.file_id)));
    // The row stays Known and the entry stays queued, so a failed check costs the bytes but not
    // the wish for the file.
    EXPECT_EQ(row_of(peer.id(), row.file_id)->state, Dfs::FileState::Known);
    ASSERT_TRUE(queued(link));
    // The count of 2 learnt from the forged download is cleared with the plan. The next holder is
    // therefore asked for fragment 1 again, as for a new file.
    EXPECT_EQ(entry(link).fragments_count, 0u);
    EXPECT_TRUE(entry(link).fragments.empty());
    // Both fragments came from p1, so it is the one shut out.
    EXPECT_EQ(entry(link).excluded, (std::set<std::string>{"p1"}));

    // p1 is never asked again; the neighbours are, at most once per 10 s
    // (the pass after the check asked them first).
    const size_t asked = requests().size();
    const size_t queries = node.sent_of(MessageType::DfsFileRequestContinueUpload).size();
    EXPECT_EQ(queries, 1u);
    // The clock stands still over these passes, so neither a request nor a further query is due.
    // Moving it just past 10 s brings exactly one more query.
    for (int i = 0; i < 3; ++i) lm().timer_runner({});
    EXPECT_EQ(requests().size(), asked);
    EXPECT_EQ(node.sent_of(MessageType::DfsFileRequestContinueUpload).size(), queries);
    clock += 10s + 1ns;
    lm().timer_runner({});
    EXPECT_EQ(node.sent_of(MessageType::DfsFileRequestContinueUpload).size(), queries + 1);
    // A fragment of the excluded holder is not taken.
    lm().file_fragment_achieved(fragment(row, content, 1), "p1");
    // This time the bytes are the true ones, and still nothing may be stored: the exclusion looks
    // at the sender and not at the content.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(lm().read_storage()->empty());

    // A new holder starts again from fragment 1 and completes the file.
    EXPECT_TRUE(lm().add_network_identifier(link, "p3"));
    // p3 was not excluded and has not been asked yet, so it gets a request in this pass although
    // the clock has not moved since the last one.
    lm().timer_runner({});
    ASSERT_EQ(requests().size(), asked + 1);
    EXPECT_EQ(requests().back(), (Dfs::FileLinkFragment{link, {1}}));
    lm().file_fragment_achieved(fragment(row, content, 1), "p3");
    // With two fragments in all, the follow-up request is for number 2. It must be out before
    // fragment 2 is handed in, because a number that was not asked for is dropped.
    ASSERT_TRUE(eventually([&] { return requests().size() == asked + 2; }));
    lm().file_fragment_achieved(fragment(row, content, 2), "p3");
    ASSERT_TRUE(eventually([&] { return !queued(link); }));
    EXPECT_EQ(b3sum(read_file_bytes(Dfs::Path::filePath(peer.id(), row.file_id))), row.hash);
}

TEST_F(LoadTest, QueueingRules) {
    testing_support::LogCapture log;
    const std::string content = random_bytes(1000, 10);
    // Light: rows of a non-priority owner are not queued; the network id's are.
    dfs->set_mode(DfsMode::Light);
    const auto light_row = known_file(content, std::string(64, '1'));
    // Both forms of add_to_queue, one row and a list, must apply the rule.
    lm().add_to_queue(peer.id(), light_row, "p1", false);
    lm().add_to_queue(peer.id(), std::vector<Dfs::DirRow>{light_row}, "p1");
    EXPECT_FALSE(queued(link_of(light_row)));
    // Making the peer's id the network id turns the same row into one of a priority owner, and the
    // same call now queues it.
    node.network = peer.id();
    lm().add_to_queue(peer.id(), std::vector<Dfs::DirRow>{light_row}, "p1");
    EXPECT_TRUE(queued(link_of(light_row)));
    // Undone together with the mode, so that the cases below run in Full mode without a priority
    // owner of this kind.
    node.network = ActorId();
    dfs->set_mode(DfsMode::Full);

    // Rows form: Removed rows are left out.
    auto removed = known_file(content, std::string(64, '2'));
    // Only this copy is marked Removed; the stored row remains Known. The decision is thus made
    // from the row handed in.
    removed.state = Dfs::FileState::Removed;
    lm().add_to_queue(peer.id(), std::vector<Dfs::DirRow>{removed}, "p1");
    EXPECT_FALSE(queued(link_of(removed)));

    // A local Ready copy: of the recorded size it is kept; of another size it
    // is fetched unless the local row is newer or already has the hash.
    struct Case {
        const char* name;
        std::string local_content;
        uint64_t local_time;
        bool queued;
    };
    // The recorded size is 1000. Equal size keeps the local copy even with other bytes, since it
    // is not hashed for this. "short" has 5 bytes and is fetched, unless the local row is later
    // than the announced one.
    const std::vector<Case> cases = {
        {"same size, other bytes", random_bytes(1000, 11), kTime, false},
        {"other size", "short", kTime, true},
        {"other size, local row newer", "short", kTime + 1, false},
    };
    char id = 'a';
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases take the ids a, b and c in turn, so that no case finds the queue entry or file
        // of another. The b entry is the one that stays queued and is erased further down.
        const std::string file_id(64, id++);
        Dfs::DirRow local = known_file(content, file_id, c.local_time);
        // known_file records the row as Known, so it is set to Ready here to stand for a finished
        // download. The content written next may contradict its size on purpose.
        Dfs::Tables::ActorDirFile::update_file_state(peer.id(), file_id, Dfs::FileState::Ready);
        write_file(Dfs::Path::filePath(peer.id(), file_id), c.local_content);
        Dfs::DirRow announced = local;
        // The announced time is always kTime, so only the case with kTime + 1 has the newer row on
        // this side.
        announced.last_modified = kTime;
        lm().add_to_queue(peer.id(), announced, "p1", false);
        EXPECT_EQ(queued({peer.id(), file_id}), c.queued);
    }
    // The content already has the announced hash.
    const auto held = known_file(content, std::string(64, 'd'));
    // This row is still Known, but the right bytes already lie at its path, so there is nothing to
    // fetch.
    write_file(Dfs::Path::filePath(peer.id(), held.file_id), content);
    lm().add_to_queue(peer.id(), held, "p1", false);
    EXPECT_FALSE(queued(link_of(held)));

    // Larger than the storage allows now: queued with a Warning, the row
    // stays Known, and no holder is asked until space comes back.
    node.disk_free = 5000;
    // 6000 bytes against 5000 free. The file is queued all the same, because space may come back
    // later.
    const auto large = known_file(random_bytes(6000, 12), std::string(64, 'e'));
    lm().add_to_queue(peer.id(), large, "p1", false);
    EXPECT_TRUE(queued(link_of(large)));
    EXPECT_TRUE(log.contains(fmt::format("File {}/{} of 6000 bytes does not fit the storage now", peer.id(),
                                         large.file_id)))
        << log.text();
    EXPECT_EQ(row_of(peer.id(), large.file_id)->state, Dfs::FileState::Known);
    // The two entries queued earlier are taken out. Otherwise their requests would appear in the
    // next passes and hide whether the large file was held back.
    lm().queue()->erase(link_of(light_row));
    lm().queue()->erase({peer.id(), std::string(64, 'b')});
    lm().timer_runner({});
    EXPECT_TRUE(requests().empty());
    // No new call to add_to_queue is made. The pass itself notices that 6000 bytes now fit and
    // asks p1 for fragment 1.
    node.disk_free = 20'000;
    lm().timer_runner({});
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0], (Dfs::FileLinkFragment{link_of(large), {1}}));
    EXPECT_TRUE(log.contains(fmt::format("Download of {}/{} resumes", peer.id(), large.file_id)));
}

TEST_F(LoadTest, AnsweredWholeAndFinished) {
    QSignalSpy downloaded(dfs.get(), &DfsController::downloaded);
    const auto row = known_file("x", std::string(64, '3'));
    const auto link = link_of(row);
    lm().add_to_queue(peer.id(), row, "p1", false);
    lm().timer_runner({});
    ASSERT_TRUE(lm().active_downloads()->contains({link, {1}}));
    // This is given the same link and number set as the request. It clears both the record and the
    // queue entry, so no pass asks for the file again.
    lm().remove_active_download({link, {1}});
    EXPECT_FALSE(queued(link));
    EXPECT_EQ(in_flight(), 0u);
    // Ends a download without any fragment having arrived: the row turns Ready and the signal is
    // sent once. The queue entry was already gone by then.
    lm().finish_him(peer.id(), row);
    EXPECT_EQ(row_of(peer.id(), row.file_id)->state, Dfs::FileState::Ready);
    ASSERT_EQ(downloaded.count(), 1);
}

TEST_F(LoadTest, FileStateQuestionsAndAnswers) {
    const auto row = known_file("abc", std::string(64, '4'));
    const auto unknown_id = std::string(64, '5');

    dfs->network_request_file_state(peer.id(), unknown_id, FakeControllerNode::peer("p1"));
    dfs->network_request_file_state(peer.id(), row.file_id, FakeControllerNode::peer("p1"));
    dfs->network_request_file_state(peer.id(), row.file_id, Responder());
    const auto answers = node.sent_of(MessageType::DfsFileState);
    // Three questions but two answers, since the one with an empty responder has nobody to reply
    // to. The first answer is about an unknown file and is still sent.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].status, MessageStatus::Response);
    EXPECT_EQ(answers[0].mode, SendMode::Focused);
    const auto python = Oracle::python("import sys,msgpack\nprint(msgpack.unpackb(bytes.fromhex(sys.stdin.read())))\n",
                                       Oracle::hex(answers[0].payload));
    // An unknown file is answered with state 100, an empty hash and no notify. Reading it with an
    // outside library fixes the order and types of the five fields.
    EXPECT_EQ(python.out, fmt::format("['{}', '{}', 100, '', False]\n", peer.id(), unknown_id)) << python.err;
    const auto known = FakeControllerNode::payload_of<Dfs::Packets::FileState>(answers[1]);
    EXPECT_EQ(known.state, Dfs::FileState::Known);
    EXPECT_EQ(known.hash, row.hash);

    // Reports that queue nothing: no local row, or a state other than Ready.
    dfs->network_response_file_state({peer.id(), unknown_id, Dfs::FileState::Ready, row.hash, false},
                                     FakeControllerNode::peer("p1"));
    dfs->network_response_file_state({peer.id(), row.file_id, Dfs::FileState::Known, row.hash, false},
                                     FakeControllerNode::peer("p1"));
    // Both reports came from p1 and still queued nothing. A file is queued from a report only if
    // its row is held here and the holder says Ready.
    EXPECT_TRUE(lm().queue()->empty());

    // Continue-upload: the link echoed for a known file, nothing otherwise.
    dfs->network_request_file_existance({peer.id(), unknown_id}, FakeControllerNode::peer("p1"));
    // Silence is the answer for an unknown file here, unlike the file-state question above, which
    // gets a reply either way.
    EXPECT_TRUE(node.sent_of(MessageType::DfsFileRequestContinueUpload).empty());
    dfs->network_request_file_existance({peer.id(), row.file_id}, FakeControllerNode::peer("p1"));
    const auto echo = node.sent_of(MessageType::DfsFileRequestContinueUpload);
    ASSERT_EQ(echo.size(), 1u);
    // The reply uses the same message type as the question, so only the status tells the two
    // apart.
    EXPECT_EQ(echo[0].status, MessageStatus::Response);
    EXPECT_EQ(FakeControllerNode::payload_of<Dfs::FileLink>(echo[0]), link_of(row));

    // Sizes: the question to the neighbours, the answer echoing the asker.
    dfs->sendSizeRequestMsg(main.id());
    const auto question = node.sent_of(MessageType::RequestDfsSize);
    ASSERT_EQ(question.size(), 1u);
    EXPECT_EQ(question[0].mode, SendMode::Neighbours);
    EXPECT_EQ(FakeControllerNode::payload_of<Dfs::Packets::RequestDfsSize>(question[0]).actor_id, main.id());
    dfs->sendSizeReponseMsg({peer.id()}, FakeControllerNode::peer("p1"));
    const auto size = node.sent_of(MessageType::ResponseDfsSize);
    ASSERT_EQ(size.size(), 1u);
    const auto answer = FakeControllerNode::payload_of<Dfs::Packets::ResponseDfsSize>(size[0]);
    // The answer repeats the actor from the question, so the asker can match it, and carries the
    // total held by this node.
    EXPECT_EQ(answer.actor_id, peer.id());
    EXPECT_EQ(answer.size, dfs->sizeTaken());
    NetworkManager::note_dfs_size(7);
    NetworkManager::note_dfs_size(3);
    // Noting 3 after 7 must not lower the value. The comparison is at least 7 and not equal,
    // because the value belongs to the process and may already be larger.
    EXPECT_GE(NetworkManager::largest_dfs_size(), 7u);

    std::vector<Dfs::Packets::VerifyFileMessage> none;
    // An empty list gives 0, so no division by its length of zero may happen.
    EXPECT_EQ(dfs->percentVerified(none), 0.0F);
    std::vector<Dfs::Packets::VerifyFileMessage> list(4);
    // Three of four are verified, which makes 75 percent; the third message keeps its default of
    // not verified.
    list[0].verified = list[1].verified = list[3].verified = true;
    EXPECT_EQ(dfs->percentVerified(list), 75.0F);
}

// Relies on being the first synchronisation of its process (CTest runs each
// test alone).
TEST_F(LoadTest, TheFirstConnectionChecksTheIncompleteFiles) {
    const auto other = new_actor();
    node.learn(other);
    // The peer (not a priority actor) holds a plain file and a collection.
    const auto plain = known_file("plain", std::string(64, '1'));
    // Built by hand because known_file does not set the type. As there, the row is signed again
    // after its last change, and prev_file_id is given a value no other row of this directory
    // uses.
    Dfs::DirRow collection = signed_row(peer.id(), peer, std::string(64, '2'), "coll");
    collection.prev_file_id = "c";
    collection.type = Dfs::FileType::Collection;
    collection.state = Dfs::FileState::Known;
    collection.sign = collection.signature(peer.id(), peer.key()).value();
    ASSERT_TRUE(Dfs::Tables::ActorDirFile::add_dir_rows(peer.id(), {collection}));
    ASSERT_EQ(row_of(peer.id(), collection.file_id)->type, Dfs::FileType::Collection);
    auto gone = known_file("gone", std::string(64, '3'));
    // A removed file is incomplete as well, but it must not be asked for in either mode.
    Dfs::Tables::ActorDirFile::update_file_state(peer.id(), gone.file_id, Dfs::FileState::Removed);
    // Own files (priority): Ready of the right size with other bytes, Ready
    // with the content missing.
    const auto same_size = store_plain("same", "12345");
    // Still 5 bytes, so the check sees the right size and leaves the file alone. The changed
    // content goes unnoticed because this check does not hash.
    write_file(Dfs::Path::filePath(system.id(), same_size.file_id), "54321");
    const auto missing = store_plain("missing", "abc");
    std::filesystem::remove(Dfs::Path::filePath(system.id(), missing.file_id));
    Dfs::DirsFile::update_row(peer.id(), kTime);
    Dfs::DirsFile::update_row(system.id(), kTime);

    // Checks the mode and status of each question and returns the file ids as a set, so the order
    // in which directories are visited does not matter.
    const auto asked = [&](SendMode mode) {
        std::set<std::string> ids;
        for (const auto& sent : node.sent_of(MessageType::DfsFileState)) {
            EXPECT_EQ(sent.mode, mode);
            EXPECT_EQ(sent.status, MessageStatus::Request);
            ids.insert(FakeControllerNode::payload_of<Dfs::FileLink>(sent).file_id);
        }
        return ids;
    };
    dfs->set_mode(DfsMode::Light);
    node.sent.clear();
    dfs->check_all_files("");
    // An empty connection id sends the questions to the neighbours. In Light mode the peer's plain
    // file is left out while its collection is asked for; the own file without content is asked
    // for in either mode.
    EXPECT_EQ(asked(SendMode::Neighbours), (std::set<std::string>{collection.file_id, missing.file_id}));
    dfs->set_mode(DfsMode::Full);
    node.sent.clear();
    dfs->check_all_files("p1");
    // Full mode adds the peer's plain file, and naming p1 turns the same questions into messages
    // for that connection alone.
    EXPECT_EQ(asked(SendMode::Focused), (std::set<std::string>{plain.file_id, collection.file_id, missing.file_id}));
    EXPECT_EQ(target(node.sent_of(MessageType::DfsFileState)[0]), "p1");

    // Only the first synchronisation of the process checks; every one asks
    // for the directory rows.
    node.sent.clear();
    dfs->sync("p1");
    ASSERT_TRUE(eventually([&] { return node.sent_of(MessageType::DfsTempSyncAll).size() == 1; }));
    // The three questions match those of the Full check just above. After the sync with p2 the
    // number must stay at three while the requests for directory rows go from one to two.
    EXPECT_EQ(node.sent_of(MessageType::DfsFileState).size(), 3u);
    dfs->sync("p2");
    ASSERT_TRUE(eventually([&] { return node.sent_of(MessageType::DfsTempSyncAll).size() == 2; }));
    EXPECT_EQ(node.sent_of(MessageType::DfsFileState).size(), 3u);
}
