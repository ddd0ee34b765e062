// The status socket of a running core: where it is, who may read it, what its figures say
// against what the test plugins counted, and that clients which misbehave change nothing for the
// core.
#include "tests/integration/core_process.h"
#include "tests/integration/core_steps.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace coretest {
namespace {

using Clock = std::chrono::steady_clock;

std::string SocketPath(const CoreProcess& core)
{
    return core.WorkDir() + "/dvrcore-" + std::to_string(core.Pid()) + ".sock";
}

/// The socket that answers only once the core has stopped.
std::string FinalSocketPath(const CoreProcess& core)
{
    return core.WorkDir() + "/dvrcore-" + std::to_string(core.Pid()) + "-final.sock";
}

/// A connected client socket, or -1.
int Connect(const std::string& path, bool nonBlocking = false)
{
    const int fd =
        socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
        !(nonBlocking && errno == EINPROGRESS)) {
        close(fd);
        return -1;
    }
    return fd;
}

/// Everything the server writes until it closes, or nothing when that takes too long.
std::optional<std::string> ReadAll(int fd, Milliseconds timeout = DEFAULT_WAIT)
{
    std::string text;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<Milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            return text; // end, or reset: what came before is all there is
        }
    }
}

/// One snapshot from the core's socket; empty when it could not be read.
std::string Snapshot(const CoreProcess& core)
{
    const int fd = Connect(SocketPath(core));
    if (fd < 0) {
        return {};
    }
    const auto text = ReadAll(fd);
    close(fd);
    return text.value_or("");
}

/// The object of `file` in the snapshot's plugin list ("other" for the rest), or "".
std::string PluginObject(const std::string& snapshot, const std::string& file)
{
    const std::string key = "{\"file\":\"" + file + "\"";
    const auto begin = snapshot.find(key);
    if (begin == std::string::npos) {
        return {};
    }
    return snapshot.substr(begin, snapshot.find('}', begin) - begin + 1);
}

/// A number field of an object, or -1 when absent.
long long Number(const std::string& object, const std::string& name)
{
    std::smatch match;
    if (!std::regex_search(object, match, std::regex("\"" + name + "\":([0-9]+)"))) {
        return -1;
    }
    return std::stoll(match[1]);
}

int CountEntries(const std::vector<JournalEntry>& journal, const std::string& stem,
                 const std::string& call, const std::string& result = {})
{
    int count = 0;
    for (const auto& entry : journal) {
        if (entry.stem == stem && entry.call == call &&
            (result.empty() || entry.Field("result") == result)) {
            ++count;
        }
    }
    return count;
}

// ---------------------------------------------------------------------------------------------
// The socket

// The socket and the final figures' one are in the working directory, named after the pid,
// sockets of mode 0600 owned by the core's user while the core runs, and gone once it has
// stopped.
TEST(StatusSocket, LivesInTheWorkingDirectoryWhileTheCoreRuns)
{
    CoreProcess core;
    core.Start();
    ASSERT_TRUE(core.WaitForOutput(STARTED)) << core.Diagnostics();
    const std::vector<std::string> paths = {SocketPath(core), FinalSocketPath(core)};
    for (const std::string& path : paths) {
        struct stat status {};
        ASSERT_EQ(lstat(path.c_str(), &status), 0) << path;
        EXPECT_TRUE(S_ISSOCK(status.st_mode)) << path;
        EXPECT_EQ(status.st_mode & 07777, 0600u) << path;
        EXPECT_EQ(status.st_uid, geteuid()) << path;
    }
    const std::string snapshot = Snapshot(core);
    EXPECT_NE(snapshot.find("\"pid\":" + std::to_string(core.Pid()) + ","), std::string::npos)
        << snapshot;
    EXPECT_EQ(snapshot.back(), '\n');
    ASSERT_TRUE(StopCore(core));
    for (const std::string& path : paths) {
        struct stat status {};
        EXPECT_NE(lstat(path.c_str(), &status), 0) << path << " still there after the stop";
    }
}

struct OtherUserCase {
    const char* name;
    mode_t socketMode; // what the test sets before the other user connects (0: as created)
};

CORETEST_PRINT_AS_NAME(OtherUserCase);
class StatusSocketOtherUser : public testing::TestWithParam<OtherUserCase> {};

