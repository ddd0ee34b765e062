// The live figures of a running core as one small JSON text: the core's line and one object per
// plugin. What each figure means is in docs/operating.md.
#pragma once

#include "events/event_counters.h"

#include <cstdint>
#include <string>
#include <vector>

/// Where the core is in its life. The plugins' counters are final once it has stopped.
enum class CoreStage {
    Starting, ///< the status socket is open; plugins are being opened
    Running,  ///< the dispatch loop delivers
    Stopping, ///< a stop was requested; the dispatch loop delivers what is queued, then the
              ///< plugins are closed
    Stopped,  ///< the dispatch loop has returned and every plugin is closed
};

/// The stage as the snapshot names it: "starting", "running", "stopping" or "stopped".
const char* CoreStageName(CoreStage stage);

/// The core's own figures at one moment.
struct CoreFigures {
    uint32_t pid = 0;
    std::string version;
    uint64_t uptimeMilliseconds = 0;
    uint32_t queued = 0;               ///< records waiting for the dispatch loop now
    uint32_t peakQueued = 0;           ///< the most it ever took at once
    uint64_t dispatchMilliseconds = 0; ///< since the dispatch loop started
    uint64_t idleMilliseconds = 0;     ///< of which it waited for records
    bool hasAllocatedBytes = false;    ///< false without the allocator's statistics
    uint64_t allocatedBytes = 0;
    uint32_t limitBytes = 0; ///< 0 before the monitor's first tick
    bool isThrottling = false;
    uint32_t requestThreads = 0;
    CoreStage stage = CoreStage::Running;
};

/// One plugin's figures (or those of every other source, as "other").
struct PluginFigures {
    std::string fileName;
    uint32_t id = 0;
    uint32_t raised = 0;
    uint32_t delivered = 0;
    uint32_t notAdmitted = 0;
    uint32_t budgetExceeded = 0;
    uint32_t throttled = 0;
    uint32_t toParent = 0;
    uint32_t fromParent = 0;
    uint32_t retainedBuffers = 0;
    uint64_t retainedBytes = 0;
    uint32_t writeTimes[COUNTERS_WRITE_BUCKETS] = {};
};

/// Reads a plugin's counters (racily: each figure is one atomic read).
PluginFigures ReadFigures(const PluginCounters& counters);

/// The snapshot as JSON, one line: {"core":{...},"plugins":[{...},...],"other":{...}}.
std::string WriteStatusJson(const CoreFigures& core, const std::vector<PluginFigures>& plugins,
                            const PluginFigures& other);
