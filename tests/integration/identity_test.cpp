// Who the real core becomes: its parent's user and groups, the capabilities each of its threads
// keeps, the owner and mode of the files it writes, and the start-ups that identity problems end.
// Needs root. A parent other than this test is a process of its own between the test and the
// core, and a user database prepared for a case is bind-mounted in a private mount namespace, so
// the machine is left as it was.
#include "tests/integration/core_process.h"
#include "tests/integration/core_steps.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/pidfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace coretest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uid_t ROOT = 0;
constexpr uid_t NOBODY = 65534; // "nobody", whose primary group is 65534
constexpr uid_t UNKNOWN_USER = 54321;
constexpr gid_t TEST_GROUP = 4242;

constexpr uint64_t RAW_IO_AND_NETWORK = 0x23000; // CAP_NET_ADMIN, CAP_NET_RAW, CAP_SYS_RAWIO
constexpr uint64_t NETWORK = 0x3000;             // CAP_NET_ADMIN, CAP_NET_RAW

constexpr uint32_t KIND_STOP = 8;

constexpr const char* ROOT_NEEDED =
    "needs root: the core's parent changes its user and mounts a user database";

/// Who starts the core, and as whom.
enum class Launch {
    Unknown,
    AsRoot,         ///< this test, root, starts the core as root
    OrdinaryParent, ///< a parent that has become `user` starts the core as root
    SameUser,       ///< parent and core both run as `user`
    OrdinaryCore,   ///< this test, root, starts the core as `user`
};

/// What the harness's child does before it execs the core.
struct LaunchPlan {
    Launch launch = Launch::Unknown;
    uid_t user = ROOT;
    std::string groupFile;  ///< bind-mounted over /etc/group when not empty
    std::string passwdFile; ///< bind-mounted over /etc/passwd when not empty
};

// From here to LaunchOptions, the code runs in the harness's child between fork and exec:
// system calls only, on data prepared before the fork.