// A client of another user gets nothing: the socket's mode keeps it out, and should the mode
// let it in, the peer check closes the connection without a byte and says so once.
TEST_P(StatusSocketOtherUser, GetsNoSnapshot)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to connect as another user";
    }
    CoreProcess core;
    core.Start();
    ASSERT_TRUE(core.WaitForOutput(STARTED)) << core.Diagnostics();
    const std::string path = SocketPath(core);
    if (GetParam().socketMode != 0) {
        ASSERT_EQ(chmod(path.c_str(), GetParam().socketMode), 0);
    }
    // The child reports by its exit status: 0 connect refused, 1 closed without data, 2 data.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(3);
        }
        const int fd = Connect(path);
        if (fd < 0) {
            _exit(0);
        }
        const auto text = ReadAll(fd);
        _exit(!text ? 4 : text->empty() ? 1 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (GetParam().socketMode == 0) {
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the mode lets another user connect";
    } else {
        EXPECT_EQ(WEXITSTATUS(status), 1) << "another user's client got data or hung";
        EXPECT_TRUE(core.WaitForOutput("status socket refused a client of uid 65534"))
            << core.Diagnostics();
    }
    EXPECT_FALSE(Snapshot(core).empty()) << "the core's own user is still served";
    ASSERT_TRUE(StopCore(core));
}

INSTANTIATE_TEST_SUITE_P(StatusSocket, StatusSocketOtherUser,
                         testing::Values(OtherUserCase{"AsCreated", 0},
                                         OtherUserCase{"OpenedToAll", 0666}),
                         CaseName());

// ---------------------------------------------------------------------------------------------
// The figures

// Every figure against what the plugins journalled: the sender's records raised, each receiver's
// Write calls, the camera's gate refusals by answer, and the buffers a keeper holds.
TEST(StatusSocket, FiguresMatchWhatThePluginsCounted)
{
    CoreProcess core;
    core.AddPlugin("sender.so", "id 0x5E0000\nworker 1\n"
                                "raise worker class=2 type=100 repeat=300 tag=plain text=payload\n"
                                "note worker text=has sent everything\n");
    core.AddPlugin("cam.so", "id 0xCA0000\nworker 1\n"
                             "raise worker class=1 type=1000000 tag=early\n"
                             "raise worker class=1 type=1000000 sync=1 tag=sync\n"
                             "raise worker class=1 type=1000000 repeat=766 tag=follow\n"
                             "raise worker class=1 type=1000000 repeat=2 tag=over\n"
                             "note worker text=has sent everything\n");
    core.AddPlugin("all.so", "write 1\nmask 0 FFFFFFFF\nmask 1 FFFFFFFF\n");
    core.AddPlugin("plain.so", "write 1\nmask 1 FFFFFFFF\n");
    core.AddPlugin("keeper.so", "write 1\nmask 1 FFFFFFFF\nretain_writes 5\n");
    core.AddPlugin("deaf.so", "write 1\n");
    core.Start();
    ASSERT_TRUE(core.WaitForOutput(STARTED)) << core.Diagnostics();
    ASSERT_TRUE(core.WaitForStderr("sender has sent everything")) << core.Diagnostics();
    ASSERT_TRUE(core.WaitForStderr("cam has sent everything")) << core.Diagnostics();

    // The records may still be on their way: look again until every receiver has had them all
    // (or the deadline passes and the comparisons below fail), then read the journal.
    const auto caughtUp = [](const std::string& snapshot) {
        return Number(PluginObject(snapshot, "all.so"), "delivered") == 300 + 767 &&
               Number(PluginObject(snapshot, "plain.so"), "delivered") == 300 &&
               Number(PluginObject(snapshot, "keeper.so"), "delivered") == 300;
    };
    std::string snapshot;
    const auto deadline = Clock::now() + DEFAULT_WAIT;
    do {
        snapshot = Snapshot(core);
    } while (Clock::now() < deadline && !caughtUp(snapshot));
    const std::vector<JournalEntry> journal = core.Journal();
    ASSERT_TRUE(StopCore(core));

    const std::string sender = PluginObject(snapshot, "sender.so");
    const std::string cam = PluginObject(snapshot, "cam.so");
    ASSERT_FALSE(sender.empty()) << snapshot;
    ASSERT_FALSE(cam.empty()) << snapshot;
    EXPECT_EQ(Number(sender, "raised"), CountEntries(journal, "sender", "raised", "0"));
    EXPECT_EQ(Number(sender, "raised"), 300);
    EXPECT_EQ(Number(cam, "raised"), CountEntries(journal, "cam", "raised", "0"));
    EXPECT_EQ(Number(cam, "not_admitted"), CountEntries(journal, "cam", "raised", "3"));
    EXPECT_EQ(Number(cam, "budget_exceeded"), CountEntries(journal, "cam", "raised", "4"));
    EXPECT_EQ(Number(cam, "not_admitted"), 2) << "the early record, then the second over it";
    EXPECT_EQ(Number(cam, "budget_exceeded"), 1);
    EXPECT_EQ(Number(cam, "throttled"), 0);
    for (const char* stem : {"all", "plain", "keeper", "deaf", "sender"}) {
        const std::string plugin = PluginObject(snapshot, std::string(stem) + ".so");
        EXPECT_EQ(Number(plugin, "delivered"), CountEntries(journal, stem, "Write")) << stem;
    }
    EXPECT_EQ(Number(PluginObject(snapshot, "plain.so"), "delivered"), 300);
    EXPECT_EQ(Number(PluginObject(snapshot, "deaf.so"), "delivered"), 0);
    const std::string keeper = PluginObject(snapshot, "keeper.so");
    EXPECT_EQ(Number(keeper, "retained_buffers"), 5) << keeper;
    EXPECT_EQ(CountEntries(journal, "keeper", "kept"), 5);
    EXPECT_GE(Number(keeper, "retained_bytes"), 5) << keeper;
    EXPECT_EQ(Number(PluginObject(snapshot, "plain.so"), "retained_buffers"), 0);
    const std::regex core_line("\\{\"core\":\\{\"pid\":[0-9]+,\"version\":\"[^\"]*\",\"uptime_ms\":"
                               "[0-9]+,\"queued\":[0-9]+,\"peak_queued\":[0-9]+,");
    EXPECT_TRUE(std::regex_search(snapshot, core_line)) << snapshot;
}

