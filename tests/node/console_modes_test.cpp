// The ledger's mode at start-up: the option, then the disk rule.
#include <gtest/gtest.h>

#include "SRC/console_modes.h"
#include "chain/dag/dag.h"
#include "common/log_capture.h"
#include "common/temp_dir.h"
#include "ledger/fake_ledger_node.h"
#include "utils/halvory_settings.h"

using testing_support::LogCapture;
using testing_support::ScopedCwd;
using testing_support::TempDir;

namespace {
constexpr qint64 kGiB = qint64{1} << 30;
}  // namespace

TEST(ConsoleModes, OptionThenDiskRule) {
    struct Case {
        const char* option;
        qint64 available;
        DagMode mode;
        const char* warning;  // nullptr: no warning line
    };
    const Case cases[] = {
        {"light", 100 * kGiB, DagMode::Light, nullptr},
        {"LIGHT", 100 * kGiB, DagMode::Light, nullptr},
        {"full", 100 * kGiB, DagMode::Full, nullptr},
        {"", 100 * kGiB, DagMode::Full, nullptr},
        {"lite", 100 * kGiB, DagMode::Full, nullptr},
        // Space only the file system would need leaves the ledger as asked.
        {"full", 20 * kGiB, DagMode::Full, nullptr},
        {"full", 30 * kGiB, DagMode::Full, nullptr},
        {"full", 8 * kGiB, DagMode::Light, "Warning: available only 8 GB, set Dag and Dfs to light mode"},
        {"full", 10 * kGiB + kGiB / 4, DagMode::Light,
         "Warning: available only 10.25 GB, set Dag and Dfs to light mode"},
        // Unknown space (-1 bytes) counts as too little.
        {"full", -1, DagMode::Light, "Warning: available only -9.313225746154785e-10 GB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + std::to_string(c.available));
        TempDir dir;
        ScopedCwd cwd(dir.path());
        ledger_test::FakeLedgerNode node;
        Dag dag(&node);
        LogCapture log;
        ConsoleModes::apply(dag, QString::fromUtf8(c.option), c.available);
        EXPECT_EQ(dag.mode(), c.mode);
        // The mode is kept in the settings file for the next start.
        EXPECT_EQ(Utils::read_settings().dag_mode, c.mode);
        if (c.warning != nullptr) {
            EXPECT_TRUE(log.contains(c.warning)) << log.text();
        } else {
            EXPECT_FALSE(log.contains("Warning: available only")) << log.text();
        }
    }
}
