// The 100 ms monitor tick: memory throttling with its one-minute hysteresis, and the clock watch.
#include "monitor/memory_monitor.h"

#include "config/settings.h"
#include "core/dvrcore.h"
#include "core/log_output.h"

#include <tinyxml.h>
#ifdef DVRCORE_HAVE_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

#include <cmath>
#include <cstdlib>

#include <sys/sysinfo.h>
#include <sys/utsname.h>

namespace {

// Process-wide, I/O thread only.
uint32_t memoryLimit = 0;      // 0: not computed yet
std::time_t lastTickTime = 0;  // 0: no tick yet

constexpr std::chrono::seconds THROTTLE_HOLD(60);

} // namespace

uint32_t MemoryLimitFor(uint64_t totalBytes, const std::string& machine)
{
    if (totalBytes <= MEMORY_LIMIT_DEFAULT) {
        return static_cast<uint32_t>(totalBytes);
    }
    if (totalBytes <= MEMORY_LIMIT_LARGE) {
        return MEMORY_LIMIT_DEFAULT;
    }
    return machine == "x86_64" ? MEMORY_LIMIT_LARGE : MEMORY_LIMIT_DEFAULT;
}

uint32_t ReadMemoryLimit()
{
    struct sysinfo info {};
    struct utsname names {};
    if (sysinfo(&info) != 0 || uname(&names) != 0) {
        return MEMORY_LIMIT_DEFAULT;
    }
    const uint64_t total = static_cast<uint64_t>(info.totalram) * info.mem_unit;
    return MemoryLimitFor(total, names.machine);
}

int ClockStepSeconds(std::time_t previous, std::time_t now)
{
    return static_cast<int>(std::trunc(std::difftime(now, previous)));
}

bool CurrentAllocatedBytes(std::size_t& bytes)
{
#ifdef DVRCORE_HAVE_TCMALLOC
    return MallocExtension::instance()->GetNumericProperty("generic.current_allocated_bytes",
                                                           &bytes);
#else
    (void)bytes; // sanitizer builds bring their own allocator, which does not answer
    return false;
#endif
}

void SetMemoryLimitForTesting(uint32_t limit)
{
    memoryLimit = limit;
}

void dvrcore::OnMonitorTimer(const boost::system::error_code& error)
{
    if (error) {
        return; // cancelled at stop: the chain ends
    }
    MonitorTick();
}

void dvrcore::MonitorTick()
{
    if (memoryLimit == 0) {
        memoryLimit = ReadMemoryLimit();
    }
    const std::time_t now = std::time(nullptr);
    if (lastTickTime != 0) {
        const int step = ClockStepSeconds(lastTickTime, now);
        if (std::abs(step) > 1) {
            LogMessage(CORE_SOURCE_ID, CoreEventEntry, LOG_LEVEL_WARNING,
                       "system time changed by %d seconds", step);
        }
    } else if (throttlingEnabled) {
        SendMemoryState();
    }
    if (throttlingEnabled && now != lastTickTime) {
        std::size_t allocated = 0;
        if (CurrentAllocatedBytes(allocated)) {
            UpdateThrottling(allocated > memoryLimit);
        }
    }
    lastTickTime = now;
    monitorTimer.expires_after(std::chrono::milliseconds(100));
    monitorTimer.async_wait([this](const boost::system::error_code& error) {
        OnMonitorTimer(error);
    });
}

void dvrcore::UpdateThrottling(bool overLimit)
{
    const auto now = Now();
    memoryLow.store(overLimit, std::memory_order_relaxed);
    const bool throttling = lastLowMemoryTime != std::chrono::steady_clock::time_point::max();
    if (overLimit) {
        if (!throttling) {
            LogMessage(CORE_SOURCE_ID, CoreEventEntry, LOG_LEVEL_WARNING,
                       "available system memory is low, throttling video");
            SendMemoryState();
        }
        lastLowMemoryTime = now;
        return;
    }
    if (!throttling || lastLowMemoryTime > now - THROTTLE_HOLD) {
        return;
    }
    LogMessage(CORE_SOURCE_ID, CoreEventEntry, LOG_LEVEL_WARNING,
               "available system memory ok, not throttling video");
    SendMemoryState();
    lastLowMemoryTime = std::chrono::steady_clock::time_point::max();
}

void dvrcore::SendMemoryState()
{
    auto* memory = new TiXmlElement("Memory");
    memory->SetAttribute("ID", SignedDecimal(CORE_SOURCE_ID));
    memory->SetAttribute("Throttling", memoryLow.load(std::memory_order_relaxed) ? 1 : 0);
    memory->SetAttribute("Time", SignedDecimal(static_cast<uint32_t>(std::time(nullptr))));
    auto* root = new TiXmlElement("Vorn");
    root->LinkEndChild(memory);
    TiXmlDocument document;
    StartDocument(document, root);
    SendDocument(document, EVENT_CLASS_STATUS);
}
