// Steps many integration tests share: the lines that mark a core running and stopping, looking
// through its console lines, starting and stopping a core, and playing the parent's
// identification.
#pragma once

#include "tests/integration/core_process.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace coretest {

/// Kind word of the parent's identification packet.
constexpr uint32_t KIND_IDENTIFICATION = 7;

/// "successfully started core version <version>".
std::string StartedLine(const std::string& version);

const std::string STARTED = StartedLine(CORE_VERSION);
const std::string STOPPING = std::string("stopping core version ") + CORE_VERSION + "...";

/// The parent's identification payload: its file name and version, each NUL-terminated.
const std::string IDENTITY("zorover-test\0"
                           "1.2.3",
                           18);

/// The texts of console lines, in order.
std::vector<std::string> TextsOf(const std::vector<LogLine>& lines);

/// Console lines whose text mentions `text`.
std::vector<LogLine> LinesMentioning(const CoreProcess& core, const std::string& text);

/// Stops a running core with SIGTERM and expects status 0.
testing::AssertionResult StopCore(CoreProcess& core, Milliseconds timeout = DEFAULT_WAIT);

/// Starts the core without a parent, waits for `started`, then stops it as StopCore does.
testing::AssertionResult RunAndStop(CoreProcess& core, const std::string& started = STARTED);

/// Plays the parent's identification (`datagram`, by default one identification packet) until
/// the core has opened its plugins (`stem` Open). The core waits for it once, with no memory of a
/// packet sent before its wait began, so the parent repeats the datagram until the plugins are
/// opened: no test sits out the ten seconds.
testing::AssertionResult IdentifyUntilOpened(
    CoreProcess& core, const std::string& stem,
    const std::vector<uint8_t>& datagram = BuildPacket(0, KIND_IDENTIFICATION, 0, IDENTITY));

} // namespace coretest
