// The directory synchronisation: the global table's change times, the
// answers to 53 and 89, and the intake of 55 answers (signatures, tombstones,
// rows whose signer comes later).
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <chrono>
#include <thread>

#include "controller_fixture.h"
#include "dfs/dfs_clock.h"
#include "utils/constants.h"

using namespace dfs_test;

namespace {

constexpr uint64_t kTime = 1'700'000'000'000ULL;

// The tests call DirsManager directly, as if a peer's message had just arrived, and judge the
// outcome from the stored tables and from the messages the fake node recorded.
class DirsTest : public ControllerTest {
protected:
    DirsManager& dirs() { return *dfs->dirs_manager(); }

    // Polls until at least `count` messages of the type are recorded, for answers that may be sent
    // after the call has returned. If they don't come, the expectation fails without ending the
    // test, and the list returned is shorter than `count`.
    std::vector<FakeControllerNode::Sent> wait_sent(MessageType type, size_t count = 1) {
        EXPECT_TRUE(eventually([&] { return node.sent_of(type).size() >= count; }));
        return node.sent_of(type);
    }
};

}  // namespace

TEST_F(DirsTest, ChangesAreRecordedWhenNewerThanEveryOther) {
    const ActorId a = peer.id();
    const ActorId b = main.id();
    dirs().update_dirs(a, kTime);
    EXPECT_EQ(Dfs::DirsFile::last_modified(a), kTime);
    // Another actor's change older than the newest of the table is lost.
    dirs().update_dirs(b, kTime - 1);
    // An actor without a recorded change reads as 0, so this shows that no row was made for b.
    EXPECT_EQ(Dfs::DirsFile::last_modified(b), 0u);
    dirs().update_dirs(b, kTime + 1);
    // One millisecond more than a's kTime, the newest in the table, is enough.
    EXPECT_EQ(Dfs::DirsFile::last_modified(b), kTime + 1);
    // A time far ahead of the clock is no change time.
    dirs().update_dirs(b, Dfs::now_ms() + Dfs::kFutureBoundMs + 60'000);
    // The refused time lies a minute beyond the allowed bound, and b keeps the time it had.
    EXPECT_EQ(Dfs::DirsFile::last_modified(b), kTime + 1);
}

TEST_F(DirsTest, SyncDirsAnswersLookFiveMinutesBack) {
    // The times are spaced around the window of 300'000 ms, so that each query below cuts the
    // table at a different row.
    const std::vector<Dfs::DirsFile::DirsRow> rows = {
        {ActorId("01"), 200'000}, {ActorId("02"), 600'000}, {ActorId("03"), 800'000}, {ActorId("04"), 1'000'000}};
    for (const auto& row : rows) ASSERT_TRUE(Dfs::DirsFile::insert(row));
    const Responder from = FakeControllerNode::peer("p1");

    dirs().network_request_sync(from);
    auto answers = node.sent_of(MessageType::DfsSyncDirs);
    ASSERT_EQ(answers.size(), 1u);
    // The answer carries a single number, the newest change time of the whole table, not the rows.
    EXPECT_EQ(FakeControllerNode::payload_of<uint64_t>(answers[0]), 1'000'000u);
    EXPECT_EQ(answers[0].status, MessageStatus::Response);
    EXPECT_EQ(answers[0].responder.identifiers, from.identifiers);

    struct Case {
        uint64_t t;
        std::vector<Dfs::DirsFile::DirsRow> expected;
    };
    // For 1'000'000 the cut is at 700'000, which leaves 800'000 and 1'000'000. For 300'000 a cut
    // at 0 would let in the row at 200'000, yet that row is expected to stay out. For 10'000'000
    // the cut lies above every row.
    for (const Case& c : {Case{1'000'000, {rows[2], rows[3]}}, Case{300'000, {rows[1], rows[2], rows[3]}},
                          Case{10'000'000, {}}}) {
        SCOPED_TRACE(c.t);
        // The node keeps every message sent, so each case counts from what the earlier ones left.
        const size_t before = node.sent_of(MessageType::DfsSyncDirsRows).size();
        dirs().network_response_sync(c.t, from);
        const auto sent = node.sent_of(MessageType::DfsSyncDirsRows);
        if (c.expected.empty()) {
            // With no row to report, no message goes out at all, rather than one with an empty
            // list.
            EXPECT_EQ(sent.size(), before);
            continue;
        }
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(FakeControllerNode::payload_of<std::vector<Dfs::DirsFile::DirsRow>>(sent.back()), c.expected);
    }
    // Without a network manager in the reply context nothing is sent.
    const size_t before = node.sent_count();
    dirs().network_request_sync(Responder());
    // All four rows are newer than 0, so the silence comes from the missing manager and not from a
    // lack of rows.
    dirs().network_response_sync(0, Responder());
    EXPECT_EQ(node.sent_count(), before);
}

TEST_F(DirsTest, AnUnreadableTableIsLoggedNotFatal) {
    ASSERT_TRUE(Dfs::DirsFile::insert({peer.id(), 5}));
    // The row has to exist first, since the update only changes rows already there. Text in the
    // time column then makes reading the newest time fail.
    sqlite_tool(Dfs::Basic::dirsPath, "update Dirs set last_modified = 'not a time'");
    testing_support::LogCapture log;
    dirs().network_request_sync(FakeControllerNode::peer("p1"));
    // The peer gets no answer, rather than one with a made-up time.
    EXPECT_TRUE(node.sent_of(MessageType::DfsSyncDirs).empty());
    EXPECT_TRUE(log.contains("[Dfs] Sync error")) << log.text();
}

TEST_F(DirsTest, TheFullAnswerHeadsWithThePriorityAndNetworkActors) {
    const ActorId priority(Dfs::Basic::PRIORITY_ACTOR);
    const auto network = new_actor();
    const auto quiet = new_actor();
    node.network = network.id();
    // These ids join the fake's own and known actors in the directory list. The priority actor has
    // neither folder nor rows prepared at this point.
    node.extra_directory = {priority, network.id(), quiet.id()};
    // Writes an unsigned row straight into the owner's table, past the checks of the intake,
    // because only the grouping and order of the answer matter here.
    const auto add = [](const ActorId& owner, const std::string& id) {
        Dfs::DirRow row;
        row.actor_id = owner;
        row.file_id = id;
        row.hash = "h";
        row.name = id;
        ASSERT_TRUE(Dfs::Tables::ActorDirFile::add_dir_rows(owner, {row}));
    };
    add(peer.id(), "0a");
    add(network.id(), "0b");
    // A folder without rows: this actor must be missing from the answer too, which leaves two
    // pairs.
    Dfs::initialize_actor_folder(quiet.id());

    dirs().network_request_all(FakeControllerNode::peer("p1"));
    auto answers = wait_sent(MessageType::DfsSyncDirRows);
    ASSERT_EQ(answers.size(), 1u);
    auto pairs = FakeControllerNode::payload_of<DirsManager::OwnerRows>(answers[0]);
    // The priority actor has no rows: left out; the network actor first.
    ASSERT_EQ(pairs.size(), 2u);
    // The peer's row was added first, so this order does not come from the order of insertion.
    EXPECT_EQ(pairs[0].first, network.id());
    EXPECT_EQ(pairs[1].first, peer.id());
    EXPECT_EQ(answers[0].mode, SendMode::Focused);
    EXPECT_EQ(answers[0].status, MessageStatus::Response);

    add(priority, "0c");
    dirs().network_request_all(FakeControllerNode::peer("p1"));
    // The first answer is still in the record, so the test waits for two and reads the second.
    answers = wait_sent(MessageType::DfsSyncDirRows, 2);
    pairs = FakeControllerNode::payload_of<DirsManager::OwnerRows>(answers[1]);
    ASSERT_EQ(pairs.size(), 3u);
    // Once it has a row, the priority actor stands even before the network actor.
    EXPECT_EQ(pairs[0].first, priority);
    EXPECT_EQ(pairs[0].second.front().file_id, "0c");
    EXPECT_EQ(pairs[1].first, network.id());

    // A new peer is asked for everything (89, to that peer alone).
    dfs->sync("p2");
    const auto asks = wait_sent(MessageType::DfsTempSyncAll);
    EXPECT_EQ(asks[0].mode, SendMode::Focused);
    EXPECT_EQ(asks[0].responder.identifiers, std::unordered_set<std::string>{"p2"});
}

TEST_F(DirsTest, IntakeTakesRowsThatVerify) {
    Dfs::DirRow good = signed_row(peer.id(), peer, std::string(64, '1'), "good", kTime);
    Dfs::DirRow bad = signed_row(peer.id(), peer, std::string(64, '2'), "bad", kTime + 50);
    bad.prev_file_id = good.file_id;
    // The name changes after signing, so the signature no longer fits the row.
    bad.name = "altered";
    // A collection's row is signed anew at every change: one that does not
    // verify is refused like any file's.
    Dfs::DirRow collection = signed_row(peer.id(), peer, std::string(64, '3'), "c", kTime + 7);
    collection.type = Dfs::FileType::Collection;
    collection.prev_file_id = std::string(64, '1');
    collection.sign = {};
    // A vector's row keeps its signature while its content moves on: one
    // that does not verify is kept as provisional.
    Dfs::DirRow vector = collection;
    // The copy also takes over the emptied signature, so the type is what decides between refusal
    // and a provisional row.
    vector.type = Dfs::FileType::Vector;
    vector.file_id = std::string(64, '4');
    vector.prev_file_id = vector.file_id;
    vector.name = "v";
    vector.last_modified = kTime + 9;

    // All four rows come in one batch, so this also shows that a refused row does not stop the
    // ones around it.
    dirs().take_in({{peer.id(), {good, bad, collection, vector}}}, "p1");
    Dfs::DirRow good_known = good;
    // The intake brings the row but not the content, so the file is expected as Known.
    good_known.state = Dfs::FileState::Known;
    EXPECT_EQ(row_of(peer.id(), good.file_id), as_stored(good_known));
    EXPECT_FALSE(row_of(peer.id(), bad.file_id).has_value());
    EXPECT_FALSE(row_of(peer.id(), collection.file_id).has_value());
    EXPECT_TRUE(row_of(peer.id(), vector.file_id).has_value());
    EXPECT_TRUE(Dfs::Tables::ActorDirFile::is_provisional(peer.id(), vector.file_id));
    // Only the verified row moves the directory's time.
    EXPECT_EQ(Dfs::DirsFile::last_modified(peer.id()), kTime);
}

TEST_F(DirsTest, IntakeAppliesVerifiedTombstones) {
    QSignalSpy removed(dfs.get(), &DfsController::removed);
    // Held here: a row with content.
    const Dfs::DirRow held = signed_row(peer.id(), peer, std::string(64, '1'), "held", kTime);
    ASSERT_EQ(dfs->network_store_file(peer.id(), held, Dfs::NetworkStoreFile::Stored), held.file_id);
    // Puts real content in place, so that its deletion can be checked below.
    write_file(Dfs::Path::filePath(peer.id(), held.file_id), "content");
    Dfs::DirRow held_gone = held.tombstone(kTime + 100);
    // A tombstone is a changed row, so it needs a signature of its own, made by the owner's key
    // after the change.
    held_gone.sign = held_gone.signature(peer.id(), peer.key()).value();
    // Not held: a removed file never heard of.
    Dfs::DirRow absent = signed_row(peer.id(), peer, std::string(64, '2'), "absent", kTime);
    absent.prev_file_id = held.file_id;
    Dfs::DirRow absent_gone = absent.tombstone(kTime + 200);
    absent_gone.sign = absent_gone.signature(peer.id(), peer.key()).value();
    // Signed with another key.
    Dfs::DirRow forged_gone = signed_row(peer.id(), peer, std::string(64, '3'), "x", kTime).tombstone(kTime + 300);
    forged_gone.sign = forged_gone.signature(peer.id(), main.key()).value();

    dirs().take_in({{peer.id(), {held_gone, absent_gone, forged_gone}}}, "p1");
    const auto applied = row_of(peer.id(), held.file_id).value();
    EXPECT_EQ(applied.state, Dfs::FileState::Removed);
    EXPECT_EQ(applied.last_modified, kTime + 100);
    EXPECT_TRUE(oracle_verifies(peer.id(), applied, public_key(peer)));
    // Applying the tombstone deletes the content but keeps the row, now marked Removed.
    EXPECT_FALSE(std::filesystem::exists(Dfs::Path::filePath(peer.id(), held.file_id)));
    const auto stored = row_of(peer.id(), absent.file_id).value();
    // A tombstone for a file not held here is stored all the same.
    EXPECT_EQ(stored, as_stored(absent_gone));
    EXPECT_TRUE(oracle_verifies(peer.id(), stored, public_key(peer)));
    EXPECT_FALSE(row_of(peer.id(), forged_gone.file_id).has_value());
    // Three tombstones give one signal: only the held file was actually removed here.
    EXPECT_EQ(removed.count(), 1);
    // The newest accepted tombstone sets the time; the forged one, at kTime + 300, has no effect.
    EXPECT_EQ(Dfs::DirsFile::last_modified(peer.id()), kTime + 200);
}

TEST_F(DirsTest, RowsWaitForTheirSignerUntilItIsSaved) {
    // The node is not told of this actor yet, so its key can't be looked up when the rows arrive.
    const auto late = new_actor();
    const Dfs::DirRow row = signed_row(late.id(), late, std::string(64, '1'), "late");
    const Dfs::DirRow gone = [&] {
        Dfs::DirRow removed = signed_row(late.id(), late, std::string(64, '2'), "gone").tombstone(kTime + 9);
        removed.prev_file_id = row.file_id;
        // Signing comes last, after the tombstone and the previous id are set, so that the
        // signature fits the final row.
        removed.sign = removed.signature(late.id(), late.key()).value();
        return removed;
    }();
    dirs().take_in({{late.id(), {row, gone}}}, "p1");
    EXPECT_TRUE(rows_of(late.id()).empty());
    // Both rows are held back, neither stored nor dropped, the live one and the tombstone alike.
    EXPECT_EQ(dirs().waiting_rows(), 2u);

    // The key must be known before actor_saved, which sets off the new attempt at the waiting
    // rows.
    node.learn(late);
    dfs->actor_saved(late.id());
    EXPECT_TRUE(eventually([&] { return rows_of(late.id()).size() == 2; }));
    EXPECT_EQ(dirs().waiting_rows(), 0u);
    // The tombstone comes through the wait unchanged, while the live row becomes Known as in a
    // direct intake.
    EXPECT_EQ(row_of(late.id(), gone.file_id), as_stored(gone));
    EXPECT_EQ(row_of(late.id(), row.file_id)->state, Dfs::FileState::Known);
}