// Packets from the parent count for the plugin that took them (its id, not the packet's target
// word), the ones nobody takes as other's; a plugin's packets to the parent count for it.
TEST(StatusSocket, CountsPacketsToAndFromTheParent)
{
    constexpr uint32_t KIND_FOR_PLUGIN = 5;
    CoreProcess core;
    core.AddPlugin("ipc.so", "id 0x1230000\nreply_ipc 1\n");
    StartOptions options;
    options.withParent = true;
    core.Start(options);
    ASSERT_TRUE(IdentifyUntilOpened(core, "ipc"));
    ASSERT_TRUE(core.WaitForOutput(STARTED)) << core.Diagnostics();
    ASSERT_TRUE(core.SendPacket(BuildPacket(0x99900000u, KIND_FOR_PLUGIN, 1))) << "nobody's";
    for (uint32_t word = 2; word <= 4; ++word) {
        ASSERT_TRUE(core.SendPacket(BuildPacket(0x12300000u, KIND_FOR_PLUGIN, word)));
        ASSERT_TRUE(core.ReceivePacket()) << "the reply to " << word << "\n" << core.Diagnostics();
    }
    std::string snapshot;
    const auto deadline = Clock::now() + DEFAULT_WAIT;
    do {
        snapshot = Snapshot(core);
    } while (Clock::now() < deadline &&
             Number(PluginObject(snapshot, "ipc.so"), "from_parent") != 3);
    ASSERT_TRUE(StopCore(core));
    const std::string plugin = PluginObject(snapshot, "ipc.so");
    EXPECT_EQ(Number(plugin, "from_parent"), 3) << snapshot;
    EXPECT_EQ(Number(plugin, "to_parent"), 3) << snapshot;
    EXPECT_EQ(Number(PluginObject(snapshot, "other"), "from_parent"), 1) << snapshot;
}

// ---------------------------------------------------------------------------------------------
// The stop