bool UsePreparedDatabases(const LaunchPlan& plan)
{
    if (plan.groupFile.empty() && plan.passwdFile.empty()) {
        return true;
    }
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return false;
    }
    if (!plan.groupFile.empty() &&
        mount(plan.groupFile.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) {
        return false;
    }
    return plan.passwdFile.empty() ||
           mount(plan.passwdFile.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0;
}

bool BecomeUser(uid_t user)
{
    return setgroups(0, nullptr) == 0 && setresgid(user, user, user) == 0 &&
           setresuid(user, user, user) == 0;
}

/// Forks the core off the calling process, which stays behind as its parent: it becomes
/// `parentUser` when given, only then lets the child go on, waits for it and leaves with its
/// status. Returns only in the child, which is to exec the core.
bool ForkCoreBelow(std::optional<uid_t> parentUser, int coreSocket)
{
    int release[2] = {-1, -1};
    if (pipe2(release, O_CLOEXEC) != 0) {
        return false;
    }
    const pid_t child = fork();
    if (child < 0) {
        return false;
    }
    if (child == 0) {
        close(release[1]);
        char byte = 0;
        ssize_t got = -1;
        do {
            got = read(release[0], &byte, 1);
        } while (got < 0 && errno == EINTR);
        close(release[0]);
        return got == 1; // end of file: the parent could not become its user
    }
    close(release[0]);
    close(coreSocket); // the core's end of the link is the core's alone
    if (parentUser && !BecomeUser(*parentUser)) {
        _exit(124);
    }
    const char byte = 1;
    if (write(release[1], &byte, 1) != 1) {
        _exit(124);
    }
    close(release[1]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            _exit(124);
        }
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

/// Start options with a parent socket and the launch `plan`.
StartOptions LaunchOptions(const CoreProcess& core, const LaunchPlan& plan)
{
    StartOptions options;
    options.withParent = true;
    options.beforeExec = [&core, plan] {
        if (!UsePreparedDatabases(plan)) {
            return false;
        }
        switch (plan.launch) {
        case Launch::OrdinaryParent:
            return ForkCoreBelow(plan.user, core.ParentDescriptorInCore());
        case Launch::SameUser:
            return BecomeUser(plan.user) &&
                   ForkCoreBelow(std::nullopt, core.ParentDescriptorInCore());
        case Launch::OrdinaryCore:
            return BecomeUser(plan.user);
        case Launch::AsRoot:
        case Launch::Unknown:
            break;
        }
        return true;
    };
    return options;
}

bool HasOwnParent(Launch launch)
{
    return launch == Launch::OrdinaryParent || launch == Launch::SameUser;
}

/// A group database in which "nobody" belongs to `count` groups besides its own, from 4242 up.
std::string GroupDatabase(int count)
{
    std::string text = "root:x:0:\nnogroup:x:65534:\n";
    for (int i = 0; i < count; ++i) {
        text +=
            "dvrtest" + std::to_string(i) + ":x:" + std::to_string(TEST_GROUP + i) + ":nobody\n";
    }
    return text;
}

/// A user database of root and nobody alone.
const std::string PASSWD_DATABASE = "root:x:0:0:root:/root:/bin/sh\n"
                                    "nobody:x:65534:65534:nobody:/nonexistent:/bin/false\n";

/// Writes a database into the test's directory, readable by every user; returns its path.
std::string WriteDatabase(const CoreProcess& core, const std::string& name,
                          const std::string& content)
{
    core.WriteFile(name, content);
    const std::string path = core.Root() + "/" + name;
    fs::permissions(path, static_cast<fs::perms>(0644));
    return path;
}

/// Kills a core that is not the harness's child at the end of a test: the harness's teardown
/// reaches only its parent. The pidfd names this process alone, even after it has ended.
class CoreKiller {
public:
    explicit CoreKiller(pid_t pid) : descriptor(pidfd_open(pid, 0)) {}
    CoreKiller(const CoreKiller&) = delete;
    CoreKiller& operator=(const CoreKiller&) = delete;
    CoreKiller(CoreKiller&&) = delete;
    CoreKiller& operator=(CoreKiller&&) = delete;
    ~CoreKiller()
    {
        if (descriptor >= 0) {
            pidfd_send_signal(descriptor, SIGKILL, nullptr, 0);
            close(descriptor);
        }
    }

private:
    int descriptor;
};

/// The core's process: the harness's child, or that child's one child.
std::optional<pid_t> CorePid(const CoreProcess& core, Launch launch)
{
    if (!HasOwnParent(launch)) {
        return core.Pid();
    }
    const std::string parent = std::to_string(core.Pid());
    std::ifstream children("/proc/" + parent + "/task/" + parent + "/children");
    pid_t child = 0;
    if (children >> child) {
        return child;
    }
    return std::nullopt;
}

/// The fields of a /proc status file by name ("Uid", "CapEff", ...), values trimmed.
std::map<std::string, std::string> ReadStatus(const std::string& path)
{
    std::map<std::string, std::string> fields;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        const auto value = line.find_first_not_of(" \t", colon + 1);
        fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
    }
    return fields;
}

std::vector<unsigned long> Numbers(const std::string& text)
{
    std::vector<unsigned long> numbers;
    std::istringstream in(text);
    for (unsigned long number = 0; in >> number;) {
        numbers.push_back(number);
    }
    return numbers;
}

/// "eff=0x... prm=0x... inh=0x..." from a status file's capability fields.
std::string CapabilitySets(const std::map<std::string, std::string>& status)
{
    std::ostringstream text;
    text << std::hex << "eff=0x" << std::stoull(status.at("CapEff"), nullptr, 16) << " prm=0x"
         << std::stoull(status.at("CapPrm"), nullptr, 16) << " inh=0x"
         << std::stoull(status.at("CapInh"), nullptr, 16);
    return text.str();
}

std::string CapabilitySets(uint64_t mask)
{
    std::ostringstream text;
    text << std::hex << "eff=0x" << mask << " prm=0x" << mask << " inh=0x0";
    return text.str();
}

/// The capability sets of the core's threads by role: "main" for the thread that runs main(),
/// else the thread's name. Threads of other names are left out.
std::map<std::string, std::string> ThreadCapabilities(pid_t pid, std::string& mainName)
{
    std::map<std::string, std::string> roles;
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& thread : fs::directory_iterator(task)) {
        const auto status = ReadStatus(thread.path().string() + "/status");
        if (status.count("CapEff") == 0) {
            continue; // ended meanwhile
        }
        std::string role = status.at("Name");
        if (thread.path().filename() == std::to_string(pid)) {
            mainName = role;
            role = "main";
        } else if (role != "dvrcore-io" && role != "dvrcore-worker" && role != "dvrcore-reader") {
            continue;
        }
        roles[role] = CapabilitySets(status);
    }
    return roles;
}

