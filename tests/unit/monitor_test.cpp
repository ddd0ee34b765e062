// The memory limit, the clock-jump rule and the one-minute hysteresis of video throttling.
#include "monitor/memory_monitor.h"
#include "tests/unit/test_parts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr uint64_t GIB = 1024ull * 1024 * 1024;

TEST(MemoryMonitor, LimitFollowsTheMachine)
{
    struct LimitCase {
        uint64_t totalBytes;
        const char* machine;
        uint32_t limit;
    };
    const std::vector<LimitCase> cases = {
        {1 * GIB, "x86_64", static_cast<uint32_t>(1 * GIB)},
        {2 * GIB, "x86_64", static_cast<uint32_t>(2 * GIB)},
        {2 * GIB + 1, "x86_64", static_cast<uint32_t>(2 * GIB)},
        {5 * GIB / 2, "x86_64", static_cast<uint32_t>(2 * GIB)},
        {3 * GIB, "x86_64", static_cast<uint32_t>(2 * GIB)},
        {3 * GIB + 1, "x86_64", static_cast<uint32_t>(3 * GIB)},
        {8 * GIB, "x86_64", static_cast<uint32_t>(3 * GIB)},
        {8 * GIB, "i686", static_cast<uint32_t>(2 * GIB)},
        {8 * GIB, "x86_64 ", static_cast<uint32_t>(2 * GIB)},
        {64 * GIB, "aarch64", static_cast<uint32_t>(2 * GIB)},
    };
    for (const LimitCase& limit : cases) {
        SCOPED_TRACE(std::to_string(limit.totalBytes) + " bytes, \"" + limit.machine + "\"");
        EXPECT_EQ(MemoryLimitFor(limit.totalBytes, limit.machine), limit.limit);
    }
}

TEST(MemoryMonitor, ClockStepIsTheWholeSecondsBetweenTicks)
{
    struct StepCase {
        std::time_t previous;
        std::time_t now;
        int step;
    };
    const std::vector<StepCase> cases = {
        {1000000, 1003600, 3600},
        {1000000, 999995, -5},
        {1000000, 1000001, 1},
        {1000000, 1000000, 0},
    };
    for (const StepCase& step : cases) {
        SCOPED_TRACE(std::to_string(step.previous) + " to " + std::to_string(step.now));
        EXPECT_EQ(ClockStepSeconds(step.previous, step.now), step.step);
    }
}

const char* const LOW_LINE = "available system memory is low, throttling video";
const char* const OK_LINE = "available system memory ok, not throttling video";

/// One memory reading at a time on the fake clock, and what it must change.
struct Reading {
    int seconds; // since the start of the scenario
    bool overLimit;
    const char* newLine; // the one log line this reading adds, or null for none
};

struct Scenario {
    const char* name;
    std::vector<Reading> readings;
};

TEST(MemoryMonitor, ThrottlingHoldsForAMinuteAfterTheLastLowReading)
{
    const std::vector<Scenario> scenarios = {
        {"low once, then ok a minute later",
         {
             {0, true, LOW_LINE},
             {1, true, nullptr},
             {2, true, nullptr},
             {12, false, nullptr},
             {61, false, nullptr},
             {62, false, OK_LINE},
             {63, false, nullptr},
         }},
        {"a low reading at 50 s restarts the minute",
         {
             {0, true, LOW_LINE},
             {10, false, nullptr},
             {50, true, nullptr},
             {60, false, nullptr},
             {109, false, nullptr},
             {110, false, OK_LINE},
         }},
        {"throttling starts again after it ended",
         {
             {0, true, LOW_LINE},
             {60, false, OK_LINE},
             {61, true, LOW_LINE},
             {121, false, OK_LINE},
         }},
        {"ok readings alone change nothing",
         {
             {0, false, nullptr},
             {100, false, nullptr},
         }},
    };
    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        TestParts parts;
        const auto start = parts.monitor.clock;
        std::vector<bool> expectedStates;
        std::size_t expectedLines = 0;
        for (const Reading& reading : scenario.readings) {
            SCOPED_TRACE("reading at " + std::to_string(reading.seconds) + " s");
            parts.monitor.clock = start + std::chrono::seconds(reading.seconds);
            parts.monitor.UpdateThrottling(reading.overLimit);
            EXPECT_EQ(parts.monitor.IsMemoryLow(), reading.overLimit);
            if (reading.newLine != nullptr) {
                ++expectedLines;
                expectedStates.push_back(reading.overLimit);
            }
            ASSERT_EQ(parts.logLines.size(), expectedLines);
            if (reading.newLine != nullptr) {
                const TestParts::LogLine& line = parts.logLines.back();
                EXPECT_EQ(line.text, reading.newLine);
                EXPECT_EQ(line.level, 50);
                EXPECT_EQ(line.sourceId, CORE_SOURCE_ID);
            }
            // One document per transition, sent after memoryLow took the new reading.
            EXPECT_EQ(parts.memoryStates, expectedStates);
        }
    }
}

TEST(MemoryMonitor, FirstTickReportsTheStateBeforeTheFirstReading)
{
    // The only test that ticks: the tick's process-wide state (limit, time of the last tick)
    // is fresh here, so this is the first tick of the process.
    SetMemoryLimitForTesting(1); // any allocation is over it
    TestParts parts;
    parts.monitor.Tick();
    std::size_t allocated = 0;
    if (!CurrentAllocatedBytes(allocated)) {
        // Sanitizer builds have no allocator statistics: no reading, only the initial document.
        EXPECT_EQ(parts.memoryStates, std::vector<bool>{false});
        EXPECT_TRUE(parts.logLines.empty());
        return;
    }
    EXPECT_EQ(parts.memoryStates, (std::vector<bool>{false, true}));
    ASSERT_EQ(parts.logLines.size(), 1u);
    EXPECT_EQ(parts.logLines[0].text, LOW_LINE);
}

} // namespace