/// The snapshot's "state", or "".
std::string StateOf(const std::string& snapshot)
{
    std::smatch match;
    return std::regex_search(snapshot, match, std::regex("\"state\":\"([a-z]+)\"")) ? match[1].str()
                                                                                    : "";
}

struct StopCase {
    const char* name;
    int closeDelayMs;                  // how long the slow plugin's Close takes
    const char* firstState;            // of the first answer after the stop began
    std::size_t fewestStoppingAnswers; // answers with state "stopping" before the final one
};

CORETEST_PRINT_AS_NAME(StopCase);
class StatusSocketStop : public testing::TestWithParam<StopCase> {};

// A client that connects once the dispatch loop has returned and asks again after each answer,
// as the parent simulator does, reads the final figures: state "stopped", every record
// delivered. It waits for them while the plugins close, but a second at most: a slow Close gets
// it the figures of the moment, "stopping", and it asks again.
TEST_P(StatusSocketStop, AClientOfTheStopReadsTheFinalFigures)
{
    CoreProcess core;
    core.AddPlugin("sender.so", "id 0x5E0000\nworker 1\n"
                                "raise worker class=2 type=100 repeat=300 text=payload\n"
                                "note worker text=has sent everything\n");
    core.AddPlugin("sink.so", "id 0x510000\nwrite 1\nmask 1 FFFFFFFF\n");
    core.AddPlugin("slow.so",
                   "id 0x5D0000\nclose_delay_ms " + std::to_string(GetParam().closeDelayMs) + "\n");
    core.Start();
    ASSERT_TRUE(core.WaitForOutput(STARTED)) << core.Diagnostics();
    ASSERT_TRUE(core.WaitForStderr("sender has sent everything")) << core.Diagnostics();
    const std::string path = SocketPath(core);
    EXPECT_EQ(StateOf(Snapshot(core)), "running");
    core.Signal(SIGTERM);
    ASSERT_TRUE(core.WaitForOutput(STOPPING)) << core.Diagnostics();

    struct Answer {
        std::string text;
        Milliseconds waited;
    };
    std::vector<Answer> answers;
    const auto deadline = Clock::now() + DEFAULT_WAIT;
    while (Clock::now() < deadline &&
           (answers.empty() || StateOf(answers.back().text) != "stopped")) {
        const auto asked = Clock::now();
        const int fd = Connect(path);
        if (fd < 0) {
            break; // the socket is gone
        }
        const auto text = ReadAll(fd);
        close(fd);
        ASSERT_TRUE(text) << "no answer";
        answers.push_back({*text, std::chrono::duration_cast<Milliseconds>(Clock::now() - asked)});
    }
    const auto status = core.WaitExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(DescribeStatus(*status), "exit 0");

    ASSERT_FALSE(answers.empty()) << "the socket was gone before the first try";
    EXPECT_EQ(StateOf(answers.front().text), GetParam().firstState) << answers.front().text;
    const std::string& last = answers.back().text;
    ASSERT_EQ(StateOf(last), "stopped") << last;
    std::size_t stopping = 0;
    for (const Answer& answer : answers) {
        stopping += StateOf(answer.text) == "stopping";
        EXPECT_LT(answer.waited.count(), 2500) << "a client waits a second at most, not the close";
    }
    EXPECT_EQ(stopping + 1, answers.size()) << "stopping until the one final answer";
    EXPECT_GE(stopping, GetParam().fewestStoppingAnswers);
    EXPECT_EQ(Number(PluginObject(last, "sender.so"), "raised"), 300) << last;
    EXPECT_EQ(Number(PluginObject(last, "sink.so"), "delivered"), 300) << last;
    EXPECT_EQ(Number(PluginObject(last, "sink.so"), "delivered"),
              CountEntries(core.Journal(), "sink", "Write"));
}

INSTANTIATE_TEST_SUITE_P(StatusSocket, StatusSocketStop,
                         testing::Values(StopCase{"QuickClose", 600, "stopped", 0},
                                         StopCase{"SlowClose", 4000, "stopping", 2}),
                         CaseName());

