// The console line format of the log sink: colours by level and the line layout.
#include "core/log_output.h"

#include <cstdio>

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
