// Faults from outside and from plugins, each of which must end in an orderly stop with status 0:
// stops at every stage of the start sequence, a burst of signals, a plugin that fails every
// entry, a plugin slow to close, plugins raising events while they are closed and unloaded, and
// a parent that stops reading.
#include "tests/integration/core_process.h"
#include "tests/integration/core_steps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace coretest {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t KIND_STOP = 8;

enum class Stage { Unknown, Loading, IdentificationWait, Opening, DispatchBusy };
enum class StopBy { Unknown, Signal, StopPacket, ParentLoss };

struct StopCase {
    std::string name;
    Stage stage;
    StopBy stopBy;
};

/// A plugin that stays in the stage long enough for the test to stop the core there; "busy" is
/// a second plugin that keeps the dispatch loop delivering.
void AddStagePlugins(CoreProcess& core, Stage stage)
{
    switch (stage) {
    case Stage::Loading:
        // Load waits for a line nobody writes: the core is loading for two seconds.
        core.AddPlugin("stage.so", "id 0x100\nawait load 2000 never-written\n");
        break;
    case Stage::Opening:
        core.AddPlugin("stage.so", "id 0x100\nawait open 2000 never-written\n");
        break;
    case Stage::IdentificationWait:
        core.AddPlugin("stage.so", "id 0x100\n");
        break;
    case Stage::DispatchBusy:
        core.AddPlugin("stage.so", "id 0x100\nwrite 1\nmask 3 0xFFFFFFFF\n");
        core.AddPlugin("busy.so", "id 0x200\nworker 1\n"
                                  "raise worker class=0x8 type=0x100 repeat=20000 text=busy\n");
        break;
    case Stage::Unknown:
        break;
    }
}

/// What the journal shows once the core is in the stage.
std::string StageMark(Stage stage)
{
    switch (stage) {
    case Stage::Loading:
        return "stage Load";
    case Stage::Opening:
        return "stage Open";
    case Stage::IdentificationWait:
        return "stage Load"; // loaded, and no identification is ever sent
    case Stage::DispatchBusy:
        return "stage Write";
    case Stage::Unknown:
        break;
    }
    return {};
}

CORETEST_PRINT_AS_NAME(StopCase);
class StopAtStage : public testing::TestWithParam<StopCase> {};

TEST_P(StopAtStage, EndsInAnOrderlyStop)
{
    const StopCase& test = GetParam();
    // A lost parent costs a pause before the plugins are closed: the test build's few seconds.
    CoreProcess core(test.stopBy == StopBy::ParentLoss ? SHORT_PAUSE_BINARY : DVRCORE_BINARY);
    AddStagePlugins(core, test.stage);
    StartOptions options;
    options.withParent = true;
    core.Start(options);
    if (test.stage == Stage::Opening || test.stage == Stage::DispatchBusy) {
        // Past the identification wait at once: the parent identifies itself until it is done.
        const std::string identity("zorover-test\0"
                                   "1.0",
                                   16);
        const auto deadline = std::chrono::steady_clock::now() + DEFAULT_WAIT;
        while (!core.WaitForJournal(StageMark(test.stage), 50ms)) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << core.Diagnostics();
            ASSERT_TRUE(core.SendPacket(BuildPacket(0, KIND_IDENTIFICATION, 0, identity)));
        }
    }
    ASSERT_TRUE(core.WaitForJournal(StageMark(test.stage))) << core.Diagnostics();

    switch (test.stopBy) {
    case StopBy::Signal:
        core.Signal(SIGTERM);
        break;
    case StopBy::StopPacket:
        ASSERT_TRUE(core.SendPacket(BuildPacket(0, KIND_STOP, 0)));
        break;
    case StopBy::ParentLoss:
        core.CloseParent();
        break;
    case StopBy::Unknown:
        break;
    }
    const auto status = core.WaitExit(30s);
    ASSERT_TRUE(status) << core.Diagnostics();
    EXPECT_EQ(DescribeStatus(*status), "exit 0") << core.Diagnostics();
    const std::string output = StripColours(core.Output());
    // The start sequence is never cut short: it still reaches the start line, then stops.
    EXPECT_LT(output.find(STARTED), output.find(STOPPING)) << output;
    EXPECT_TRUE(core.WaitForJournal("stage Unload", 0ms)) << core.Diagnostics();
    EXPECT_EQ(output.find("leaked by plugin"), std::string::npos) << output;
    if (test.stopBy == StopBy::ParentLoss) {
        EXPECT_NE(output.find("zorover ipc pipe disconnected"), std::string::npos) << output;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StopAtStage,
    testing::Values(
        StopCase{"SignalWhileLoading", Stage::Loading, StopBy::Signal},
        StopCase{"PacketWhileLoading", Stage::Loading, StopBy::StopPacket},
        StopCase{"SignalInIdentificationWait", Stage::IdentificationWait, StopBy::Signal},
        StopCase{"PacketInIdentificationWait", Stage::IdentificationWait, StopBy::StopPacket},
        StopCase{"SignalWhileOpening", Stage::Opening, StopBy::Signal},
        StopCase{"PacketWhileOpening", Stage::Opening, StopBy::StopPacket},
        StopCase{"SignalWhileDispatchIsBusy", Stage::DispatchBusy, StopBy::Signal},
        StopCase{"PacketWhileDispatchIsBusy", Stage::DispatchBusy, StopBy::StopPacket},
        // Each of these sits out the pause the core leaves its parent's watchdogs
        // (the parent lost while running is a parent-link test).
        StopCase{"ParentLossWhileLoading", Stage::Loading, StopBy::ParentLoss},
        StopCase{"ParentLossInIdentificationWait", Stage::IdentificationWait, StopBy::ParentLoss}),
    CaseName());

