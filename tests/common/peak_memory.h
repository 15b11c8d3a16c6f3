#pragma once
// The process's peak resident memory (VmHWM of /proc/self/status), and a
// reset of that peak to the current resident size, so that a test measures
// what its own steps add whatever earlier tests of the process reached.

#include <cstddef>

namespace testing_support {

// Bytes; 0 when the figure cannot be read.
std::size_t peak_memory();
// Resets the peak to the current resident size; false when the kernel refuses.
bool reset_peak_memory();

}  // namespace testing_support
