// The event router: the body of the event entry, the queue, the payload holders, the stream gate,
// the request threads and the dispatch loop that delivers queued events to the plugins.
#pragma once

#include "events/event_abi.h"
#include "events/event_counters.h"
#include "events/event_queue.h"
#include "events/log_sink.h"
#include "events/payload_holders.h"
#include "events/request_threads.h"
#include "events/stream_gate.h"
#include "plugins/call_watch.h"
#include "plugins/plugin_host.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

/// Takes a packet for the parent (a malloc'd buffer, which it owns from then on, whatever
/// happens); false when the link is closed and the packet was dropped.
using SendToParent = std::function<bool(void* packet, uint32_t length)>;

/// Routes every event a plugin or the core raises: releases to the payload holders, packets for
/// the parent at once, log lines to the sink, records to the queue for the dispatch loop (after
/// the stream gate and a copy of the payload), request broadcasts to request threads. The
/// dispatch loop runs on the start thread and delivers in plugin order; it also owns the stop flag
/// that ends it. While it runs, the holders queue releases and the loop applies them between
/// deliveries, and before it sleeps.
///
/// Lock: `eventMutex` guards the queue, the stream gate, the stop flags and the sleep of the start
/// thread. Any thread takes it, for one record's admission and copy at most; nothing else is
/// locked while it is held and no plugin entry is called. The holders and the request threads
/// have locks of their own, each a leaf, never taken with `eventMutex` held. A release that
/// queued first takes `eventMutex` (and nothing else) before it notifies, so that a loop about to
/// sleep sees it.
class EventRouter {
public:
    /// `plugins` gives the dispatch loop's targets and the request targets; `sink` takes log
    /// lines; `log` is the entry the router's own lines go out through.
    EventRouter(PluginHost& plugins, LogSink& sink, EventEntry log, SendToParent toParent);
    EventRouter(const EventRouter&) = delete;
    EventRouter& operator=(const EventRouter&) = delete;
    EventRouter(EventRouter&&) = delete;
    EventRouter& operator=(EventRouter&&) = delete;
    /// Reports holds still recorded (their plugins are gone) and frees records never delivered.
    virtual ~EventRouter();

    /// The event entry's body; always returns 0, the outcome is in out->result.
    int PluginEvent(_EventParmsIn* in, _EventParmsOut* out);
    /// A plain event entry's guard around `router`'s PluginEvent: null records give -1 and
    /// nothing else, no router refuses, and nothing thrown travels back into a plugin.
    static int32_t Enter(EventRouter* router, _EventParmsIn* in, _EventParmsOut* out) noexcept;
    /// Raises a document of the core (a text that lives until the call returns).
    void RaiseDocument(const char* text, uint32_t length, uint32_t eventClass);

    /// Delivers queued events until a stop is requested and the queue is empty (start thread).
    void DispatchEvents();

    /// The first request decides the stop: it began with the parent's loss when `parentGone`,
    /// and only then. Wakes the dispatch loop; returns whether this request was the first.
    bool RequestStop(bool parentGone = false);
    /// The parent is gone. A stop asked for before (a stop packet, a signal) stays an orderly
    /// one; otherwise the stop begins here and sits out the pause, which is announced first.
    /// Every other cause of a stop acts on the I/O thread too, so none can come between.
    void RequestStopForParentLoss();
    bool StopRequested();
    /// Whether the stop began with the parent's loss (settled once the dispatch loop returned).
    bool StopBeganWithParentLoss();
    /// The start thread's one bounded wait without a predicate: any notification ends it (an
    /// event, a stop, Notify), as does the timeout.
    void WaitForNotification(std::chrono::seconds timeout);
    void Notify();

    /// Whether gated streams are throttled: memory is short.
    void SetMemoryLow(bool low) { memoryLow.store(low, std::memory_order_relaxed); }

    RequestThreads& Requests() { return requests; }
    PayloadHolders& Holders() { return holders; }
    /// Frees a payload whose last holder is gone: request threads waiting for it go on first.
    void FreePayload(void* data);
    /// How many records wait for the dispatch loop (not those it is delivering); any thread.
    uint32_t QueuedCount() const { return queuedCount.load(std::memory_order_relaxed); }
    /// A copy of the records waiting for the dispatch loop, in order.
    std::vector<_EventParmsIn> Queued();

