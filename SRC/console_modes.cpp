#include "SRC/console_modes.h"

#include "chain/dag/dag.h"
#include "utils/logger.h"

namespace ConsoleModes {

namespace {

// Below this many GiB a full ledger would fill the disk.
constexpr double kLightLedgerBelowGiB = 10.5;

}  // namespace

DagMode dag_mode_of(const QString& value) {
    return value.toLower() == QStringLiteral("light") ? DagMode::Light : DagMode::Full;
}

void apply(Dag& dag, const QString& dag_option, qint64 available_bytes) {
    DagMode mode = dag_mode_of(dag_option);
    // fmt prints a double in the shortest form that reads back to it.
    const double gib = static_cast<double>(available_bytes) / static_cast<double>(1ULL << 30);
    if (gib < kLightLedgerBelowGiB) {
        LOG_INFO("Warning: available only {} GB, set Dag and Dfs to light mode", gib);
        mode = DagMode::Light;
    }
    // One write of the settings file, with the mode that holds.
    dag.set_mode(mode);
}

}  // namespace ConsoleModes
