/*
 * Checks how the settings record is read from and written to ".settings" in the working folder,
 * and how a damaged file is preserved. The fixture moves into a fresh folder, so the plain read
 * and write calls, which take no path, meet the file that the tests fill and inspect as raw bytes.
 * The plain read turns every tested failure into a record with nothing set, while the strict read
 * returns the error and a reason. Callers change settings by reading the record, altering a member
 * and writing the whole record back.
 */
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "common/temp_dir.h"
#include "utils/fs_path.h"
#include "utils/halvory_settings.h"
#include "utils/hlv_utils.h"

namespace fs = std::filesystem;
using testing_support::LogCapture;
using testing_support::ScopedCwd;
using testing_support::TempDir;

namespace {

// Each test runs in a fresh data folder.
class SettingsFile : public ::testing::Test {
protected:
    SettingsFile() : cwd_(dir_.path()) {}

    void put(const std::string& text) { std::ofstream(dir_.file(".settings"), std::ios::binary) << text; }
    std::string file_text() const {
        // A missing file also gives an empty text here, so absence has to be checked separately.
        std::ifstream in(dir_.file(".settings"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Must stay declared before cwd_: members are built in declaration order and cwd_ takes its
    // path from this one. Destruction runs in reverse, so the folder outlives cwd_.
    TempDir dir_;
    ScopedCwd cwd_;
};

// A member added to HalvorySettings has to be added here as well, or the tests would not notice it
// being set.
bool all_empty(const HalvorySettings& s) {
    return !s.first_node && !s.dag_mode && !s.dfs_mode && !s.network_identifier && !s.local_ip_probes;
}

}  // namespace

TEST_F(SettingsFile, MissingFileIsAFirstStart) {
    EXPECT_TRUE(all_empty(Utils::read_settings()));
    const auto strict = Utils::read_settings_strict(*FsPath::create(dir_.file(".settings")));
    ASSERT_TRUE(strict);
    EXPECT_TRUE(all_empty(*strict));
    EXPECT_FALSE(fs::exists(dir_.file(".settings")));  // reading creates nothing

    // An empty object gives the same record as no file and, unlike an empty file, is no error.
    put("{}");
    EXPECT_TRUE(all_empty(Utils::read_settings()));
    EXPECT_TRUE(Utils::read_settings_strict(*FsPath::create(dir_.file(".settings"))));
}

// A file that exists but is not settings reads as nothing set, is reported
// by the strict read, and is never replaced by a write.
TEST_F(SettingsFile, DamagedFileIsReportedAndNeverReplaced) {
    struct Case {
        const char* text;
        SettingsError error;
        // Only the beginning of the reason; for JSON errors further text may follow it.
        const char* reason;
    };
    const Case cases[] = {
        {"", SettingsError::Empty, "the file is empty"},
        {"not json {", SettingsError::NotSettings, "not settings JSON: "},
        {R"({"first_node":"10.0.0.1",)", SettingsError::NotSettings, "not settings JSON: "},  // truncated
        // A value of the wrong kind fails the whole record.
        {R"({"first_node":"10.0.0.1","dag_mode":[1]})", SettingsError::NotSettings, "not settings JSON: "},
    };
    const auto path = *FsPath::create(dir_.file(".settings"));
    for (const Case& c : cases) {
        put(c.text);
        // One capture for each case, so a message logged for an earlier case cannot satisfy the
        // check of a later one.
        LogCapture log;
        EXPECT_TRUE(all_empty(Utils::read_settings())) << c.text;
        std::string reason;
        const auto strict = Utils::read_settings_strict(path, &reason);
        ASSERT_FALSE(strict) << c.text;
        EXPECT_EQ(strict.error(), c.error) << c.text;
        EXPECT_TRUE(reason.starts_with(c.reason)) << reason;

        // Acts like an ordinary caller that got an empty record and saves one change. Letting this
        // write through would destroy whatever could still be recovered from the damaged file.
        HalvorySettings settings = Utils::read_settings();
        settings.dag_mode = DagMode::Full;
        EXPECT_FALSE(Utils::write_settings(settings)) << c.text;
        EXPECT_EQ(file_text(), c.text);
        EXPECT_TRUE(log.contains("is damaged")) << c.text;
    }
}

// Each start with a damaged file keeps a copy beside it, once for the same
// bytes: "<name>.damaged", then "<name>.damaged.<n>", the three newest
// staying. The copy of an earlier version ("<name>.<ms>.damaged") is left
// alone. The file itself never changes.
TEST_F(SettingsFile, DamagedFileIsCopiedAsideOnce) {
    const auto path = *FsPath::create(dir_.file(".settings"));
    auto read = [](const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    auto copies = [&] {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_.path())) {
            const std::string name = entry.path().filename().native();
            // The dot at the end of the prefix keeps ".settings" itself out of the set.
            if (name.starts_with(".settings.")) names.insert(name);
        }
        return names;
    };
    // Here the number stands before "damaged", so this name is outside the numbered series: it
    // neither counts towards the three kept copies nor gets deleted.
    const std::string old_copy = ".settings.1700000000000.damaged";
    std::ofstream(dir_.file(old_copy), std::ios::binary) << "an earlier copy";
    const std::string cut = "{\"first_node\":\"10.0.";
    struct Step {
        std::string text;
        std::string copy;
        std::set<std::string> after;  // besides the earlier version's copy
    };
    // A damage that repeats a kept copy makes that copy the newest.
    const std::vector<Step> steps = {
        {cut, ".settings.damaged", {".settings.damaged"}},
        {cut, ".settings.damaged", {".settings.damaged"}},
        {"garbage", ".settings.damaged.1", {".settings.damaged", ".settings.damaged.1"}},
        {cut, ".settings.damaged.2", {".settings.damaged.1", ".settings.damaged.2"}},
        {"garbage", ".settings.damaged.3", {".settings.damaged.2", ".settings.damaged.3"}},
        {"", ".settings.damaged.4", {".settings.damaged.2", ".settings.damaged.3", ".settings.damaged.4"}},
        {"[1]", ".settings.damaged.5", {".settings.damaged.3", ".settings.damaged.4", ".settings.damaged.5"}},
        {cut, ".settings.damaged.6", {".settings.damaged.4", ".settings.damaged.5", ".settings.damaged.6"}},
    };
    // The steps build on each other, so their order matters. At index 1 the newest copy already
    // has these bytes and is returned again. At index 3 the first text returns: its copy becomes
    // number 2 and the unnumbered name disappears. At index 6 a fourth distinct text arrives and
    // number 2, the oldest, is dropped. At index 7 the first text therefore counts as new and gets
    // number 6; numbers are not reused.
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE(i);
        put(step.text);
        const auto copy = Utils::keep_damaged_settings(path);
        ASSERT_TRUE(copy);
        EXPECT_EQ(fs::path(*copy), dir_.file(step.copy));
        EXPECT_EQ(read(*copy), step.text);
        EXPECT_EQ(file_text(), step.text);
        std::set<std::string> expected = step.after;
        expected.insert(old_copy);
        EXPECT_EQ(copies(), expected);
    }
}

TEST_F(SettingsFile, ReadingForms) {
    struct Case {
        const char* text;
        std::optional<DagMode> dag;
        std::optional<DfsMode> dfs;
    };
    // A mode may be a number or a number in quotes, null means not set, and unknown keys are
    // skipped. Since 2 is accepted as it stands, code that switches on a mode can meet a value
    // without a name.
    const Case cases[] = {
        {R"({"dag_mode":"1"})", DagMode::Light, std::nullopt},
        {R"({"dag_mode":0,"dfs_mode":1})", DagMode::Full, DfsMode::Light},
        {R"({"dag_mode":2})", static_cast<DagMode>(2), std::nullopt},  // no range check
        {R"({"dfs_mode":null})", std::nullopt, std::nullopt},
        {R"({"unknown":{"x":[1,2]},"dfs_mode":"0"})", std::nullopt, DfsMode::Full},
    };
    for (const Case& c : cases) {
        put(c.text);
        const HalvorySettings settings = Utils::read_settings();
        EXPECT_EQ(settings.dag_mode, c.dag) << c.text;
        EXPECT_EQ(settings.dfs_mode, c.dfs) << c.text;
        EXPECT_FALSE(settings.first_node) << c.text;
    }
}

TEST_F(SettingsFile, WritesCompactJsonInMemberOrderAndKeepsOtherKeys) {
    // Members that are not set are left out of the file, not written as null.
    HalvorySettings only_id;
    only_id.network_identifier = "3f1c9a";
    ASSERT_TRUE(Utils::write_settings(only_id));
    EXPECT_EQ(file_text(), R"({"network_identifier":"3f1c9a"})");

    // Each user reads, changes its own member and writes everything back.
    HalvorySettings settings = Utils::read_settings();
    settings.first_node = "node.example.org";
    ASSERT_TRUE(Utils::write_settings(settings));
    settings = Utils::read_settings();
    settings.dfs_mode = DfsMode::Light;
    ASSERT_TRUE(Utils::write_settings(settings));
    settings = Utils::read_settings();
    settings.dag_mode = DagMode::Full;
    ASSERT_TRUE(Utils::write_settings(settings));

    // The keys follow the order of the members, not the order in which they were set:
    // network_identifier was written first and comes last.
    EXPECT_EQ(file_text(),
              R"({"first_node":"node.example.org","dag_mode":0,"dfs_mode":1,"network_identifier":"3f1c9a"})");
    const HalvorySettings read = Utils::read_settings();
    EXPECT_EQ(read.first_node, "node.example.org");
    EXPECT_EQ(read.dag_mode, DagMode::Full);
    EXPECT_EQ(read.dfs_mode, DfsMode::Light);
    EXPECT_EQ(read.network_identifier, "3f1c9a");

    // A write replaces the whole content and does not merge, so an empty record clears everything
    // stored before. That is why callers read first.
    ASSERT_TRUE(Utils::write_settings(HalvorySettings{}));
    EXPECT_EQ(file_text(), "{}");
}

TEST_F(SettingsFile, ProbeEndpointsComeFromSettings) {
    EXPECT_EQ(Utils::localIpProbes(), Utils::defaultLocalIpProbes());
    EXPECT_EQ(Utils::defaultLocalIpProbes().size(), 2u);

    put(R"({"local_ip_probes":["10.9.0.1","not an address","010.9.0.002"]})");
    EXPECT_EQ(Utils::localIpProbes(),
              (std::vector<QHostAddress>{QHostAddress(QStringLiteral("10.9.0.1")), QHostAddress(QStringLiteral("10.9.0.2"))}));

    // A change of another member keeps the probes.
    HalvorySettings settings = Utils::read_settings();
    settings.dag_mode = DagMode::Light;
    ASSERT_TRUE(Utils::write_settings(settings));
    EXPECT_EQ(Utils::localIpProbes().size(), 2u);

    // An empty list means the defaults, not that nothing is probed.
    put(R"({"local_ip_probes":[]})");
    EXPECT_EQ(Utils::localIpProbes(), Utils::defaultLocalIpProbes());
}
