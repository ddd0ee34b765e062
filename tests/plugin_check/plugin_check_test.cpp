// dvrcore-plugin-check as a plugin author runs it: each check fails on a plugin written to break
// it, with the reason the author reads, and every check passes or does not apply on the example
// plugins.
#include "tests/demo/command.h"
#include "tests/harness/scratch_folder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace harnesstest {
namespace {

// Result of one checker run. The status stays -1 unless RunChecker copies in the command's exit
// status; the output holds standard output and standard error together.
struct CheckerRun {
    int status = -1;
    std::string output;

    /// The report line of one check: "  FAIL  threads      the worker ...".
    std::string Line(const std::string& check) const
    {
        const std::string prefix = "  " + check;
        // Walks the output one line at a time; start moves past each newline and the loop ends
        // once it reaches the end of the output.
        for (std::size_t start = 0; start < output.size();) {
            std::size_t end = output.find('\n', start);
            // A last line with no trailing newline runs to the end of the output.
            end = end == std::string::npos ? output.size() : end;
            const std::string line = output.substr(start, end - start);
            // A report line has two spaces, a four-letter verdict, two more spaces, then the check
            // name at column 8. For "  FAIL  threads      the worker", comparing 8 characters from
            // column 8 against "threads " matches. The trailing space keeps "load" from matching
            // "load-answer". The size test keeps the compare position inside the line.
            if (line.size() > 8 && line.compare(8, check.size() + 1, check + " ") == 0) {
                return line;
            }
            start = end + 1;
        }
        // An empty line means no report line for that check, so callers' tests for "  FAIL  " or "
        // pass  " at position 0 fail.
        return "";
    }
};

/// Runs the checker on `plugin` in the working directory (where the test plugin finds its
/// script), feeding it briefly.
CheckerRun RunChecker(const std::string& plugin, const std::string& extra = "")
{
    // The plugin path is single-quoted for the shell, so an empty path still passes one empty
    // argument. Standard error is merged into the output, so the checker's own messages reach
    // run.output too.
    const CommandResult result =
        RunCommand(std::string(PLUGIN_CHECK) + " --time 0.3 " + extra + " '" + plugin + "' 2>&1");
    CheckerRun run;
    run.status = result.status;
    run.output = result.output;
    return run;
}

// One way to break a check. The plugin factory builds or names the plugin inside the test's own
// scratch folder; reason only has to appear somewhere in that check's FAIL line.
struct BrokenCase {
    const char* name;
    std::function<std::string(const ScratchFolder&)> plugin;
    const char* check;
    const char* reason; // part of the FAIL line
};

class PluginCheckFails : public testing::TestWithParam<BrokenCase> {};

TEST_P(PluginCheckFails, OnAPluginWrittenToBreakIt)
{
    ScratchFolder folder;
    const BrokenCase& broken = GetParam();
    // The plugin is made before the checker starts, so its script file is already in place when
    // the checker loads it.
    const CheckerRun run = RunChecker(broken.plugin(folder));
    // Exit status 1 stands for a failed check here; 2 is bad usage, as the last test expects.
    EXPECT_EQ(run.status, 1) << run.output;
    const std::string line = run.Line(broken.check);
    EXPECT_EQ(line.rfind("  FAIL  ", 0), 0u) << run.output;
    EXPECT_NE(line.find(broken.reason), std::string::npos) << run.output;
}

/// A copy of the scripted test plugin under `stem`.
std::function<std::string(const ScratchFolder&)> Scripted(const char* stem, const char* script)
{
    // The lambda keeps the two pointers rather than copies of the text, so callers pass string
    // literals.
    return [stem, script](const ScratchFolder& folder) {
        return folder.ScriptedPlugin(TEST_PLUGIN_BINARY, stem, script);
    };
}

// Prebuilt plugins ignore the folder and are named by their path alone.
std::function<std::string(const ScratchFolder&)> Built(const char* path)
{
    return [path](const ScratchFolder&) { return std::string(path); };
}

std::string OtherArchitecture(const ScratchFolder& folder)
{
    // A 64-byte ELF header of the other word size, with zeros past the magic and the fields set
    // below.
    std::string header(64, '\0');
    header.replace(0, 4, "\177ELF");
    const bool hostIs32 = sizeof(void*) == 4;
    // Byte 4 is the ELF class: 1 is 32-bit, 2 is 64-bit. On a 64-bit host this writes 1, and byte
    // 18 gets e_machine 3 (i386). The checker should therefore report a 32-bit plugin.
    header[4] = hostIs32 ? 2 : 1;
    header[18] = hostIs32 ? 62 : 3;
    folder.Write("other.so", header);
    return (folder.Path() / "other.so").string();
}

// Names each instance after its case, so case names must be unique and valid test names.
struct CaseName {
    template <typename Case> std::string operator()(const testing::TestParamInfo<Case>& param) const
    {
        return param.param.name;
    }
};

INSTANTIATE_TEST_SUITE_P(
    Cases, PluginCheckFails,
    testing::Values(
        BrokenCase{"Architecture", OtherArchitecture, "architecture",
                   sizeof(void*) == 4 ? "this is a 64-bit plugin; use the 64-bit checker"
                                      : "this is a 32-bit plugin; use the 32-bit checker"},
        BrokenCase{"LoadFails", Scripted("refused", "load_result 4\n"), "load",
                   "Load returned 4 with error 0"},
        BrokenCase{"NoIdentifier", Scripted("nameless", "id 0\n"), "load-answer",
                   "the identifier is 0"},
        BrokenCase{"CoreIdentifier", Scripted("usurper", "id 80000000\n"), "load-answer",
                   "the core's own"},
        BrokenCase{"MasksWithoutDelivery", Scripted("deaf", "mask 6 2000002\n"), "masks",
                   "neither acceptsWrite nor asyncReader"},
        BrokenCase{"UnfoldedMask", Scripted("unfolded", "write 1\nmask 0 1000100\n"), "masks",
                   "EVENT_DELIVERY_KEY"},
        BrokenCase{"WorkerWithoutIoctl",
                   [](const ScratchFolder& folder) {
                       // The load-only binary exports no IOCTL, so asking for a worker thread
                       // trips the exports check.
                       return folder.ScriptedPlugin(LOAD_ONLY_PLUGIN_BINARY, "lonely",
                                                    "worker 1\n");
                   },
                   "exports", "asks for a worker thread but exports no IOCTL"},
        BrokenCase{"OpenFails", Scripted("unopened", "open_result 5\n"), "open", "Open returned 5"},
        BrokenCase{"WriteFails", Scripted("failing", "write 1\nmask 4 800\nwrite_result -1\n"),
                   "delivery", "write returned -1 error 0"},
        BrokenCase{"SlowWrite", Scripted("sluggish", "write 1\nmask 4 800\nstall write 6000\n"),
                   "delivery", "still not all delivered 5 seconds after the last"},
        BrokenCase{"CrashOnEmptyDocument", Built(BAD_CONFIG_PLUGIN), "robustness",
                   "the plugin crashed (signal 11"},
        BrokenCase{"WorkerPastClose", Scripted("lingering", "worker 1\nend_delay_ms 2500\n"),
                   "threads",
                   "the worker thread did not return after Close; long calls must end once Close "
                   "has been called"},
        BrokenCase{"ReaderPastClose", Scripted("reading", "reader 1\nend_delay_ms 2500\n"),
                   "threads", "the reader thread's Read did not return after Close"},
        BrokenCase{"KeptBuffers", Scripted("hoarder", "write 1\nmask 4 800\nretain 1\n"), "buffers",
                   "with retain and never released them: 15 of class 0x0010"},
        BrokenCase{"UnroutedClass", Scripted("lost", "raise open class=800 type=4 text=x\n"),
                   "events", "has no routed bit"},
        BrokenCase{"RecordSize", Built(BAD_EVENT_SIZE_PLUGIN), "events", "size 100 version 1"},
        BrokenCase{"UnknownRequest",
                   Scripted("impostor", "raise open class=8 type=400 request=99 text=x\n"),
                   "requests", "requestId 99, which no request had"},
        BrokenCase{"LogLevel", Scripted("mumbler", "raise open class=40 type=2 level=7 text=x\n"),
                   "log", "level 7"},
        BrokenCase{"ShortPacket", Scripted("terse", "raise open class=2000 len=5 text=abcd\n"),
                   "packets", "5 bytes, less than its 16-byte header"}),
    CaseName());

#ifdef DVRCORE_EXAMPLES_BUILT
struct ExampleCase {
    const char* name;
    const char* path;
};

class PluginCheckPasses : public testing::TestWithParam<ExampleCase> {};

TEST_P(PluginCheckPasses, EveryCheckOfAnExamplePlugin)
{
    ScratchFolder folder;
    // The JUnit report is written relative to the working directory and read back through the
    // scratch folder.
    const CheckerRun run = RunChecker(GetParam().path, "--junit report.xml");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output.find("FAIL"), std::string::npos) << run.output;
    // The threads check has to pass outright on an example plugin, not merely fail to apply.
    EXPECT_EQ(run.Line("threads").rfind("  pass  ", 0), 0u) << run.output;
    const std::string junit = folder.Read("report.xml");
    // Every one of the 14 checks has to be counted, with none failing.
    EXPECT_NE(junit.find("<testsuite name=\"dvrcore-plugin-check\" tests=\"14\" failures=\"0\""),
              std::string::npos)
        << junit;
}

