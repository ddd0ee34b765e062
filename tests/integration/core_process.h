// Runs the real core binary in a directory of its own and plays its parent.
//
// Layout of one test's directory (a fresh mkdtemp under /tmp, mode 0777):
//   bin/dvrcore               a copy of the built binary (the core finds its plugin folders beside
//                             the resolved /proc/self/exe, so a copy gets folders of its own)
//   bin/plugins/              optional, with copies of the test plugin under chosen names
//   bin/protected-plugins/    optional, likewise
//   work/                     the core's working directory: plugin scripts, journal.log and the
//                             XML files the core reads and writes
#pragma once

#include "core/dvrcore_version.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace coretest {

using Milliseconds = std::chrono::milliseconds;

/// How long a wait lasts when the test gives no bound. Only a failing test waits this long.
constexpr Milliseconds DEFAULT_WAIT{20000};

/// The core's version text as it prints it.
constexpr const char* CORE_VERSION = DVRCORE_VERSION_TEXT;

/// In StartOptions::arguments, replaced by the number of the core's end of the parent socket.
constexpr const char* PARENT_DESCRIPTOR = "{parent}";

enum class PluginFolder { Plugins, ProtectedPlugins };
/// Which plugin file AddPlugin copies: the scripted test plugin (whole, without "Load", with
/// "Load" alone), the hand-off plugin (tests/plugins/handoff_plugin.c) or the throwing one
/// (tests/plugins/throwing_plugin.cpp).
enum class PluginBinary { Full, NoLoad, LoadOnly, Handoff, Throwing };
enum class OutputTarget { Terminal, File };

/// How to start the core.
struct StartOptions {
    /// Arguments after argv[0]. Empty with `withParent` set: the parent descriptor alone.
    std::vector<std::string> arguments;
    /// Open a socketpair(AF_UNIX, SOCK_SEQPACKET) and hand one end to the core.
    bool withParent = false;
    /// Standard output: a pseudo-terminal, or the file "stdout.log" in the test's directory.
    OutputTarget output = OutputTarget::Terminal;
    /// Runs in the child after its descriptors are set up and just before exec (for example to
    /// enter a mount namespace). Must only make system calls: the parent has threads.
    std::function<bool()> beforeExec;
};

/// One console line of the core. `colour` is the digit of "\e[3Nm", or -1 for a plain line.
struct LogLine {
    int colour = -1;
    std::string time;
    std::string name; ///< the six-character name column, padding included
    std::string text;
};

/// One journal line of a test plugin: "<stem> <call> [word ...] [key=value ...] [text=rest]".
struct JournalEntry {
    std::string stem;
    std::string call;
    std::vector<std::string> words;            ///< tokens without "="
    std::map<std::string, std::string> fields; ///< key=value tokens; "text" takes the rest
    std::string line;

    /// The field's value, or "" when absent.
    std::string Field(const std::string& key) const;
};

/// The core process of one test, with its directory. Destroying it kills (SIGKILL) and reaps the
/// core if it still runs and removes the directory.
class CoreProcess {
public:
    /// Copies the built core (DVRCORE_BINARY).
    CoreProcess();
    /// Copies `binary` instead, for example a test-only build of the core; it is still copied
    /// as bin/dvrcore.
    explicit CoreProcess(const std::string& binary);
    CoreProcess(const CoreProcess&) = delete;
    CoreProcess& operator=(const CoreProcess&) = delete;
    CoreProcess(CoreProcess&&) = delete;
    CoreProcess& operator=(CoreProcess&&) = delete;
    ~CoreProcess();

    // Directory set-up, before Start.
    const std::string& Root() const { return root; }
    std::string BinaryPath() const { return root + "/bin/dvrcore"; }
    std::string WorkDir() const { return root + "/work"; }
    /// The folder's path; created when missing.
    std::string Folder(PluginFolder folder) const;
    /// Copies a test plugin binary into a folder as `fileName`; a non-empty script is written as
    /// "<stem>.script" in the working directory (stem: the name without its last extension).
    void AddPlugin(const std::string& fileName, const std::string& script = {},
                   PluginFolder folder = PluginFolder::Plugins,
                   PluginBinary binary = PluginBinary::Full) const;
    /// Writes "<stem>.script" in the working directory.
    void WriteScript(const std::string& stem, const std::string& script) const;
    /// Writes a file at a path relative to the test's directory, creating its folders.
    void WriteFile(const std::string& relativePath, const std::string& content) const;

