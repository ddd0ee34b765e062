// The stop signals and the signal mask plugin code runs with: every plugin call and plugin thread,
// and every process a plugin starts, has the mask the core was started with, while SIGINT,
// SIGTERM and SIGQUIT still stop the core on whichever thread takes them.
#include "tests/integration/core_process.h"
#include "tests/integration/core_steps.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

namespace coretest {
namespace {

/// Module 0x123: the plugin "sig" (id 0x1230000) takes these packets.
constexpr uint32_t SIG_TARGET = 0x12300000u;
constexpr uint32_t KIND_FOR_PLUGIN = 5;

/// The moments at which "sig" journals its mask: the start thread's calls, the worker and
/// reader threads, the dispatch loop's Write and the I/O thread's packet IOCTL.
const std::vector<std::string> MOMENTS = {"load",  "open",      "worker", "reader",
                                          "write", "ioctl_ipc", "close",  "unload"};

std::string SignalScript()
{
    std::string script = "id 0x1230000\nworker 1\nreader 1\nwrite 1\nmask 3 0xFFFFFFFF\n"
                         "raise open class=0x8 type=0x100 text=to-itself\nchild 1\n";
    for (const auto& moment : MOMENTS) {
        script += "signals " + moment + "\n";
    }
    return script;
}

/// "0x%08X" of a mask of signals 1 to 31, bit n-1 for signal n, as the plugin journals it.
std::string MaskText(const std::vector<int>& signals)
{
    uint32_t mask = 0;
    for (int signalNumber : signals) {
        mask |= 1u << (signalNumber - 1);
    }
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(mask));
    return text;
}

struct MaskCase {
    const char* name;
    std::vector<int> blockedAtStart; ///< what the parent blocks before it starts the core
    const char* childEnd;            ///< how the plugin's helper answers SIGTERM in Close
};

CORETEST_PRINT_AS_NAME(MaskCase);
class PluginSignalMask : public testing::TestWithParam<MaskCase> {};

// The plugin journals its mask at every kind of call and thread, and starts a helper process in
// Open that it stops with SIGTERM in Close: all of them have the start mask, so the helper ends
// unless its parent had SIGTERM blocked. SIGTERM stops the core whatever the start mask, and the
// stop signals' handlers restart the calls they interrupt.
TEST_P(PluginSignalMask, PluginCodeAndItsProcessesHaveTheStartMask)
{
    const MaskCase& param = GetParam();
    CoreProcess core;
    core.AddPlugin("sig.so", SignalScript());
    StartOptions options;
    options.withParent = true;
    const std::vector<int> blocked = param.blockedAtStart;
    options.beforeExec = [blocked] {
        sigset_t set;
        sigemptyset(&set);
        for (int signalNumber : blocked) {
            sigaddset(&set, signalNumber);
        }
        return sigprocmask(SIG_BLOCK, &set, nullptr) == 0;
    };
    core.Start(options);
    ASSERT_TRUE(IdentifyUntilOpened(core, "sig"));
    ASSERT_TRUE(core.WaitForOutput(STARTED)) << core.Diagnostics();
    ASSERT_TRUE(core.SendPacket(BuildPacket(SIG_TARGET, KIND_FOR_PLUGIN, 0x51)));
    for (const char* moment : {"worker", "reader", "write", "ioctl_ipc"}) {
        ASSERT_TRUE(core.WaitForJournal(std::string("signals ") + moment + " "))
            << core.Diagnostics();
    }
    ASSERT_TRUE(StopCore(core));

    const std::string expected = MaskText(param.blockedAtStart);
    std::set<std::string> seen;
    std::string childStarted;
    std::string childEnd;
    for (const auto& entry : core.Journal()) {
        if (entry.call == "signals" && !entry.words.empty()) {
            seen.insert(entry.words[0]);
            EXPECT_EQ(entry.Field("blocked"), expected) << entry.line;
            EXPECT_EQ(entry.Field("restart"), "1") << entry.line;
        } else if (entry.call == "child-started") {
            childStarted = entry.Field("blocked");
        } else if (entry.call.rfind("child-", 0) == 0) {
            childEnd = entry.line.substr(entry.stem.size() + 1);
        }
    }
    EXPECT_EQ(seen, std::set<std::string>(MOMENTS.begin(), MOMENTS.end())) << core.Diagnostics();
    EXPECT_EQ(childStarted, expected) << core.Diagnostics();
    EXPECT_EQ(childEnd, param.childEnd) << core.Diagnostics();
}

INSTANTIATE_TEST_SUITE_P(
    StopSignals, PluginSignalMask,
    testing::Values(MaskCase{"NothingBlocked", {}, "child-ended signal=15"},
                    MaskCase{"User2Blocked", {SIGUSR2}, "child-ended signal=15"},
                    // The parent's choice reaches the plugin's helper too, which then ignores
                    // the plugin's SIGTERM; the core itself still stops on it.
                    MaskCase{"TermBlocked", {SIGTERM}, "child-running"}),
    CaseName());

enum class Target { Unknown, MainThread, WorkerThread };

struct TargetCase {
    const char* name;
    Target target;
};

CORETEST_PRINT_AS_NAME(TargetCase);
class StopSignalTarget : public testing::TestWithParam<TargetCase> {};

// A stop signal sent to one thread of the core, the start thread or a plugin's worker, stops the
// core once, like one sent to the process.
TEST_P(StopSignalTarget, StopsTheCoreFromAnyThread)
{
    CoreProcess core;
    // The worker's await is a blocking call, made before the signal is sent: ThreadSanitizer
    // loses a signal that meets a thread's first one (see PrepareForStopSignals in the core).
    core.AddPlugin("quiet.so", "id 0x100\nworker 1\nawait worker 1 never-written\n");
    core.Start();
    ASSERT_TRUE(core.WaitForOutput(STARTED)) << core.Diagnostics();
    ASSERT_TRUE(core.WaitForJournal("awaited worker")) << core.Diagnostics();
    long tid = core.Pid();
    if (GetParam().target == Target::WorkerThread) {
        tid = 0;
        for (const auto& entry : core.Journal()) {
            if (entry.call == "worker-start") {
                tid = std::stol(entry.Field("tid"));
            }
        }
        ASSERT_NE(tid, 0) << core.Diagnostics();
    }
    ASSERT_EQ(syscall(SYS_tgkill, core.Pid(), tid, SIGTERM), 0);
    const auto status = core.WaitExit();
    ASSERT_TRUE(status) << "the core did not stop\n" << core.Diagnostics();
    EXPECT_EQ(DescribeStatus(*status), "exit 0") << core.Diagnostics();
    const std::string output = StripColours(core.Output());
    EXPECT_EQ(output.find(STOPPING), output.rfind(STOPPING)) << output;
    EXPECT_TRUE(core.WaitForJournal("quiet Unload", Milliseconds(0))) << core.Diagnostics();
}

INSTANTIATE_TEST_SUITE_P(StopSignals, StopSignalTarget,
                         testing::Values(TargetCase{"MainThread", Target::MainThread},
                                         TargetCase{"WorkerThread", Target::WorkerThread}),
                         CaseName());

} // namespace
} // namespace coretest
