// A fatal signal names the thread and the code it hit, in one console line, and then ends the
// process exactly as it would have ended without the report. Not run under the sanitizers, whose
// runtimes own the fatal signals: AddressSanitizer reports a fault itself and ends the process its
// own way, and ThreadSanitizer's interceptors, linked into the core, stand between a plugin and
// abort().
#include "tests/integration/core_process.h"
#include "tests/integration/core_steps.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <string>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace coretest {
namespace {

constexpr uint32_t KIND_FOR_PLUGIN = 5;
constexpr uint32_t CRASHER_TARGET = 0x72000000u; // module 0x720 of id 0x7200000

enum class Trigger {
    None,    ///< the crash comes on its own
    Event,   ///< sender.so raises an event in Open
    Request, ///< sender.so broadcasts a request in Open
    Packet,  ///< the parent sends crasher.so a packet
};

struct CrashCase {
    const char* name;
    const char* script; ///< crasher.so's
    Trigger trigger;
    int signalNumber;
    const char* line; ///< the report, as a regular expression
};

CORETEST_PRINT_AS_NAME(CrashCase);
class CrashReport : public testing::TestWithParam<CrashCase> {};

/// No core file: the test checks the status, not the dump.
bool NoCoreFiles()
{
    const rlimit none{0, 0};
    return setrlimit(RLIMIT_CORE, &none) == 0;
}

TEST_P(CrashReport, NamesTheThreadAndThePluginAndEndsAsBefore)
{
    const CrashCase& test = GetParam();
    CoreProcess core;
    core.AddPlugin("crasher.so", std::string("id 0x7200000\n") + test.script);
    if (test.trigger == Trigger::Event) {
        core.AddPlugin("sender.so", "id 0x7300000\nraise open class=2 text=frame\n");
    } else if (test.trigger == Trigger::Request) {
        core.AddPlugin("sender.so", "id 0x7300000\nraise open class=2 source=0 request=5\n");
    }
    StartOptions options;
    options.beforeExec = NoCoreFiles;
    options.withParent = test.trigger == Trigger::Packet;
    core.Start(options);
    if (test.trigger == Trigger::Packet) {
        ASSERT_TRUE(IdentifyUntilOpened(core, "crasher"));
        ASSERT_TRUE(core.SendPacket(BuildPacket(CRASHER_TARGET, KIND_FOR_PLUGIN, 1)));
    }
    const auto status = core.WaitExit();
    ASSERT_TRUE(status) << core.Diagnostics();
    ASSERT_TRUE(WIFSIGNALED(*status)) << DescribeStatus(*status) << "\n" << core.Diagnostics();
    EXPECT_EQ(WTERMSIG(*status), test.signalNumber) << core.Diagnostics();

    const std::regex expected(test.line);
    int reports = 0;
    for (const LogLine& line : core.LogLines()) {
        if (line.text.rfind("fatal signal", 0) == 0) {
            ++reports;
            EXPECT_TRUE(std::regex_match(line.text, expected)) << line.text;
            EXPECT_EQ(line.name, "core  ");
            EXPECT_EQ(line.colour, 1);
        }
    }
    EXPECT_EQ(reports, 1) << core.Diagnostics();
}

INSTANTIATE_TEST_SUITE_P(
    CrashReports, CrashReport,
    testing::Values(
        CrashCase{"WriteOnTheDispatchLoop", "write 1\ncrash write segv\n", Trigger::Event, SIGSEGV,
                  "fatal signal SIGSEGV at address 0x0 on the dispatch loop, in plugin crasher.so "
                  "at offset 0x[0-9a-f]+"},
        CrashCase{"OpenOnTheStartThread", "crash open segv\n", Trigger::None, SIGSEGV,
                  "fatal signal SIGSEGV at address 0x0 on the start thread, in plugin crasher.so "
                  "at offset 0x[0-9a-f]+"},
        CrashCase{"AbortOnTheWorker", "worker 1\ncrash worker abort\n", Trigger::None, SIGABRT,
                  "fatal signal SIGABRT on worker of crasher.so, in plugin crasher.so at offset "
                  "0x[0-9a-f]+"},
        CrashCase{"StackOverflowOnTheWorker", "worker 1\ncrash worker stack\n", Trigger::None,
                  SIGSEGV,
                  "fatal signal SIGSEGV at address 0x[0-9a-f]+ on worker of crasher.so, in "
                  "plugin crasher.so at offset 0x[0-9a-f]+"},
        CrashCase{"ReaderThread", "reader 1\ncrash reader segv\n", Trigger::None, SIGSEGV,
                  "fatal signal SIGSEGV at address 0x0 on reader of crasher.so, in plugin "
                  "crasher.so at offset 0x[0-9a-f]+"},
        CrashCase{"RequestThread", "reader 1\ncrash request segv\n", Trigger::Request, SIGSEGV,
                  "fatal signal SIGSEGV at address 0x0 on request thread of crasher.so, in plugin "
                  "crasher.so at offset 0x[0-9a-f]+"},
        CrashCase{"PacketOnTheIoThread", "crash ioctl_ipc segv\n", Trigger::Packet, SIGSEGV,
                  "fatal signal SIGSEGV at address 0x0 on dvrcore-io, in plugin crasher.so at "
                  "offset 0x[0-9a-f]+"}),
    CaseName());

// A fatal signal sent to the core's main thread while no plugin code runs names that thread and
// no plugin, and the process still ends by it. (Sent to the process, it may land on a thread that
// has not begun to run: the line then names no core thread either.)
TEST(CrashReports, SignalSentToTheCoreNamesItsThreadAndNoPlugin)
{
    for (int signalNumber : {SIGSEGV, SIGABRT}) {
        SCOPED_TRACE(signalNumber);
        CoreProcess core;
        StartOptions options;
        options.beforeExec = NoCoreFiles;
        core.Start(options);
        ASSERT_TRUE(core.WaitForOutput(STARTED)) << core.Diagnostics();
        ASSERT_EQ(syscall(SYS_tgkill, core.Pid(), core.Pid(), signalNumber), 0);
        const auto status = core.WaitExit();
        ASSERT_TRUE(status) << core.Diagnostics();
        ASSERT_TRUE(WIFSIGNALED(*status)) << DescribeStatus(*status);
        EXPECT_EQ(WTERMSIG(*status), signalNumber);
        // The thread waits in the kernel, and on i386 the unwinder does not always find its way
        // out of the kernel's entry page back into the core: then no code is named.
        const std::regex expected(
            "fatal signal SIG(SEGV|ABRT) on the (start thread|dispatch loop), "
            "in (the core at offset 0x[0-9a-f]+|neither the core nor a "
            "plugin, at 0x[0-9a-f]+)");
        const auto lines = LinesMentioning(core, "fatal signal");
        ASSERT_EQ(lines.size(), 1u) << core.Diagnostics();
        EXPECT_TRUE(std::regex_match(lines[0].text, expected)) << lines[0].text;
    }
}

} // namespace
} // namespace coretest
