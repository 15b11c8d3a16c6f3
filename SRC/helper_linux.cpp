#include "SRC/helper_linux.h"

#include <unistd.h>

namespace MorvathLinux {

bool isRunningAsRoot() { return ::getuid() == 0; }

}  // namespace MorvathLinux
