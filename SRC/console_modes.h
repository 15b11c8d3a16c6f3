#pragma once
// The ledger's and the DFS's modes at start-up: the ones the command line
// asks for, forced to light when the program's volume is short of space.
#include <QString>
#include <QtGlobal>

#include "utils/node_modes.h"

class Dag;
class DfsController;

namespace ConsoleModes {

// "light" in any letter case selects the light mode; anything else,
// including no value, the full one.
DagMode dag_mode_of(const QString& value);
DfsMode dfs_mode_of(const QString& value);

// Sets both modes from the option values (each stores its mode in the
// settings file), then applies the disk rule to available_bytes, the space
// left to the user on the program's volume (-1 when unknown): below 10.5 GiB
// both are forced to light, below 30 GiB the DFS alone, each with a warning
// line. Ends with the line naming both modes.
void apply(Dag& dag, DfsController& dfs, const QString& dag_option, const QString& dfs_option,
           qint64 available_bytes);

}  // namespace ConsoleModes