// A client of the final figures' socket, connected while the core runs, gets nothing until the
// core has stopped, then the final figures, however quickly the stop goes: it needs no luck in
// being scheduled between the stop request and the socket's removal.
TEST(StatusSocket, TheFinalSocketAnswersOnceTheCoreHasStopped)
{
    CoreProcess core;
    core.AddPlugin("sender.so", "id 0x5E0000\nworker 1\n"
                                "raise worker class=2 type=100 repeat=300 text=payload\n"
                                "note worker text=has sent everything\n");
    core.AddPlugin("sink.so", "id 0x510000\nwrite 1\nmask 1 FFFFFFFF\n");
    core.Start();
    ASSERT_TRUE(core.WaitForOutput(STARTED)) << core.Diagnostics();
    ASSERT_TRUE(core.WaitForStderr("sender has sent everything")) << core.Diagnostics();
    const int fd = Connect(FinalSocketPath(core));
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(ReadAll(fd, Milliseconds(300))) << "answered while the core runs";
    ASSERT_TRUE(StopCore(core));
    const auto text = ReadAll(fd);
    close(fd);
    ASSERT_TRUE(text);
    EXPECT_EQ(StateOf(*text), "stopped") << *text;
    EXPECT_EQ(Number(PluginObject(*text, "sink.so"), "delivered"), 300) << *text;
    EXPECT_EQ(Number(PluginObject(*text, "sink.so"), "delivered"),
              CountEntries(core.Journal(), "sink", "Write"));
}

// ---------------------------------------------------------------------------------------------
// Clients that misbehave

// While a plugin streams records, one client connects, sends garbage and never reads, and a
// thousand more connect at once and sit there. The core delivers every record all the same,
// serves a well-behaved client afterwards, and stops in order.
TEST(StatusSocket, MisbehavingClientsChangeNothingForTheCore)
{
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 1200 && files.rlim_max >= 1200) {
        files.rlim_cur = 1200;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    CoreProcess core;
    core.AddPlugin("sender.so", "worker 1\n"
                                "raise worker class=2 type=100 repeat=2000 len=256\n"
                                "await worker 20000 test flooded\n"
                                "raise worker class=2 type=100 repeat=3000 len=256\n"
                                "note worker text=has sent everything\n");
    core.AddPlugin("sink.so", "write 1\nmask 1 FFFFFFFF\n");
    core.Start();
    ASSERT_TRUE(core.WaitForOutput(STARTED)) << core.Diagnostics();
    const std::string path = SocketPath(core);

    const int silent = Connect(path);
    ASSERT_GE(silent, 0);
    const std::string garbage(8192, '\x7f');
    // The core may have sent its snapshot and closed already: a refused write (EPIPE, without the
    // signal) is as good as an ignored one.
    send(silent, garbage.data(), garbage.size(), MSG_NOSIGNAL);
    std::vector<int> flood;
    for (int client = 0; client < 1000; ++client) {
        const int fd = Connect(path, true);
        if (fd >= 0) {
            flood.push_back(fd);
        }
    }
    // What the sender awaits, in the journal it reads.
    const int journal = open((core.WorkDir() + "/journal.log").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(journal, 0);
    const std::string flooded = "test flooded\n";
    EXPECT_EQ(write(journal, flooded.data(), flooded.size()), static_cast<ssize_t>(flooded.size()));
    close(journal);
    ASSERT_TRUE(core.WaitForStderr("sender has sent everything")) << core.Diagnostics();

    std::string snapshot;
    const auto deadline = Clock::now() + DEFAULT_WAIT;
    do {
        snapshot = Snapshot(core);
    } while (Clock::now() < deadline &&
             Number(PluginObject(snapshot, "sink.so"), "delivered") < 5000);
    EXPECT_EQ(Number(PluginObject(snapshot, "sink.so"), "delivered"), 5000) << snapshot;
    for (const int fd : flood) {
        close(fd);
    }
    close(silent);
    ASSERT_TRUE(StopCore(core));
    EXPECT_EQ(CountEntries(core.Journal(), "sink", "Write"), 5000);
}

// ---------------------------------------------------------------------------------------------
// dvrcore-top

/// Runs dvrcore-top with `arguments` in `directory`; its standard output and exit status.
std::pair<std::string, int> RunTop(const std::string& directory, const std::string& arguments)
{
    const std::string command =
        "cd '" + directory + "' && '" + DVRCORE_TOP_BINARY + "' " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {"", -1};
    }
    std::string output;
    char buffer[4096];
    while (const std::size_t got = fread(buffer, 1, sizeof buffer, pipe)) {
        output.append(buffer, got);
    }
    const int status = pclose(pipe);
    return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

struct TopCase {
    const char* name;
    const char* arguments; // {pid} and {dir} are replaced
    bool inWorkDir;        // run in the core's working directory, else in the test's root
    std::vector<std::string> expected; // regular expressions the output must match
};

CORETEST_PRINT_AS_NAME(TopCase);
class DvrcoreTop : public testing::TestWithParam<TopCase> {};

// dvrcore-top finds the core by pid, by directory or as the one socket where it runs, and prints
// one snapshot as JSON, in the Prometheus format, or as the table.
TEST_P(DvrcoreTop, PrintsTheRunningCore)
{
    const auto& param = GetParam();
    CoreProcess core;
    core.AddPlugin("sender.so", "id 0x5E0000\nworker 1\n"
                                "raise worker class=2 type=100 repeat=50 text=payload\n"
                                "note worker text=has sent everything\n");
    core.AddPlugin("sink.so", "id 0x510000\nwrite 1\nmask 1 FFFFFFFF\n");
    core.Start();
    ASSERT_TRUE(core.WaitForOutput(STARTED)) << core.Diagnostics();
    ASSERT_TRUE(core.WaitForStderr("sender has sent everything")) << core.Diagnostics();
    // The figures the cases expect are final once the sink has had every record.
    const auto deadline = Clock::now() + DEFAULT_WAIT;
    while (Clock::now() < deadline &&
           Number(PluginObject(Snapshot(core), "sink.so"), "delivered") != 50) {
    }
    std::string arguments = param.arguments;
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"{pid}", std::to_string(core.Pid())},
          std::pair<std::string, std::string>{"{dir}", core.WorkDir()}}) {
        const auto at = arguments.find(key);
        if (at != std::string::npos) {
            arguments.replace(at, key.size(), value);
        }
    }
    const auto [output, status] = RunTop(param.inWorkDir ? core.WorkDir() : core.Root(), arguments);
    EXPECT_EQ(status, 0) << output;
    for (const std::string& expected : param.expected) {
        EXPECT_TRUE(std::regex_search(output, std::regex(expected)))
            << "expected /" << expected << "/ in:\n"
            << output;
    }
    ASSERT_TRUE(StopCore(core));
}

