// The log call every part of the core uses, and the console line format of the log sink.
#pragma once

#include "events/event_abi.h"

#include <cstddef>
#include <cstdint>
#include <ctime>

/// Size of the formatting buffer; longer texts are cut to one byte less.
constexpr std::size_t LOG_BUFFER_SIZE = 512;

/// Formats a line and raises it as a log event through `entry` (nothing at all when null).
/// Returns what the entry returned.
int32_t LogMessage(uint32_t sourceId, EventEntry entry, int32_t level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

/// Builds the log record LogMessage raises, for a text that lives as long as the record.
_EventParmsIn MakeLogRecord(uint32_t sourceId, int32_t level, const char* text, std::size_t length);

/// The console colour code of a level, or -1 when the line is printed plain.
int LogColorCode(int32_t level);

/// Formats one console line (with its newline) into `buffer`; returns the length written
/// (cut to the buffer like snprintf).
int FormatLogLine(char* buffer, std::size_t size, bool colored, const std::tm& time,
                  const char* name, int32_t level, const char* text);
