// The plugins' counters: the id table, the Write time buckets, and the snapshot text as the core
// writes it and dvrcore-top reads it.
#include "events/event_abi.h"
#include "events/event_counters.h"
#include "monitor/status_snapshot.h"
#include "tools/dvrcore_top/status_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

TEST(EventCounters, WriteTimesFallInPowerOfTwoBuckets)
{
    struct Case {
        nanoseconds time;
        int bucket;
    };
    const Case cases[] = {
        {nanoseconds(0), 0},         {nanoseconds(999), 0},          {microseconds(1), 1},
        {microseconds(2), 2},        {microseconds(3), 2},           {microseconds(4), 3},
        {microseconds(1023), 10},    {microseconds(1024), 11},       {std::chrono::seconds(1), 20},
        {std::chrono::hours(1), 31}, {std::chrono::hours(1000), 31},
    };
    for (const Case& each : cases) {
        EXPECT_EQ(WriteTimeBucket(each.time), each.bucket) << each.time.count() << " ns";
    }
}

// Ids that share their low bits (a camera's, a recorder's...) and a full table are all found;
// ids of no plugin's module, and plugins past the capacity, count as other.
TEST(EventCounters, FindsEveryPluginAndCountsTheRestAsOther)
{
    EventCounters counters;
    EXPECT_EQ(&counters.Find(0x00CA0000), &counters.Other()) << "before any plugin is added";
    std::vector<uint32_t> ids;
    for (uint32_t index = 0; index < EventCounters::CAPACITY; ++index) {
        ids.push_back((index + 1) << 16);
    }
    for (const uint32_t id : ids) {
        counters.Add("p" + std::to_string(id) + ".so", id);
    }
    counters.Add("late.so", 0x7FFF0001);
    ASSERT_EQ(counters.Size(), EventCounters::CAPACITY);
    for (std::size_t index = 0; index < ids.size(); ++index) {
        PluginCounters& found = counters.Find(ids[index]);
        EXPECT_EQ(&found, &counters.At(index)) << std::hex << ids[index];
        EXPECT_EQ(found.id, ids[index]);
    }
    // The plugins hold modules 0x001 to 0x100; the late one's, 0xFFF, was never added.
    for (const uint32_t unknown : {0u, 0x01010001u, 0x7FFF0001u, 0xFFFFFFFFu}) {
        EXPECT_EQ(&counters.Find(unknown), &counters.Other()) << std::hex << unknown;
    }
}

// An id that is no plugin's counts for the plugin of its module number (bits 16 to 27), the one
// added first when two share it; a plugin's own id is always its own. Nobody's id (0), the core's
// and ids of a module no plugin has count as other.
TEST(EventCounters, IdsOfNoPluginCountForThePluginOfTheirModule)
{
    EventCounters counters;
    const struct {
        const char* fileName;
        uint32_t id;
    } plugins[] = {
        {"camera.so", 0x00110000},    {"recorder.so", 0x00120000}, {"twin.so", 0x00110005},
        {"high.so", 0x0FFF0000},      {"zero.so", 0x00000007},     {"topbits.so", 0x40130000},
        {"bystander.so", 0x00130000},
    };
    for (const auto& plugin : plugins) {
        counters.Add(plugin.fileName, plugin.id);
    }
    const struct {
        uint32_t id;
        const char* counts; // the plugin it counts for, or "other"
    } cases[] = {
        {0x00110000, "camera.so"},    {0x00110001, "camera.so"},  {0x00110003, "camera.so"},
        {0x0011FFFF, "camera.so"},    {0x00110005, "twin.so"},    {0x00120000, "recorder.so"},
        {0x00120042, "recorder.so"},  {0x0FFFABCD, "high.so"},    {0x00000001, "zero.so"},
        {0x00000007, "zero.so"},      {0xF0110001, "camera.so"},  {0x40130000, "topbits.so"},
        {0x00130000, "bystander.so"}, {0x00130001, "topbits.so"}, {0x00000000, "other"},
        {CORE_SOURCE_ID, "other"},    {0x00150000, "other"},      {0x00210001, "other"},
        {0x01100001, "other"},        {0xFFFFFFFF, "high.so"},
    };
    for (const auto& each : cases) {
        const PluginCounters& found = counters.Find(each.id);
        const std::string name = &found == &counters.Other() ? "other" : found.fileName;
        EXPECT_EQ(name, each.counts) << std::hex << each.id;
    }
}

