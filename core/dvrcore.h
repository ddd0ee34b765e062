// The core object: owns the parts of the process and runs the start and the stop sequence.
#pragma once

#include "config/settings.h"
#include "core/console_log.h"
#include "core/log_output.h"
#include "events/event_router.h"
#include "ipc/parent_link.h"
#include "ipc/status_server.h"
#include "monitor/memory_monitor.h"
#include "monitor/status_snapshot.h"
#include "plugins/call_watch.h"
#include "plugins/plugin_host.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

/// The core version text; never null, never freed.
const char* GetCoreVersion();

/// Sets the calling thread's effective and permitted capabilities to exactly `mask` (0 to 31)
/// and clears the inheritable set; a refusal is logged.
void SetCapabilities(uint32_t mask);

/// Replaces the pause after the parent's loss, one minute, which a stop that begins with the loss
/// sits out before the plugins are closed (a test seam; not reachable from outside).
void SetParentLossPauseForTesting(std::chrono::seconds pause);

/// The one core object of the process. Built by main, initialised, started, destroyed.
///
/// It owns six parts, built in this order and destroyed in the reverse one: the plugins
/// (PluginHost), the console and syslog sink of log lines (ConsoleLog), the router of events
/// with its dispatch loop (EventRouter), the link to the parent (ParentLink), the memory monitor
/// (MemoryMonitor) and the status socket (StatusServer), with the settings (config/) read at
/// start. The parts do not know the core: it hands each the parts it needs and turns what they
/// report into steps of its own. Each part's lock is described at its class. Every one is a leaf
/// but the request threads' lock, which is taken before a thread's waiter lock; no plugin entry
/// is called with any held.
///
/// Threads: the start thread runs Start (the start steps, the dispatch loop, the stop steps);
/// the I/O thread runs the io_context (signals, the parent link, the monitor tick, the status
/// socket).
class dvrcore {
public:
    explicit dvrcore(const std::string& executablePath);
    dvrcore(const dvrcore&) = delete;
    dvrcore& operator=(const dvrcore&) = delete;
    dvrcore(dvrcore&&) = delete;
    dvrcore& operator=(dvrcore&&) = delete;
    ~dvrcore();

    /// Takes on the parent's identity, narrows capabilities, adopts the descriptor (-1: none).
    bool Initialize(int pipe);
    /// Start sequence, dispatch loop, stop sequence; returns when the core has fully stopped.
    void Start();

    /// The single entry for events; always returns 0, the outcome is in out->result.
    int PluginEvent(_EventParmsIn* in, _EventParmsOut* out) { return router.PluginEvent(in, out); }

    /// The router behind the event entry.
    EventRouter& Router() { return router; }

    /// The one process-wide core, set at construction; read only by the plain event entry.
    static dvrcore* Instance() { return instance; }

private:
    // The start sequence, in order.
    void ReadSettings();
    void ArmStopSignals();
    void LoadPlugins();
    void OpenStatusSocket();
    void StartIoThread();
    void WaitForIdentification();
    void OpenPlugins();
    void PublishPluginStatus();
    void NarrowCapabilities();
    void StartReaders();
    void StartMonitor();
    void PublishSettings();
    // The stop sequence, in order.
    void PauseAfterParentLoss();
    void ClosePlugins();
    void StopIoThread();
    void CloseStatusSocket();
    void UnloadPlugins();
    void DisarmStopSignals();

    /// Where the core is in its life; any thread.
    CoreStage Stage();
    /// The status snapshot's text (I/O thread, and the stopping thread at the socket's close).
    std::string StatusSnapshot();
    /// Publishes the memory status document.
    void SendMemoryState();
    /// Publishes a document to the plugins as one event of the core.
    void Publish(const std::string& document, uint32_t eventClass);

    std::string exePath;
    CoreSettings settings;

    boost::asio::io_context ioService;
    PluginHost plugins;
    ConsoleLog console;
    EventRouter router;
    ParentLink parent;
    MemoryMonitor monitor;
    StatusServer statusServer;
    std::chrono::steady_clock::time_point startTime;
    // Starting, Running once the dispatch loop is about to run, Stopped once the plugins are
    // closed; Stage() tells stopping from the router.
    std::atomic<CoreStage> stage{CoreStage::Starting};

    std::unique_ptr<boost::asio::signal_set> stopSignals;
    // The signal mask the core was started with, which plugin code runs with; recorded before
    // the I/O thread starts. The I/O thread's own mask differs from it when the stop signals,
    // which that thread always takes, were blocked at the start.
    sigset_t startSignalMask{};
    CallWatch callWatch; // names slow plugin calls and stop steps while they are slow
    std::thread ioThread;

    static dvrcore* instance;
};
