// Damaged DFS databases: how a file is judged, that it is kept aside without
// overwriting an earlier copy, and that a damaged directory found at start or
// when opened later is made anew and its rows come back from a peer, while
// the intact content files its rows name are taken as they are.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "common/log_capture.h"
#include "controller_fixture.h"
#include "dfs/damaged_database.h"
#include "utils/db_connector.h"

using namespace dfs_test;
namespace fs = std::filesystem;

namespace {

// A sound database of several pages.
void make_database(const fs::path& file) {
    DbConnector db(file);
    ASSERT_TRUE(db.open());
    ASSERT_TRUE(db.create_table("CREATE TABLE t(id INTEGER PRIMARY KEY, text TEXT NOT NULL)"));
    // One statement: one write to the disk.
    ASSERT_TRUE(db.query("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                         "INSERT INTO t(text) SELECT printf('%040d', i) FROM n"));
    db.close();
}

void overwrite(const fs::path& file, size_t at, const std::string& bytes) {
    std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
    io.seekp(static_cast<std::streamoff>(at));
    io.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

TEST(DamagedDatabase, JudgedByHeaderOrIntegrityCheck) {
    DataFolder folder;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
        std::optional<std::string> by_header;  // the reason without quick_check (nullopt: sound)
        std::optional<std::string> thorough;   // the reason with it
    };
    const auto size_of = [](const fs::path& file) { return static_cast<size_t>(fs::file_size(file)); };
    const std::vector<Case> cases = {
        {"sound", [](const fs::path&) {}, std::nullopt, std::nullopt},
        {"emptied", [](const fs::path& f) { fs::resize_file(f, 0); }, "the file is empty", "the file is empty"},
        {"shorter than its header", [](const fs::path& f) { fs::resize_file(f, 60); },
         "the file is truncated: 60 bytes, shorter than a database header",
         "the file is truncated: 60 bytes, shorter than a database header"},
        {"cut inside a page", [&](const fs::path& f) { fs::resize_file(f, size_of(f) - 1000); },
         "the file is truncated", "the file is truncated"},
        {"cut at a page boundary", [&](const fs::path& f) { fs::resize_file(f, 4096); },
         "the file is truncated: 4096 of", "the file is truncated: 4096 of"},
        {"garbage", [](const fs::path& f) { write_file(f, std::string(8192, '\x5a')); }, "not an SQLite database",
         "not an SQLite database"},
        {"magic flipped", [](const fs::path& f) { overwrite(f, 3, "X"); }, "not an SQLite database",
         "not an SQLite database"},
        // A table page overwritten: the header holds, SQLite's check finds it.
        {"a page flipped", [](const fs::path& f) { overwrite(f, 4096 + 2, std::string(600, '\xff')); },
         std::nullopt, "its integrity check"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = fmt::format("db-{}", &c - cases.data());
        make_database(file);
        ASSERT_GT(fs::file_size(file), 3u * 4096);
        c.damage(file);
        const auto by_header = Dfs::Damage::database_damage(file, false);
        const auto thorough = Dfs::Damage::database_damage(file, true);
        ASSERT_EQ(by_header.has_value(), c.by_header.has_value()) << by_header.value_or("sound");
        ASSERT_EQ(thorough.has_value(), c.thorough.has_value()) << thorough.value_or("sound");
        if (by_header) {
            EXPECT_NE(by_header->find(*c.by_header), std::string::npos) << *by_header;
        }
        if (thorough) {
            EXPECT_NE(thorough->find(*c.thorough), std::string::npos) << *thorough;
        }
    }
    EXPECT_FALSE(Dfs::Damage::database_damage("missing", true));
}

// A database damaged again and again is kept aside under a new name each
// time, its journal with it; the three newest copies stay.
TEST(DamagedDatabase, KeptAsideNeverOverwrittenTheNewestStay) {
    DataFolder folder;
    struct Damage {
        std::string bytes;
        bool journal;
        std::string kept;
    };
    const std::vector<Damage> damages = {{"first", true, "x.db.damaged"},
                                         {"second", false, "x.db.damaged.1"},
                                         {"third", false, "x.db.damaged.2"},
                                         {"fourth", true, "x.db.damaged.3"},
                                         {"fifth", false, "x.db.damaged.4"}};
    for (size_t i = 0; i < damages.size(); ++i) {
        SCOPED_TRACE(damages[i].bytes);
        write_file("x.db", damages[i].bytes);
        if (damages[i].journal) write_file("x.db-journal", damages[i].bytes + " journal");
        ASSERT_EQ(Dfs::Damage::set_aside("x.db"), std::optional<fs::path>(damages[i].kept));
        EXPECT_FALSE(fs::exists("x.db"));
        EXPECT_FALSE(fs::exists("x.db-journal"));
        for (size_t j = 0; j <= i; ++j) {
            const Damage& earlier = damages[j];
            const bool stays = i - j < 3;
            EXPECT_EQ(fs::exists(earlier.kept), stays) << earlier.kept;
            EXPECT_EQ(fs::exists(earlier.kept + "-journal"), stays && earlier.journal) << earlier.kept;
            if (stays) {
                EXPECT_EQ(read_file_bytes(earlier.kept), earlier.bytes);
            }
            if (stays && earlier.journal) {
                EXPECT_EQ(read_file_bytes(earlier.kept + "-journal"), earlier.bytes + " journal");
            }
        }
    }
}

TEST_F(ControllerTest, DamagedDirectoryComesBackFromAPeer) {
    const Dfs::DirRow row = store_plain("kept.txt", "content that stays intact");
    const fs::path dir = Dfs::Tables::ActorDirFile::actorDbPath(system.id());
    const fs::path content = Dfs::Path::filePath(system.id(), row.file_id);
    const std::string garbage(5000, '\x13');

    // Damaged while the node was down: found at start.
    dfs.reset();
    write_file(dir, garbage);
    {
        testing_support::LogCapture log;
        dfs = std::make_unique<DfsController>(node);
        EXPECT_TRUE(logged_at(log, "Critical",
                              "The directory database " + dir.native() +
                                  " is damaged (not an SQLite database): kept as " + dir.native() + ".damaged"))
            << log.text();
        EXPECT_TRUE(log.contains("directory and")) << log.text();
    }
    EXPECT_EQ(read_file_bytes(dir.native() + ".damaged"), garbage);
    EXPECT_TRUE(rows_of(system.id()).empty());
    EXPECT_EQ(dfs->sizeTaken(), 0u);

    // A peer's directory answer brings the row back; its content is here
    // intact, so it is Ready at once and nothing is downloaded.
    dfs->dirs_manager()->take_in({{system.id(), {row}}}, "p1");
    ASSERT_EQ(rows_of(system.id()).size(), 1u);
    EXPECT_EQ(row_of(system.id(), row.file_id)->state, Dfs::FileState::Ready);
    EXPECT_EQ(read_file_bytes(content), "content that stays intact");
    EXPECT_TRUE(dfs->download_manager()->queue()->empty());
    EXPECT_EQ(dfs->sizeTaken(), row.size);

    // Damaged while running: found when the directory is opened next, kept
    // beside the first copy, and every neighbour is asked for its rows.
    write_file(dir, "");
    testing_support::LogCapture log;
    EXPECT_TRUE(rows_of(system.id()).empty());
    EXPECT_TRUE(logged_at(log, "Critical", dir.native() + " is damaged (the file is empty): kept as " + dir.native() +
                                               ".damaged.1"))
        << log.text();
    EXPECT_EQ(read_file_bytes(dir.native() + ".damaged"), garbage);
    EXPECT_TRUE(eventually([&] {
        const auto asked = node.sent_of(MessageType::DfsTempSyncAll);
        return asked.size() == 1 && asked[0].mode == SendMode::Neighbours;
    }));
    EXPECT_TRUE(eventually([&] { return dfs->sizeTaken() == 0; }));
    dfs->dirs_manager()->take_in({{system.id(), {row}}}, "p1");
    EXPECT_EQ(row_of(system.id(), row.file_id)->state, Dfs::FileState::Ready);
}
