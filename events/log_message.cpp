// The log call: every line of the core travels as a log event, like a plugin's.
#include "events/log_message.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

int32_t LogMessage(uint32_t sourceId, EventEntry entry, int32_t level, const char* format, ...)
{
    // A null entry gives 0 and nothing is formatted.
    if (entry == nullptr) {
        return 0;
    }
    char text[LOG_BUFFER_SIZE];
    va_list arguments;
    va_start(arguments, format);
    int length = std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    // A formatting error raises an empty line rather than none.
    if (length < 0) {
        text[0] = '\0';
        length = 0;
    }
    // vsnprintf reports the untruncated length: a 600-character line gives 600, kept as 511, the
    // characters before the buffer's terminator.
    std::size_t kept = std::min<std::size_t>(static_cast<std::size_t>(length), sizeof(text) - 1);
    _EventParmsIn in = MakeLogRecord(sourceId, level, text, kept);
    _EventParmsOut out{};
    out.size = sizeof(out);
    out.version = 1;
    // The record and its text live in this frame, only until the entry returns.
    return entry(&in, &out);
}

_EventParmsIn MakeLogRecord(uint32_t sourceId, int32_t level, const char* text, std::size_t length)
{
    _EventParmsIn in{};
    in.size = sizeof(in);
    in.version = 1;
    // The length counts the terminator: five characters give 6.
    in.dataLength = static_cast<uint32_t>(length + 1);
    in.data = const_cast<char*>(text);
    in.sourceId = sourceId;
    in.eventClass = EVENT_CLASS_LOG;
    in.dataType = EVENT_DATA_CORE | EVENT_DATA_TEXT;
    in.level = level;
    return in;
}
