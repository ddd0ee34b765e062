// Log output of the real binary: console colours and names, and which lines reach syslog.
#include "tests/integration/core_process.h"
#include "tests/integration/core_steps.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace coretest {
namespace {

/// A datagram socket of the test's own that the core reaches as /dev/log: the core is started
/// in a private mount namespace where the socket is bind-mounted over /dev/log (or, when this
/// machine has no /dev/log to mount over, a folder holding it over /dev). The machine's own
/// /dev/log is never touched.
class SyslogCapture {
public:
    explicit SyslogCapture(const std::string& directory)
        : devDir(directory + "/dev"), socketPath(devDir + "/log")
    {
        std::filesystem::create_directories(devDir);
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
            throw std::runtime_error("cannot bind " + socketPath);
        }
        chmod(socketPath.c_str(), 0666);
        struct stat status {};
        overDevLog = stat("/dev/log", &status) == 0;
    }
    SyslogCapture(const SyslogCapture&) = delete;
    SyslogCapture& operator=(const SyslogCapture&) = delete;
    SyslogCapture(SyslogCapture&&) = delete;
    SyslogCapture& operator=(SyslogCapture&&) = delete;
    ~SyslogCapture() { close(fd); }

    /// Whether this process may make a private mount namespace (tried in a throw-away child).
    static bool Available()
    {
        const pid_t child = fork();
        if (child == 0) {
            _exit(unshare(CLONE_NEWNS) == 0 &&
                          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
                      ? 0
                      : 1);
        }
        int status = 0;
        return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    }

    /// For StartOptions::beforeExec: system calls only.
    std::function<bool()> EnterNamespace() const
    {
        return [dev = devDir, socket = socketPath, replaceFile = overDevLog] {
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                return false;
            }
            return replaceFile ? mount(socket.c_str(), "/dev/log", nullptr, MS_BIND, nullptr) == 0
                               : mount(dev.c_str(), "/dev", nullptr, MS_BIND, nullptr) == 0;
        };
    }

    /// Every datagram already received. Syslog sends synchronously, so once the core has
    /// exited everything it sent is here.
    std::vector<std::string> Drain() const
    {
        std::vector<std::string> messages;
        char buffer[4096];
        for (;;) {
            const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got <= 0) {
                return messages;
            }
            messages.emplace_back(buffer, static_cast<std::size_t>(got));
        }
    }

private:
    std::string devDir;
    std::string socketPath;
    bool overDevLog = false;
    int fd = -1;
};

// "<10>": LOG_CRIT (2) in the default facility LOG_USER (8).
constexpr const char* CRITICAL_USER_PRIORITY = "<10>";

std::vector<std::string> Containing(const std::vector<std::string>& messages,
                                    const std::string& text)
{
    std::vector<std::string> found;
    for (const auto& message : messages) {
        if (message.find(text) != std::string::npos) {
            found.push_back(message);
        }
    }
    return found;
}

TEST(Syslog, FailedInitialisationIsSentAtCriticalPriority)
{
    if (!SyslogCapture::Available()) {
        GTEST_SKIP() << "no private mount namespaces here";
    }
    CoreProcess core;
    SyslogCapture syslog(core.Root());
    StartOptions options;
    options.arguments = {"77"};
    options.beforeExec = syslog.EnterNamespace();
    core.Start(options);

    const auto status = core.WaitExit();
    ASSERT_TRUE(status) << core.Diagnostics();
    ASSERT_EQ(DescribeStatus(*status), "exit 2") << core.Diagnostics();
    const auto messages = syslog.Drain();
    const auto found = Containing(messages, "failed to open ipc pipe");
    ASSERT_EQ(found.size(), 1u) << testing::PrintToString(messages);
    EXPECT_EQ(found[0].rfind(CRITICAL_USER_PRIORITY, 0), 0u) << found[0];
}

TEST(Syslog, OnlyLevel100LinesAreSent)
{
    if (!SyslogCapture::Available()) {
        GTEST_SKIP() << "no private mount namespaces here";
    }
    CoreProcess core;
    SyslogCapture syslog(core.Root());
    core.AddPlugin("noisy.so", "raise open class=0x40 type=0x2 level=99 text=line at 99\n"
                               "raise open class=0x40 type=0x2 level=100 text=line at 100\n"
                               "raise open class=0x40 type=0x2 level=101 text=line at 101\n"
                               "raise open class=0x40 type=0x2 level=0 text=line at 0\n");
    StartOptions options;
    options.beforeExec = syslog.EnterNamespace();
    core.Start(options);
    ASSERT_TRUE(core.WaitForOutput(STARTED)) << core.Diagnostics();
    core.Signal(SIGTERM);
    const auto status = core.WaitExit();
    ASSERT_TRUE(status) << core.Diagnostics();
    EXPECT_EQ(DescribeStatus(*status), "exit 0");

    // The start and stop lines (level 25) and the other levels stay off syslog.
    const auto messages = syslog.Drain();
    ASSERT_EQ(messages.size(), 1u) << testing::PrintToString(messages);
    EXPECT_NE(messages[0].find("line at 100"), std::string::npos) << messages[0];
    EXPECT_EQ(messages[0].rfind(CRITICAL_USER_PRIORITY, 0), 0u) << messages[0];
    // Level 100 is printed on the terminal as well.
    const auto printed = core.FindLogLine("line at 100");
    ASSERT_TRUE(printed) << core.Diagnostics();
    EXPECT_EQ(printed->colour, 1);
}