TEST(Faults, BurstOfHundredSignalsStopsOnce)
{
    CoreProcess core;
    core.AddPlugin("quiet.so", "id 0x100\nworker 1\n");
    core.Start();
    ASSERT_TRUE(core.WaitForOutput(STARTED)) << core.Diagnostics();
    const int signals[] = {SIGTERM, SIGINT, SIGQUIT};
    for (int i = 0; i < 100; ++i) {
        core.Signal(signals[i % 3]);
    }
    const auto status = core.WaitExit();
    ASSERT_TRUE(status) << core.Diagnostics();
    EXPECT_EQ(DescribeStatus(*status), "exit 0") << core.Diagnostics();
    const std::string output = StripColours(core.Output());
    EXPECT_EQ(output.find(STOPPING), output.rfind(STOPPING)) << output;
    EXPECT_TRUE(core.WaitForJournal("quiet Unload", 0ms)) << core.Diagnostics();
}

TEST(Faults, PluginFailingEveryEntryNeverStopsTheCore)
{
    CoreProcess core;
    core.AddPlugin("failing.so", "id 0x100\nwrite 1\nmask 6 0xFFFFFFFF\n"
                                 "open_result 3\nclose_result 4\nclose_error 5\n"
                                 "unload_result 6\nunload_error 7\nwrite_result 8\nwrite_error 9\n"
                                 "ioctl_result 10\nioctl_error 11\n");
    // Something to write to it once the loop runs, whatever the timing of the stop.
    core.AddPlugin("sender.so", "id 0x200\nraise open class=0x40 type=0x2 level=25 text=hello\n");
    core.Start();
    ASSERT_TRUE(core.WaitForOutput("plugin failing.so write returned 8 error 9"))
        << core.Diagnostics();
    core.Signal(SIGTERM);
    const auto status = core.WaitExit();
    ASSERT_TRUE(status) << core.Diagnostics();
    EXPECT_EQ(DescribeStatus(*status), "exit 0") << core.Diagnostics();
    const std::string output = StripColours(core.Output());
    for (const char* line : {"plugin failing.so update config returned 10 error 11",
                             "plugin failing.so close returned 4 error 5",
                             "plugin failing.so unload returned 6 error 7"}) {
        EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
    }
    EXPECT_NE(
        core.ReadWorkFile("plugins.xml").find(R"(Filename="failing.so" Opened="1" OpenCode="3")"),
        std::string::npos);
}

struct SlowStepCase {
    const char* name;
    std::string script;      ///< of "slow.so", module 0x123
    bool withParent;         ///< stopped by the parent, else by SIGTERM
    std::string waitingLine; ///< the stop watch's report, after its first period
    std::string stepEnd;     ///< the journal call that ends the slow step
};

CORETEST_PRINT_AS_NAME(SlowStepCase);
class SlowStopStep : public testing::TestWithParam<SlowStepCase> {};

