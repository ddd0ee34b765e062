// A plugin call that takes long is named while it runs, and again when it returns; a fast one
// leaves no line.
#include "tests/integration/core_process.h"
#include "tests/integration/core_steps.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <regex>
#include <string>
#include <vector>

namespace coretest {
namespace {

constexpr uint32_t KIND_FOR_PLUGIN = 5;
constexpr uint32_t SLOW_TARGET = 0x72000000u; // module 0x720 of id 0x7200000

struct SlowCase {
    const char* name;
    const char* script;             ///< slow.so's
    bool sendPacket;                ///< the parent sends slow.so a packet
    bool beforeTheStop;             ///< the slow call returns before the core is stopped
    std::vector<std::string> lines; ///< regular expressions of the watch's lines, in order
};

CORETEST_PRINT_AS_NAME(SlowCase);
class SlowCall : public testing::TestWithParam<SlowCase> {};

TEST_P(SlowCall, IsNamedWhileSlowAndWhenItReturns)
{
    const SlowCase& test = GetParam();
    CoreProcess core;
    core.AddPlugin("slow.so", std::string("id 0x7200000\n") + test.script);
    // Three events for slow.so's Write, raised before the dispatch loop starts.
    core.AddPlugin("sender.so", "id 0x7300000\nraise open class=2 repeat=3 text=frame\n");
    StartOptions options;
    options.withParent = test.sendPacket;
    core.Start(options);
    if (test.sendPacket) {
        ASSERT_TRUE(IdentifyUntilOpened(core, "slow"));
        ASSERT_TRUE(core.WaitForOutput(STARTED)) << core.Diagnostics();
        ASSERT_TRUE(core.SendPacket(BuildPacket(SLOW_TARGET, KIND_FOR_PLUGIN, 1)));
    }
    ASSERT_TRUE(core.WaitForOutput(STARTED)) << core.Diagnostics();
    if (test.beforeTheStop) {
        ASSERT_TRUE(core.WaitForOutput(" returned after ")) << core.Diagnostics();
    }
    ASSERT_TRUE(StopCore(core));

    std::vector<std::string> watchLines;
    for (const LogLine& line : core.LogLines()) {
        if (line.text.find(" has run for ") != std::string::npos ||
            line.text.find(" returned after ") != std::string::npos) {
            watchLines.push_back(line.text);
            EXPECT_EQ(line.colour, 3) << line.text; // level 50
        }
    }
    ASSERT_EQ(watchLines.size(), test.lines.size()) << core.Diagnostics();
    for (std::size_t i = 0; i < watchLines.size(); ++i) {
        EXPECT_TRUE(std::regex_match(watchLines[i], std::regex(test.lines[i]))) << watchLines[i];
    }
}

INSTANTIATE_TEST_SUITE_P(
    SlowCalls, SlowCall,
    testing::Values(
        SlowCase{"Write",
                 "write 1\nstall write 2200\n",
                 false,
                 true,
                 {"plugin slow\\.so write has run for [12] seconds, \\d+ events waiting",
                  "plugin slow\\.so write returned after 2\\.\\d seconds"}},
        SlowCase{"Open",
                 "stall open 1600\n",
                 false,
                 true,
                 {"plugin slow\\.so open has run for 1 seconds, \\d+ events waiting",
                  "plugin slow\\.so open returned after 1\\.\\d seconds"}},
        SlowCase{"PacketIoctl",
                 "stall ioctl_ipc 1600\n",
                 true,
                 true,
                 {"plugin slow\\.so ipc ioctl has run for 1 seconds, \\d+ events waiting",
                  "plugin slow\\.so ipc ioctl returned after 1\\.\\d seconds"}},
        // Close is a stop step too; under five seconds the step is not named.
        SlowCase{"Close",
                 "close_delay_ms 1600\n",
                 false,
                 false,
                 {"plugin slow\\.so close has run for 1 seconds, 0 events waiting",
                  "plugin slow\\.so close returned after 1\\.\\d seconds"}},
        // A Write past six seconds is named again five seconds after the first time.
        SlowCase{"WriteNamedAgain",
                 "write 1\nstall write 6600\n",
                 false,
                 true,
                 {"plugin slow\\.so write has run for 1 seconds, \\d+ events waiting",
                  "plugin slow\\.so write has run for 6 seconds, \\d+ events waiting",
                  "plugin slow\\.so write returned after 6\\.\\d seconds"}}),
    CaseName());

} // namespace
} // namespace coretest
