// The console and syslog sink of log lines.
#include "core/console_log.h"

#include "core/log_output.h"
#include "plugins/plugin_host.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include <syslog.h>
#include <unistd.h>

void ConsoleLog::WriteLog(uint32_t sourceId, int32_t level, const char* text)
{
    // The terminal check is made once, on the first call, even when that call's text is null.
    static std::once_flag terminalChecked;
    static bool isTerminal = false;
    std::call_once(terminalChecked, [] { isTerminal = isatty(fileno(stdout)) != 0; });
    if (text == nullptr) {
        return;
    }
    // Errors reach syslog whether or not stdout is a terminal.
    if (level == LOG_LEVEL_ERROR) {
        syslog(LOG_CRIT, "%s", text);
    }
    if (!isTerminal) {
        return;
    }
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    const std::string name = names.SourceName(sourceId);
    // One write per line, so lines from different threads never interleave.
    char line[LOG_BUFFER_SIZE + 64];
    int length = FormatLogLine(line, sizeof(line), colorOutput, utc, name.c_str(), level, text);
    // A negative length means formatting failed, and nothing is printed.
    if (length < 0) {
        return;
    }
    // A length at or past the buffer size means the line was cut, so it is formatted again into a
    // string of length + 1 bytes and printed whole.
    if (static_cast<std::size_t>(length) < sizeof(line)) {
        std::fputs(line, stdout);
        return;
    }
    std::string longLine(static_cast<std::size_t>(length) + 1, '\0');
    FormatLogLine(longLine.data(), longLine.size(), colorOutput, utc, name.c_str(), level, text);
    std::fputs(longLine.c_str(), stdout);
}
