// Plugins that break the rules of the binary interface in ways C++ and careless C make easy: an
// exception thrown out of an entry, and null records handed to the event entry. Each is that one
// call failing, logged with the plugin's name; the core and every other plugin carry on, and the
// core still stops in order.
#include "tests/integration/core_process.h"
#include "tests/integration/core_steps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace coretest {
namespace {

constexpr uint32_t KIND_STOP = 8;
constexpr uint32_t KIND_FOR_PLUGIN = 5;
constexpr uint32_t THROWER_TARGET = 0x72000000u; // module 0x720 of the default id 0x7200000

struct ThrowCase {
    const char* name;
    const char* script; ///< thrower.so's
    bool withSender;    ///< sender.so raises events, a document and a request in Open
    bool sendPackets;   ///< the parent sends thrower.so two packets, then the stop packet
    std::vector<std::string> lines; ///< console lines expected, in this order
    /// thrower.so's calls and their counts; a negative count is a least number
    std::vector<std::pair<std::string, int>> calls;
};

CORETEST_PRINT_AS_NAME(ThrowCase);
class ThrowingPlugin : public testing::TestWithParam<ThrowCase> {};

TEST_P(ThrowingPlugin, CallFailsAndTheCoreCarriesOn)
{
    const ThrowCase& test = GetParam();
    CoreProcess core;
    core.AddPlugin("thrower.so", test.script, PluginFolder::Plugins, PluginBinary::Throwing);
    if (test.withSender) {
        core.AddPlugin("sender.so", "id 0x7300000\nraise 1\n", PluginFolder::Plugins,
                       PluginBinary::Throwing);
    }
    if (test.sendPackets) {
        StartOptions options;
        options.withParent = true;
        core.Start(options);
        ASSERT_TRUE(IdentifyUntilOpened(core, "thrower"));
        ASSERT_TRUE(core.WaitForOutput(STARTED)) << core.Diagnostics();
        for (uint32_t word : {1u, 2u}) {
            ASSERT_TRUE(core.SendPacket(BuildPacket(THROWER_TARGET, KIND_FOR_PLUGIN, word)));
        }
        // A link left deaf by the throw would ignore this.
        ASSERT_TRUE(core.SendPacket(BuildPacket(0, KIND_STOP, 0)));
        const auto status = core.WaitExit();
        ASSERT_TRUE(status) << "the stop packet was not acted on\n" << core.Diagnostics();
        EXPECT_EQ(DescribeStatus(*status), "exit 0") << core.Diagnostics();
    } else {
        core.Start();
        ASSERT_TRUE(core.WaitForOutput(STARTED)) << core.Diagnostics();
        // What sender.so raised in Open is all delivered before the stop completes: queued
        // events are, and request threads are waited for.
        ASSERT_TRUE(StopCore(core));
    }

    const auto texts = TextsOf(core.LogLines());
    auto from = texts.begin();
    for (const std::string& line : test.lines) {
        from = std::find(from, texts.end(), line);
        ASSERT_NE(from, texts.end()) << "missing or out of order: " << line << "\n"
                                     << core.Diagnostics();
        EXPECT_EQ(core.FindLogLine(line)->name, "core  ");
    }
    const auto journal = core.Journal();
    for (const auto& [call, count] : test.calls) {
        if (count < 0) {
            EXPECT_GE(CountCalls(journal, "thrower", call), -count) << call << "\n"
                                                                    << core.Diagnostics();
        } else {
            EXPECT_EQ(CountCalls(journal, "thrower", call), count) << call << "\n"
                                                                   << core.Diagnostics();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    PluginFaults, ThrowingPlugin,
    testing::Values(
        ThrowCase{"Load",
                  "throw load\n",
                  false,
                  false,
                  {"plugin thrower.so load threw an exception: thrower threw in load",
                   "plugin thrower.so load returned -1 error 0"},
                  {{"Load", 1}, {"Open", 0}, {"Close", 0}, {"Unload", 0}}},
        ThrowCase{"Open",
                  "throw open\n",
                  false,
                  false,
                  {"plugin thrower.so open threw an exception: thrower threw in open"},
                  {{"Open", 1}, {"Close", 1}, {"Unload", 1}}},
        ThrowCase{"Close",
                  "throw close\n",
                  false,
                  false,
                  {"plugin thrower.so close threw an exception: thrower threw in close",
                   "plugin thrower.so close returned -1 error 0"},
                  {{"Close", 1}, {"Unload", 1}}},
        ThrowCase{"UnloadNotAStandardException",
                  "throw_int unload\n",
                  false,
                  false,
                  {"plugin thrower.so unload threw an exception: not a standard exception",
                   "plugin thrower.so unload returned -1 error 0"},
                  {{"Unload", 1}}},
        // Both events reach it: the first throw does not stop the second delivery.
        ThrowCase{"Write",
                  "throw write\n",
                  true,
                  false,
                  {"plugin thrower.so write threw an exception: thrower threw in write",
                   "plugin thrower.so write returned -1 error 0",
                   "plugin thrower.so write threw an exception: thrower threw in write"},
                  {{"Write", 2}, {"Close", 1}, {"Unload", 1}}},
        // sender.so's document and the core's own: each one reaches it.
        ThrowCase{"Config",
                  "throw config\n",
                  true,
                  false,
                  {"plugin thrower.so update config threw an exception: thrower threw in config",
                   "plugin thrower.so update config returned -1 error 0",
                   "plugin thrower.so update config threw an exception: thrower threw in config"},
                  {{"Config", -2}, {"Close", 1}, {"Unload", 1}}},
        ThrowCase{"WorkerThread",
                  "worker 1\nthrow worker\n",
                  false,
                  false,
                  {"plugin thrower.so worker thread threw an exception: thrower threw in worker"},
                  {{"Worker", 1}, {"Open", 1}, {"Close", 1}, {"Unload", 1}}},
        ThrowCase{"ReaderThread",
                  "reader 1\nthrow reader\n",
                  false,
                  false,
                  {"plugin thrower.so reader thread threw an exception: thrower threw in reader"},
                  {{"Reader", 1}, {"Close", 1}, {"Unload", 1}}},
        ThrowCase{"RequestThread",
                  "reader 1\nthrow request\n",
                  true,
                  false,
                  {"plugin thrower.so request read threw an exception: thrower threw in request"},
                  {{"Request", 1}, {"Close", 1}, {"Unload", 1}}},
        ThrowCase{"PacketIoctl",
                  "throw ipc\n",
                  false,
                  true,
                  {"plugin thrower.so ipc ioctl threw an exception: thrower threw in ipc",
                   "plugin thrower.so ipc ioctl returned -1 error 0",
                   "plugin thrower.so ipc ioctl threw an exception: thrower threw in ipc"},
                  {{"Ipc", 2}, {"Close", 1}, {"Unload", 1}}}),
    CaseName());

// Null records at the event entry: the call returns -1, nothing is queued and nothing is
// written; the plugin and the core go on.
TEST(PluginFaults, NullRecordsAtTheEventEntryAreRefused)
{
    CoreProcess core;
    core.AddPlugin("careless.so", "null 1\n", PluginFolder::Plugins, PluginBinary::Throwing);
    ASSERT_TRUE(RunAndStop(core));

    const auto journal = core.Journal();
    const auto entry = std::find_if(journal.begin(), journal.end(),
                                    [](const JournalEntry& e) { return e.call == "null"; });
    ASSERT_NE(entry, journal.end()) << core.Diagnostics();
    EXPECT_EQ(entry->line, "careless null in=-1 out=-1 both=-1 result=-99");
    EXPECT_EQ(CountCalls(journal, "careless", "Write"), 0) << "nothing was queued";
    EXPECT_EQ(CountCalls(journal, "careless", "Unload"), 1) << core.Diagnostics();
}

} // namespace
} // namespace coretest
