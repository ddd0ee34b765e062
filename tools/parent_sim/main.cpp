// parent_sim: plays the parent service (zorover) for one run of the core.
//
// It opens socketpair(AF_UNIX, SOCK_SEQPACKET), starts the core with its end of the pair as the
// one argument and a pseudo-terminal as its console (so the core logs in colour), identifies
// itself (packet kind 7, "zorover\0<version>"), asks the status responder for counters every
// second, sends one time-range query for the recordings, and after the duration (or on Ctrl-C)
// holds the camera and stops the core with a stop packet (kind 8). Then it reports how the core
// ended and what the example plugins counted.
#include "core/dvrcore_version.h"
#include "tools/parent_sim/parent_session.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace {

void PrintUsage(const char* program)
{
    std::fprintf(
        stderr,
        "usage: %s --core <dvrcore> [options]\n"
        "  --core PATH         the core program; its plugins/ folder is beside it\n"
        "  --workdir DIR       the core's working directory (default: .)\n"
        "  --duration SECONDS  stop the core after this long (default 10; 0: on Ctrl-C)\n"
        "  --query-at SECONDS  when to query the recordings (default: half the duration)\n"
        "  --batch             no live view; print key=value lines at the end\n"
        "  --console-log FILE  also copy the core's console output to FILE\n"
        "  --parent-version V  version in the identification (default " DVRCORE_RELEASE_TEXT
        "-sim;\n"
        "                      empty: none, and plugins.xml gets no Library element)\n"
        "  --no-identify       send no identification packet\n"
        "  --until KEY>=N      stop once the status replies show KEY at N or more (and the\n"
        "                      recording query is answered); repeatable; the duration\n"
        "                      is then the deadline\n",
        program);
}

bool ParseCondition(const std::string& text, std::pair<std::string, uint64_t>& condition)
{
    const std::size_t at = text.find(">=");
    if (at == std::string::npos || at == 0 || at + 2 == text.size()) {
        return false;
    }
    char* end = nullptr;
    condition.first = text.substr(0, at);
    condition.second = std::strtoull(text.c_str() + at + 2, &end, 10);
    return *end == '\0';
}

bool ParseNumber(const char* text, double& value)
{
    char* end = nullptr;
    value = std::strtod(text, &end);
    return end != text && *end == '\0' && value >= 0;
}

} // namespace

int main(int argc, char** argv)
{
    ParentOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--batch") {
            options.batch = true;
        } else if (argument == "--no-identify") {
            options.identify = false;
        } else if (argument == "--core" && hasValue) {
            options.corePath = argv[++i];
        } else if (argument == "--workdir" && hasValue) {
            options.workDir = argv[++i];
        } else if (argument == "--console-log" && hasValue) {
            options.consoleLog = argv[++i];
        } else if (argument == "--parent-version" && hasValue) {
            options.parentVersion = argv[++i];
        } else if (argument == "--duration" && hasValue &&
                   ParseNumber(argv[i + 1], options.durationSeconds)) {
            ++i;
        } else if (argument == "--until" && hasValue) {
            std::pair<std::string, uint64_t> condition;
            if (!ParseCondition(argv[++i], condition)) {
                PrintUsage(argv[0]);
                return 2;
            }
            options.until.push_back(condition);
        } else if (argument == "--query-at" && hasValue &&
                   ParseNumber(argv[i + 1], options.queryAtSeconds)) {
            ++i;
        } else {
            PrintUsage(argv[0]);
            return 2;
        }
    }
    if (options.corePath.empty()) {
        PrintUsage(argv[0]);
        return 2;
    }
    // The core starts in its working directory: a relative program path would no longer hold.
    for (std::string* path : {&options.corePath, &options.workDir}) {
        char* resolved = realpath(path->c_str(), nullptr);
        if (resolved == nullptr) {
            std::fprintf(stderr, "parent_sim: %s: %s\n", path->c_str(), std::strerror(errno));
            return 2;
        }
        *path = resolved;
        std::free(resolved);
    }
    ParentSession session(options);
    return session.Run();
}