struct LevelCase {
    int32_t level;
    const char* source; // script value, or nullptr for the plugin's own id
    int colour;         // -1: plain line
    const char* name;
};

// The colour is chosen by level / 25; levels above 100 and negative ones print plainly. The name
// column holds the source's name: a plugin's lower-cased stem cut to six characters, "core" for
// CORE_SOURCE_ID, "?" for an id nobody has.
TEST(ConsoleLog, ColourFollowsLevelAndNameFollowsSource)
{
    const std::vector<LevelCase> cases = {
        {0, nullptr, 5, "longna"},     {24, nullptr, 5, "longna"},  {25, nullptr, 2, "longna"},
        {49, nullptr, 2, "longna"},    {50, nullptr, 3, "longna"},  {74, nullptr, 3, "longna"},
        {75, nullptr, 1, "longna"},    {99, nullptr, 1, "longna"},  {100, nullptr, 1, "longna"},
        {101, nullptr, -1, "longna"},  {-1, nullptr, -1, "longna"}, {25, "12345", 2, "?     "},
        {25, "80000000", 2, "core  "},
    };
    CoreProcess core;
    std::string script;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        script += "raise open class=0x40 type=0x2 level=" + std::to_string(cases[i].level) +
                  (cases[i].source != nullptr ? std::string(" source=") + cases[i].source : "") +
                  " text=case " + std::to_string(i) + "\n";
    }
    core.AddPlugin("LongNamePlugin.so", script);
    core.Start();
    ASSERT_TRUE(core.WaitForOutput(STARTED)) << core.Diagnostics();

    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("level " + std::to_string(cases[i].level) + " source " +
                     (cases[i].source != nullptr ? cases[i].source : "own"));
        const auto line = core.FindLogLine("case " + std::to_string(i));
        ASSERT_TRUE(line) << core.Diagnostics();
        EXPECT_EQ(line->colour, cases[i].colour);
        EXPECT_EQ(line->name, cases[i].name);
    }
    const auto loaded = core.FindLogLine("Core: Loaded plugin: LongNamePlugin.so");
    ASSERT_TRUE(loaded) << core.Diagnostics();
    EXPECT_EQ(loaded->colour, 5) << "level 0 is printed, in magenta";
    EXPECT_EQ(loaded->name, "core  ");
}

// Level 0 ends at the console: it is printed but never routed, and the sender's result word is
// left as it was. Other levels are routed to subscribers that accept writes.
TEST(ConsoleLog, LevelZeroIsPrintedButNotRouted)
{
    CoreProcess core;
    core.AddPlugin("sender.so", "raise open class=0x40 type=0x2 level=0 text=detail line\n"
                                "raise open class=0x40 type=0x2 level=50 text=warning line\n");
    core.AddPlugin("tap.so", "write 1\nmask 6 FFFFFFFF\n");
    core.Start();
    ASSERT_TRUE(core.WaitForOutput(STARTED)) << core.Diagnostics();
    ASSERT_TRUE(core.WaitForJournal("text=warning line")) << core.Diagnostics();
    core.Signal(SIGTERM);
    const auto status = core.WaitExit();
    ASSERT_TRUE(status) << core.Diagnostics();
    EXPECT_EQ(DescribeStatus(*status), "exit 0");

    EXPECT_TRUE(core.FindLogLine("detail line")) << core.Diagnostics();
    const auto journal = core.Journal();
    std::vector<std::string> raised;
    for (const auto& entry : journal) {
        if (entry.stem == "tap" && entry.call == "Write") {
            EXPECT_NE(entry.Field("level"), "0") << entry.line;
        }
        if (entry.stem == "sender" && entry.call == "raised") {
            raised.push_back(entry.Field("result"));
        }
    }
    // The sender's answer word starts at -99: level 0 leaves it, level 50 is accepted with 0.
    EXPECT_EQ(raised, (std::vector<std::string>{"-99", "0"})) << core.Diagnostics();
}

} // namespace
} // namespace coretest