INSTANTIATE_TEST_SUITE_P(Examples, PluginCheckPasses,
                         testing::Values(ExampleCase{"CameraSim", CAMERA_SIM_PLUGIN},
                                         ExampleCase{"Recorder", RECORDER_PLUGIN},
                                         ExampleCase{"LogTap", LOG_TAP_PLUGIN},
                                         ExampleCase{"StatusResponder", STATUS_RESPONDER_PLUGIN}),
                         CaseName());
#endif

// `dvrcore-plugin-check my_plugin.so` in the plugin's own folder: the name is a file there, not a
// library for the loader to look for in its search path.
TEST(PluginCheck, TakesAPluginNamedWithoutItsFolder)
{
    ScratchFolder folder;
    folder.ScriptedPlugin(TEST_PLUGIN_BINARY, "plain", "id 0x00170000\n");
    // The bare file name must resolve to the file made just above, not to a library search.
    const CheckerRun run = RunChecker("plain.so");
    EXPECT_EQ(run.Line("load").rfind("  pass  ", 0), 0u) << run.output;
}

TEST(PluginCheck, RefusesBadUseWithItsUsage)
{
    // An empty plugin name with a zero rate is bad use. The checker answers with status 2 and its
    // usage text rather than a report.
    const CheckerRun run = RunChecker("", "--rate 0");
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.output.find("usage: dvrcore-plugin-check"), std::string::npos) << run.output;
}

} // namespace
} // namespace harnesstest