// Counted where a stream's records are: the plugin's line holds them, other does not.
TEST(EventCounters, AStreamsRecordsAddUpInItsPluginsCounters)
{
    EventCounters counters;
    counters.Add("camera.so", 0x00110000);
    for (const uint32_t stream : {0x00110001u, 0x00110002u, 0x00110002u, 0x00110003u}) {
        counters.Find(stream).raised.Add();
        counters.Find(stream).CountRefusal(EVENT_RESULT_BUDGET_EXCEEDED);
    }
    EXPECT_EQ(counters.At(0).raised.Read(), 4u);
    EXPECT_EQ(counters.At(0).budgetExceeded.Read(), 4u);
    EXPECT_EQ(counters.Other().raised.Read(), 0u);
    EXPECT_EQ(counters.Other().budgetExceeded.Read(), 0u);
}

TEST(EventCounters, RefusalsCountByTheGatesAnswer)
{
    PluginCounters counters;
    for (const int32_t answer :
         {EVENT_RESULT_NOT_ADMITTED, EVENT_RESULT_NOT_ADMITTED, EVENT_RESULT_BUDGET_EXCEEDED,
          EVENT_RESULT_THROTTLED, EVENT_RESULT_ACCEPTED, EVENT_RESULT_NO_MEMORY}) {
        counters.CountRefusal(answer);
    }
    EXPECT_EQ(counters.notAdmitted.Read(), 2u);
    EXPECT_EQ(counters.budgetExceeded.Read(), 1u);
    EXPECT_EQ(counters.throttled.Read(), 1u);
}

// What the core writes, dvrcore-top reads back figure for figure, a file name that needs
// escaping included.
TEST(StatusSnapshot, ReadsBackWhatTheCoreWrote)
{
    CoreFigures core;
    core.pid = 4120;
    core.version = "19.03.6";
    core.uptimeMilliseconds = 7985000;
    core.queued = 3;
    core.peakQueued = 412;
    core.dispatchMilliseconds = 7980000;
    core.idleMilliseconds = 5000000;
    core.hasAllocatedBytes = true;
    core.allocatedBytes = 64172032;
    core.limitBytes = 3221225472u;
    core.isThrottling = true;
    core.requestThreads = 2;
    PluginFigures plugin;
    plugin.fileName = "odd \"name\"\\.so";
    plugin.id = 0x00AB0000;
    plugin.raised = 4294967295u;
    plugin.delivered = 235;
    plugin.notAdmitted = 1;
    plugin.budgetExceeded = 66;
    plugin.throttled = 5;
    plugin.toParent = 7;
    plugin.fromParent = 8;
    plugin.retainedBuffers = 12;
    plugin.retainedBytes = 655360;
    plugin.writeTimes[3] = 98;
    plugin.writeTimes[8] = 1;
    plugin.writeTimes[12] = 1;
    PluginFigures other;
    other.fileName = "other";
    other.raised = 237;

    const std::string text = WriteStatusJson(core, {plugin}, other);
    const auto snapshot = ParseSnapshot(text);
    ASSERT_TRUE(snapshot) << text;
    const struct {
        const char* name;
        double value;
    } coreCases[] = {
        {"pid", 4120},
        {"uptime_ms", 7985000},
        {"queued", 3},
        {"peak_queued", 412},
        {"dispatch_ms", 7980000},
        {"idle_ms", 5000000},
        {"allocated_bytes", 64172032},
        {"limit_bytes", 3221225472.0},
        {"throttling", 1},
        {"request_threads", 2},
    };
    for (const auto& each : coreCases) {
        EXPECT_EQ(snapshot->core.Number(each.name), each.value) << each.name;
    }
    EXPECT_EQ(snapshot->core.String("version"), "19.03.6");
    ASSERT_EQ(snapshot->plugins.size(), 2u) << "the plugin, then other";
    const Figures& read = snapshot->plugins[0];
    EXPECT_EQ(read.String("file"), plugin.fileName);
    EXPECT_EQ(read.String("id"), "0x00AB0000");
    const struct {
        const char* name;
        double value;
    } pluginCases[] = {
        {"raised", 4294967295.0}, {"delivered", 235},       {"not_admitted", 1},
        {"budget_exceeded", 66},  {"throttled", 5},         {"to_parent", 7},
        {"from_parent", 8},       {"retained_buffers", 12}, {"retained_bytes", 655360},
    };
    for (const auto& each : pluginCases) {
        EXPECT_EQ(read.Number(each.name), each.value) << each.name;
    }
    ASSERT_EQ(read.writeBuckets.size(), static_cast<std::size_t>(COUNTERS_WRITE_BUCKETS));
    EXPECT_EQ(QuantileMicroseconds(read.writeBuckets, 0.5), 8);
    EXPECT_EQ(QuantileMicroseconds(read.writeBuckets, 0.99), 256);
    EXPECT_EQ(QuantileMicroseconds(read.writeBuckets, 1.0), 4096);
    EXPECT_EQ(snapshot->plugins[1].String("file"), "other");
    EXPECT_EQ(snapshot->plugins[1].Number("raised"), 237);

    core.hasAllocatedBytes = false;
    const auto withoutStatistics = ParseSnapshot(WriteStatusJson(core, {}, other));
    ASSERT_TRUE(withoutStatistics);
    EXPECT_EQ(withoutStatistics->core.numbers.count("allocated_bytes"), 0u);
}

