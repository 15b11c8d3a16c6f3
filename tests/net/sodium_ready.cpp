// libsodium is initialised by the node at start; this test program does it
// before any test runs.
#include <cstdlib>

#include <sodium.h>

namespace {
const int sodium_ready = [] {
    if (sodium_init() < 0) std::abort();
    return 0;
}();
}  // namespace