// A step of the stop sequence that waits for a plugin longer than the stop watch's period is
// reported by name, and still waited for: the plugin's step ends, then Unload comes.
TEST_P(SlowStopStep, IsWaitedForAndReported)
{
    const SlowStepCase& param = GetParam();
    CoreProcess core;
    core.AddPlugin("slow.so", param.script);
    StartOptions options;
    options.withParent = param.withParent;
    core.Start(options);
    if (param.withParent) {
        ASSERT_TRUE(IdentifyUntilOpened(core, "slow"));
    }
    ASSERT_TRUE(core.WaitForOutput(STARTED)) << core.Diagnostics();
    if (param.withParent) {
        // The stop, then a packet whose IOCTL holds the I/O thread: the stop is under way and
        // the thread is still in the plugin when the stop sequence joins it.
        std::vector<uint8_t> datagram = BuildPacket(0, KIND_STOP, 0);
        const auto packet = BuildPacket(0x12300000u, 5, 0x5);
        datagram.insert(datagram.end(), packet.begin(), packet.end());
        ASSERT_TRUE(core.SendPacket(datagram));
    } else {
        core.Signal(SIGTERM);
    }
    ASSERT_TRUE(core.WaitForOutput(param.waitingLine)) << core.Diagnostics();
    const auto status = core.WaitExit();
    ASSERT_TRUE(status) << core.Diagnostics();
    EXPECT_EQ(DescribeStatus(*status), "exit 0") << core.Diagnostics();
    const auto calls = CallsOf(core.Journal(), "slow");
    const auto close = std::find(calls.begin(), calls.end(), "Close");
    const auto end = std::find(calls.begin(), calls.end(), param.stepEnd);
    const auto unload = std::find(calls.begin(), calls.end(), "Unload");
    ASSERT_NE(unload, calls.end()) << core.Diagnostics();
    EXPECT_LT(close, end) << core.Diagnostics();
    EXPECT_LT(end, unload) << core.Diagnostics();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SlowStopStep,
    testing::Values(
        // Close sleeps; the worker thread, woken by it, is joined afterwards.
        SlowStepCase{"Close", "id 0x1230000\nworker 1\nclose_delay_ms 6000\n", false,
                     "still waiting for plugin slow.so to close after 5 seconds", "worker-end"},
        // The packet IOCTL waits 8 s for a journal line nobody writes.
        SlowStepCase{"PacketIoctl", "id 0x1230000\nawait ioctl_ipc 8000 never-written\n", true,
                     "still waiting for the i/o thread to end after 5 seconds", "awaited"}),
    CaseName());

TEST(Faults, EventsRaisedDuringCloseAndUnloadAreRefusedHarmlessly)
{
    CoreProcess core;
    // The plugin's own thread keeps raising until Close; Close and Unload raise too.
    core.AddPlugin("noisy.so", "id 0x100\nwrite 1\nmask 3 0xFFFFFFFF\nown_thread 1\nworker 1\n"
                               "raise thread class=0x8 type=0x100 repeat=50000 text=own\n"
                               "raise worker class=0x8 type=0x100 repeat=50000 text=worker\n"
                               "raise close class=0x8 type=0x100 tag=close text=closing\n"
                               "raise unload class=0x8 type=0x100 tag=unload text=unloading\n"
                               "raise close class=0x2000 tag=parent len=16\n");
    core.Start();
    ASSERT_TRUE(core.WaitForOutput(STARTED)) << core.Diagnostics();
    core.Signal(SIGTERM);
    const auto status = core.WaitExit();
    ASSERT_TRUE(status) << core.Diagnostics();
    EXPECT_EQ(DescribeStatus(*status), "exit 0") << core.Diagnostics();
    bool closeRefused = false;
    bool unloadRefused = false;
    for (const JournalEntry& entry : core.Journal()) {
        if (entry.call == "raised" && entry.Field("tag") == "close") {
            closeRefused = entry.Field("result") == "1";
        }
        if (entry.call == "raised" && entry.Field("tag") == "unload") {
            unloadRefused = entry.Field("result") == "1";
        }
    }
    EXPECT_TRUE(closeRefused) << core.Diagnostics();
    EXPECT_TRUE(unloadRefused) << core.Diagnostics();
    EXPECT_EQ(StripColours(core.Output()).find("leaked by plugin"), std::string::npos);
}

TEST(Faults, ParentThatStopsReadingLosesNothing)
{
    constexpr int PACKETS = 40;
    const std::string payload(32 * 1024, 'p'); // 40 answers of 32 KiB overfill the socket
    CoreProcess core;
    core.AddPlugin("echo.so", "id 0x1230000\nreply_ipc 1\n");
    StartOptions options;
    options.withParent = true;
    core.Start(options);
    // Identify until opened, so that no test sits out the ten-second wait.
    const std::string identity("zorover-test\0"
                               "1.0",
                               16);
    while (!core.WaitForJournal("echo Open", 50ms)) {
        ASSERT_TRUE(core.SendPacket(BuildPacket(0, KIND_IDENTIFICATION, 0, identity)));
    }
    ASSERT_TRUE(core.WaitForOutput(STARTED)) << core.Diagnostics();
    for (int i = 0; i < PACKETS; ++i) {
        ASSERT_TRUE(core.SendPacket(BuildPacket(0x12300000, 3, static_cast<uint32_t>(i), payload)))
            << i;
    }
    // Only now does the parent read: every answer arrives, whole and in order.
    for (int i = 0; i < PACKETS; ++i) {
        const auto packet = core.ReceivePacket();
        ASSERT_TRUE(packet) << "answer " << i << "\n" << core.Diagnostics();
        ASSERT_EQ(packet->size(), 16 + payload.size());
        uint32_t word = 0;
        std::memcpy(&word, packet->data() + 12, sizeof(word));
        EXPECT_EQ(word, static_cast<uint32_t>(i));
    }
    ASSERT_TRUE(core.SendPacket(BuildPacket(0, KIND_STOP, 0)));
    const auto status = core.WaitExit();
    ASSERT_TRUE(status) << core.Diagnostics();
    EXPECT_EQ(DescribeStatus(*status), "exit 0") << core.Diagnostics();
}

} // namespace
} // namespace coretest
