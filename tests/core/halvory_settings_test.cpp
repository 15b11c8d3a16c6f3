#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "common/temp_dir.h"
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
        std::ifstream in(dir_.file(".settings"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    TempDir dir_;
    ScopedCwd cwd_;
};

bool all_empty(const HalvorySettings& s) {
    return !s.first_node && !s.dag_mode && !s.dfs_mode && !s.network_identifier && !s.local_ip_probes;
}

}  // namespace

TEST_F(SettingsFile, MissingEmptyOrDamagedReadsAsNothingSet) {
    EXPECT_TRUE(all_empty(Utils::read_settings()));
    EXPECT_FALSE(fs::exists(dir_.file(".settings")));  // reading creates nothing

    put("");
    EXPECT_TRUE(all_empty(Utils::read_settings()));

    put("{}");
    EXPECT_TRUE(all_empty(Utils::read_settings()));

    LogCapture log;
    put("not json {");
    EXPECT_TRUE(all_empty(Utils::read_settings()));
    EXPECT_TRUE(log.contains("Json deserialize error: "));
    EXPECT_TRUE(log.contains(", data: not json {"));

    // A value of the wrong kind fails the whole record.
    put(R"({"first_node":"10.0.0.1","dag_mode":[1]})");
    EXPECT_TRUE(all_empty(Utils::read_settings()));

    // The next write replaces a damaged file with what that write sets.
    put("garbage");
    HalvorySettings settings = Utils::read_settings();
    settings.dag_mode = DagMode::Full;
    ASSERT_TRUE(Utils::write_settings(settings));
    EXPECT_EQ(file_text(), R"({"dag_mode":0})");
}

TEST_F(SettingsFile, ReadingForms) {
    struct Case {
        const char* text;
        std::optional<DagMode> dag;
        std::optional<DfsMode> dfs;
    };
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

    EXPECT_EQ(file_text(),
              R"({"first_node":"node.example.org","dag_mode":0,"dfs_mode":1,"network_identifier":"3f1c9a"})");
    const HalvorySettings read = Utils::read_settings();
    EXPECT_EQ(read.first_node, "node.example.org");
    EXPECT_EQ(read.dag_mode, DagMode::Full);
    EXPECT_EQ(read.dfs_mode, DfsMode::Light);
    EXPECT_EQ(read.network_identifier, "3f1c9a");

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

    put(R"({"local_ip_probes":[]})");
    EXPECT_EQ(Utils::localIpProbes(), Utils::defaultLocalIpProbes());
}
