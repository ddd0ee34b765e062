// The checks of dvrcore-plugin-check: each one's verdict on what the harness saw of one plugin.
#pragma once

#include "dvrcore/harness.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

/// The checks, in the order they run and are reported.
enum class Check {
    Architecture,
    Load,
    LoadAnswer,
    Masks,
    Exports,
    Open,
    Delivery,
    Robustness,
    Threads,
    Buffers,
    Events,
    Requests,
    Log,
    Packets,
    Count
};

const char* CheckName(Check check);

enum class Verdict { Unknown, Passed, Failed, NotApplicable };

/// One check's verdict and its one-line reason.
struct CheckResult {
    Verdict verdict = Verdict::Unknown;
    std::string reason;
};

CheckResult Passed(std::string reason);
CheckResult Failed(std::string reason);
CheckResult NotApplicable(std::string reason);

// Verdicts that are plain functions of what was seen.
CheckResult CheckLoadAnswer(const _LoadParmsOut& answer);
CheckResult CheckMasks(const _LoadParmsOut& answer);
CheckResult CheckExports(const _LoadParmsOut& answer, uint32_t exports);
CheckResult CheckEvents(const std::vector<HarnessRaised>& raised, uint32_t pluginId);
/// `sent`: the ids of the requests broadcast to the plugin; `cancelled`: those cancelled.
CheckResult CheckRequests(const std::vector<HarnessRaised>& raised, bool asyncReader,
                          const std::set<uint32_t>& sent, const std::set<uint32_t>& cancelled);
CheckResult CheckLog(const std::vector<HarnessRaised>& raised);
/// `received`: the lengths and header length words of the packets the parent received.
CheckResult CheckPackets(const std::vector<HarnessRaised>& raised,
                         const std::vector<std::pair<uint32_t, uint32_t>>& received);
CheckResult CheckThreads(const HarnessReport& report, bool finished, uint32_t waitedSeconds,
                         const _LoadParmsOut& answer);
CheckResult CheckBuffers(const HarnessReport& report, const std::vector<HarnessLeak>& leaks);

/// "0x0040" for a class word.
std::string Hex(uint32_t value, int digits = 8);
