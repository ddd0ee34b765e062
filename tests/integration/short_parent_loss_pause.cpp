// Linked into a test-only build of the core: a pause after the parent's loss of a few seconds
// instead of the product's minute, so that the tests of a lost parent run under the sanitizers
// too.
#include "core/dvrcore.h"

#include <chrono>

namespace {

// Runs before main; the stop sequence then sits out this pause instead of the minute.
[[maybe_unused]] const bool shortPauseSet = [] {
    SetParentLossPauseForTesting(std::chrono::seconds(PARENT_LOSS_PAUSE_SECONDS));
    return true;
}();

} // namespace
