// The core object: owns the plugins, the event queue, the parent link and the I/O service.
#pragma once

#include "events/event_abi.h"
#include "events/event_queue.h"
#include "events/payload_holders.h"
#include "core/stop_watch.h"
#include "events/stream_gate.h"
#include "plugins/plugin_info.h"

#include <boost/asio/generic/seq_packet_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

class TiXmlDocument;
struct PacketHeader;
class TiXmlElement;

/// The core version text; never null, never freed.
const char* GetCoreVersion();

/// Sets the calling thread's effective and permitted capabilities to exactly `mask` (0 to 31)
/// and clears the inheritable set; a refusal is logged.
void SetCapabilities(uint32_t mask);

/// Replaces the pause after the parent's loss, one minute, which a stop that begins with the loss
/// sits out before the plugins are closed (a test seam; not reachable from outside).
void SetParentLossPauseForTesting(std::chrono::seconds pause);

/// Size of the packet receive buffer, and the largest packet the parent may send.
constexpr uint32_t IPC_BUFFER_SIZE = 65536;

// Lock order (never the other way round; no plugin entry is called with any of these held):
//   pluginsMutex            alone (readers of plugins/pluginNames off the start thread)
//   eventMutex              alone
//   gate lock               alone (inside StreamGate)
//   requestMutex -> RequestWaiter::mutex
//   holders lock            leaf (inside PayloadHolders)

/// The one core object of the process. Built by main, initialised, started, destroyed.
class dvrcore {
public:
    explicit dvrcore(const std::string& executablePath);
    dvrcore(const dvrcore&) = delete;
    dvrcore& operator=(const dvrcore&) = delete;
    dvrcore(dvrcore&&) = delete;
    dvrcore& operator=(dvrcore&&) = delete;
    virtual ~dvrcore();

    virtual std::chrono::steady_clock::time_point Now();
    virtual void SendMemoryState();
    virtual void WriteLog(uint32_t sourceId, int32_t level, const char* text);
    /// Gives a payload buffer back to the allocator (the last step of FreePayload).
    virtual void FreePayloadMemory(void* data);

    /// Takes on the parent's identity, narrows capabilities, adopts the descriptor (-1: none).
    bool Initialize(int pipe);
    /// Start sequence, dispatch loop, stop sequence; returns when the core has fully stopped.
    void Start();

    /// The single entry for events; always returns 0, the outcome is in out->result.
    int PluginEvent(_EventParmsIn* in, _EventParmsOut* out);

    /// The one process-wide core, set at construction; read only by the plain event entry.
    static dvrcore* Instance() { return instance; }

protected:
    // Start sequence steps, each owned by its subsystem's folder.
    void LoadSettings();
    void SaveCoreSettings();
    void SendDocument(TiXmlDocument& document, uint32_t eventClass);
    void LoadPlugins();
    void OpenPlugins();
    void ClosePlugins();
    void UnloadPlugins();
    void ProvideWorkerThread(PLUGININFO& plugin);
    void StartAsyncReader(PLUGININFO& plugin);
    void WritePluginStatus();
    void DispatchEvents();
    void StartIpcRead();
    void OnIpcRead(const boost::system::error_code& error, std::size_t bytes);
    /// The parse loop: acts on every complete packet in receiveBuffer, keeps the rest.
    void ConsumeIpcPackets();
    void DeliverPacket(const PacketHeader& header);
    void QueueIpcPacket(void* data, uint32_t length);
    void WriteNextIpcPacket();
    void OnIpcWritten(const boost::system::error_code& error, std::size_t bytes);
    void OnMonitorTimer(const boost::system::error_code& error);
    void MonitorTick();
    void UpdateThrottling(bool overLimit);
    /// Sets stopRequested under eventMutex and wakes the dispatch loop. The first request decides
    /// the stop: parentLost is set when that one is the parent's loss, and only then. Returns
    /// whether this request was the first.
    bool RequestStop(bool parentGone = false);
    /// Whether a stop has been requested (under eventMutex).
    bool StopRequestedAlready();

