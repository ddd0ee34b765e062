// Log call and log sink: every line travels as a log event, and the sink prints it.
#include "core/log_output.h"

#include "core/dvrcore.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include <syslog.h>
#include <unistd.h>

int32_t LogMessage(uint32_t sourceId, EventEntry entry, int32_t level, const char* format, ...)
{
    if (entry == nullptr) {
        return 0;
    }
    char text[LOG_BUFFER_SIZE];
    va_list arguments;
    va_start(arguments, format);
    int length = std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    if (length < 0) {
        text[0] = '\0';
        length = 0;
    }
    std::size_t kept = std::min<std::size_t>(static_cast<std::size_t>(length), sizeof(text) - 1);
    _EventParmsIn in = MakeLogRecord(sourceId, level, text, kept);
    _EventParmsOut out{};
    out.size = sizeof(out);
    out.version = 1;
    return entry(&in, &out);
}

_EventParmsIn MakeLogRecord(uint32_t sourceId, int32_t level, const char* text, std::size_t length)
{
    _EventParmsIn in{};
    in.size = sizeof(in);
    in.version = 1;
    in.dataLength = static_cast<uint32_t>(length + 1);
    in.data = const_cast<char*>(text);
    in.sourceId = sourceId;
    in.eventClass = EVENT_CLASS_LOG;
    in.dataType = EVENT_DATA_CORE | EVENT_DATA_TEXT;
    in.level = level;
    return in;
}

int LogColorCode(int32_t level)
{
    static const int colors[] = {5, 2, 3, 1, 1}; // magenta, green, yellow, red, red
    uint32_t unsignedLevel = static_cast<uint32_t>(level);
    if (unsignedLevel > LOG_LEVEL_ERROR) {
        return -1;
    }
    return colors[unsignedLevel / 25];
}

int FormatLogLine(char* buffer, std::size_t size, bool colored, const std::tm& time,
                  const char* name, int32_t level, const char* text)
{
    int color = colored ? LogColorCode(level) : -1;
    if (color >= 0) {
        return std::snprintf(buffer, size, "\x1b[3%dm%02d:%02d:%02d\x1b[36m %-6.6s\x1b[0m %s\n",
                             color, time.tm_hour, time.tm_min, time.tm_sec, name, text);
    }
    return std::snprintf(buffer, size, "%02d:%02d:%02d %-6.6s %s\n", time.tm_hour, time.tm_min,
                         time.tm_sec, name, text);
}

void dvrcore::WriteLog(uint32_t sourceId, int32_t level, const char* text)
{
    static std::once_flag terminalChecked;
    static bool isTerminal = false;
    std::call_once(terminalChecked, [] { isTerminal = isatty(fileno(stdout)) != 0; });
    if (text == nullptr) {
        return;
    }
    if (level == LOG_LEVEL_ERROR) {
        syslog(LOG_CRIT, "%s", text);
    }
    if (!isTerminal) {
        return;
    }
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    const std::string name = SourceName(sourceId);
    // One write per line, so lines from different threads never interleave.
    char line[LOG_BUFFER_SIZE + 64];
    int length = FormatLogLine(line, sizeof(line), colorOutput, utc, name.c_str(), level, text);
    if (length < 0) {
        return;
    }
    if (static_cast<std::size_t>(length) < sizeof(line)) {
        std::fputs(line, stdout);
        return;
    }
    std::string longLine(static_cast<std::size_t>(length) + 1, '\0');
    FormatLogLine(longLine.data(), longLine.size(), colorOutput, utc, name.c_str(), level, text);
    std::fputs(longLine.c_str(), stdout);
}

std::string dvrcore::SourceName(uint32_t sourceId)
{
    std::shared_lock<std::shared_mutex> lock(pluginsMutex);
    auto found = pluginNames.find(sourceId);
    return found == pluginNames.end() ? std::string("?") : found->second;
}
