// One run of the core under the simulated parent: packets, console, schedule and report.
#pragma once

#include "core/dvrcore_version.h"
#include "examples/plugins/demo_formats.h"
#include "plugins/parent_packet.h"
#include "tools/dvrcore_top/status_reader.h"
#include "tools/dvrcore_top/status_text.h"
#include "tools/parent_sim/core_child.h"
#include "tools/parent_sim/key_values.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

/// A packet to send to a plugin once the core has started (--packet TARGET:KIND:HEX).
struct OutgoingPacket {
    uint32_t target = 0;
    uint32_t kind = 0;
    std::vector<uint8_t> payload;
};

/// What the parent does, from the command line.
struct ParentOptions {
    std::string corePath;
    std::string workDir = ".";
    double durationSeconds = 10; ///< then the core is stopped; 0: only on Ctrl-C
    double queryAtSeconds = -1;  ///< the recording query; negative: half the duration, >= 2 s
    bool batch = false;          ///< no live view; key=value summary on standard output
    std::string consoleLog;      ///< also copy the core's console output here
    std::string parentName = "zorover";
    std::string parentVersion = DVRCORE_RELEASE_TEXT "-sim"; ///< empty: none in the identification
    bool identify = true;
    /// Stop as soon as every counter of the status replies has reached its value and the
    /// recording query has been answered; the duration is then only the deadline.
    std::vector<std::pair<std::string, uint64_t>> until;
    /// Sent in order, each with the next sequence number as its word, once the core has said
    /// that it started (its plugins are open).
    std::vector<OutgoingPacket> packets;
    /// Stop once this many answers (packets of kinds the demo does not use) have come; 0: no.
    uint64_t answersWanted = 0;
    /// The demo's own traffic: status and recording queries, and holding the camera before the
    /// stop. Off for a core without the example plugins.
    bool demoTraffic = true;
};

/// Plays the parent service for one core process.
class ParentSession {
public:
    explicit ParentSession(ParentOptions parentOptions);
    ParentSession(const ParentSession&) = delete;
    ParentSession& operator=(const ParentSession&) = delete;
    ParentSession(ParentSession&&) = delete;
    ParentSession& operator=(ParentSession&&) = delete;
    ~ParentSession() = default;

    /// Starts the core, runs until it has ended, prints the summary; the process exit status.
    int Run();

private:
    using Clock = std::chrono::steady_clock;

    enum class Phase { Unknown, Running, Holding, Stopping, Ended };

    void Loop();
    void OnTimers(Clock::time_point now);
    void OnSignal(int signalNumber);
    void ReadPackets();
    void ReadConsole(bool draining);
    void OnPacket(const uint8_t* bytes, std::size_t length);
    void OnStatusReply(const std::string& text);
    void OnRecordingReply(const uint8_t* payload, std::size_t length);
    bool ConditionsHold() const;
    void BeginStop(const char* reason);
    void SendStop();
    bool SendPacket(uint32_t target, uint32_t kind, uint32_t word, const void* payload,
                    std::size_t length);
    void SendIdentification();
    void SendStatusQuery();
    void SendRecordingQuery();
    void SendOutgoingPackets();
    void OnAnswer(const ParentPacketHeader& header, const uint8_t* payload, std::size_t length);
    // The core's own counters, from its status socket once the stop packet is out.
    void StartCoreStatusRead(Clock::time_point now);
    void ReadCoreStatus(Clock::time_point now);
    bool WantsCoreStatus() const;

    void ConsoleLine(const std::string& line);
    void Note(const std::string& text);
    void DrawStatusLine();
    std::string StatusLine() const;
    /// A plugin's summary file in the working directory, when this run wrote it; one an earlier
    /// run left there is named in a note and left out.
    KeyValues ReadSummary(const std::string& name);
    void PrintSummary(int waitStatus);
    void PrintBatchSummary(int waitStatus, const KeyValues& camera, const KeyValues& recorder);
    void PrintReadableSummary(int waitStatus, const KeyValues& camera, const KeyValues& recorder);
    /// Why there are no final counters of the core; empty when there are.
    std::string CoreCountersMissing() const;
    void PrintCoreCounters(const KeyValues& camera, const KeyValues& recorder);
    void PrintBatchCoreCounters(const KeyValues& camera, const KeyValues& recorder);

    ParentOptions options;
    CoreChild core;
    Phase phase = Phase::Unknown;
    bool interactive = false;
    std::ofstream consoleLog;
    std::string consolePending; // console bytes after the last complete line
    int signalPipe[2] = {-1, -1};
    int interrupts = 0;
    std::string stopReason;

    Clock::time_point started;
    std::time_t startedWallClock = 0;
    Clock::time_point nextStatusQuery;
    Clock::time_point nextIdentification;
    Clock::time_point stopAt;
    Clock::time_point queryAt;
    Clock::time_point holdDeadline;
    Clock::time_point killAt;
    bool hasStopAt = false;
    bool querySent = false;
    bool coreOpened = false;  // the status responder said its Open has run
    bool coreStarted = false; // the core logged that it has started: every plugin is open
    bool packetsSent = false; // the --packet packets
    uint32_t nextWord = 1;

    // What the core's plugins told us.
    uint64_t packetsReceived = 0;
    uint64_t otherPackets = 0;
    uint64_t statusQueries = 0;
    uint64_t statusReplies = 0;
    uint64_t identifications = 0;
    uint64_t answers = 0;
    std::vector<std::string> answerTexts; // "target=... kind=... word=... payload=<hex>"
    KeyValues lastStatus;
    /// The recorder's last few publications: its clock (ms) and the events it had received.
    std::deque<std::pair<uint64_t, uint64_t>> recorderSamples;
    double eventsPerSecond = 0;
    bool held = false;
    KeyValues heldCounters;

    // The recording query and its answer.
    DemoRecordingQuery query{};
    uint32_t queryWord = 0;
    bool queryAnswered = false;
    DemoRecordingReply reply{};
    uint64_t entriesInRange = 0;
    std::vector<DemoIndexEntry> answerEntries;

    // The core's counters: the final figures' socket is asked just before the stop packet; when
    // that fails, or it answers something else, the status socket is read again and again
    // (without waiting on it) until a snapshot says "stopped": the plugins are closed, the
    // counters final. Meanwhile the last one read is kept, and why a read failed.
    bool stopSent = false;
    StatusReader coreStatus;
    Clock::time_point nextCoreStatusRead;
    std::optional<Snapshot> coreSnapshot;
    bool coreSnapshotFinal = false;
    std::string coreStatusError;
};