    // The process.
    void Start(const StartOptions& options = {});
    pid_t Pid() const { return pid; }
    void Signal(int signalNumber) const;
    /// The raw wait status once the core has ended and its output has been read, or nothing
    /// when that does not happen within the time.
    std::optional<int> WaitExit(Milliseconds timeout = DEFAULT_WAIT);
    /// Whether `text` appears in standard output within the time (false at once when the output
    /// has ended without it).
    bool WaitForOutput(const std::string& text, Milliseconds timeout = DEFAULT_WAIT);
    bool WaitForStderr(const std::string& text, Milliseconds timeout = DEFAULT_WAIT);
    /// Everything printed so far (the file's content when output goes to a file).
    std::string Output() const;
    std::string Stderr() const;
    std::vector<LogLine> LogLines() const;
    /// The first console line whose text is exactly `text`.
    std::optional<LogLine> FindLogLine(const std::string& text) const;

    // The parent link (StartOptions::withParent).
    int ParentDescriptorInCore() const { return coreEnd; }
    bool SendPacket(const std::vector<uint8_t>& packet) const;
    std::optional<std::vector<uint8_t>> ReceivePacket(Milliseconds timeout = DEFAULT_WAIT) const;
    /// Closes the test's end: the core sees its parent go away.
    void CloseParent();

    // The working directory.
    std::string ReadWorkFile(const std::string& name) const;
    bool WaitForWorkFile(const std::string& name, Milliseconds timeout = DEFAULT_WAIT);
    std::vector<std::string> JournalLines() const;
    std::vector<JournalEntry> Journal() const;
    /// Whether a journal line contains `text` within the time.
    bool WaitForJournal(const std::string& text, Milliseconds timeout = DEFAULT_WAIT);

    /// Output, standard error and journal, for failure messages.
    std::string Diagnostics() const;

private:
    // Waits until `done` holds, looking again whenever the directory changes or the core ends.
    bool WaitForFileChange(const std::function<bool()>& done, Milliseconds timeout);
    bool WaitForFileChange(const std::string& directory, const std::function<bool()>& done,
                           Milliseconds timeout);
    bool WaitForStream(const std::string& text, bool fromStderr, Milliseconds timeout);
    void ReadStreams();
    void Reap();
    bool HasExited();

    std::string root;
    OutputTarget outputTarget = OutputTarget::Terminal;
    pid_t pid = -1;
    int terminalMaster = -1;
    int stderrRead = -1;
    int wakePipe[2] = {-1, -1}; // ends the stream thread at teardown
    int exitPipe[2] = {-1, -1}; // readable once the core has ended
    int testEnd = -1;           // our end of the parent socket
    int coreEnd = -1;           // its number, as the core sees it

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::string output;        // guarded by mutex
    std::string errors;        // guarded by mutex
    bool streamsEnded = false; // guarded by mutex
    bool exited = false;       // guarded by mutex
    int exitStatus = 0;        // guarded by mutex

    std::thread streamThread;
    std::thread reaperThread;
};

/// Names a parameterised case after its `name` member (for INSTANTIATE_TEST_SUITE_P). The name
/// is a short CamelCase phrase, unique in its suite: gtest refuses others.
struct CaseName {
    template <typename Info> std::string operator()(const Info& info) const
    {
        return info.param.name;
    }
};

/// Prints a parameterised case as its `name` member: gtest shows the parameter beside the case in
/// --gtest_list_tests and in a failure's "where GetParam() = ...", and without a printer that is
/// a dump of the struct's bytes, pointers and padding included. Put it beside the struct, in its
/// namespace, where gtest looks for PrintTo.
#define CORETEST_PRINT_AS_NAME(Case)                                                               \
    inline void PrintTo(const Case& param, std::ostream* out)                                      \
    {                                                                                              \
        *out << param.name;                                                                        \
    }

/// A packet for the core: the 16-byte header (length, target, kind, word) and the payload.
/// `length` overrides the length word (0: header plus payload).
std::vector<uint8_t> BuildPacket(uint32_t target, uint32_t kind, uint32_t word,
                                 const std::string& payload = {}, uint32_t length = 0);

/// Removes the colour sequences "\e[...m".
std::string StripColours(const std::string& text);

/// Splits console output into lines of the coloured or the plain format; other lines are kept
/// with the whole line as `text` and an empty time.
std::vector<LogLine> ParseLogLines(const std::string& output);

/// "exit N" or "signal N" for a wait status.
std::string DescribeStatus(int status);

/// The stems of the entries for `call`, in journal order.
std::vector<std::string> StemsOf(const std::vector<JournalEntry>& journal, const std::string& call);

/// The calls journalled for `stem`, in order.
std::vector<std::string> CallsOf(const std::vector<JournalEntry>& journal, const std::string& stem);
/// How many times `stem` journaled `call`.
int CountCalls(const std::vector<JournalEntry>& journal, const std::string& stem,
               const std::string& call);

/// Index of the first entry of `stem` with `call`, or -1.
int IndexOf(const std::vector<JournalEntry>& journal, const std::string& stem,
            const std::string& call);

} // namespace coretest
