/*
 * Reads the peak from the kernel's status text, turning its KiB into bytes, and resets it through
 * clear_refs.
 */
#include "common/peak_memory.h"

#include <fstream>
#include <string>

namespace testing_support {

std::size_t peak_memory() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmHWM:") {
            std::size_t kib = 0;
            status >> kib;
            return kib * 1024;
        }
        std::getline(status, key);
    }
    return 0;
}

bool reset_peak_memory() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    // Forces the write now, so that a refusal shows in the stream's state.
    clear.flush();
    return static_cast<bool>(clear);
}

}  // namespace testing_support
