// Announced rows and removals between nodes: the author's and the owner's
// signatures, what a recorded row may replace, the tombstone and the
// verdict that decides whether a message travels on.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <functional>
#include <limits>

#include "controller_fixture.h"

using namespace dfs_test;

namespace {

constexpr uint64_t kTime = 1'700'000'000'000ULL;

}  // namespace

TEST_F(ControllerTest, AnnouncedRowsAreRecordedKnownAfterTheirSignatureHolds) {
    QSignalSpy stored(dfs.get(), &DfsController::stored);
    QSignalSpy added(dfs.get(), &DfsController::added);
    const Dfs::DirRow row = signed_row(peer.id(), peer, std::string(64, '1'), "a.txt");

    bool pass_on = false;
    testing_support::LogCapture log;
    EXPECT_EQ(dfs->network_store_file(peer.id(), row, Dfs::NetworkStoreFile::Stored, &pass_on), row.file_id);
    EXPECT_TRUE(pass_on);
    Dfs::DirRow known = row;
    known.state = Dfs::FileState::Known;
    EXPECT_EQ(row_of(peer.id(), row.file_id), as_stored(known));
    // stored, then added, both carrying the row as it came (Ready).
    ASSERT_EQ(stored.count(), 1);
    ASSERT_EQ(added.count(), 1);
    EXPECT_EQ(stored.at(0).at(1).value<Dfs::DirRow>().state, Dfs::FileState::Ready);
    EXPECT_EQ(added.at(0).at(1).value<Dfs::DirRow>(), row);
    EXPECT_TRUE(log.contains(fmt::format("[Dfs] File {}/{} was stored", peer.id(), row.file_id))) << log.text();
    // Known, not held: it counts in the total only.
    EXPECT_EQ(dfs->sizeTaken(), 0u);
    EXPECT_EQ(dfs->totalDfsSize(), 10u);
    EXPECT_EQ(Dfs::DirsFile::last_modified(peer.id()), kTime);

    // A collection or vector is only added; the other flag says "added".
    Dfs::DirRow collection = signed_row(peer.id(), peer, std::string(64, '2'), "c");
    collection.type = Dfs::FileType::Collection;
    collection.prev_file_id = row.file_id;
    collection.sign = collection.signature(peer.id(), peer.key()).value();
    EXPECT_EQ(dfs->network_store_file(peer.id(), collection, Dfs::NetworkStoreFile::Added), collection.file_id);
    EXPECT_EQ(stored.count(), 1);
    EXPECT_EQ(added.count(), 2);
    EXPECT_TRUE(log.contains("was added")) << log.text();

    // Announcing the same row again replaces it; it counts once. The counts
    // are those a recount of the tables gives.
    EXPECT_EQ(dfs->network_store_file(peer.id(), row, Dfs::NetworkStoreFile::Stored), row.file_id);
    EXPECT_EQ(dfs->totalDfsSize(), 20u);
    EXPECT_EQ(dfs->sizeTaken(), 0u);
    EXPECT_EQ(dfs->refresh_calculate(), std::make_pair(uint64_t{20}, uint64_t{0}));
}

TEST_F(ControllerTest, AnnouncementsThatAreNotRecorded) {
    const auto stranger = new_actor();
    Dfs::DirRow forged = signed_row(peer.id(), peer, std::string(64, '1'), "a.txt");
    forged.name = "changed after signing";
    const Dfs::DirRow unknown = signed_row(stranger.id(), stranger, std::string(64, '2'), "b");
    // A complete copy held here: the content has the row's hash.
    const std::string content = "held";
    Dfs::DirRow held = signed_row(peer.id(), peer, std::string(64, '3'), "held");
    held.hash = b3sum(content);
    held.sign = held.signature(peer.id(), peer.key()).value();
    ASSERT_TRUE(Dfs::Tables::ActorDirFile::add_dir_rows(peer.id(), {held}));
    write_file(Dfs::Path::filePath(peer.id(), held.file_id), content);

    struct Case {
        const char* name;
        ActorId owner;
        Dfs::DirRow row;
        bool pass_on;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"changed after signing", peer.id(), forged, false, "its signature does not verify"},
        {"unknown author", stranger.id(), unknown, true, "unknown author"},
        {"complete copy held", peer.id(), held, true, "[Dfs] Ignoring file download: file already exists 👌😎👍"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QSignalSpy added(dfs.get(), &DfsController::added);
        testing_support::LogCapture log;
        bool pass_on = !c.pass_on;
        EXPECT_EQ(dfs->network_store_file(c.owner, c.row, Dfs::NetworkStoreFile::Stored, &pass_on), "");
        EXPECT_EQ(pass_on, c.pass_on);
        // The held copy is checked by a pool job.
        EXPECT_TRUE(eventually([&] { return log.contains(c.line); })) << log.text();
        EXPECT_EQ(added.count(), 0);
        EXPECT_EQ(dfs->sizeTaken(), 0u);
    }
    EXPECT_TRUE(rows_of(stranger.id()).empty());
    Dfs::DirRow held_known = held;
    held_known.state = Dfs::FileState::Known;
    EXPECT_EQ(rows_of(peer.id()), std::vector<Dfs::DirRow>{as_stored(held_known)});
}

