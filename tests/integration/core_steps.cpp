/*
 * Shared steps built only on CoreProcess's public calls. StopCore sends SIGTERM, waits for the
 * exit and accepts only a clean "exit 0". RunAndStop starts the core, waits for the start line,
 * then stops it with StopCore's default wait. IdentifyUntilOpened resends the parent's datagram
 * until the plugin's Open shows in the journal.
 */
#include "tests/integration/core_steps.h"

#include <chrono>
#include <csignal>

namespace coretest {

using namespace std::chrono_literals;

std::string StartedLine(const std::string& version)
{
    return "successfully started core version " + version;
}

std::vector<std::string> TextsOf(const std::vector<LogLine>& lines)
{
    std::vector<std::string> texts;
    for (const auto& line : lines) {
        texts.push_back(line.text);
    }
    return texts;
}

std::vector<LogLine> LinesMentioning(const CoreProcess& core, const std::string& text)
{
    std::vector<LogLine> found;
    for (const auto& line : core.LogLines()) {
        // A substring match, so any line containing the text counts.
        if (line.text.find(text) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

testing::AssertionResult StopCore(CoreProcess& core, Milliseconds timeout)
{
    core.Signal(SIGTERM);
    const auto status = core.WaitExit(timeout);
    if (!status) {
        return testing::AssertionFailure() << "the core did not stop\n" << core.Diagnostics();
    }
    // Comparing the described status rejects both a non-zero exit and a death by signal.
    if (DescribeStatus(*status) != "exit 0") {
        return testing::AssertionFailure()
               << "the core ended with " << DescribeStatus(*status) << "\n"
               << core.Diagnostics();
    }
    return testing::AssertionSuccess();
}

testing::AssertionResult RunAndStop(CoreProcess& core, const std::string& started)
{
    core.Start();
    if (!core.WaitForOutput(started)) {
        return testing::AssertionFailure() << "the core did not start\n" << core.Diagnostics();
    }
    return StopCore(core);
}

testing::AssertionResult IdentifyUntilOpened(CoreProcess& core, const std::string& stem,
                                             const std::vector<uint8_t>& datagram)
{
    const auto deadline = std::chrono::steady_clock::now() + DEFAULT_WAIT;
    while (std::chrono::steady_clock::now() < deadline) {
        // A failed send ends the step at once instead of retrying.
        if (!core.SendPacket(datagram)) {
            return testing::AssertionFailure() << "cannot send\n" << core.Diagnostics();
        }
        // Each round waits 50 ms, so the 20 s deadline allows roughly 400 sends before failing.
        if (core.WaitForJournal(stem + " Open", 50ms)) {
            return testing::AssertionSuccess();
        }
    }
    return testing::AssertionFailure() << "plugins never opened\n" << core.Diagnostics();
}

} // namespace coretest
