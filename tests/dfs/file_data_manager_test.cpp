// The file list model: entries and statuses from the directory tables, the
// saved actor, the cache, and status changes.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QSignalSpy>
#include <filesystem>

#include "dfs/actor_dir_file.h"
#include "dfs_test_support.h"
#include "managers/file_data_manager.h"

using namespace dfs_test;

namespace {

// Each test starts from one actor with four files in its table. The model is built inside the
// test, after SetUp, because it reads the actor folders at construction.
class FileListTest : public ::testing::Test {
protected:
    DataFolder folder;
    Actor<KeyPrivate> owner = new_actor();

    // `in` is the folder and may be absent or empty. The previous id is made from the file's own
    // id, so no two rows share one.
    Dfs::DirRow row(const std::string& file_id, std::optional<std::string> in, const std::string& name,
                    Dfs::FileState state) {
        Dfs::DirRow made;
        made.actor_id = owner.id();
        made.file_id = file_id;
        made.prev_file_id = "p" + file_id;
        made.hash = std::string(64, 'a');
        made.folder = std::move(in);
        made.name = name;
        made.size = 1;
        made.created = made.last_modified = 1'700'000'000'000ULL;
        made.state = state;
        return made;
    }
    void SetUp() override {
        Dfs::initialize_actor_folder(owner.id());
        ASSERT_TRUE(Dfs::Tables::ActorDirFile::add_dir_rows(owner.id(), {row("01", "docs", "a.txt", Dfs::FileState::Known)}));
        // add_dir_rows stores live rows as Known: set the states after.
        ASSERT_TRUE(Dfs::Tables::ActorDirFile::add_dir_rows(
            owner.id(), {row("02", std::nullopt, "b", Dfs::FileState::Known), row("03", "", "c", Dfs::FileState::Known),
                         row("04", "x", "d", Dfs::FileState::Known)}));
        // File 02 is left as Known, so the four files cover Ready, Known, Removed and Partial.
        Dfs::Tables::ActorDirFile::update_file_state(owner.id(), "01", Dfs::FileState::Ready);
        Dfs::Tables::ActorDirFile::update_file_state(owner.id(), "03", Dfs::FileState::Removed);
        Dfs::Tables::ActorDirFile::update_file_state(owner.id(), "04", Dfs::FileState::Partial);
        // A folder under "dfs" that is no actor id, and a plain file there.
        std::filesystem::create_directories("dfs/x");
        std::ofstream("dfs/notes") << "n";
    }
};

// Builds the JSON object the model should give for one file. QJsonObject keeps its keys sorted, so
// the order written here does not matter.
QJsonObject entry(const char* id, const char* path, int status) {
    return QJsonObject{{"name_file", id}, {"path_file", path}, {"status", status}};
}

}  // namespace

TEST_F(FileListTest, ListsTheActorsFilesWithTheirStatus) {
    FileDataManager model(nullptr);
    // Built at construction for every actor folder; "dfs/x" is skipped.
    ASSERT_EQ(model.getCachedData().size(), 1u);
    // The folder "x" and the plain file "notes" must not turn into cache entries.
    EXPECT_EQ(model.getCachedData().begin()->first, owner.id());

    const QJsonDocument tree = model.getFileTree(owner.id(), true);
    ASSERT_TRUE(tree.isArray());
    // Ready shows as 3, Partial as 2 and Known as 1; the removed file 03 is still listed, also
    // with 1. A missing folder and an empty one both give the bare name, without a slash.
    const QJsonArray expected{entry("01", "docs/a.txt", 3), entry("02", "b", 1), entry("03", "c", 1),
                              entry("04", "x/d", 2)};
    EXPECT_EQ(tree.array(), expected);
    // Checks the text form as well: the first 50 characters end inside the key "status".
    EXPECT_EQ(tree.toJson(QJsonDocument::Compact).toStdString().substr(0, 50),
              R"([{"name_file":"01","path_file":"docs/a.txt","statu)");

    // Queries on the saved actor.
    model.setActorId(owner.id());
    // No actor is passed here, so the query runs on the one saved by setActorId.
    EXPECT_EQ(model.getFilesTreeByStatus(FileStatus{2}, true).array(), QJsonArray{entry("04", "x/d", 2)});
    // A status no file has gives an empty array.
    EXPECT_EQ(model.getFilesTreeByStatus(FileStatus{7}, false).array(), QJsonArray{});
    EXPECT_EQ(model.getFileDataByName("02", false), entry("02", "b", 1));
    EXPECT_TRUE(model.getFileDataByName("99", false).isEmpty());
    // An empty id falls back to the saved actor and gives the same list as asking for the owner by
    // id.
    EXPECT_EQ(model.getFileTree(ActorId(), false).array(), expected);

    QSignalSpy changed(&model, &FileDataManager::statusChanged);
    // An unknown file changes nothing: the call returns false and no signal goes out.
    EXPECT_FALSE(model.updateStatusByNameStatus("99", FileStatus{3}));
    EXPECT_EQ(changed.count(), 0);
    EXPECT_TRUE(model.updateStatusByNameStatus("02", FileStatus{3}));
    ASSERT_EQ(changed.count(), 1);
    // The signal carries the whole entry, already with its new status.
    const auto data = changed.at(0).at(0).value<FileData>();
    EXPECT_EQ(data.name_file, "02");
    EXPECT_EQ(data.status, FileStatus{3});
    EXPECT_EQ(model.getFileDataByName("02", false), entry("02", "b", 3));
    // The cache keeps what the table said.
    EXPECT_EQ(model.getCachedData().at(owner.id())[1].status, FileStatus{1});
}

TEST_F(FileListTest, NoActorAtAll) {
    FileDataManager model(nullptr);
    testing_support::LogCapture log;
    // With neither a given nor a saved actor the document is null, unlike the empty array of a
    // query that finds nothing.
    EXPECT_TRUE(model.getFileTree(ActorId(), true).isNull());
    EXPECT_TRUE(log.contains("ActorId and saved ActorId are empty")) << log.text();
    // An actor without files: an empty list.
    EXPECT_TRUE(model.updateFileList(new_actor().id()).empty());
}