// ---------------------------------------------------------------------------------------------
// A core that starts

struct IdentityCase {
    const char* name;
    Launch launch;
    uid_t user; ///< the launch's user, and the user and group the core ends with
    /// Groups the core ends with; nothing: the same as this test's.
    std::optional<std::set<unsigned long>> groups;
    /// Sets of the I/O and worker threads (started before the plugins are opened) and of the
    /// main and reader threads (after); nothing: the same as this test's.
    std::optional<uint64_t> earlyCapabilities;
    std::optional<uint64_t> lateCapabilities;
    int refusedCapabilityChanges; ///< "capset failed" lines
};

CORETEST_PRINT_AS_NAME(IdentityCase);
class CoreIdentity : public testing::TestWithParam<IdentityCase> {};

// The core runs as its parent's user with that user's groups from the group database (where
// nobody is also in group 4242). A core made an ordinary user keeps network administration, raw
// sockets and raw I/O on the threads started before its plugins are opened, and loses raw I/O on
// the main thread and those it starts afterwards; one that cannot change its capabilities says
// so and runs on. Its files are its user's, for no one else.
TEST_P(CoreIdentity, FollowsTheParent)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << ROOT_NEEDED;
    }
    const IdentityCase& param = GetParam();
    CoreProcess core;
    core.AddPlugin("caps.so", "worker 1\nreader 1\n");
    LaunchPlan plan{param.launch, param.user, {}, {}};
    if (param.launch != Launch::AsRoot) {
        plan.groupFile = WriteDatabase(core, "group", GroupDatabase(1));
    }
    core.Start(LaunchOptions(core, plan));
    ASSERT_TRUE(IdentifyUntilOpened(core, "caps"));
    ASSERT_TRUE(core.WaitForOutput(STARTED)) << core.Diagnostics();
    ASSERT_TRUE(core.WaitForJournal("caps worker-start")) << core.Diagnostics();
    ASSERT_TRUE(core.WaitForJournal("caps reader-start")) << core.Diagnostics();
    const auto pid = CorePid(core, param.launch);
    ASSERT_TRUE(pid) << core.Diagnostics();
    std::optional<CoreKiller> killer;
    if (HasOwnParent(param.launch)) {
        killer.emplace(*pid);
    }

    const auto own = ReadStatus("/proc/self/status");
    const auto status = ReadStatus("/proc/" + std::to_string(*pid) + "/status");
    const std::vector<unsigned long> ids(4, param.user);
    EXPECT_EQ(Numbers(status.at("Uid")), ids);
    EXPECT_EQ(Numbers(status.at("Gid")), ids);
    const auto groups = Numbers(status.at("Groups"));
    const auto ownGroups = Numbers(own.at("Groups"));
    EXPECT_EQ(std::set<unsigned long>(groups.begin(), groups.end()),
              param.groups.value_or(std::set<unsigned long>(ownGroups.begin(), ownGroups.end())));

    const std::string early =
        param.earlyCapabilities ? CapabilitySets(*param.earlyCapabilities) : CapabilitySets(own);
    const std::string late =
        param.lateCapabilities ? CapabilitySets(*param.lateCapabilities) : CapabilitySets(own);
    std::string mainName;
    EXPECT_EQ(ThreadCapabilities(*pid, mainName),
              (std::map<std::string, std::string>{{"dvrcore-io", early},
                                                  {"dvrcore-worker", early},
                                                  {"main", late},
                                                  {"dvrcore-reader", late}}));
    EXPECT_EQ(mainName, "dvrcore");

    for (const char* file : {"core.xml", "plugins.xml"}) {
        struct stat info {};
        ASSERT_EQ(stat((core.WorkDir() + "/" + file).c_str(), &info), 0) << file;
        EXPECT_EQ(info.st_mode & 07777, 0600u) << file;
        EXPECT_EQ(info.st_uid, param.user) << file;
    }

    ASSERT_TRUE(core.SendPacket(BuildPacket(0, KIND_STOP, 0)));
    const auto exit = core.WaitExit();
    ASSERT_TRUE(exit) << core.Diagnostics();
    EXPECT_EQ(DescribeStatus(*exit), "exit 0") << core.Diagnostics();

    // The whole output is in once the core has ended.
    int refused = 0;
    for (const auto& line : core.LogLines()) {
        if (line.text.find("capset failed") != std::string::npos) {
            ++refused;
            EXPECT_EQ(line.text, "capset failed: Operation not permitted");
            EXPECT_EQ(line.colour, 3) << "a warning is yellow";
            EXPECT_EQ(line.name, "core  ");
        }
    }
    EXPECT_EQ(refused, param.refusedCapabilityChanges) << core.Diagnostics();
}