TEST_F(ControllerTest, AnAnnouncementReplacesOnlyWhatItsAuthorMayReplace) {
    const auto other = new_actor();
    node.learn(other);
    const ActorId owner = peer.id();
    // Stored: a row of the peer and a tombstone of the peer, both by the peer.
    Dfs::DirRow first = signed_row(owner, peer, std::string(64, '1'), "first", kTime + 10);
    first.folder = "docs";
    first.sign = first.signature(owner, peer.key()).value();
    ASSERT_EQ(dfs->network_store_file(owner, first, Dfs::NetworkStoreFile::Stored), first.file_id);
    Dfs::DirRow gone = signed_row(owner, peer, std::string(64, '2'), "gone", kTime);
    gone.prev_file_id = first.file_id;
    gone.sign = gone.signature(owner, peer.key()).value();
    ASSERT_EQ(dfs->network_store_file(owner, gone, Dfs::NetworkStoreFile::Stored), gone.file_id);
    Dfs::DirRow tombstone = gone.tombstone(kTime + 5);
    tombstone.sign = tombstone.signature(owner, peer.key()).value();
    ASSERT_TRUE(dfs->network_remove_stored_file(owner, gone.file_id, tombstone.sign, kTime + 5));
    const auto before = rows_of(owner);

    const auto by = [&](const Actor<KeyPrivate>& author, Dfs::DirRow row) {
        row.actor_id = author.id();
        row.sign = row.signature(owner, author.key()).value();
        return row;
    };
    Dfs::DirRow same_id = by(other, first);
    Dfs::DirRow same_prev = by(other, signed_row(owner, other, std::string(64, '3'), "p"));
    Dfs::DirRow same_name = by(other, signed_row(owner, other, std::string(64, '4'), "first"));
    same_name.folder = "docs";
    same_name.prev_file_id = "a1";
    same_name = by(other, same_name);
    Dfs::DirRow older = first;
    older.last_modified = kTime;
    older.name = "older";
    older = by(peer, older);
    Dfs::DirRow replay = by(peer, gone);
    struct Case {
        const char* name;
        Dfs::DirRow row;
    };
    for (const Case& c : {Case{"another author's row of that file id", same_id},
                          Case{"another author's row with that prev_file_id", same_prev},
                          Case{"another author's row with that folder and name", same_name},
                          Case{"an older announcement of the author", older},
                          Case{"a replay over a tombstone", replay}}) {
        SCOPED_TRACE(c.name);
        testing_support::LogCapture log;
        bool pass_on = false;
        EXPECT_EQ(dfs->network_store_file(owner, c.row, Dfs::NetworkStoreFile::Stored, &pass_on), "");
        // Genuine rows: they travel on, they only do not replace.
        EXPECT_TRUE(pass_on);
        EXPECT_TRUE(log.contains("[Warning]")) << log.text();
        EXPECT_TRUE(log.contains("dropped")) << log.text();
        EXPECT_EQ(rows_of(owner), before);
    }

    // The author's newer row of the file id replaces its older one.
    Dfs::DirRow newer = first;
    newer.last_modified = kTime + 20;
    newer.name = "renamed";
    newer = by(peer, newer);
    EXPECT_EQ(dfs->network_store_file(owner, newer, Dfs::NetworkStoreFile::Stored), newer.file_id);
    EXPECT_EQ(row_of(owner, first.file_id)->name, "renamed");
}