    // Event routing helpers.
    void QueuedEvent(const _EventParmsIn& event, _EventParmsOut* out);
    void BroadcastRequest(const _EventParmsIn& in);
    void RunRequest(PluginEntry read, const std::string& fileName, uint32_t dataLength, void* copy,
                    uint32_t requestId);
    void FreePayload(void* data);
    void DeliverEvent(const _EventParmsIn& event);
    void WaitForRequestThreads();
    void ReleaseRequestWaiters();

    /// Marks the start and the end of one step of the stop sequence that waits for a plugin.
    void WatchBegin(const std::string& what);
    void WatchEnd();

    /// Name of a source for the log, or "?"; safe from any thread.
    std::string SourceName(uint32_t sourceId);

    /// Waiter of one request thread: at most one of its payloads is in flight.
    struct RequestWaiter {
        std::mutex mutex;
        std::condition_variable condition;
        void* pendingPayload = nullptr; // guarded by mutex
    };

    // Guards plugins and pluginNames against readers on other threads. The start thread, the
    // only writer, reads them without it.
    std::shared_mutex pluginsMutex;

    std::vector<PLUGININFO> plugins;
    std::map<uint32_t, std::string> pluginNames;
    std::map<std::string, std::string> failedPlugins;

    boost::asio::io_context ioService;
    boost::asio::steady_timer monitorTimer;
    boost::asio::basic_stream_socket<boost::asio::generic::seq_packet_protocol> parentSocket;
    std::deque<std::pair<void*, uint32_t>> sendQueue; // I/O thread only, then Start after join
    uint8_t receiveBuffer[IPC_BUFFER_SIZE];           // I/O thread only
    uint32_t receiveLength = 0;                       // I/O thread only

    std::mutex eventMutex;
    std::condition_variable eventCondition;
    // FIFO of records waiting for the dispatch loop, which takes it whole and gives the chunks
    // back once delivered, so nothing is allocated per record.
    EventQueue eventQueue; // guarded by eventMutex
    std::atomic<bool> eventsQueued{false}; // hint for the polling dispatch loop: queue non-empty
    bool mainThreadWaiting = false; // eventMutex; the main thread sleeps on eventCondition

    PayloadHolders payloadHolders;
    StreamGate streamGate;

    // Request bookkeeping.
    std::mutex requestMutex;
    std::set<uint32_t> cancelledRequests;                                       // requestMutex
    std::map<std::thread::id, std::unique_ptr<RequestWaiter>> requestThreads;   // requestMutex
    std::condition_variable requestThreadsDone; // with requestMutex
    uint32_t liveRequestThreads = 0;            // requestMutex; threads that still use the core
    bool requestsClosed = false;                // requestMutex; no new request threads
    std::atomic<bool> dispatchEnded{false};     // waiters stop waiting for their payloads
    std::atomic<uint32_t> registeredWaiters{0}; // size of requestThreads, read without the lock

    std::string exePath;
    std::string productName;
    std::string coreVersion;
    std::string parentFileName; // eventMutex
    std::string parentVersion;  // eventMutex
    bool colorOutput = true;
    bool stopRequested = false; // eventMutex
    bool parentLost = false;    // eventMutex; the stop began with the parent's loss: it pauses
    std::atomic<bool> stopping{false};       // mirrors stopRequested for the lock-free test
    std::atomic<bool> parentLinkOpen{false}; // mirrors parentSocket.is_open() for other threads
    bool throttlingEnabled = true;
    std::atomic<bool> memoryLow{false};
    std::chrono::steady_clock::time_point lastLowMemoryTime;

    std::unique_ptr<boost::asio::signal_set> stopSignals;
    // The signal mask the core was started with, which plugin code runs with; recorded by Start
    // before the I/O thread starts. The I/O thread's own mask differs from it when the stop
    // signals, which that thread always takes, were blocked at the start.
    sigset_t startSignalMask{};
    bool ioThreadMaskDiffers = false;
    std::unique_ptr<StopWatch> stopWatch; // during the stop sequence: reports slow plugins
    std::thread ioThread;

private:
    static dvrcore* instance;
};

/// The plain event entry given to plugins and to LogMessage.
extern "C" int32_t CoreEventEntry(_EventParmsIn* in, _EventParmsOut* out) noexcept;
