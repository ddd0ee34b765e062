// A core for unit tests: a fake clock, recorded memory states and collected log lines.
#pragma once

#include "core/dvrcore.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

/// A core that is never initialised or started: nothing is loaded and nothing runs on its own,
/// so each test drives the operations it checks. Only one may exist at a time, since the
/// constructor sets the process-wide core that log lines go through.
class TestCore : public dvrcore {
public:
    struct LogLine {
        uint32_t sourceId;
        int32_t level;
        std::string text;
        bool isNull; // WriteLog was given no text
    };

    TestCore() : dvrcore("/nonexistent/dvrcore") {}

    std::chrono::steady_clock::time_point Now() override { return clock; }
    void SendMemoryState() override { memoryStates.push_back(memoryLow.load()); }
    void WriteLog(uint32_t sourceId, int32_t level, const char* text) override
    {
        logLines.push_back({sourceId, level, text != nullptr ? text : "", text == nullptr});
        if (duringWriteLog) {
            duringWriteLog();
        }
    }
    void FreePayloadMemory(void* data) override
    {
        if (beforeFree) {
            beforeFree(data);
        }
        dvrcore::FreePayloadMemory(data);
    }

    /// Records queued for the dispatch loop (taken under the queue lock).
    std::vector<_EventParmsIn> Queued()
    {
        std::lock_guard<std::mutex> lock(eventMutex);
        std::vector<_EventParmsIn> records;
        EventQueue::Batch batch = eventQueue.TakeAll();
        batch.ForEach([&](const _EventParmsIn& event) { records.push_back(event); });
        // Put them back as they were: the queue is a FIFO, and the records keep their payloads.
        for (const _EventParmsIn& event : records) {
            eventQueue.Push(event);
        }
        return records;
    }

    /// Sets the stop flags the way a stop request does, without waking anyone.
    void MarkStopping()
    {
        std::lock_guard<std::mutex> lock(eventMutex);
        stopRequested = true;
        stopping.store(true);
    }

    bool IsStopRequested()
    {
        std::lock_guard<std::mutex> lock(eventMutex);
        return stopRequested;
    }

    /// The parent's file name and version, as the identification packet left them.
    std::pair<std::string, std::string> ParentIdentity()
    {
        std::lock_guard<std::mutex> lock(eventMutex);
        return {parentFileName, parentVersion};
    }

    using dvrcore::ConsumeIpcPackets;
    using dvrcore::DispatchEvents;
    using dvrcore::dispatchEnded;
    using dvrcore::FreePayload;
    using dvrcore::liveRequestThreads;
    using dvrcore::plugins;
    using dvrcore::memoryLow;
    using dvrcore::MonitorTick;
    using dvrcore::OnIpcRead;
    using dvrcore::parentLinkOpen;
    using dvrcore::parentLost;
    using dvrcore::payloadHolders;
    using dvrcore::receiveBuffer;
    using dvrcore::registeredWaiters;
    using dvrcore::receiveLength;
    using dvrcore::requestMutex;
    using dvrcore::requestThreads;
    using dvrcore::RequestStop;
    using dvrcore::RequestWaiter;
    using dvrcore::UpdateThrottling;

    std::chrono::steady_clock::time_point clock{std::chrono::hours(1000)};
    std::vector<bool> memoryStates; // memoryLow at each SendMemoryState call
    std::vector<LogLine> logLines;
    std::function<void()> duringWriteLog;    // runs inside every WriteLog, after the line is kept
    std::function<void(void*)> beforeFree;   // runs as a payload buffer is about to be freed
};