TEST_F(ControllerTest, AnnouncedSizesSaturateTheCounters) {
    // Peers choose the sizes: three of the largest the table keeps (signed
    // 64-bit) overflow an unsigned 64-bit sum.
    std::string previous;
    for (char id : {'1', '2', '3'}) {
        Dfs::DirRow row = signed_row(peer.id(), peer, std::string(64, id), std::string(1, id));
        row.size = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
        row.prev_file_id = previous;
        row.sign = row.signature(peer.id(), peer.key()).value();
        ASSERT_EQ(dfs->network_store_file(peer.id(), row, Dfs::NetworkStoreFile::Stored), row.file_id);
        previous = row.file_id;
    }
    EXPECT_EQ(dfs->sizeTaken(), 0u);
    EXPECT_EQ(dfs->totalDfsSize(), std::numeric_limits<uint64_t>::max());
    // 2^64 - 1 itself does not fit the table and counts nothing.
    Dfs::DirRow largest = signed_row(peer.id(), peer, std::string(64, '4'), "4");
    largest.size = std::numeric_limits<uint64_t>::max();
    largest.prev_file_id = previous;
    largest.sign = largest.signature(peer.id(), peer.key()).value();
    dfs->network_store_file(peer.id(), largest, Dfs::NetworkStoreFile::Stored);
    EXPECT_EQ(dfs->totalDfsSize(), std::numeric_limits<uint64_t>::max());
}

TEST_F(ControllerTest, TheOwnerRemovesAFileEverywhere) {
    QSignalSpy removed(dfs.get(), &DfsController::removed);
    QSignalSpy local(dfs.get(), &DfsController::localRemoved);
    const Dfs::DirRow row = store_plain("gone.txt", "bytes to remove", "docs");
    const auto content = Dfs::Path::filePath(system.id(), row.file_id);
    ASSERT_TRUE(std::filesystem::exists(content));

    testing_support::LogCapture log;
    EXPECT_FALSE(dfs->remove_stored_file(system.id(), std::string(64, 'f')));
    EXPECT_FALSE(log.contains("[Dfs]")) << log.text();
    // A directory whose owner the profile does not hold.
    Dfs::DirRow foreign = signed_row(peer.id(), peer, std::string(64, 'e'), "x");
    ASSERT_EQ(dfs->network_store_file(peer.id(), foreign, Dfs::NetworkStoreFile::Stored), foreign.file_id);
    EXPECT_FALSE(dfs->remove_stored_file(peer.id(), foreign.file_id));
    EXPECT_TRUE(log.contains("[Dfs] Can't remove file, because no owner")) << log.text();
    EXPECT_EQ(removed.count(), 0);

    ASSERT_TRUE(dfs->remove_stored_file(system.id(), row.file_id));
    const auto notices = node.sent_of(MessageType::DfsFileRemove);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].mode, SendMode::Broadcast);
    const auto notice = FakeControllerNode::payload_of<Dfs::Packets::RemoveFile>(notices[0]);
    const auto tombstone = row_of(system.id(), row.file_id).value();
    EXPECT_EQ(tombstone.state, Dfs::FileState::Removed);
    EXPECT_EQ(tombstone.hash, "");
    EXPECT_EQ(tombstone.name, "");
    EXPECT_EQ(tombstone.folder, std::nullopt);
    EXPECT_EQ(tombstone.size, 0u);
    EXPECT_EQ(tombstone.created, row.created);
    EXPECT_EQ(tombstone.prev_file_id, as_stored(row).prev_file_id);
    EXPECT_EQ(tombstone.last_modified, notice.last_modified);
    EXPECT_EQ(tombstone.sign, notice.sign);
    EXPECT_EQ(notice.owner_id, system.id());
    EXPECT_EQ(notice.file_id, row.file_id);
    EXPECT_TRUE(oracle_verifies(system.id(), tombstone, public_key(system)));
    EXPECT_FALSE(std::filesystem::exists(content));
    EXPECT_EQ(Dfs::DirsFile::last_modified(system.id()), notice.last_modified);
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(local.count(), 1);
    // Only the foreign Known row still counts, in the total.
    EXPECT_EQ(dfs->sizeTaken(), 0u);
    EXPECT_EQ(dfs->totalDfsSize(), foreign.size);

    // Removed already: a failure that signs and sends nothing again.
    EXPECT_FALSE(dfs->remove_stored_file(system.id(), row.file_id));
    EXPECT_EQ(node.sent_of(MessageType::DfsFileRemove).size(), 1u);
    EXPECT_EQ(row_of(system.id(), row.file_id), tombstone);
    EXPECT_EQ(removed.count(), 1);
}

