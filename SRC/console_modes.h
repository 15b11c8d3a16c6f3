#pragma once
// The ledger's mode at start-up: the one the command line asks for, forced to
// light when the program's volume is short of space.
#include <QString>
#include <QtGlobal>

#include "utils/node_modes.h"

class Dag;

namespace ConsoleModes {

// "light" in any letter case selects the light ledger; anything else,
// including no value, the full one.
DagMode dag_mode_of(const QString& value);

// Sets the ledger's mode from the option value (the ledger stores it in the
// settings file), then applies the disk rule to available_bytes, the space
// left to the user on the program's volume (-1 when unknown): below 10.5 GiB
// the ledger is forced to light, with a warning line.
void apply(Dag& dag, const QString& dag_option, qint64 available_bytes);

}  // namespace ConsoleModes