// The core's stage travels in the snapshot; dvrcore-top ends the core's line with it when the
// core is not running, and gives it to Prometheus as one series per stage.
TEST(StatusSnapshot, CarriesTheCoresStage)
{
    const struct {
        CoreStage stage;
        const char* name;
        const char* lineEnd; // of the table's core line
    } cases[] = {
        {CoreStage::Starting, "starting", "requests 0  STARTING\n"},
        {CoreStage::Running, "running", "requests 0\n"},
        {CoreStage::Stopping, "stopping", "requests 0  STOPPING\n"},
        {CoreStage::Stopped, "stopped", "requests 0  STOPPED\n"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        CoreFigures core;
        core.pid = 77;
        core.stage = each.stage;
        const auto snapshot = ParseSnapshot(WriteStatusJson(core, {}, PluginFigures()));
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(snapshot->core.String("state"), each.name);
        const std::string table = FormatTable(*snapshot, nullptr, 0);
        const std::string coreLine = table.substr(0, table.find('\n') + 1);
        const std::string lineEnd = each.lineEnd;
        ASSERT_GE(coreLine.size(), lineEnd.size()) << coreLine;
        EXPECT_EQ(coreLine.substr(coreLine.size() - lineEnd.size()), lineEnd) << coreLine;
        const std::string metrics = FormatPrometheus(*snapshot);
        for (const auto& other : cases) {
            const std::string series = std::string("\ndvrcore_state{pid=\"77\",state=\"") +
                                       other.name + "\"} " + (&other == &each ? "1" : "0") + "\n";
            EXPECT_NE(metrics.find(series), std::string::npos) << series << " in\n" << metrics;
        }
    }
    // A core too old to name its stage shows none, and runs as far as the table can tell.
    const auto old = ParseSnapshot("{\"core\":{\"pid\":1,\"request_threads\":0},\"plugins\":[]}");
    ASSERT_TRUE(old);
    EXPECT_EQ(FormatPrometheus(*old).find("dvrcore_state"), std::string::npos);
    const std::string table = FormatTable(*old, nullptr, 0);
    EXPECT_NE(table.find("requests 0\n"), std::string::npos) << table;
}

TEST(StatusSnapshot, RefusesWhatIsNoSnapshot)
{
    for (const char* text : {"", "{", "[]", "{\"core\":{\"pid\":1}", "{\"core\":{}} trailing",
                             "{\"plugins\":[{\"file\":\"x\"]}"}) {
        EXPECT_FALSE(ParseSnapshot(text)) << text;
    }
    EXPECT_TRUE(ParseSnapshot("{\"core\":{\"pid\":1},\"plugins\":[],\"later\":[1,{\"a\":null}]}"))
        << "fields it does not know are skipped";
}

} // namespace
