// The log sink of the process: the console (when it is a terminal) and syslog.
#pragma once

#include "events/log_sink.h"

#include <cstdint>

class PluginHost;

/// Prints each log line to stdout when it is a terminal, named after its source and coloured by
/// level, and sends errors to syslog. One write per line, so lines from different threads never
/// interleave. Thread-safe.
class ConsoleLog : public LogSink {
public:
    /// `names` names the sources of the lines.
    explicit ConsoleLog(const PluginHost& sourceNames) : names(sourceNames) {}
    void WriteLog(uint32_t sourceId, int32_t level, const char* text) override;

private:
    const PluginHost& names;
    bool colorOutput = true;
};
