// Linked into a test-only build of the core: a memory limit low enough for a test to cross by
// retaining video, so that real allocation drives throttling.
#include "monitor/memory_monitor.h"

namespace {

// Runs before main; the first monitor tick then keeps this limit instead of the machine's.
[[maybe_unused]] const bool lowLimitSet = [] {
    SetMemoryLimitForTesting(LOW_MEMORY_LIMIT_BYTES);
    return true;
}();

} // namespace
