// The parts of a core for unit tests, wired as the core wires them, with a fake clock, recorded
// memory states and collected log lines.
#pragma once

#include "events/event_router.h"
#include "ipc/parent_link.h"
#include "monitor/memory_monitor.h"
#include "plugins/plugin_host.h"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

/// The parts of a core that is never started: nothing is loaded and nothing runs on its own, so
/// each test drives the operations it checks. The parts' own log lines go through the router, as
/// in the core, to `logLines`. Only one may exist at a time: the log entry finds it through a
/// process-wide pointer, as the core's entry finds the core.
class TestParts {
public:
    struct LogLine {
        uint32_t sourceId;
        int32_t level;
        std::string text;
        bool isNull; // the sink was given no text
    };

    TestParts();
    TestParts(const TestParts&) = delete;
    TestParts& operator=(const TestParts&) = delete;
    TestParts(TestParts&&) = delete;
    TestParts& operator=(TestParts&&) = delete;
    ~TestParts();

    /// The event entry of the test's parts: the router's, guarded like the core's.
    static int32_t Entry(_EventParmsIn* in, _EventParmsOut* out);

    class Sink : public LogSink {
    public:
        explicit Sink(TestParts& owner) : parts(owner) {}
        void WriteLog(uint32_t sourceId, int32_t level, const char* text) override;

    private:
        TestParts& parts;
    };

    class Router : public EventRouter {
    public:
        using EventRouter::EventRouter;
        std::function<void(void*)> beforeFree; // runs as a payload buffer is about to be freed

    protected:
        void FreePayloadMemory(void* data) override;
    };

    class Monitor : public MemoryMonitor {
    public:
        using MemoryMonitor::MemoryMonitor;
        std::chrono::steady_clock::time_point clock{std::chrono::hours(1000)};

    protected:
        std::chrono::steady_clock::time_point Now() override { return clock; }
    };

    std::vector<LogLine> logLines;
    std::function<void()> duringWriteLog; // runs inside every WriteLog, after the line is kept
    std::vector<bool> memoryStates;       // memory low at each published memory state

    boost::asio::io_context io;
    PluginHost plugins;
    Sink sink;
    Router router;
    ParentLink parent;
    Monitor monitor;
};