INSTANTIATE_TEST_SUITE_P(
    Identity, CoreIdentity,
    testing::Values(
        IdentityCase{"RootParentAndRootCore", Launch::AsRoot, ROOT, std::nullopt, std::nullopt,
                     std::nullopt, 0},
        IdentityCase{"OrdinaryParentOfARootCore", Launch::OrdinaryParent, NOBODY,
                     std::set<unsigned long>{NOBODY, TEST_GROUP}, RAW_IO_AND_NETWORK, NETWORK, 0},
        // Both capability changes are tried and refused; the group database is not consulted.
        IdentityCase{"SameOrdinaryUser", Launch::SameUser, NOBODY, std::set<unsigned long>{}, 0, 0,
                     2}),
    CaseName());

// ---------------------------------------------------------------------------------------------
// A core that cannot start

struct RefusedCase {
    const char* name;
    Launch launch;
    uid_t user;
    int groupsOfNobody; ///< groups of a prepared group database; 0: the system's
    bool ownPasswd;     ///< a prepared user database of root and nobody alone
    const char* logged; ///< the start of the error line
};

CORETEST_PRINT_AS_NAME(RefusedCase);
class RefusedIdentity : public testing::TestWithParam<RefusedCase> {};

// An identity the core cannot take on ends initialisation with one error line, "failed to
// initialize core" on standard error and status 2, before any plugin is loaded.
TEST_P(RefusedIdentity, EndsTheStartWithStatus2)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << ROOT_NEEDED;
    }
    const RefusedCase& param = GetParam();
    CoreProcess core;
    core.AddPlugin("caps.so", "worker 1\n");
    LaunchPlan plan{param.launch, param.user, {}, {}};
    if (param.groupsOfNobody > 0) {
        plan.groupFile = WriteDatabase(core, "group", GroupDatabase(param.groupsOfNobody));
    }
    if (param.ownPasswd) {
        plan.passwdFile = WriteDatabase(core, "passwd", PASSWD_DATABASE);
    }
    core.Start(LaunchOptions(core, plan));
    const auto status = core.WaitExit();
    ASSERT_TRUE(status) << core.Diagnostics();
    EXPECT_EQ(DescribeStatus(*status), "exit 2") << core.Diagnostics();
    EXPECT_EQ(core.Stderr(), "failed to initialize core\n");

    std::vector<LogLine> errors;
    for (const auto& line : core.LogLines()) {
        if (line.colour == 1) {
            errors.push_back(line);
        }
    }
    ASSERT_EQ(errors.size(), 1u) << core.Diagnostics();
    EXPECT_EQ(errors[0].text.rfind(param.logged, 0), 0u) << errors[0].text;
    EXPECT_EQ(errors[0].name, "core  ");
    EXPECT_TRUE(core.JournalLines().empty()) << core.Diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Identity, RefusedIdentity,
                         testing::Values(
                             // It would have to become root again.
                             RefusedCase{"OrdinaryCoreOfARootParent", Launch::OrdinaryCore, NOBODY,
                                         0, false, "setuid/gid failed: Operation not permitted"},
                             // 301 groups with its own: more than the 256 the core has room for.
                             RefusedCase{"ParentInMoreThan256Groups", Launch::OrdinaryParent,
                                         NOBODY, 300, false, "getgrouplist failed"},
                             RefusedCase{"ParentUserUnknown", Launch::OrdinaryParent, UNKNOWN_USER,
                                         0, true, "getpwuid failed: "}),
                         CaseName());

} // namespace
} // namespace coretest