INSTANTIATE_TEST_SUITE_P(
    StatusSocket, DvrcoreTop,
    testing::Values(
        TopCase{"JsonByDirectory",
                "--once --json --dir {dir}",
                false,
                {"^\\{\"core\":\\{\"pid\":[0-9]+,",
                 "\\{\"file\":\"sender\\.so\",\"id\":\"0x005E0000\"",
                 "\"file\":\"sink\\.so\",\"id\":\"0x00510000\",\"raised\":0,\"delivered\":50,",
                 "\\}\\}\n$"}},
        TopCase{
            "PrometheusByPid",
            "--prometheus --pid {pid}",
            false,
            {"# TYPE dvrcore_queued_events gauge\n",
             "\ndvrcore_plugin_writes_total\\{plugin=\"sink\\.so\",id=\"0x00510000\"\\} 50\n",
             "\ndvrcore_plugin_events_raised_total\\{plugin=\"sender\\.so\",id=\"0x005E0000\"\\} "
             "50\n",
             "\ndvrcore_plugin_write_seconds_bucket\\{plugin=\"sink\\.so\",id=\"0x00510000\",le="
             "\"\\+Inf\"\\} [0-9]+\n",
             "\ndvrcore_throttling\\{pid=\"[0-9]+\"\\} 0\n"}},
        TopCase{"TableInTheWorkingDirectory",
                "--once",
                true,
                {"^dvrcore .* pid [0-9]+ up [0-9:]+ +queue [0-9]+ peak [0-9]+ +busy [0-9]+%",
                 "\nPLUGIN +ID +RAISED/s +WRITES/s", "\nsink\\.so +0x00510000 ",
                 "\nsender\\.so +0x005E0000 "}}),
    CaseName());

} // namespace
} // namespace coretest
