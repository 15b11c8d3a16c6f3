// The global directory table "dfs/.dirs": times of change per actor, read
// back with the sqlite3 tool.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/log_capture.h"
#include "dfs/dirs_file.h"
#include "dfs_test_support.h"

using namespace dfs_test;
using namespace Dfs::DirsFile;

namespace {

// Gives each test a fresh table and three actor ids. The paths are relative, and SQLite does not
// create missing directories, so "dfs" has to exist before create_file runs.
class DirsFileTest : public ::testing::Test {
protected:
    DataFolder folder;
    ActorId a = new_actor().id();
    ActorId b = new_actor().id();
    ActorId c = new_actor().id();

    void SetUp() override {
        std::filesystem::create_directories("dfs");
        ASSERT_TRUE(create_file());
    }
};

}  // namespace

TEST_F(DirsFileTest, EmptyTable) {
    // No rows, or no row for the actor, reads as time 0 and not as an error.
    EXPECT_EQ(max_last_modified(), 0u);
    EXPECT_TRUE(load_all().empty());
    EXPECT_EQ(last_modified(a), 0u);
    // Each line is column number, name, type, not-null flag, default and primary key position. The
    // key on actor_id is what limits an actor to one row.
    EXPECT_EQ(sqlite_tool("dfs/.dirs", "pragma table_info(Dirs)"),
              (std::vector<std::string>{"0|actor_id|TEXT|1||1", "1|last_modified|INTEGER|1||0"}));
}

TEST_F(DirsFileTest, InsertAndLoad) {
    ASSERT_TRUE(insert({a, 100}));
    ASSERT_TRUE(insert({b, 200}));
    // This stores a real row for c with time 0, which the loads below skip but the sqlite3 query
    // at the end still shows.
    update_row(c, 0);
    EXPECT_EQ(max_last_modified(), 200u);
    EXPECT_EQ(last_modified(b), 200u);
    EXPECT_EQ(load_all(), (std::vector<DirsRow>{{a, 100}, {b, 200}})) << "rows at 0 are not loaded";
    EXPECT_EQ(load_from_modified(100), (std::vector<DirsRow>{{b, 200}})) << "the time itself is excluded";

    // insert replaces, also with a smaller time; insert_vector keeps.
    ASSERT_TRUE(insert({b, 50}));
    // Both actors already have rows, so a stays at 100 despite 999 and c stays at 0 despite 7.
    insert_vector({{a, 999}, {c, 7}});
    EXPECT_EQ(sqlite_tool("dfs/.dirs", "select actor_id, last_modified from Dirs order by last_modified"),
              (std::vector<std::string>{c.to_string() + "|0", b.to_string() + "|50", a.to_string() + "|100"}));
}

TEST_F(DirsFileTest, UnreadableValues) {
    ASSERT_TRUE(insert({a, 100}));
    // SQLite keeps text it cannot convert even in an INTEGER column. Text also sorts above every
    // number, so the maximum becomes 'soon' and the call reports InvalidValue instead of 100.
    sqlite_tool("dfs/.dirs", "insert into Dirs values ('" + b.to_string() + "', 'soon')");
    EXPECT_EQ(max_last_modified().error(), DirsError::InvalidValue);
    EXPECT_EQ(last_modified(b).error(), DirsError::InvalidValue);
    EXPECT_EQ(last_modified(a), 100u);
    // A row whose id is no actor id is skipped.
    sqlite_tool("dfs/.dirs", "insert into Dirs values ('not an id', 300)");
    // Both b ('soon') and the bad id (300) compare greater than 150, yet neither is returned.
    EXPECT_EQ(load_from_modified(150), std::vector<DirsRow>{}) << "text sorts above numbers but reads as nothing";
    EXPECT_EQ(load_all().front(), (DirsRow{a, 100}));
}

TEST_F(DirsFileTest, FailedReplaceIsReported) {
    // The file still opens but the statement fails, which is the case that logs the warning.
    sqlite_tool("dfs/.dirs", "drop table Dirs");
    testing_support::LogCapture log;
    EXPECT_FALSE(insert({a, 1}));
    EXPECT_TRUE(logged_at(log, "Warning", "[DirsManager] Can't update dirs file")) << log.text();
}

// The fixture is not used because its SetUp would create the table file first.
TEST(DirsFile, UnopenableFile) {
    DataFolder folder;
    // A directory under the table's own name makes opening fail.
    std::filesystem::create_directories("dfs/.dirs");
    testing_support::LogCapture log;
    // load_all has no error to return, so a failed open looks like an empty table. The two time
    // queries do tell them apart: DatabaseUnavailable here, 0 when empty.
    EXPECT_TRUE(load_all().empty());
    EXPECT_EQ(max_last_modified().error(), DirsError::DatabaseUnavailable);
    EXPECT_EQ(last_modified(ActorId()).error(), DirsError::DatabaseUnavailable);
    EXPECT_FALSE(insert({ActorId(), 1}));
    EXPECT_FALSE(create_file());
    EXPECT_TRUE(logged_at(log, "Critical", "[DirsFile] Can't open dirs file")) << log.text();
    // A failed open is logged once as such, and insert does not add its own warning on top.
    EXPECT_FALSE(log.contains("[DirsManager] Can't update dirs file")) << log.text();
}
