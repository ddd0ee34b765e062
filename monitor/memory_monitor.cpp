// The 100 ms monitor tick: memory throttling with its one-minute hysteresis, and the clock watch.
#include "monitor/memory_monitor.h"

#include "events/log_message.h"

#include <boost/asio/post.hpp>
#ifdef DVRCORE_HAVE_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

#include <cmath>
#include <cstdlib>

#include <sys/sysinfo.h>
#include <sys/utsname.h>

namespace {

constexpr std::chrono::milliseconds MONITOR_TICK(100);
constexpr std::chrono::seconds THROTTLE_HOLD(60);

// A test build's limit; 0 for the machine's own. Constant-initialised, so a test build may set
// it before main.
uint32_t limitForTesting = 0;

} // namespace

// Three bands: up to 2 GiB the limit is all of memory (the cast is exact, since the value fits in
// 32 bits); from just above 2 GiB to 3 GiB it is 2 GiB; above 3 GiB it is 3 GiB on "x86_64" and 2
// GiB elsewhere. A 4 GiB "aarch64" machine, for example, gets 2 GiB.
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
    // totalram counts units of mem_unit bytes; widening before the multiply keeps, say, 8 GiB from
    // wrapping a 32-bit unsigned long.
    const uint64_t total = static_cast<uint64_t>(info.totalram) * info.mem_unit;
    return MemoryLimitFor(total, names.machine);
}

int ClockStepSeconds(std::time_t previous, std::time_t now)
{
    // Truncation toward zero: a difference of 1.9 s gives 1, and one of -2.5 s gives -2.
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
    limitForTesting = limit;
}

MemoryMonitor::MemoryMonitor(boost::asio::io_context& io, EventEntry logEntry,
                             MemoryReports memoryReports)
    : timer(io), log(logEntry), reports(std::move(memoryReports)),
      lastLowMemoryTime(std::chrono::steady_clock::time_point::max())
{
    // The expiry is set here, so if Start runs more than 100 ms after construction the first tick
    // fires at once.
    timer.expires_after(MONITOR_TICK);
}

std::chrono::steady_clock::time_point MemoryMonitor::Now()
{
    return std::chrono::steady_clock::now();
}

void MemoryMonitor::Start()
{
    // The timer belongs to the I/O thread from here on.
    boost::asio::post(timer.get_executor(), [this] {
        timer.async_wait([this](const boost::system::error_code& error) { OnTimer(error); });
    });
}

void MemoryMonitor::Cancel()
{
    // Posted for the same reason; the pending wait then ends with operation_aborted, and OnTimer
    // does not re-arm.
    boost::asio::post(timer.get_executor(), [this] { timer.cancel(); });
}

void MemoryMonitor::OnTimer(const boost::system::error_code& error)
{
    if (error) {
        return; // cancelled at stop: the chain ends
    }
    Tick();
    // Re-armed after the tick, so ticks are 100 ms apart plus the tick's own time.
    timer.expires_after(MONITOR_TICK);
    timer.async_wait([this](const boost::system::error_code& next) { OnTimer(next); });
}

void MemoryMonitor::Tick()
{
    // The limit is computed lazily, on the first tick; a non-zero test limit takes precedence over
    // the machine's.
    if (memoryLimit == 0) {
        memoryLimit = limitForTesting != 0 ? limitForTesting : ReadMemoryLimit();
    }
    const std::time_t now = std::time(nullptr);
    // A zero lastTickTime marks the first tick: there is no step to measure, and the throttling
    // state is published once.
    if (lastTickTime != 0) {
        const int step = ClockStepSeconds(lastTickTime, now);
        // A tick 100 ms after the last crosses at most one second boundary, so only a step of 2 s
        // or more is logged: previous 100, now 103 logs 3.
        if (std::abs(step) > 1) {
            LogMessage(CORE_SOURCE_ID, log, LOG_LEVEL_WARNING, "system time changed by %d seconds",
                       step);
        }
    } else if (throttlingEnabled && reports.state) {
        reports.state();
    }
    // The allocator is read only when the wall-clock second has changed, about once in ten ticks;
    // the first tick always reads, because lastTickTime is still 0.
    if (throttlingEnabled && now != lastTickTime) {
        std::size_t allocated = 0;
        if (CurrentAllocatedBytes(allocated)) {
            UpdateThrottling(allocated > memoryLimit);
        }
    }
    lastTickTime = now;
}

void MemoryMonitor::UpdateThrottling(bool overLimit)
{
    const auto now = Now();
    // Relaxed ordering is enough because IsMemoryLow reads only this flag, from any thread.
    memoryLow.store(overLimit, std::memory_order_relaxed);
    if (reports.reading) {
        reports.reading(overLimit);
    }
    const bool throttling = lastLowMemoryTime != std::chrono::steady_clock::time_point::max();
    if (overLimit) {
        // Logging and publishing happen only on entry into throttling; every over-limit reading
        // afterwards just refreshes the time below.
        if (!throttling) {
            LogMessage(CORE_SOURCE_ID, log, LOG_LEVEL_WARNING,
                       "available system memory is low, throttling video");
            if (reports.state) {
                reports.state();
            }
        }
        lastLowMemoryTime = now;
        return;
    }
    // Throttling ends only once the last over-limit reading is a full minute old: last low at 10
    // s, an ok reading at 69 s keeps it, and one at 70 s ends it.
    if (!throttling || lastLowMemoryTime > now - THROTTLE_HOLD) {
        return;
    }
    LogMessage(CORE_SOURCE_ID, log, LOG_LEVEL_WARNING,
               "available system memory ok, not throttling video");
    if (reports.state) {
        reports.state();
    }
    lastLowMemoryTime = std::chrono::steady_clock::time_point::max();
}
