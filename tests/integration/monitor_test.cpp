// The monitor tick of the real binary: the memory status document the plugins receive, none
// while throttling is switched off, and throttling driven by real allocation in a build of the
// core whose memory limit is low.
#include "tests/integration/core_process.h"
#include "tests/integration/core_steps.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <string>
#include <vector>

namespace coretest {
namespace {

using namespace std::chrono_literals;

const char* const LOW_LINE = "available system memory is low, throttling video";
const char* const OK_LINE = "available system memory ok, not throttling video";

/// A subscriber to memory status documents: class bit 0x4 (mask word 2) with the delivery key
/// of their type 0x1000010, whose bit 24 moves up to bit 25.
const char* const STATUS_SUBSCRIBER = "write 1\nmask 2 0x2000010\n";

/// The Write calls that delivered an event of class `eventClass` ("0x4"), to any plugin.
std::vector<JournalEntry> WritesOfClass(const std::vector<JournalEntry>& journal,
                                        const std::string& eventClass)
{
    std::vector<JournalEntry> writes;
    for (const auto& entry : journal) {
        if (entry.call == "Write" && entry.Field("class") == eventClass) {
            writes.push_back(entry);
        }
    }
    return writes;
}

std::string StatusDocument(int throttling, const std::string& time)
{
    return "<?xml version=\"1.0\" ?><Vorn><Memory ID=\"-2147483648\" Throttling=\"" +
           std::to_string(throttling) + "\" Time=\"" + time + "\" /></Vorn>";
}

/// The "Time" attribute of a status document, or "".
std::string TimeOf(const std::string& document)
{
    const std::string start = "Time=\"";
    const auto from = document.find(start);
    const auto to = from == std::string::npos ? from : document.find('"', from + start.size());
    return to == std::string::npos ? std::string()
                                   : document.substr(from + start.size(), to - from - start.size());
}

// The first tick tells the plugins the initial state. Only the plugin whose class 0x4 mask holds
// the folded key receives it: not one with the unfolded type, nor one with the key under
// another class.
TEST(MemoryStatus, FirstTickReachesSubscribersOfTheFoldedKey)
{
    CoreProcess core;
    core.AddPlugin("folded.so", STATUS_SUBSCRIBER);
    core.AddPlugin("unfolded.so", "write 1\nmask 2 0x1000010\n");
    core.AddPlugin("otherclass.so", "write 1\nmask 0 0x2000010\n");
    const std::time_t before = std::time(nullptr);
    core.Start();
    ASSERT_TRUE(core.WaitForJournal("folded Write")) << core.Diagnostics();
    const std::time_t after = std::time(nullptr);
    ASSERT_TRUE(StopCore(core));

    const auto statuses = WritesOfClass(core.Journal(), "0x4");
    ASSERT_EQ(statuses.size(), 1u) << core.Diagnostics();
    const JournalEntry& status = statuses.front();
    EXPECT_EQ(status.stem, "folded");
    EXPECT_EQ(status.Field("type"), "0x1000010");
    EXPECT_EQ(status.Field("source"), "0x80000000");
    const std::string document = status.Field("text");
    EXPECT_EQ(status.Field("len"), std::to_string(document.size()));
    const std::string time = TimeOf(document);
    EXPECT_EQ(document, StatusDocument(0, time));
    ASSERT_FALSE(time.empty()) << document;
    EXPECT_GE(std::stoll(time), static_cast<long long>(before)) << "the wall-clock time";
    EXPECT_LE(std::stoll(time), static_cast<long long>(after)) << "the wall-clock time";
}

// With throttling off the tick still runs but never sends a status document. Nothing the core
// does marks a tick, so the test watches for ten times the tick's period and sees nothing come.
TEST(MemoryStatus, NoneWhileThrottlingIsOff)
{
    CoreProcess core;
    core.WriteFile("work/core.xml", R"(<Vorn><Memory Throttling="0" /></Vorn>)");
    core.AddPlugin("folded.so", STATUS_SUBSCRIBER);
    core.Start();
    ASSERT_TRUE(core.WaitForOutput(STARTED)) << core.Diagnostics();
    EXPECT_FALSE(core.WaitForJournal("folded Write", 1500ms)) << core.Diagnostics();
    ASSERT_TRUE(StopCore(core));
    EXPECT_TRUE(WritesOfClass(core.Journal(), "0x4").empty()) << core.Diagnostics();
}

// A camera's worker thread sends video, every record with a sync point, one record a
// millisecond, from the moment the first status document has been delivered until a record is
// refused with 5. A keeper retains every record and never gives one back, so the core's
// allocation grows until it crosses the low limit of this build. Then the tick starts
// throttling: records are refused, the plugins learn "Throttling" "1" and the warning is logged.
TEST(MemoryThrottling, RetainedVideoOverTheLimitIsRefusedAndReported)
{
    if (!DVRCORE_ALLOCATOR_STATISTICS) {
        GTEST_SKIP() << "the allocator of this build does not report its allocation";
    }
    constexpr uint64_t PAYLOAD_BYTES = 16384;
    CoreProcess core(LOW_MEMORY_BINARY);
    core.AddPlugin("camera.so",
                   "id 0x1110000\n"
                   "worker 1\n"
                   "await worker 20000 Throttling=\"0\" Time=\n"
                   "raise worker class=0x1 type=0x1000000 sync=1 exact=1 until=5 len=" +
                       std::to_string(PAYLOAD_BYTES) + " text=frame\n");
    const std::string keeper = std::string(STATUS_SUBSCRIBER) + "mask 0 0x2000000\nretain 1\n";
    core.AddPlugin("keeper.so", keeper);
    core.Start();
    ASSERT_TRUE(core.WaitForJournal("camera raised worker")) << core.Diagnostics();
    ASSERT_TRUE(core.WaitForJournal("Throttling=\"1\" Time=")) << core.Diagnostics();
    ASSERT_TRUE(StopCore(core));

    const auto journal = core.Journal();
    const int raised = IndexOf(journal, "camera", "raised");
    ASSERT_GE(raised, 0);
    EXPECT_EQ(journal[raised].Field("result"), "5") << journal[raised].line;
    ASSERT_FALSE(journal[raised].Field("tries").empty()) << journal[raised].line;
    const int tries = std::stoi(journal[raised].Field("tries"));
    // Every record before the refused one was accepted and reached the keeper.
    int delivered = 0;
    for (const auto& entry : WritesOfClass(journal, "0x1")) {
        delivered += entry.stem == "keeper";
    }
    EXPECT_EQ(delivered, tries - 1);
    // The allocation that crossed the limit was the retained video, not what the core held
    // before the camera started.
    EXPECT_GT(static_cast<uint64_t>(delivered) * PAYLOAD_BYTES, LOW_MEMORY_LIMIT_BYTES / 2u)
        << delivered << " records accepted";

    std::vector<std::string> statuses;
    for (const auto& entry : WritesOfClass(journal, "0x4")) {
        if (entry.stem == "keeper") {
            statuses.push_back(entry.Field("text"));
        }
    }
    ASSERT_EQ(statuses.size(), 2u) << core.Diagnostics();
    EXPECT_EQ(statuses[0], StatusDocument(0, TimeOf(statuses[0])));
    EXPECT_EQ(statuses[1], StatusDocument(1, TimeOf(statuses[1])));

    int lowLines = 0;
    for (const auto& line : core.LogLines()) {
        if (line.text == LOW_LINE) {
            ++lowLines;
            EXPECT_EQ(line.colour, 3) << "level 50 is yellow";
            EXPECT_EQ(line.name, "core  ");
        }
        EXPECT_NE(line.text, OK_LINE);
    }
    EXPECT_EQ(lowLines, 1);
}

} // namespace
} // namespace coretest
