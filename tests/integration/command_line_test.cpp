// The binary as a user meets it: arguments, help, exit status, stop signals, console output.
#include "tests/integration/core_process.h"
#include "tests/integration/core_steps.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace coretest {
namespace {

struct HelpCase {
    const char* name;
    std::vector<std::string> arguments;
};

CORETEST_PRINT_AS_NAME(HelpCase);
class HelpRequest : public testing::TestWithParam<HelpCase> {};

// The core is started with only the case's arguments. The expected usage line contains
// BinaryPath() because Start passes the copied binary as argument 0. Everything goes to stderr,
// and standard output stays empty.
TEST_P(HelpRequest, PrintsVersionAndUsageAndDoesNothingElse)
{
    CoreProcess core;
    StartOptions options;
    options.arguments = GetParam().arguments;
    core.Start(options);

    const auto status = core.WaitExit();
    ASSERT_TRUE(status) << core.Diagnostics();
    EXPECT_EQ(DescribeStatus(*status), "exit 0");
    EXPECT_EQ(core.Stderr(), std::string("core version ") + CORE_VERSION +
                                 "\nUsage: " + core.BinaryPath() + " <pipe>\n");
    EXPECT_EQ(core.Output(), "");
    // Help comes before anything is set up: no settings file is written.
    EXPECT_FALSE(std::filesystem::exists(core.WorkDir() + "/core.xml"));
}

// The AfterOtherOption case shows that -h is honoured after an unknown option and before a number.
// Compare HelpAfterDescriptorIgnored below, where a descriptor placed first wins over a later -h.
INSTANTIATE_TEST_SUITE_P(CommandLine, HelpRequest,
                         testing::Values(HelpCase{"Short", {"-h"}},
                                         HelpCase{"AfterOtherOption", {"-x", "-h", "5"}},
                                         HelpCase{"Long", {"-help"}}),
                         CaseName());

struct UnopenedCase {
    const char* name;
    std::vector<std::string> arguments;
};

CORETEST_PRINT_AS_NAME(UnopenedCase);
class UnopenedDescriptor : public testing::TestWithParam<UnopenedCase> {};

// The child gets only descriptors 0 to 2, so 5 and 77 name nothing.
TEST_P(UnopenedDescriptor, FailsInitialisationWithStatusTwo)
{
    CoreProcess core;
    StartOptions options;
    options.arguments = GetParam().arguments;
    core.Start(options);

    const auto status = core.WaitExit();
    ASSERT_TRUE(status) << core.Diagnostics();
    EXPECT_EQ(DescribeStatus(*status), "exit 2");
    EXPECT_NE(core.Stderr().find("failed to initialize core"), std::string::npos)
        << core.Diagnostics();
    const auto line = core.FindLogLine("failed to open ipc pipe");
    ASSERT_TRUE(line) << core.Diagnostics();
    EXPECT_EQ(line->colour, 1) << "level 100 is red";
    // The name column is six characters wide, so "core" is padded with two spaces.
    EXPECT_EQ(line->name, "core  ");
    EXPECT_EQ(core.Output().find(STARTED), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(CommandLine, UnopenedDescriptor,
                         testing::Values(UnopenedCase{"Alone", {"77"}},
                                         UnopenedCase{"AfterOption", {"-x", "77"}},
                                         UnopenedCase{"HelpAfterDescriptorIgnored", {"5", "-h"}}),
                         CaseName());

struct StopSignalCase {
    const char* name;
    int signalNumber;
};

CORETEST_PRINT_AS_NAME(StopSignalCase);
class StopSignal : public testing::TestWithParam<StopSignalCase> {};

// Waiting for STARTED first makes sure the core's handlers are in place. A signal sent earlier
// could hit the default action and end the process with "signal N" instead of "exit 0".
TEST_P(StopSignal, StopsTheCoreWithStatusZero)
{
    CoreProcess core;
    core.Start();
    ASSERT_TRUE(core.WaitForOutput(STARTED)) << core.Diagnostics();

    core.Signal(GetParam().signalNumber);
    const auto status = core.WaitExit();
    ASSERT_TRUE(status) << core.Diagnostics();
    EXPECT_EQ(DescribeStatus(*status), "exit 0");

    const auto lines = core.LogLines();
    // Exactly these two lines, in this order: nothing else may be logged between start and stop.
    ASSERT_EQ(TextsOf(lines), (std::vector<std::string>{STARTED, STOPPING})) << core.Diagnostics();
    for (const auto& line : lines) {
        EXPECT_EQ(line.colour, 2) << "level 25 is green: " << line.text;
        EXPECT_EQ(line.name, "core  ") << line.text;
    }
}

INSTANTIATE_TEST_SUITE_P(CommandLine, StopSignal,
                         testing::Values(StopSignalCase{"Term", SIGTERM},
                                         StopSignalCase{"Int", SIGINT},
                                         StopSignalCase{"Quit", SIGQUIT}),
                         CaseName());

// With OutputTarget::File, standard output is a regular file and not a terminal. Progress is
// therefore read from the plugin's journal instead of from WaitForOutput.
TEST(CommandLine, PrintsNothingWhenOutputIsNotATerminal)
{
    CoreProcess core;
    // A plugin marks how far the start has come (Open follows the arming of the stop signals)
    // and adds lines of its own that must not be printed either.
    core.AddPlugin("marker.so", "raise open class=0x40 type=0x2 level=50 text=plugin warning\n"
                                "raise open class=0x40 type=0x2 level=0 text=plugin detail\n");
    StartOptions options;
    options.output = OutputTarget::File;
    core.Start(options);
    ASSERT_TRUE(core.WaitForJournal("marker raised open")) << core.Diagnostics();

    core.Signal(SIGTERM);
    const auto status = core.WaitExit();
    ASSERT_TRUE(status) << core.Diagnostics();
    EXPECT_EQ(DescribeStatus(*status), "exit 0");
    EXPECT_EQ(core.Output(), "");
    // The journal is checked after the exit, so the plugin must have been unloaded during the
    // orderly stop.
    EXPECT_TRUE(core.WaitForJournal("marker Unload")) << core.Diagnostics();
}

// `file` reports what the product build produced: the core and its plugins are 32-bit x86.
TEST(Build, ProductBinariesAreElf32)
{
    // On a native build the binaries have the host's format, so the check is skipped.
    if (DVRCORE_TARGET_IS_32BIT == 0) {
        GTEST_SKIP() << "native build";
    }
    for (const char* path : {DVRCORE_BINARY, TEST_PLUGIN_BINARY}) {
        const std::string command = std::string("file -b '") + path + "'";
        // Using pclose as the deleter closes the pipe on every way out of this iteration,
        // including an ASSERT that returns early.
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
        ASSERT_TRUE(pipe) << command;
        std::string description;
        char buffer[512];
        // fgets reads at most 511 characters at a time, so long output is joined from several
        // pieces.
        while (fgets(buffer, sizeof buffer, pipe.get()) != nullptr) {
            description += buffer;
        }
        EXPECT_NE(description.find("ELF 32-bit"), std::string::npos) << path << ": " << description;
        EXPECT_NE(description.find("80386"), std::string::npos) << path << ": " << description;
    }
}

} // namespace
} // namespace coretest
