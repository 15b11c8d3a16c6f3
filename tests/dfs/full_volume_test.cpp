// A DFS folder on a volume that fills up: a store that does not fit leaves
// no content file behind and says why; a download whose fragment cannot be
// written waits and completes once space comes back; a partial file of a
// file held whole is removed. The volume is a small tmpfs the test mounts
// over an actor's folder (root only; skipped with the reason elsewhere).
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "controller_fixture.h"
#include "dfs/dirs_file.h"
#include "dfs/historical_collection_row.h"
#include "utils/msgpack_describe.h"

using namespace dfs_test;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kTime = 1'700'000'000'000ULL;

// A tmpfs of a given size mounted on the folder while the object lives.
class SmallVolume {
public:
    SmallVolume(const std::filesystem::path& folder, uint64_t bytes) : folder_(folder) {
        std::filesystem::create_directories(folder_);
        mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options(bytes).c_str()) == 0;
        if (!mounted_) reason_ = std::strerror(errno);
    }
    ~SmallVolume() {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    SmallVolume(const SmallVolume&) = delete;
    SmallVolume& operator=(const SmallVolume&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& reason() const { return reason_; }
    bool resize(uint64_t bytes) {
        return ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT, options(bytes).c_str()) == 0;
    }
    // The files the folder holds, by name.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    static std::string options(uint64_t bytes) { return "size=" + std::to_string(bytes) + ",mode=0755"; }

    std::filesystem::path folder_;
    bool mounted_ = false;
    std::string reason_;
};

std::string random_bytes(size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
    return bytes;
}

class FullVolumeTest : public ControllerTest {};

}  // namespace

TEST_F(FullVolumeTest, AStoreThatDoesNotFitLeavesNoContentAndSaysWhy) {
    // The quota sees plenty of room (as with the blocks kept for root); the
    // volume has 64 KiB.
    Dfs::initialize_actor_folder(system.id());
    SmallVolume volume(Dfs::Path::actorPath(system.id()), 64 * 1024);
    if (!volume.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here: " << volume.reason();
    const std::string big = random_bytes(300'000, 1);

    struct Case {
        const char* name;
        Dfs::DataSecurity security;
        Dfs::DataSecurityData data;
    };
    for (const Case& c : {Case{"plain copy", Dfs::DataSecurity::Plain, {}},
                          Case{"sealed to the own key", Dfs::DataSecurity::Self, Dfs::DataSecuritySelf{system.id()}}}) {
        SCOPED_TRACE(c.name);
        const auto before = volume.files();
        testing_support::LogCapture log;
        const auto result =
            dfs->store_file(system.id(), system.id(), source("big", big), "", "big.bin", c.security, c.data);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), Dfs::DfsError::StorageFull);
        EXPECT_TRUE(log.contains("No space left on device")) << log.text();
        EXPECT_EQ(volume.files(), before) << "a content file was left";
        EXPECT_TRUE(rows_of(system.id()).empty());
        EXPECT_EQ(dfs->sizeTaken(), 0u);
    }

    // Bytes stored as a file go the same way, their temporary file too.
    EXPECT_FALSE(dfs->store_data_as_file(system.id(), system.id(), std::vector<uint8_t>(big.begin(), big.end()), "",
                                         "data.bin", Dfs::DataSecurity::Plain, {}));
    EXPECT_TRUE(std::filesystem::is_empty("tmp"));

    // Content written, then a later step fails: the content goes again.
    const auto before = volume.files();
    testing_support::LogCapture log;
    const auto foreign = dfs->store_file(system.id(), peer.id(), source("small", "small"), "", "small.txt",
                                         Dfs::DataSecurity::Plain, {});
    ASSERT_FALSE(foreign.has_value());
    EXPECT_EQ(foreign.error(), Dfs::DfsError::NoAuthorActor);
    EXPECT_TRUE(log.contains("is no actor of this profile")) << log.text();
    EXPECT_EQ(volume.files(), before);
}

