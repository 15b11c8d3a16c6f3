// Program entry of the Veltrane VPN console client.
#include <csignal>
#include <cstdio>

#include "build_info.h"
#include "utils/logger.h"

int main(int argc, char** argv) {
    // A peer that closes its socket must not end the process.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    Logger::instance().set_console_aware(false);
    Logger::instance().set_debug(false);
    LOG_INFO("Veltrane VPN version {} {}", MORVATH_VERSION, "x86_64");
    LOG_INFO("Halvory Core version: {}\n", HALVORY_VERSION);
    return 0;
}
