// The program's own entry with the driver's hooks: the account start can be
// skipped, and commands are read from the control FIFO once the node runs.
#include "SRC/program_entry.h"
#include "driver.h"

int main(int argc, char** argv) {
    const Driver::Options options = Driver::take_options(argc, argv);
    Driver::Reader reader(options.fifo);
    ConsoleStartupHooks hooks;
    hooks.before_account = [&options](HalvoryNodeWrapper&) { return !options.skip_account; };
    hooks.vpn_ready = [](VPNConnectorManagerWrapper& connector) { Driver::set_vpn_connector(&connector); };
    hooks.before_loop = [&reader](HalvoryNodeWrapper& wrapper) { reader.start(wrapper); };
    return runProgram(argc, argv, &hooks);
}
