// The watch on calls into plugins that take long: one thread looks at every thread's current
// call a few times a second and names a slow one while it is slow.
#pragma once

#include "events/event_abi.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

/// What a watched call is, for the log: a plugin's entry ("plugin camera.so write") or a step of
/// the stop sequence ("plugin camera.so to close"). Interned and never freed, so the watch may
/// read one after its call has returned.
struct WatchedCall {
    const char* plugin; ///< the plugin's file name; null for a stop step
    const char* what;   ///< the entry ("write", "close", ...) or the stop step's text
};

/// The interned call: the same texts give the same object. Takes a lock and may allocate: for
/// load time and the stop, never per call.
const WatchedCall* WatchedEntry(const std::string& plugin, const char* entry);
const WatchedCall* WatchedStep(const std::string& what);

/// One thread's watched calls: a plugin call, and a stop step that may enclose one. Written only
/// by its thread, with plain stores; read by the watch.
struct CallSlot {
    struct Channel {
        std::atomic<uint32_t> serial{0}; ///< counts the calls begun, so a new call is told apart
        std::atomic<const WatchedCall*> current{nullptr}; ///< null between calls
    };
    Channel call;
    Channel step;
    std::atomic<bool> inUse{false};
};

/// The calling thread's slot once it has one; null before its first watched call.
extern __thread CallSlot* threadCallSlot;
/// Takes a slot for the calling thread, given back when the thread ends. When every slot is
/// taken it gives a spare one the watch never reads: that thread's calls are not watched.
CallSlot& ClaimCallSlot();

/// The calling thread's slot, taken on its first watched call. A loop of calls takes it once.
[[gnu::always_inline]] inline CallSlot& ThreadCallSlot()
{
    CallSlot* slot = threadCallSlot;
    return slot != nullptr ? *slot : ClaimCallSlot();
}

/// Starts a new count of the calling thread's calls: the watch tells one call from the next by
/// it. Once per call, or once per event for the calls of one delivery, which never calls the same
/// plugin twice.
[[gnu::always_inline]] inline void CountNewCall(CallSlot& slot)
{
    slot.call.serial.store(slot.call.serial.load(std::memory_order_relaxed) + 1,
                           std::memory_order_relaxed);
}

/// Marks the calling thread's call of a plugin entry for its scope: one plain store on the way in
/// and one on the way out. The two-argument form leaves the count to the caller (CountNewCall).
class WatchCall {
public:
    [[gnu::always_inline]] WatchCall(CallSlot& threadSlot, const WatchedCall* call)
        : slot(threadSlot)
    {
        slot.call.current.store(call, std::memory_order_release);
    }
    [[gnu::always_inline]] explicit WatchCall(const WatchedCall* call) : slot(ThreadCallSlot())
    {
        CountNewCall(slot);
        slot.call.current.store(call, std::memory_order_release);
    }
    WatchCall(const WatchCall&) = delete;
    WatchCall& operator=(const WatchCall&) = delete;
    WatchCall(WatchCall&&) = delete;
    WatchCall& operator=(WatchCall&&) = delete;
    [[gnu::always_inline]] ~WatchCall()
    {
        slot.call.current.store(nullptr, std::memory_order_release);
    }

private:
    CallSlot& slot;
};

/// Marks a step of the stop sequence that waits for plugins, for its scope.
class WatchStep {
public:
    explicit WatchStep(const std::string& what);
    WatchStep(const WatchStep&) = delete;
    WatchStep& operator=(const WatchStep&) = delete;
    WatchStep(WatchStep&&) = delete;
    WatchStep& operator=(WatchStep&&) = delete;
    ~WatchStep();

private:
    CallSlot& slot;
};

/// The watching thread. A plugin call that has run for a second is logged at level 50 with the
/// number of events waiting in the queue, again every five seconds while it lasts, and once more
/// when it returns, with its whole time. A stop step is logged as "still waiting for <what> after
/// <n> seconds" every five seconds while it lasts. Times are those the watch sees: it looks every
/// quarter of a second.
///
/// Lock: `mutex` guards only the running flag, between the owner and the watching thread.
class CallWatch {
public:
    /// `log` is the entry the lines go out through; `queued` tells how many events wait.
    CallWatch(EventEntry log, std::function<uint32_t()> queued);
    /// A watch of one thread's stop steps alone, named every `stepInterval` (the plugin test
    /// harness's, which runs beside other hosts in one process).
    CallWatch(EventEntry log, const CallSlot& onlySlot, std::chrono::seconds stepInterval);
    CallWatch(const CallWatch&) = delete;
    CallWatch& operator=(const CallWatch&) = delete;
    CallWatch(CallWatch&&) = delete;
    CallWatch& operator=(CallWatch&&) = delete;
    ~CallWatch();

    /// Starts the watching thread; without one (no thread could be had) nothing is watched.
    void Start();
    /// Ends it; a call still running is not reported any more.
    void Stop();

private:
    void Run();

    const EventEntry log;
    const std::function<uint32_t()> queued;
    const CallSlot* const onlySlot = nullptr; // null: every slot, calls and steps
    const std::chrono::seconds stepInterval{5};
    std::mutex mutex;
    std::condition_variable changed;
    bool running = false; // mutex
    std::thread thread;
};
