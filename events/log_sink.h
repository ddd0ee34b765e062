// Where the log lines the router receives are written.
#pragma once

#include <cstdint>

/// The log sink: gets every log event's text (a terminated copy), or null when the event
/// carried none. Called on the raising thread; must be thread-safe.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void WriteLog(uint32_t sourceId, int32_t level, const char* text) = 0;
};
