#include "SRC/console_modes.h"

#include "chain/dag/dag.h"
#include "dfs/dfs_controller.h"
#include "utils/logger.h"

namespace ConsoleModes {

namespace {

// Below this many GiB a full ledger would fill the disk.
constexpr double kLightLedgerBelowGiB = 10.5;
// Below this many GiB a full DFS would.
constexpr double kLightDfsBelowGiB = 30.0;

bool is_light(const QString& value) { return value.toLower() == QStringLiteral("light"); }

const char* mode_name(bool light) { return light ? "Light" : "Full"; }

}  // namespace

DagMode dag_mode_of(const QString& value) { return is_light(value) ? DagMode::Light : DagMode::Full; }

DfsMode dfs_mode_of(const QString& value) { return is_light(value) ? DfsMode::Light : DfsMode::Full; }

void apply(Dag& dag, DfsController& dfs, const QString& dag_option, const QString& dfs_option,
           qint64 available_bytes) {
    DagMode dag_mode = dag_mode_of(dag_option);
    DfsMode dfs_mode = dfs_mode_of(dfs_option);
    // fmt prints a double in the shortest form that reads back to it.
    const double gib = static_cast<double>(available_bytes) / static_cast<double>(1ULL << 30);
    if (gib < kLightLedgerBelowGiB) {
        LOG_INFO("Warning: available only {} GB, set Dag and Dfs to light mode", gib);
        dag_mode = DagMode::Light;
        dfs_mode = DfsMode::Light;
    } else if (gib < kLightDfsBelowGiB) {
        LOG_INFO("Warning: available only {} GB, set Dfs to light mode", gib);
        dfs_mode = DfsMode::Light;
    }
    // One write of the settings file each, with the mode that holds.
    dag.set_mode(dag_mode);
    dfs.set_mode(dfs_mode);
    LOG_INFO("Dag Mode: {}. Dfs Mode: {}", mode_name(dag.mode() == DagMode::Light),
             mode_name(dfs.mode() == DfsMode::Light));
}

}  // namespace ConsoleModes