TEST_F(ControllerTest, RemovalNoticesApplyOnlyUnderTheOwnersKey) {
    QSignalSpy removed(dfs.get(), &DfsController::removed);
    const Dfs::DirRow row = signed_row(peer.id(), peer, std::string(64, '1'), "a.txt");
    ASSERT_EQ(dfs->network_store_file(peer.id(), row, Dfs::NetworkStoreFile::Stored), row.file_id);
    write_file(Dfs::Path::filePath(peer.id(), row.file_id), "partial");
    const uint64_t time = kTime + 1000;
    const auto by_owner = row.tombstone(time).signature(peer.id(), peer.key()).value();
    const auto by_other = row.tombstone(time).signature(peer.id(), main.key()).value();

    testing_support::LogCapture log;
    // Another key: refused, and the notice does not travel on.
    EXPECT_FALSE(dfs->network_remove_stored_file(peer.id(), row.file_id, by_other, time));
    EXPECT_TRUE(log.contains(fmt::format("[Dfs] Can't verify file remove {} / {}", peer.id(), row.file_id)));
    EXPECT_EQ(row_of(peer.id(), row.file_id)->state, Dfs::FileState::Known);
    // A file never heard of: nothing, no line, passed on.
    EXPECT_TRUE(dfs->network_remove_stored_file(peer.id(), std::string(64, '9'), by_owner, time));
    EXPECT_EQ(removed.count(), 0);

    EXPECT_TRUE(dfs->network_remove_stored_file(peer.id(), row.file_id, by_owner, time));
    const auto tombstone = row_of(peer.id(), row.file_id).value();
    EXPECT_EQ(tombstone.state, Dfs::FileState::Removed);
    EXPECT_EQ(tombstone.last_modified, time);
    EXPECT_TRUE(oracle_verifies(peer.id(), tombstone, public_key(peer)));
    EXPECT_FALSE(std::filesystem::exists(Dfs::Path::filePath(peer.id(), row.file_id)));
    EXPECT_EQ(Dfs::DirsFile::last_modified(peer.id()), time);
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(dfs->totalDfsSize(), 0u);
    // The same notice again verifies again over the same tombstone.
    EXPECT_TRUE(dfs->network_remove_stored_file(peer.id(), row.file_id, by_owner, time));
    EXPECT_EQ(row_of(peer.id(), row.file_id), tombstone);
}

// Announcements and holders' reports of a file held here wait for a pool job
// that checks them against its content; past kMaxWaitingAnswers waiting, the
// rest of a burst is dropped and counted in one Warning line, not one line
// per message nor none.
TEST_F(ControllerTest, MessagesDroppedAtTheLimitAreCountedOncePerBurst) {
    const Dfs::DirRow held = store_plain("held.txt", "held content");
    testing_support::LogCapture log;
    // The checks wait at the held gate: none frees its place meanwhile.
    dfs->job_gate().hold();
    constexpr size_t kExtra = 7;
    constexpr size_t kMessages = DfsController::kMaxWaitingAnswers + kExtra;
    struct Case {
        const char* name;
        std::function<void(size_t)> send;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"announcements",
         [&](size_t i) {
             // Each one signed anew: none merges with another.
             EXPECT_EQ(dfs->network_store_file(system.id(), signed_row(system.id(), system, held.file_id, "held.txt",
                                                                        kTime + i),
                                               Dfs::NetworkStoreFile::Stored),
                       "");
         },
         fmt::format("Dropped {} announcements and 0 holders' reports", kExtra)},
        {"holders' reports",
         [&](size_t i) {
             dfs->network_response_file_state({system.id(), held.file_id, Dfs::FileState::Ready, held.hash, false},
                                              FakeControllerNode::peer("p" + std::to_string(i)));
         },
         fmt::format("Dropped 0 announcements and {} holders' reports", kExtra)},
    };
    const auto lines = [&] {
        constexpr std::string_view kLine = "[Dfs] Dropped ";
        const std::string text = log.text();
        size_t count = 0;
        for (size_t at = text.find(kLine); at != std::string::npos; at = text.find(kLine, at + 1)) ++count;
        return count;
    };
    size_t expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t i = 0; i < kMessages; ++i) c.send(i);
        ++expected;
        ASSERT_TRUE(eventually_with_events([&] { return lines() >= expected; }));
        EXPECT_EQ(lines(), expected);
        EXPECT_TRUE(log.contains(c.line)) << c.line;
    }
}
