// The plugin host of the real binary: which files are loaded, in which order, what the loader
// refuses and how, and the life of each plugin and its threads, seen through the test plugin's
// journal and the console.
#include "plugins/plugin_abi.h"
#include "tests/integration/core_process.h"
#include "tests/integration/core_steps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace coretest {
namespace {

namespace fs = std::filesystem;

/// The calls of `stem` among Load, Open, Close and Unload, in order.
std::vector<std::string> LifeOf(const std::vector<JournalEntry>& journal, const std::string& stem)
{
    std::vector<std::string> calls;
    for (const auto& call : CallsOf(journal, stem)) {
        if (call == "Load" || call == "Open" || call == "Close" || call == "Unload") {
            calls.push_back(call);
        }
    }
    return calls;
}

// ---------------------------------------------------------------------------------------------
// Discovery

struct NothingToLoadCase {
    const char* name;
    std::function<void(CoreProcess&)> prepare;
};

CORETEST_PRINT_AS_NAME(NothingToLoadCase);
class NothingToLoad : public testing::TestWithParam<NothingToLoadCase> {};

TEST_P(NothingToLoad, CoreRunsAndLogsOnlyStartAndStop)
{
    CoreProcess core;
    GetParam().prepare(core);
    ASSERT_TRUE(RunAndStop(core));
    EXPECT_EQ(TextsOf(core.LogLines()), (std::vector<std::string>{STARTED, STOPPING}))
        << core.Diagnostics();
    EXPECT_TRUE(core.JournalLines().empty()) << core.Diagnostics();
}

INSTANTIATE_TEST_SUITE_P(
    PluginDiscovery, NothingToLoad,
    testing::Values(NothingToLoadCase{"NoFolders", [](CoreProcess&) {}},
                    NothingToLoadCase{"EmptyFolders",
                                      [](CoreProcess& core) {
                                          core.Folder(PluginFolder::Plugins);
                                          core.Folder(PluginFolder::ProtectedPlugins);
                                      }},
                    // Loadable plugins, all under names or kinds that are not candidates.
                    NothingToLoadCase{
                        "OnlyNonCandidates",
                        [](CoreProcess& core) {
                            core.AddPlugin("upper.SO");
                            core.AddPlugin("versioned.so.1");
                            core.AddPlugin("noextension");
                            fs::create_directory(core.Folder(PluginFolder::Plugins) + "/d.so");
                            fs::create_symlink(core.Root() + "/missing.so",
                                               core.Folder(PluginFolder::ProtectedPlugins) +
                                                   "/dangling.so");
                        }}),
    CaseName());

// Marker names first, then "plugins" before "protected-plugins", then file names as byte
// strings: upper case before lower case, "-" before ".".
TEST(PluginDiscovery, LoadOrderFollowsMarkerFolderAndBytes)
{
    CoreProcess core;
    for (const char* name : {"zeta.so", "alpha.so", "beta.1.so", "Alpha.so", "beta-1.so"}) {
        core.AddPlugin(name);
    }
    core.AddPlugin("aaa.so", {}, PluginFolder::ProtectedPlugins);
    core.AddPlugin("xSarkelx.so", {}, PluginFolder::ProtectedPlugins);
    ASSERT_TRUE(RunAndStop(core));
    EXPECT_EQ(
        StemsOf(core.Journal(), "Load"),
        (std::vector<std::string>{"xSarkelx", "Alpha", "alpha", "beta-1", "beta.1", "zeta", "aaa"}))
        << core.Diagnostics();
}

// Only regular files (or links to them) whose last extension is exactly ".so" are candidates.
TEST(PluginDiscovery, ExtensionMustBeExactlySo)
{
    CoreProcess core;
    for (const char* name : {"x.SO", "x.so.1", "a.b.so", ".so", "plain.so"}) {
        core.AddPlugin(name);
    }
    const std::string folder = core.Folder(PluginFolder::Plugins);
    fs::create_directory(folder + "/d.so");
    fs::create_directory(core.Root() + "/elsewhere");
    fs::copy_file(TEST_PLUGIN_BINARY, core.Root() + "/elsewhere/target.bin");
    fs::create_symlink(core.Root() + "/elsewhere/target.bin", folder + "/link.so");
    fs::create_symlink(core.Root() + "/elsewhere/missing.bin", folder + "/dangling.so");
    ASSERT_TRUE(RunAndStop(core));

    EXPECT_EQ(StemsOf(core.Journal(), "Load"),
              (std::vector<std::string>{".so", "a.b", "link", "plain"}))
        << core.Diagnostics();
    EXPECT_TRUE(LinesMentioning(core, "Failed to load").empty()) << core.Diagnostics();
}

TEST(PluginDiscovery, SymbolicLinkFolderIsScanned)
{
    CoreProcess core;
    const std::string real = core.Root() + "/real-plugins";
    fs::create_directory(real);
    fs::copy_file(TEST_PLUGIN_BINARY, real + "/linked.so");
    fs::create_directory_symlink(real, core.Root() + "/bin/plugins");
    ASSERT_TRUE(RunAndStop(core));
    EXPECT_EQ(LifeOf(core.Journal(), "linked"),
              (std::vector<std::string>{"Load", "Open", "Close", "Unload"}))
        << core.Diagnostics();
}

// ---------------------------------------------------------------------------------------------
// Loading

TEST(PluginLoading, FileTheLoaderRefusesGetsOneLineWithTheLoaderText)
{
    CoreProcess core;
    core.WriteFile("bin/plugins/bad.so", "this is text, not a shared object\n");
    core.AddPlugin("good.so");
    ASSERT_TRUE(RunAndStop(core));

    const auto lines = LinesMentioning(core, "bad.so");
    ASSERT_EQ(lines.size(), 1u) << core.Diagnostics();
    const std::string prefix = "Core: Failed to load plugin 'bad.so': ";
    EXPECT_EQ(lines[0].text.rfind(prefix, 0), 0u) << lines[0].text;
    EXPECT_GT(lines[0].text.size(), prefix.size()) << "the loader's text follows";
    EXPECT_EQ(lines[0].colour, 1) << "level 100 is red";
    EXPECT_EQ(lines[0].name, "core  ");

    // The next file loads as usual; its "Loaded" line is level 0, printed in magenta.
    const auto loaded = core.FindLogLine("Core: Loaded plugin: good.so");
    ASSERT_TRUE(loaded) << core.Diagnostics();
    EXPECT_EQ(loaded->colour, 5);
    EXPECT_EQ(LifeOf(core.Journal(), "good"),
              (std::vector<std::string>{"Load", "Open", "Close", "Unload"}));
}

TEST(PluginLoading, MissingLoadExportIsRefusedAfterTheLoadedLine)
{
    CoreProcess core;
    core.AddPlugin("x.so", "worker 1\n", PluginFolder::Plugins, PluginBinary::NoLoad);
    ASSERT_TRUE(RunAndStop(core));

    const auto lines = LinesMentioning(core, "x.so");
    ASSERT_EQ(TextsOf(lines),
              (std::vector<std::string>{"Core: Loaded plugin: x.so",
                                        "Core: Failed to load plugin: x.so (missing symbol)"}))
        << core.Diagnostics();
    EXPECT_EQ(lines[0].colour, 5);
    EXPECT_EQ(lines[1].colour, 1);
    EXPECT_TRUE(core.JournalLines().empty()) << "no entry of the file may be called\n"
                                             << core.Diagnostics();
}

struct FailingLoadCase {
    const char* name;
    const char* script;
    const char* message;
};

CORETEST_PRINT_AS_NAME(FailingLoadCase);
class FailingLoad : public testing::TestWithParam<FailingLoadCase> {};

// Either a result or an error word fails the load. The file is dropped: no worker thread even
// though it asked for one, and no other entry is called.
TEST_P(FailingLoad, IsLoggedWithResultAndErrorAndDropped)
{
    CoreProcess core;
    core.AddPlugin("x.so", std::string("worker 1\nreader 1\n") + GetParam().script);
    ASSERT_TRUE(RunAndStop(core));

    const auto lines = LinesMentioning(core, "x.so");
    ASSERT_EQ(TextsOf(lines),
              (std::vector<std::string>{"Core: Loaded plugin: x.so", GetParam().message}))
        << core.Diagnostics();
    EXPECT_EQ(lines[1].colour, 1) << "level 100 is red";
    EXPECT_EQ(CallsOf(core.Journal(), "x"), (std::vector<std::string>{"Load"}))
        << core.Diagnostics();
}

INSTANTIATE_TEST_SUITE_P(PluginLoading, FailingLoad,
                         testing::Values(FailingLoadCase{"Result", "load_result 3\n",
                                                         "plugin x.so load returned 3 error 0"},
                                         FailingLoadCase{"ErrorWord", "load_error 9\n",
                                                         "plugin x.so load returned 0 error 9"},
                                         FailingLoadCase{"Both", "load_result -1\nload_error 2\n",
                                                         "plugin x.so load returned -1 error 2"}),
                         CaseName());

struct RefusedIdCase {
    const char* name;
    std::function<void(CoreProcess&)> prepare;
    const char* refusedFile;
    const char* message;
    const char* stem; // journal stem of the refused file
    int loads;        // Load lines of that stem (a kept twin shares the stem)
    int workers;
    int unloads;
};

CORETEST_PRINT_AS_NAME(RefusedIdCase);
class RefusedId : public testing::TestWithParam<RefusedIdCase> {};

// A second plugin with an id already taken, or with the core's own id, is refused at level 50
// after its Load: it gets no worker thread and no Unload.
TEST_P(RefusedId, IsRefusedAfterLoadWithoutWorkerOrUnload)
{
    const auto& param = GetParam();
    CoreProcess core;
    param.prepare(core);
    ASSERT_TRUE(RunAndStop(core));

    const auto lines = core.LogLines();
    const auto refusal = std::find_if(lines.begin(), lines.end(), [&](const LogLine& line) {
        return line.text == param.message;
    });
    ASSERT_NE(refusal, lines.end()) << core.Diagnostics();
    EXPECT_EQ(refusal->colour, 3) << "level 50 is yellow";
    ASSERT_NE(refusal, lines.begin());
    EXPECT_EQ((refusal - 1)->text, std::string("Core: Loaded plugin: ") + param.refusedFile)
        << core.Diagnostics();
    EXPECT_EQ(LinesMentioning(core, " already loaded").size(), 1u) << core.Diagnostics();

    const auto journal = core.Journal();
    EXPECT_EQ(CountCalls(journal, param.stem, "Load"), param.loads) << core.Diagnostics();
    EXPECT_EQ(CountCalls(journal, param.stem, "worker-start"), param.workers) << core.Diagnostics();
    EXPECT_EQ(CountCalls(journal, param.stem, "Unload"), param.unloads) << core.Diagnostics();
}

INSTANTIATE_TEST_SUITE_P(
    PluginLoading, RefusedId,
    testing::Values(RefusedIdCase{"Repeated",
                                  [](CoreProcess& core) {
                                      core.AddPlugin("first.so", "id 0x101\n");
                                      core.AddPlugin("second.so", "id 0x101\nworker 1\n");
                                  },
                                  "second.so", "plugin second.so ID 0x00000101 already loaded",
                                  "second", 1, 0, 0},
                    RefusedIdCase{"CoreId",
                                  [](CoreProcess& core) {
                                      core.AddPlugin("x.so", "id 0x80000000\nworker 1\n");
                                  },
                                  "x.so", "plugin x.so ID 0x80000000 already loaded", "x", 1, 0, 0},
                    // The same file name in both folders: both are tried, the second is refused.
                    RefusedIdCase{"SameFileInBothFolders",
                                  [](CoreProcess& core) {
                                      core.AddPlugin("same.so", "id 0x202\nworker 1\n");
                                      core.AddPlugin("same.so", {}, PluginFolder::ProtectedPlugins);
                                  },
                                  "same.so", "plugin same.so ID 0x00000202 already loaded", "same",
                                  2, 1, 1}),
    CaseName());

struct EntryFailureCase {
    const char* name;
    const char* script;
    const char* message;
};

CORETEST_PRINT_AS_NAME(EntryFailureCase);
class EntryFailure : public testing::TestWithParam<EntryFailureCase> {};

// A failing Close, Unload, Write or configuration IOCTL is logged at level 0 (magenta) in the
// entry's one form, with the result and the error word, and changes nothing else.
TEST_P(EntryFailure, IsLoggedAtLevelZeroAndTheCoreCarriesOn)
{
    CoreProcess core;
    core.AddPlugin("x.so", GetParam().script);
    // Queued before the dispatch loop starts, so it is delivered whenever the stop comes.
    core.AddPlugin("y.so", "raise open class=0x40 type=0x2 level=25 text=for subscribers\n");
    ASSERT_TRUE(RunAndStop(core));

    const auto line = core.FindLogLine(GetParam().message);
    ASSERT_TRUE(line) << core.Diagnostics();
    EXPECT_EQ(line->colour, 5);
    EXPECT_EQ(line->name, "core  ");
    const auto journal = core.Journal();
    for (const char* stem : {"x", "y"}) {
        EXPECT_EQ(LifeOf(journal, stem),
                  (std::vector<std::string>{"Load", "Open", "Close", "Unload"}))
            << stem << "\n"
            << core.Diagnostics();
    }
}

// The write cases subscribe to log lines, so the line y raises reaches them.
INSTANTIATE_TEST_SUITE_P(
    PluginLoading, EntryFailure,
    testing::Values(
        EntryFailureCase{"CloseResult", "close_result 3\n", "plugin x.so close returned 3 error 0"},
        EntryFailureCase{"CloseError", "close_error 4\n", "plugin x.so close returned 0 error 4"},
        EntryFailureCase{"UnloadResult", "unload_result 6\n",
                         "plugin x.so unload returned 6 error 0"},
        EntryFailureCase{"UnloadError", "unload_error 5\n",
                         "plugin x.so unload returned 0 error 5"},
        EntryFailureCase{"WriteResult", "write 1\nmask 6 FFFFFFFF\nwrite_result 2\n",
                         "plugin x.so write returned 2 error 0"},
        EntryFailureCase{"WriteError", "write 1\nmask 6 FFFFFFFF\nwrite_error 8\n",
                         "plugin x.so write returned 0 error 8"},
        EntryFailureCase{"ConfigResult", "ioctl_result 6\n",
                         "plugin x.so update config returned 6 error 0"},
        EntryFailureCase{"ConfigError", "ioctl_error 1\n",
                         "plugin x.so update config returned 0 error 1"}),
    CaseName());

// A plugin whose Open fails stays loaded and takes part in everything after: its reader thread,
// the documents and events the others get, Close and Unload.
TEST(PluginLoading, FailedOpenStillTakesPart)
{
    CoreProcess core;
    const std::string subscriber = "reader 1\nwrite 1\nmask 6 FFFFFFFF\n";
    core.AddPlugin("failing.so", "open_result 7\n" + subscriber);
    core.AddPlugin("healthy.so", subscriber + "raise open class=0x40 type=0x2 level=25 "
                                              "text=healthy is open\n");
    ASSERT_TRUE(RunAndStop(core));

    const auto journal = core.Journal();
    for (const char* call : {"Open", "reader-start", "reader-end", "Close", "Unload"}) {
        EXPECT_EQ(CountCalls(journal, "failing", call), 1) << call << "\n" << core.Diagnostics();
    }
    // Whatever the healthy plugin is given (configuration documents by IOCTL, routed log lines
    // by Write), the failing one is given too.
    for (const char* call : {"IOCTL", "Write"}) {
        EXPECT_EQ(CountCalls(journal, "failing", call), CountCalls(journal, "healthy", call))
            << call << "\n"
            << core.Diagnostics();
    }
    EXPECT_GT(CountCalls(journal, "failing", "Write"), 0) << core.Diagnostics();
}

// Only Load is exported; the flags ask for a worker, a reader and writes, and the masks take
// every event. The core must never call through the missing entries.
TEST(PluginLoading, LoadOnlyPluginIsNeverCalledThroughMissingEntries)
{
    CoreProcess core;
    std::string script = "worker 1\nreader 1\nwrite 1\n";
    for (int mask = 0; mask < 9; ++mask) {
        script += "mask " + std::to_string(mask) + " FFFFFFFF\n";
    }
    core.AddPlugin("bare.so", script, PluginFolder::Plugins, PluginBinary::LoadOnly);
    core.AddPlugin("talker.so", "raise open class=0x40 type=0x2 level=50 text=for everyone\n"
                                "raise open class=0x1 type=0x0 len=0\n");
    ASSERT_TRUE(RunAndStop(core));
    EXPECT_EQ(CallsOf(core.Journal(), "bare"), (std::vector<std::string>{"Load"}))
        << core.Diagnostics();
}

// ---------------------------------------------------------------------------------------------
// Entry records

std::string SizeAndVersion(std::size_t size, int version)
{
    return std::to_string(size) + "/" + std::to_string(version);
}

// Every record the core builds carries its own size and its version; on i386 the sizes are the
// contract (the ABI header pins them there). A routed event arrives as its sender wrote it.
TEST(PluginCalls, RecordsCarryTheirSizeAndVersion)
{
    CoreProcess core;
    core.AddPlugin("rec.so", "worker 1\nreader 1\nwrite 1\nmask 6 FFFFFFFF\n");
    core.AddPlugin("sender.so", "id 0x301\nraise open class=0x40 type=0x2 level=25 text=routed\n");
    ASSERT_TRUE(RunAndStop(core));

    struct Expected {
        const char* call;
        std::string in;
        std::string out;
    };
    const std::vector<Expected> expected = {
        {"Load", SizeAndVersion(sizeof(_LoadParmsIn), 3), "64/1"},
        {"Open", SizeAndVersion(sizeof(_OpenParmsIn), 1), "16/1"},
        {"worker-start", SizeAndVersion(sizeof(_IoctlParmsIn), 1), "28/1"},
        {"Read", SizeAndVersion(sizeof(_ReadParmsIn), 1), "20/1"},
        {"Write", SizeAndVersion(sizeof(_WriteParmsIn), 1), "24/1"},
        {"IOCTL", SizeAndVersion(sizeof(_IoctlParmsIn), 1), "28/1"},
        {"Close", "12/1", "12/1"},
        {"Unload", "8/1", "12/1"},
    };
    const auto journal = core.Journal();
    for (const auto& record : expected) {
        SCOPED_TRACE(record.call);
        const int index = IndexOf(journal, "rec", record.call);
        ASSERT_GE(index, 0) << core.Diagnostics();
        const auto& entry = journal[static_cast<std::size_t>(index)];
        EXPECT_EQ(entry.Field("in"), record.in) << entry.line;
        EXPECT_EQ(entry.Field("out"), record.out) << entry.line;
    }
    const auto& worker = journal[static_cast<std::size_t>(IndexOf(journal, "rec", "worker-start"))];
    EXPECT_EQ(worker.Field("buffer"), "8/1") << "the worker call describes no buffer";
    const auto& reader = journal[static_cast<std::size_t>(IndexOf(journal, "rec", "Read"))];
    EXPECT_EQ(reader.Field("async"), "1");
    EXPECT_EQ(reader.Field("req"), "0");
    EXPECT_EQ(reader.Field("len"), "0");

    bool routed = false;
    for (const auto& entry : journal) {
        if (entry.stem == "rec" && entry.call == "Write" && entry.Field("text") == "routed") {
            routed = true;
            EXPECT_EQ(entry.Field("class"), "0x40");
            EXPECT_EQ(entry.Field("type"), "0x2");
            EXPECT_EQ(entry.Field("source"), "0x301");
            EXPECT_EQ(entry.Field("level"), "25");
            EXPECT_EQ(entry.Field("len"), "7");
        }
    }
    EXPECT_TRUE(routed) << core.Diagnostics();
}

// ---------------------------------------------------------------------------------------------
// Order of opening, closing and unloading

TEST(PluginOrder, FirstIdIsOpenedFirst)
{
    CoreProcess core;
    core.AddPlugin("a.so");
    core.AddPlugin("b.so");
    core.AddPlugin("c.so", "id 0x60000\n");
    core.AddPlugin("d.so");
    ASSERT_TRUE(RunAndStop(core));
    const auto journal = core.Journal();
    EXPECT_EQ(StemsOf(journal, "Load"), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(StemsOf(journal, "Open"), (std::vector<std::string>{"c", "a", "b", "d"}))
        << core.Diagnostics();
}

// Closing sorts by the class-0x20 mask, largest first (unsigned); unloading follows the same
// order, after every plugin is closed. Load order, its reverse and the close order all differ.
TEST(PluginOrder, CloseAndUnloadFollowTheSixthMaskLargestFirst)
{
    CoreProcess core;
    core.AddPlugin("a0.so", "mask 5 0\n");
    core.AddPlugin("b-all.so", "mask 5 FFFFFFFF\n");
    core.AddPlugin("c16.so", "mask 5 10\n");
    ASSERT_TRUE(RunAndStop(core));
    const auto journal = core.Journal();
    const std::vector<std::string> expected{"b-all", "c16", "a0"};
    EXPECT_EQ(StemsOf(journal, "Close"), expected) << core.Diagnostics();
    EXPECT_EQ(StemsOf(journal, "Unload"), expected) << core.Diagnostics();
    EXPECT_LT(IndexOf(journal, "a0", "Close"), IndexOf(journal, "b-all", "Unload"));
}

// 0x470000 is unloaded like the others but its file stays mapped; an ordinary plugin's file is
// unmapped after its Unload. A plugin unloaded last looks at the process's mappings.
TEST(PluginOrder, ResidentIdStaysMappedAfterUnload)
{
    CoreProcess core;
    core.AddPlugin("resident.so", "id 0x470000\nmask 5 FFFFFFFF\n");
    core.AddPlugin("ordinary.so", "mask 5 10\n");
    core.AddPlugin("checker.so", "mask 5 0\ncheck_mapped resident.so\ncheck_mapped ordinary.so\n"
                                 "check_mapped checker.so\n");
    ASSERT_TRUE(RunAndStop(core));
    const auto journal = core.Journal();
    EXPECT_EQ(StemsOf(journal, "Unload"),
              (std::vector<std::string>{"resident", "ordinary", "checker"}));
    std::vector<std::string> mapped;
    for (const auto& entry : journal) {
        if (entry.call == "mapped") {
            mapped.push_back(testing::PrintToString(entry.words));
        }
    }
    EXPECT_EQ(mapped, (std::vector<std::string>{
                          testing::PrintToString(std::vector<std::string>{"resident.so", "yes"}),
                          testing::PrintToString(std::vector<std::string>{"ordinary.so", "no"}),
                          testing::PrintToString(std::vector<std::string>{"checker.so", "yes"})}))
        << core.Diagnostics();
}

// ---------------------------------------------------------------------------------------------
// Worker and reader threads

// The worker thread is started as soon as its plugin is accepted: the next file's Load finds it
// running (the next copy waits, bounded, for the worker's journal line).
TEST(PluginThreads, WorkerRunsBeforeTheNextFileIsLoaded)
{
    CoreProcess core;
    core.AddPlugin("a.so", "worker 1\n");
    core.AddPlugin("b.so", "await load 10000 a worker-start\n");
    ASSERT_TRUE(RunAndStop(core));
    const auto journal = core.Journal();
    const int awaited = IndexOf(journal, "b", "awaited");
    ASSERT_GE(awaited, 0) << core.Diagnostics();
    EXPECT_EQ(journal[static_cast<std::size_t>(awaited)].words,
              (std::vector<std::string>{"load", "found"}))
        << core.Diagnostics();
    EXPECT_LT(IndexOf(journal, "a", "worker-start"), IndexOf(journal, "a", "Open"));
}

// One plugin with both threads: the worker runs before the plugin is opened, the reader from
// after every plugin is open; both run on threads of their own and have ended before the plugin's
// Unload, which, like Load, Open and Close, runs on the start thread.
TEST(PluginThreads, ThreadsRunOnTheirOwnAndEndBeforeUnload)
{
    CoreProcess core;
    // Open waits, bounded, for the worker: it is found only if the worker was started first.
    // Both threads linger a little after Close, so an Unload that does not wait for them comes
    // before their end lines.
    core.AddPlugin("both.so", "worker 1\nreader 1\nawait open 10000 both worker-start\n"
                              "end_delay_ms 100\n");
    core.AddPlugin("later.so");
    ASSERT_TRUE(RunAndStop(core));
    const auto journal = core.Journal();

    const int awaited = IndexOf(journal, "both", "awaited");
    ASSERT_GE(awaited, 0) << core.Diagnostics();
    EXPECT_EQ(journal[static_cast<std::size_t>(awaited)].words,
              (std::vector<std::string>{"open", "found"}))
        << core.Diagnostics();
    EXPECT_LT(IndexOf(journal, "later", "Open"), IndexOf(journal, "both", "reader-start"))
        << "readers start once every plugin is open\n"
        << core.Diagnostics();
    const int unload = IndexOf(journal, "both", "Unload");
    ASSERT_GE(unload, 0) << core.Diagnostics();
    for (const char* end : {"reader-end", "worker-end"}) {
        const int index = IndexOf(journal, "both", end);
        EXPECT_GE(index, 0) << end;
        EXPECT_LT(index, unload) << end << "\n" << core.Diagnostics();
    }
    EXPECT_GT(IndexOf(journal, "both", "reader-end"), IndexOf(journal, "both", "Close"));

    const auto tidOf = [&](const char* call) {
        const int index = IndexOf(journal, "both", call);
        return index < 0 ? std::string() : journal[static_cast<std::size_t>(index)].Field("tid");
    };
    const std::string startThread = tidOf("Load");
    for (const char* call : {"Open", "Close", "Unload"}) {
        EXPECT_EQ(tidOf(call), startThread) << call;
    }
    EXPECT_NE(tidOf("worker-start"), startThread);
    EXPECT_NE(tidOf("reader-start"), startThread);
    EXPECT_NE(tidOf("reader-start"), tidOf("worker-start"));
}

} // namespace
} // namespace coretest