TEST_F(FullVolumeTest, ADownloadThatHitsAFullVolumeResumesWhenSpaceReturns) {
    node.connections = {"p1"};
    LoadManager& lm = *dfs->download_manager();
    lm.set_clock([] { return LoadManager::TimePoint(std::chrono::hours(500'000)); });
    Dfs::initialize_actor_folder(peer.id());
    SmallVolume volume(Dfs::Path::actorPath(peer.id()), 192 * 1024);
    if (!volume.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here: " << volume.reason();

    const std::string content = random_bytes(600'000, 2);
    Dfs::DirRow row = signed_row(peer.id(), peer, std::string(64, 'd'), "big.bin", kTime);
    row.hash = b3sum(content);
    row.size = content.size();
    row.state = Dfs::FileState::Known;
    row.sign = row.signature(peer.id(), peer.key()).value();
    ASSERT_TRUE(Dfs::Tables::ActorDirFile::add_dir_rows(peer.id(), {row}));
    const Dfs::FileLink link{peer.id(), row.file_id};
    const auto fragment = [&](uint64_t n) {
        const uint64_t offset = (n - 1) * LoadManager::kFragmentSize;
        const std::string bytes = content.substr(offset, LoadManager::kFragmentSize);
        return Dfs::Packets::FragmentData{peer.id(), row.file_id, bytes, offset, bytes.size(), n,
                                          LoadManager::fragment_count(content.size())};
    };
    const auto requests = [&] { return node.sent_of(MessageType::DfsFileRequest).size(); };
    QSignalSpy downloaded(dfs.get(), &DfsController::downloaded);

    lm.add_to_queue(peer.id(), row, "p1", false);
    lm.timer_runner({});
    ASSERT_EQ(requests(), 1u);
    testing_support::LogCapture log;
    lm.file_fragment_achieved(fragment(1), "p1");
    ASSERT_TRUE(eventually([&] { return log.contains("was not written"); })) << log.text();
    EXPECT_TRUE(log.contains("No space left on device")) << log.text();
    // Not asked again at once: a write that keeps failing does not loop.
    EXPECT_EQ(requests(), 1u);
    EXPECT_TRUE(lm.queue()->contains(link));

    // Space comes back: the next pass asks the same holder again, and the
    // download completes without anything else.
    ASSERT_TRUE(volume.resize(2 * 1024 * 1024));
    lm.timer_runner({});
    ASSERT_EQ(requests(), 2u);
    lm.file_fragment_achieved(fragment(1), "p1");
    ASSERT_TRUE(eventually([&] { return requests() == 3u; }));
    for (const uint64_t n : {2, 3}) lm.file_fragment_achieved(fragment(n), "p1");
    ASSERT_TRUE(eventually([&] { return downloaded.count() == 1; }));
    EXPECT_EQ(row_of(peer.id(), row.file_id)->state, Dfs::FileState::Ready);
    EXPECT_EQ(b3sum(read_file_bytes(Dfs::Path::filePath(peer.id(), row.file_id))), row.hash);
    const auto partial = LoadManager::partial_path(peer.id(), row.file_id).value();
    EXPECT_FALSE(partial.exists());
    EXPECT_EQ(dfs->sizeTaken(), content.size());

    // A partial file left beside the whole content is stale: offering the
    // file again removes it, as does the first connection's check.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "offered again" : "first connection's check");
        write_file(partial.native(), "stale");
        if (round == 0) {
            lm.add_to_queue(peer.id(), row, "p1", false);
        } else {
            Dfs::DirsFile::update_row(peer.id(), kTime);
            dfs->check_all_files("p1");
        }
        EXPECT_FALSE(partial.exists());
        EXPECT_FALSE(lm.queue()->contains(link));
    }
}

// A collection's history that does not fit the volume is not taken for the
// collection: its content reply is refused, the row stays Known and the
// download queued, and the holder, who did answer, is asked again at the
// next pass. Once space returns, the same replies complete the download with
// the whole history.
TEST_F(FullVolumeTest, AHistoryThatDoesNotFitLeavesItsDownloadQueued) {
    node.connections = {"p1"};
    LoadManager& lm = *dfs->download_manager();
    lm.set_clock([] { return LoadManager::TimePoint(std::chrono::hours(500'000)); });
    Dfs::initialize_actor_folder(system.id());
    SmallVolume volume(Dfs::Path::actorPath(system.id()), 4 * 1024 * 1024);
    if (!volume.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here: " << volume.reason();

    // A collection with a history of some 400 KB, as its holder serves it.
    const auto made = dfs->store_collection(
        system.id(), system.id(), "notes",
        make_template("Notes", {field("id", 0), field("timestamp", 0), field("text", 5)}), Dfs::DataSecurity::Plain,
        {});
    ASSERT_TRUE(made.has_value());
    for (int i = 0; i < 50; ++i) {
        const std::string text(8000, static_cast<char>('a' + i % 26));
        ASSERT_TRUE(dfs->add_collection_row(system.id(), made->file_id, {{"text", text}}, {}));
    }
    const std::string data = "dfs/" + system.id().to_string() + "/" + made->file_id;
    const auto table_at_holder = sqlite_tool(data, "select id, text from Notes order by id");
    const size_t before = node.sent.size();
    dfs->network_request_collection(system.id(), made->file_id, FakeControllerNode::peer("p1"));
    ASSERT_EQ(node.sent.size(), before + 2);
    using History = std::tuple<ActorId, std::string, std::vector<HistoricalCollectionRow>>;
    using Content = std::tuple<ActorId, std::string, std::vector<DbRow>>;
    const auto history = std::get<2>(FakeControllerNode::payload_of<History>(node.sent[before]));
    const auto content = std::get<2>(FakeControllerNode::payload_of<Content>(node.sent[before + 1]));
    ASSERT_EQ(history.size(), 51u);

    // This node now only knows the row and has queued its download; the
    // volume has room for little more than the directory.
    std::filesystem::remove(data);
    std::filesystem::remove(data + ".collection");
    Dfs::Tables::ActorDirFile::update_file_state(system.id(), made->file_id, Dfs::FileState::Known);
    ASSERT_TRUE(volume.resize(256 * 1024));
    const Dfs::FileLink link{system.id(), made->file_id};
    lm.add_to_queue(system.id(), *row_of(system.id(), made->file_id), "p1", false);
    ASSERT_TRUE(lm.queue()->contains(link));
    const auto requests = [&] { return node.sent_of(MessageType::DfsFileRequest).size(); };
    lm.timer_runner({});
    ASSERT_EQ(requests(), 1u);
    QSignalSpy downloaded(dfs.get(), &DfsController::downloaded);

    {
        testing_support::LogCapture log;
        dfs->network_response_historical_collection(system.id(), made->file_id, history);
        EXPECT_TRUE(logged_at(log, "Warning", "History of collection")) << log.text();
    }
    EXPECT_FALSE(dfs->network_response_content_collection(system.id(), made->file_id, content));
    EXPECT_TRUE(lm.queue()->contains(link));
    EXPECT_EQ(row_of(system.id(), made->file_id)->state, Dfs::FileState::Known);
    EXPECT_EQ(downloaded.count(), 0);
    lm.timer_runner({});
    EXPECT_EQ(requests(), 2u) << "the holder answered: it is asked again";

    ASSERT_TRUE(volume.resize(4 * 1024 * 1024));
    dfs->network_response_historical_collection(system.id(), made->file_id, history);
    EXPECT_TRUE(dfs->network_response_content_collection(system.id(), made->file_id, content));
    EXPECT_FALSE(lm.queue()->contains(link));
    EXPECT_EQ(row_of(system.id(), made->file_id)->state, Dfs::FileState::Ready);
    EXPECT_EQ(downloaded.count(), 1);
    EXPECT_EQ(sqlite_tool(data, "select id, text from Notes order by id"), table_at_holder);
}
