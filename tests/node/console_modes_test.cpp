// The ledger's and the DFS's modes at start-up: the options, then the disk
// rule.
#include <gtest/gtest.h>

#include "SRC/console_modes.h"
#include "chain/dag/dag.h"
#include "common/log_capture.h"
#include "common/temp_dir.h"
#include "dfs/dfs_controller.h"
#include "dfs/fake_controller_node.h"
#include "ledger/fake_ledger_node.h"
#include "utils/halvory_settings.h"

using testing_support::LogCapture;
using testing_support::ScopedCwd;
using testing_support::TempDir;

namespace {
// Runs ConsoleModes::apply on a new ledger and DFS controller for a table of option words and free
// disk sizes, and checks the outcome in the two objects, the settings file and the log. The words
// choose the modes first; too little free space then turns full into light. Each row works in a
// temporary folder of its own, so the settings one row writes cannot reach the next.
constexpr qint64 kGiB = qint64{1} << 30;
}  // namespace

TEST(ConsoleModes, OptionsThenDiskRule) {
    struct Case {
        const char* dag_option;
        const char* dfs_option;
        qint64 available;
        DagMode dag;
        DfsMode dfs;
        const char* warning;  // nullptr: no warning line
    };
    // Upper and lower case count the same, and an empty or unknown word such as "lite" gives full.
    // The sizes place the ledger's limit only roughly: 10.25 GiB still forces both modes and 20
    // GiB the DFS alone, so it lies somewhere between them.
    const Case cases[] = {
        {"light", "full", 100 * kGiB, DagMode::Light, DfsMode::Full, nullptr},
        {"LIGHT", "Light", 100 * kGiB, DagMode::Light, DfsMode::Light, nullptr},
        {"full", "LIGHT", 100 * kGiB, DagMode::Full, DfsMode::Light, nullptr},
        {"", "", 100 * kGiB, DagMode::Full, DfsMode::Full, nullptr},
        {"lite", "lite", 100 * kGiB, DagMode::Full, DfsMode::Full, nullptr},
        // Below 30 GiB the DFS alone is forced; at exactly 30 nothing is.
        {"full", "full", 20 * kGiB, DagMode::Full, DfsMode::Light,
         "Warning: available only 20 GB, set Dfs to light mode"},
        {"light", "full", 20 * kGiB, DagMode::Light, DfsMode::Light, "set Dfs to light mode"},
        {"full", "full", 30 * kGiB, DagMode::Full, DfsMode::Full, nullptr},
        {"full", "full", 8 * kGiB, DagMode::Light, DfsMode::Light,
         "Warning: available only 8 GB, set Dag and Dfs to light mode"},
        {"full", "full", 10 * kGiB + kGiB / 4, DagMode::Light, DfsMode::Light,
         "Warning: available only 10.25 GB, set Dag and Dfs to light mode"},
        // Unknown space (-1 bytes) counts as too little.
        {"full", "full", -1, DagMode::Light, DfsMode::Light,
         "Warning: available only -9.313225746154785e-10 GB, set Dag and Dfs to light mode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.dag_option) + " " + c.dfs_option + " " + std::to_string(c.available));
        TempDir dir;
        // Settings are read and written in the working directory, so the switch comes before the
        // objects are built. Being declared after the folder, it is also destroyed before it.
        ScopedCwd cwd(dir.path());
        ledger_test::FakeLedgerNode node;
        Dag dag(&node);
        dfs_test::FakeControllerNode dfs_node;
        DfsController dfs(dfs_node);
        LogCapture log;
        ConsoleModes::apply(dag, dfs, QString::fromUtf8(c.dag_option), QString::fromUtf8(c.dfs_option),
                            c.available);
        EXPECT_EQ(dag.mode(), c.dag);
        EXPECT_EQ(dfs.mode(), c.dfs);
        // Both modes are kept in the settings file for the next start.
        EXPECT_EQ(Utils::read_settings().dag_mode, c.dag);
        EXPECT_EQ(Utils::read_settings().dfs_mode, c.dfs);
        if (c.warning != nullptr) {
            EXPECT_TRUE(log.contains(c.warning)) << log.text();
        } else {
            EXPECT_FALSE(log.contains("Warning: available only")) << log.text();
        }
        // This line is expected with or without a warning, and it names the modes left after the
        // disk rule, not the ones asked for.
        EXPECT_TRUE(log.contains(fmt::format("Dag Mode: {}. Dfs Mode: {}", c.dag == DagMode::Light ? "Light" : "Full",
                                             c.dfs == DfsMode::Light ? "Light" : "Full")))
            << log.text();
    }
}
