// dvrcore-top: the live view of a running core, from its status socket.
//
//   dvrcore-top [--pid N | --dir DIR] [--once] [--json | --prometheus]
//
// The core serves one snapshot per connection on "dvrcore-<pid>.sock" in its working directory,
// to its own user and root. Without --pid or --dir the core is the one whose socket is the only
// dvrcore-*.sock in the current directory, or else the only process whose program file is named
// dvrcore. The view takes a snapshot every second and shows rates over that second, like top;
// --once prints one view (two snapshots a second apart) and ends; --json prints one snapshot as
// the core wrote it; --prometheus one snapshot in the Prometheus text exposition format.
//
// Exit status: 0 done; 1 bad usage; 2 no core found, or its socket could not be read.
#include "tools/dvrcore_top/status_reader.h"
#include "tools/dvrcore_top/status_text.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr int READ_TIMEOUT_MS = 5000;

bool IsNumber(const char* text)
{
    if (*text == '\0') {
        return false;
    }
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') {
            return false;
        }
    }
    return true;
}

std::string ReadLink(const std::string& path)
{
    char target[4096];
    const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

/// The sockets named dvrcore-<pid>.sock in `directory` (not a core's dvrcore-<pid>-final.sock,
/// which answers only once the core has stopped).
std::vector<std::string> SocketsIn(const std::string& directory)
{
    std::vector<std::string> found;
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) {
        return found;
    }
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.rfind("dvrcore-", 0) == 0 && name.size() > 13 &&
            name.compare(name.size() - 5, 5, ".sock") == 0 &&
            IsNumber(name.substr(8, name.size() - 13).c_str())) {
            found.push_back(directory + "/" + name);
        }
    }
    closedir(dir);
    return found;
}

/// The pids of the processes whose program file is named dvrcore.
std::vector<long> CorePids()
{
    std::vector<long> pids;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return pids;
    }
    while (const dirent* entry = readdir(proc)) {
        if (!IsNumber(entry->d_name)) {
            continue;
        }
        std::string exe = ReadLink(std::string("/proc/") + entry->d_name + "/exe");
        const std::string deleted = " (deleted)";
        if (exe.size() > deleted.size() &&
            exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0) {
            exe.resize(exe.size() - deleted.size());
        }
        const std::size_t slash = exe.rfind('/');
        if (exe.substr(slash == std::string::npos ? 0 : slash + 1) == "dvrcore") {
            pids.push_back(std::strtol(entry->d_name, nullptr, 10));
        }
    }
    closedir(proc);
    return pids;
}

std::string SocketOfPid(long pid)
{
    return StatusSocketPath(ReadLink("/proc/" + std::to_string(pid) + "/cwd"), pid, false);
}

/// The socket to read, or "" with the reason printed.
std::string FindSocket(long pid, const std::string& directory)
{
    if (pid > 0) {
        return SocketOfPid(pid);
    }
    if (directory.empty()) {
        // The current directory's one socket first: it names the core as well as a pid does.
        const std::vector<std::string> here = SocketsIn(".");
        if (here.size() == 1) {
            return here.front();
        }
        const std::vector<long> pids = CorePids();
        if (pids.size() == 1) {
            return SocketOfPid(pids.front());
        }
        if (pids.size() > 1) {
            std::fprintf(stderr, "dvrcore-top: %zu cores run; choose one with --pid:", pids.size());
            for (const long each : pids) {
                std::fprintf(stderr, " %ld", each);
            }
            std::fprintf(stderr, "\n");
            return {};
        }
    }
    const std::string where = directory.empty() ? "." : directory;
    const std::vector<std::string> sockets = SocketsIn(where);
    if (sockets.size() == 1) {
        return sockets.front();
    }
    std::fprintf(stderr, "dvrcore-top: %s in %s; name the core with --pid\n",
                 sockets.empty() ? "no dvrcore-*.sock" : "more than one dvrcore-*.sock",
                 where.c_str());
    return {};
}

/// One snapshot's text, or nothing with the reason printed.
std::optional<std::string> ReadSnapshot(const std::string& path)
{
    StatusReader reader;
    if (!reader.Start(path, true)) {
        std::fprintf(stderr, "dvrcore-top: %s\n", reader.Error().c_str());
        return std::nullopt;
    }
    while (reader.Read() == StatusReader::Progress::Reading) {
        pollfd ready{reader.Fd(), POLLIN, 0};
        const int polled = poll(&ready, 1, READ_TIMEOUT_MS);
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled <= 0) {
            std::fprintf(stderr, "dvrcore-top: no answer from %s\n", path.c_str());
            return std::nullopt;
        }
    }
    if (reader.Text().empty()) {
        std::fprintf(stderr, "dvrcore-top: %s closed without a snapshot (another user's core?)\n",
                     path.c_str());
        return std::nullopt;
    }
    return reader.Text();
}

std::optional<Snapshot> ReadParsed(const std::string& path)
{
    const std::optional<std::string> text = ReadSnapshot(path);
    if (!text) {
        return std::nullopt;
    }
    std::optional<Snapshot> snapshot = ParseSnapshot(*text);
    if (!snapshot) {
        std::fprintf(stderr, "dvrcore-top: %s sent something that is not a snapshot\n",
                     path.c_str());
    }
    return snapshot;
}

int Usage()
{
    std::fprintf(stderr,
                 "usage: dvrcore-top [--pid N | --dir DIR] [--once] [--json | --prometheus]\n");
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    long pid = 0;
    std::string directory;
    bool once = false;
    bool json = false;
    bool prometheus = false;
    for (int index = 1; index < argc; ++index) {
        const std::string argument = argv[index];
        if (argument == "--pid" && index + 1 < argc && IsNumber(argv[index + 1])) {
            pid = std::strtol(argv[++index], nullptr, 10);
        } else if (argument == "--dir" && index + 1 < argc) {
            directory = argv[++index];
        } else if (argument == "--once") {
            once = true;
        } else if (argument == "--json") {
            json = true;
        } else if (argument == "--prometheus") {
            prometheus = true;
        } else if (argument == "-h" || argument == "--help") {
            Usage();
            return 0;
        } else {
            return Usage();
        }
    }
    if (json && prometheus) {
        return Usage();
    }
    const std::string path = FindSocket(pid, directory);
    if (path.empty()) {
        return 2;
    }
    if (json) {
        const std::optional<std::string> text = ReadSnapshot(path);
        if (!text) {
            return 2;
        }
        std::fputs(text->c_str(), stdout);
        return 0;
    }
    if (prometheus) {
        const std::optional<Snapshot> snapshot = ReadParsed(path);
        if (!snapshot) {
            return 2;
        }
        std::fputs(FormatPrometheus(*snapshot).c_str(), stdout);
        return 0;
    }
    std::optional<Snapshot> before = ReadParsed(path);
    if (!before) {
        return 2;
    }
    auto beforeTime = std::chrono::steady_clock::now();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::optional<Snapshot> now = ReadParsed(path);
        if (!now) {
            return 2; // the core has stopped
        }
        const auto nowTime = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(nowTime - beforeTime).count();
        const std::string table = FormatTable(*now, &*before, seconds);
        if (once) {
            std::fputs(table.c_str(), stdout);
            return 0;
        }
        // Clear the screen and go home, then the view.
        std::fputs("\x1b[H\x1b[2J", stdout);
        std::fputs(table.c_str(), stdout);
        std::fflush(stdout);
        before = std::move(now);
        beforeTime = nowTime;
    }
}
