// The host behind the harness's C interface: one plugin in the core's parts.
#pragma once

#include "dvrcore/harness.h"
#include "events/event_router.h"
#include "events/log_sink.h"
#include "ipc/parent_link.h"
#include "plugins/plugin_host.h"

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

/// Hosts that may exist at a time: each has entries of its own, found by its slot.
constexpr int HARNESS_SLOTS = 8;

/// One plugin in a plugin host, an event router with its dispatch loop on a thread of its own,
/// and a parent link on an I/O thread, whose parent is played by the host on a socket pair.
/// Beside the plugin, the host adopts an observer of its own into the plugin list: a target
/// that takes every routed event after the plugin (to learn the class of each buffer the plugin
/// may keep) and the markers by which HarnessFlush knows that everything before them was handed
/// over.
///
/// Lock: `mutex` guards the collected lists and the flags of the stop; any thread takes it, for
/// one list's update at most, and no plugin entry or part of the core is called while it is held.
/// `classMutex` guards the classes of delivered buffers alone (a leaf).
class HarnessHost {
public:
    /// A free slot, reserved until Release; -1 when every slot is taken.
    static int Reserve();
    /// Points the slot's entries at `host` (null: they refuse everything from now on).
    static void Attach(int slot, HarnessHost* host);
    static void Release(int slot);

    explicit HarnessHost(int slot);
    HarnessHost(const HarnessHost&) = delete;
    HarnessHost& operator=(const HarnessHost&) = delete;
    HarnessHost(HarnessHost&&) = delete;
    HarnessHost& operator=(HarnessHost&&) = delete;
    ~HarnessHost();

    /// Loads, starts and opens the plugin; false with the reason in `error`.
    bool Start(const std::string& path, std::string& error);

    uint32_t PluginId() const { return pluginId; }
    int32_t OpenCode() const { return openCode; }
    void SetMemoryLow(bool low) { router.SetMemoryLow(low); }

    int32_t Raise(const _EventParmsIn& event);
    int32_t SendConfig(const char* document, uint32_t length);
    int32_t SendPacket(const void* packet, uint32_t length);
    int32_t Flush(std::chrono::milliseconds timeout);

    uint32_t RaisedCount();
    bool GetRaised(uint32_t index, HarnessRaised& raised);
    int32_t WaitRaised(uint32_t kind, uint32_t eventClass, uint32_t requestId, uint32_t from,
                       std::chrono::milliseconds timeout);
    uint32_t LogCount();
    bool GetLog(uint32_t index, HarnessLogLine& line);
    int32_t WaitLog(const std::string& text, uint32_t from, std::chrono::milliseconds timeout);
    uint32_t PacketCount();
    bool GetPacket(uint32_t index, const void*& data, uint32_t& length);
    int32_t WaitPacket(uint32_t kind, uint32_t from, std::chrono::milliseconds timeout);

    int32_t Close(std::chrono::milliseconds timeout, HarnessReport* report);
    bool GetLeak(uint32_t index, HarnessLeak& leak);
    /// Whether the stop sequence is under way and has not finished: the host must stay.
    bool StopUnfinished();

    // The entries of the host's slot, and what they forward to.
    /// The plugin's event entry: records the call, then enters the router.
    int32_t PluginEvent(_EventParmsIn* in, _EventParmsOut* out);
    /// The core's own lines and the parts' entry: the router alone.
    int32_t CoreEvent(_EventParmsIn* in, _EventParmsOut* out);
    int32_t ObserverWrite(_WriteParmsIn* in);
    int32_t ObserverIoctl(_IoctlParmsIn* in);

private:
    class Sink : public LogSink {
    public:
        explicit Sink(HarnessHost& owner) : host(owner) {}
        void WriteLog(uint32_t sourceId, int32_t level, const char* text) override;

    private:
        HarnessHost& host;
    };

    class Router : public EventRouter {
    public:
        Router(HarnessHost& owner, PluginHost& pluginHost, LogSink& logSink, EventEntry logEntry,
               SendToParent sendToParent)
            : EventRouter(pluginHost, logSink, logEntry, std::move(sendToParent)), host(owner)
        {
        }

    protected:
        void FreePayloadMemory(void* data) override;

    private:
        HarnessHost& host;
    };

    struct BufferClass {
        uint32_t eventClass = 0;
        uint32_t length = 0;
    };

    struct Collected {
        HarnessRaised raised{};
        std::unique_ptr<uint8_t[]> payload;
    };

    void ReadParentSide();
    void StopSequence();
    void NoteSlowStep(const char* text);
    template <typename Predicate>
    int32_t WaitFor(std::chrono::milliseconds timeout, const Predicate& found);

    const int slot;
    boost::asio::io_context io;
    PluginHost plugins;
    Sink sink;
    Router router;
    ParentLink parent;

    int parentSide = -1; // the stand-in parent's end of the socket pair
    std::string fileName;
    uint32_t pluginId = 0;
    uint32_t observerId = 0;
    int32_t openCode = 0;
    std::thread dispatchThread;
    std::thread ioThread;
    std::thread parentThread;
    std::thread stopThread;
    std::atomic<bool> parentDone{false}; // the I/O thread has ended: the parent reads what is left

    std::mutex mutex;
    std::condition_variable changed;          // with mutex: a list grew, a marker came, stopped
    std::deque<Collected> raisedEvents;       // mutex
    uint64_t keptPayloadBytes = 0;            // mutex
    std::deque<std::string> logTexts;         // mutex; stable addresses for HarnessLogLine
    std::vector<HarnessLogLine> logLines;     // mutex
    std::deque<std::vector<uint8_t>> packets; // mutex
    uint32_t packetMarkerSent = 0;            // mutex
    uint32_t packetMarkerSeen = 0;            // mutex
    uint32_t eventMarkerSeen = 0;             // mutex
    uint32_t slow = 0;                        // mutex
    bool closing = false;                     // mutex; the stop sequence has begun
    bool stopped = false;                     // mutex; it has finished
    std::vector<HarnessLeak> leaks;           // written by the stop sequence before `stopped`
    uint32_t leakedBuffers = 0;               // likewise
    uint64_t leakedBytes = 0;                 // likewise

    std::mutex classMutex;
    std::map<const void*, BufferClass> bufferClasses; // classMutex; delivered, not yet freed
};
