// The log call every part of the core uses: a formatted line raised as a log event.
#pragma once

#include "events/event_abi.h"

#include <cstddef>
#include <cstdint>

/// Size of the formatting buffer; longer texts are cut to one byte less.
constexpr std::size_t LOG_BUFFER_SIZE = 512;

/// Formats a line and raises it as a log event through `entry` (nothing at all when null).
/// Returns what the entry returned.
int32_t LogMessage(uint32_t sourceId, EventEntry entry, int32_t level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

/// Builds the log record LogMessage raises, for a text that lives as long as the record.
_EventParmsIn MakeLogRecord(uint32_t sourceId, int32_t level, const char* text, std::size_t length);
