// Process identity: the parent's user and groups, capabilities, the inherited socket.
#include "core/dvrcore.h"
#include "core/log_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef SECBIT_NO_SETUID_FIXUP
#define SECBIT_NO_SETUID_FIXUP (1 << 2)
#endif

namespace {

// Each bit is one capability number; SetCapabilities puts the same mask in the effective and
// permitted sets and empties the inheritable set.
constexpr uint32_t CAPABILITIES_AFTER_LOAD = 0x23000; // NET_ADMIN, NET_RAW, SYS_RAWIO
constexpr int GROUP_LIST_SIZE = 256;

/// The real user id of the parent process; 0 when its status cannot be read.
uid_t ParentUserId()
{
    // An unreadable status file yields no lines, so the loop never runs and the function returns
    // 0.
    std::ifstream status("/proc/" + std::to_string(getppid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        unsigned int uid = 0;
        // The pattern matches only the line that starts with "Uid:", and its first field is the
        // real user id.
        if (std::sscanf(line.c_str(), "Uid: %u", &uid) == 1) {
            return static_cast<uid_t>(uid);
        }
    }
    return 0;
}

} // namespace

void SetCapabilities(uint32_t mask)
{
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0; // the calling thread only
    // Version 3 takes two 32-bit words per set; data[1] stays zero, so capabilities numbered 32
    // and up are dropped.
    __user_cap_data_struct data[2]{};
    data[0].effective = mask;
    data[0].permitted = mask;
    // A refusal is only logged, and the thread keeps the sets it had.
    if (syscall(SYS_capset, &header, data) < 0) {
        const int err = errno;
        LogMessage(CORE_SOURCE_ID, CoreEventEntry, LOG_LEVEL_WARNING, "capset failed: %s",
                   std::strerror(err));
    }
}

bool dvrcore::Initialize(int pipe)
{
    plugins.AddName(CORE_SOURCE_ID, "core");
    // Files created from here on get no group or other permissions.
    umask(077);
    // Keeps the capability sets across the change away from uid 0; fails without CAP_SETPCAP.
    prctl(PR_SET_SECUREBITS, SECBIT_NO_SETUID_FIXUP, 0, 0, 0);

    const uid_t parentUid = ParentUserId();
    if (parentUid != getuid()) {
        errno = 0;
        const passwd* user = getpwuid(parentUid);
        if (user == nullptr) {
            const int err = errno;
            LogMessage(CORE_SOURCE_ID, CoreEventEntry, LOG_LEVEL_ERROR, "getpwuid failed: %s",
                       std::strerror(err));
            return false;
        }
        // Copy what is needed before the next call into the user database.
        const uid_t userId = user->pw_uid;
        const gid_t groupId = user->pw_gid;
        const std::string userName = user->pw_name;
        if (setuid(userId) < 0 || setgid(groupId) < 0) {
            const int err = errno;
            LogMessage(CORE_SOURCE_ID, CoreEventEntry, LOG_LEVEL_ERROR, "setuid/gid failed: %s",
                       std::strerror(err));
            return false;
        }
        gid_t groups[GROUP_LIST_SIZE];
        int count = GROUP_LIST_SIZE;
        // On entry count is the array's capacity and on return the number of groups found; a user
        // in more than 256 groups gives a negative result and Initialize fails.
        if (getgrouplist(userName.c_str(), groupId, groups, &count) < 0) {
            LogMessage(CORE_SOURCE_ID, CoreEventEntry, LOG_LEVEL_ERROR, "getgrouplist failed");
            return false;
        }
        if (setgroups(static_cast<size_t>(count), groups) < 0) {
            const int err = errno;
            LogMessage(CORE_SOURCE_ID, CoreEventEntry, LOG_LEVEL_ERROR, "setgroups failed: %s",
                       std::strerror(err));
            return false;
        }
    }
    // With a root parent, or an unreadable parent status, the capability sets are left as they
    // were.
    if (parentUid != 0) {
        SetCapabilities(CAPABILITIES_AFTER_LOAD);
    }

    // A failed adoption makes Initialize return false, so main exits with status 2.
    if (pipe != -1 && !parent.Adopt(pipe)) {
        LogMessage(CORE_SOURCE_ID, CoreEventEntry, LOG_LEVEL_ERROR, "failed to open ipc pipe");
        return false;
    }
    return true;
}
