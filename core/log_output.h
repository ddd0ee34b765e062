// The plain event entry, and the console line format of the log sink.
#pragma once

#include "events/event_abi.h"
#include "events/log_message.h"

#include <cstddef>
#include <cstdint>
#include <ctime>

/// The plain event entry given to plugins: forwards to the process's core, and is what the core
/// gives its parts to log through, as the source CORE_SOURCE_ID.
extern "C" int32_t CoreEventEntry(_EventParmsIn* in, _EventParmsOut* out) noexcept;

/// The console colour code of a level, or -1 when the line is printed plain.
int LogColorCode(int32_t level);

/// Formats one console line (with its newline) into `buffer`; returns the length written
/// (cut to the buffer like snprintf).
int FormatLogLine(char* buffer, std::size_t size, bool colored, const std::tm& time,
                  const char* name, int32_t level, const char* text);
