// The memory limit, the clock-jump rule and the allocator reading behind the monitor tick.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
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

/// Replaces the limit the first tick would compute (a test seam; not reachable from outside).
void SetMemoryLimitForTesting(uint32_t limit);