    /// The plugins' counters; their table is set once the plugins are loaded.
    EventCounters& Counters() { return counters; }
    /// The dispatch loop's own figures, read from any thread.
    struct DispatchFigures {
        uint32_t peakQueued = 0;         ///< the most records the loop ever took at once
        std::chrono::nanoseconds idle{}; ///< time spent waiting for records, the current wait too
        std::chrono::nanoseconds running{}; ///< time since the loop started (0: not started)
    };
    DispatchFigures Figures() const;

protected:
    /// Gives a payload buffer back to the allocator (the last step of FreePayload).
    virtual void FreePayloadMemory(void* data);

private:
    void QueuedEvent(const _EventParmsIn& event, _EventParmsOut* out);
    void PrintLog(const _EventParmsIn& event);
    /// The stream gate's answer to a gated record; eventMutex held.
    int32_t Admit(const _EventParmsIn& event);
    __attribute__((noinline)) void RefuseGated(const _EventParmsIn& event, int32_t admission,
                                               _EventParmsOut* out);
    void BroadcastRequest(const _EventParmsIn& in);
    // Out of line, so that the paths of every record do not carry their registers.
    __attribute__((noinline)) void CountToParent(uint32_t sourceId);
    struct CountedTarget;
    __attribute__((noinline)) bool TimedWrite(const CountedTarget& target, CallSlot& slot,
                                              const _EventParmsIn& event);
    /// A target of the dispatch loop with its plugin's counters.
    struct CountedTarget : DeliveryTarget {
        PluginCounters* counters = nullptr;
    };
    void DeliverEvent(const std::vector<CountedTarget>& targets, const _EventParmsIn& event);
    /// Records the holds kept and applies the releases queued while the loop runs, when there are
    /// any (dispatch loop, between deliveries), and frees the buffers they let go.
    void ApplyReleases()
    {
        if (holders.ApplyDue()) {
            ApplyQueuedReleases();
        }
    }
    __attribute__((noinline)) void ApplyQueuedReleases();

    PluginHost& plugins;
    LogSink& sink;
    const EventEntry log;
    const SendToParent toParent;

    // The producers' line (the lock, the queue, the hint) and the line they only read (the stop
    // and memory flags) are kept apart: sharing one, every push made the next producer's read of
    // the flags miss, which halved single-producer throughput although it added no instruction.
    alignas(64) std::mutex eventMutex;
    std::condition_variable eventCondition;
    // FIFO of records waiting for the dispatch loop, which takes it whole and gives the chunks
    // back once delivered, so nothing is allocated per record.
    EventQueue eventQueue;                 // eventMutex
    StreamGate streamGate;                 // eventMutex
    std::atomic<bool> eventsQueued{false}; // hint for the polling dispatch loop: queue non-empty
    std::atomic<uint32_t> queuedCount{0};  // written under eventMutex: records in the queue
    bool mainThreadWaiting = false;        // eventMutex; the start thread sleeps on eventCondition
    // eventMutex. The dispatch loop sleeps out a frame window: it wakes by itself at its end, so
    // neither a frame nor a release queued meanwhile notifies (the dispatch loop's FrameWindow).
    bool windowWait = false;
    bool framesQueued = false;  // eventMutex; a frame is queued (FrameWindow)
    bool stopRequested = false; // eventMutex
    bool parentLost = false;    // eventMutex; the stop began with the parent's loss
    alignas(64) std::atomic<bool> stopping{false}; // mirrors stopRequested for the lock-free test
    std::atomic<bool> memoryLow{false};

    EventCounters counters;
    // The dispatch loop's figures: it is their one writer. Times are steady_clock's ticks since
    // its epoch. `idleMark` is the time waited so far while the loop delivers, and that time
    // less the start of the current wait while it waits (then negative): one store per change.
    OwnedCounter peakQueued;
    std::atomic<int64_t> dispatchStart{0};
    std::atomic<int64_t> idleMark{0};
    int64_t idleTotal = 0;                                 // dispatch loop only
    uint32_t writeSampleCountdown = COUNTERS_WRITE_SAMPLE; // dispatch loop only

    PayloadHolders holders;
    RequestThreads requests;
};
