// parent_sim: plays the parent service (zorover) for one run of the core.
//
// It opens socketpair(AF_UNIX, SOCK_SEQPACKET), starts the core with its end of the pair as the
// one argument and a pseudo-terminal as its console (so the core logs in colour), identifies
// itself (packet kind 7, "zorover\0<version>"), asks the status responder for counters every
// second, sends one time-range query for the recordings, and after the duration (or on Ctrl-C)
// holds the camera and stops the core with a stop packet (kind 8). Then it reports how the core
// ended and what the example plugins counted.
//
// For a plugin of your own: --packet sends it a packet once the core has started, and every
// packet that comes back is printed as an answer; --no-demo leaves out the demo's traffic.
#include "core/dvrcore_version.h"
#include "tools/parent_sim/parent_session.h"

#include <cctype>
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
        "                      is then the deadline\n"
        "  --packet TARGET:KIND:HEX\n"
        "                      once the core has started, send a packet: target and kind\n"
        "                      words (0x for hex), payload in hex digits (may be empty); its\n"
        "                      word is the next sequence number; repeatable, sent in order.\n"
        "                      TARGET is the plugin's id shifted: (id << 4) & 0xFFF00000\n"
        "  --answers N         stop once N packets other than the demo's have come back (each\n"
        "                      is printed); the duration is then the deadline\n"
        "  --no-demo           none of the demo's traffic: no status or recording queries, no\n"
        "                      holding the camera before the stop packet\n",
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

/// A 32-bit word, decimal or 0x hex, and nothing after it.
bool ParseWord(const std::string& text, uint32_t& value)
{
    if (text.empty() || text[0] == '-' || text[0] == '+') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long number = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || number > 0xFFFFFFFFull) {
        return false;
    }
    value = static_cast<uint32_t>(number);
    return true;
}

/// TARGET:KIND:HEX, the payload no longer than a packet allows.
bool ParsePacket(const std::string& text, OutgoingPacket& packet)
{
    const std::size_t first = text.find(':');
    const std::size_t second = first == std::string::npos ? first : text.find(':', first + 1);
    if (second == std::string::npos || !ParseWord(text.substr(0, first), packet.target) ||
        !ParseWord(text.substr(first + 1, second - first - 1), packet.kind)) {
        return false;
    }
    const std::string hex = text.substr(second + 1);
    if (hex.size() % 2 != 0 ||
        hex.size() / 2 > PARENT_PACKET_MAX_LENGTH - PARENT_PACKET_HEADER_LENGTH) {
        return false;
    }
    packet.payload.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const std::string digits = hex.substr(i, 2);
        if (std::isxdigit(static_cast<unsigned char>(digits[0])) == 0 ||
            std::isxdigit(static_cast<unsigned char>(digits[1])) == 0) {
            return false;
        }
        packet.payload.push_back(static_cast<uint8_t>(std::strtoul(digits.c_str(), nullptr, 16)));
    }
    return true;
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
        } else if (argument == "--no-demo") {
            options.demoTraffic = false;
        } else if (argument == "--packet" && hasValue) {
            OutgoingPacket packet;
            if (!ParsePacket(argv[++i], packet)) {
                std::fprintf(stderr, "parent_sim: --packet %s: not TARGET:KIND:HEX\n", argv[i]);
                PrintUsage(argv[0]);
                return 2;
            }
            options.packets.push_back(std::move(packet));
        } else if (argument == "--answers" && hasValue) {
            uint32_t count = 0;
            if (!ParseWord(argv[++i], count) || count == 0) {
                PrintUsage(argv[0]);
                return 2;
            }
            options.answersWanted = count;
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
