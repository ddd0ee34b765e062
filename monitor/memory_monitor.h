// The 100 ms monitor tick: memory throttling with its one-minute hysteresis, and the clock watch;
// with the memory limit, the clock-jump rule and the allocator reading behind it.
#pragma once

#include "events/event_abi.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

constexpr uint32_t MEMORY_LIMIT_DEFAULT = 0x80000000u; // 2 GiB
constexpr uint32_t MEMORY_LIMIT_LARGE = 0xC0000000u;   // 3 GiB, "x86_64" machines only

/// The allocation limit for a machine with `totalBytes` of memory named `machine` by uname.
uint32_t MemoryLimitFor(uint64_t totalBytes, const std::string& machine);

/// This machine's limit, from sysinfo and uname; 2 GiB when either fails.
uint32_t ReadMemoryLimit();

/// Whole seconds the wall clock moved between two ticks, truncated toward zero.
int ClockStepSeconds(std::time_t previous, std::time_t now);

/// Bytes the process has allocated, from the allocator; false when it cannot tell.
bool CurrentAllocatedBytes(std::size_t& bytes);

/// Replaces the limit every monitor's first tick would compute (a test seam, set before main by
/// a test build of the core; not reachable from outside).
void SetMemoryLimitForTesting(uint32_t limit);

/// What the monitor tells its owner, on the I/O thread.
struct MemoryReports {
    /// Every reading of the allocator: whether it is over the limit.
    std::function<void(bool overLimit)> reading;
    /// The throttling state is to be published: at the first tick, and whenever it changes.
    std::function<void()> state;
};

/// Watches the allocator against the limit every 100 ms on the I/O thread: memory is low while a
/// reading is over the limit, and the throttling it starts ends only a minute after the last such
/// reading. Also logs jumps of the wall clock.
///
/// Threads: the tick and everything it changes belong to the I/O thread once Start has run;
/// before that, to the start thread. IsMemoryLow may be read anywhere. No lock.
class MemoryMonitor {
public:
    MemoryMonitor(boost::asio::io_context& io, EventEntry log, MemoryReports reports);
    MemoryMonitor(const MemoryMonitor&) = delete;
    MemoryMonitor& operator=(const MemoryMonitor&) = delete;
    MemoryMonitor(MemoryMonitor&&) = delete;
    MemoryMonitor& operator=(MemoryMonitor&&) = delete;
    virtual ~MemoryMonitor() = default;

    /// Whether readings are acted on at all (core.xml's Throttling); start thread, before Start.
    void EnableThrottling(bool enabled) { throttlingEnabled = enabled; }
    bool ThrottlingEnabled() const { return throttlingEnabled; }
    /// Whether the last reading was over the limit; any thread.
    bool IsMemoryLow() const { return memoryLow.load(std::memory_order_relaxed); }

    /// The limit allocations are held against; 0 before the first tick (I/O thread).
    uint32_t Limit() const { return memoryLimit; }

    /// Arms the first tick, on the I/O thread.
    void Start();
    /// Cancels the tick; the chain ends quietly.
    void Cancel();

    /// One tick: the clock watch and, when throttling, one allocator reading.
    void Tick();
    /// Acts on one reading: memory low or not, and the throttling with its hysteresis.
    void UpdateThrottling(bool overLimit);

protected:
    virtual std::chrono::steady_clock::time_point Now();

private:
    void OnTimer(const boost::system::error_code& error);

    boost::asio::steady_timer timer;
    const EventEntry log;
    const MemoryReports reports;
    bool throttlingEnabled = true;
    std::atomic<bool> memoryLow{false};
    uint32_t memoryLimit = 0;                                // 0: not computed yet
    std::time_t lastTickTime = 0;                            // 0: no tick yet
    std::chrono::steady_clock::time_point lastLowMemoryTime; // max(): not throttling
};
