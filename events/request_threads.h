// The threads that run a plugin's Read for one request broadcast, and the flow control of their
// answers.
#pragma once

#include "plugins/plugin_abi.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

/// Request threads: each runs one plugin's Read with its own copy of a broadcast's payload and
/// answers with events that carry the request's id. At most one answer payload of each thread is
/// in flight: the next one waits until the dispatch loop has freed the previous one. Threads are
/// detached; the stop waits until every one has returned before the plugins are unloaded.
///
/// Lock: `mutex` guards the cancelled ids, the waiters and the thread count; it is taken before
/// a waiter's own mutex, never the other way round, and no plugin entry is called with either
/// held.
class RequestThreads {
public:
    explicit RequestThreads(EventEntry logEntry) : log(logEntry) {}
    RequestThreads(const RequestThreads&) = delete;
    RequestThreads& operator=(const RequestThreads&) = delete;
    RequestThreads(RequestThreads&&) = delete;
    RequestThreads& operator=(RequestThreads&&) = delete;
    ~RequestThreads() = default;

    /// Answers to `requestId` are refused from now on.
    void Cancel(uint32_t requestId);
    /// A new broadcast of `requestId`: its answers are accepted again.
    void Reopen(uint32_t requestId);

    /// Starts a thread that calls `read` with `data` (a malloc'd copy, or null; the thread frees
    /// it). Returns false, with nothing started, once the stop has closed the request threads.
    /// Any failure to start gives back the slot and the copy, and is logged.
    bool Start(PluginEntry read, const std::string& fileName, void* data, uint32_t dataLength,
               uint32_t requestId);

    /// Registers the calling thread as a request thread, whose answers are accepted; a request
    /// thread does so before Read. Leave undoes it.
    void Enter();
    void Leave();

    /// Flow control of one answer of the calling thread. Refused (EVENT_RESULT_REFUSED) when
    /// the request is cancelled, the thread is no request thread, or an earlier payload is still
    /// in flight once the dispatch loop has ended. Otherwise `payload` (may be null) becomes the
    /// thread's payload in flight, after waiting for the previous one to be freed, and `waiter`
    /// names it for Withdraw.
    int32_t AdmitAnswer(uint32_t requestId, void* payload, void*& waiter);
    /// The answer was not queued after all: its payload is no longer in flight.
    void Withdraw(void* waiter);
    /// `data` is about to be freed: a thread waiting for it may go on. Called before the free,
    /// since malloc may hand the address to another thread's next payload.
    void PayloadFreed(const void* data)
    {
        // A pending payload belongs to a registered waiter; with none registered there is no
        // one to wake. Inline: every freed payload comes by here.
        if (registered.load(std::memory_order_acquire) != 0) {
            WakeWaiterOf(data);
        }
    }
    /// Nothing frees payloads any more: threads waiting for theirs stop waiting.
    void EndDispatch();
    /// No new threads from now on; returns once every thread has returned.
    void CloseAndWait();

    /// The calling thread's payload in flight (null when none or not a request thread).
    void* PendingPayload();
    /// Threads that still use the core.
    uint32_t Live();

private:
    struct Waiter {
        std::mutex mutex;
        std::condition_variable condition;
        void* pendingPayload = nullptr; // guarded by mutex
    };

    void Run(PluginEntry read, const std::string& fileName, void* data, uint32_t dataLength,
             uint32_t requestId);

    const EventEntry log;
    std::mutex mutex;
    std::set<uint32_t> cancelled;                               // mutex
    std::map<std::thread::id, std::unique_ptr<Waiter>> waiters; // mutex
    std::condition_variable allReturned;                        // with mutex
    uint32_t live = 0;                                          // mutex
    bool closed = false;                                        // mutex
    std::atomic<bool> dispatchEnded{false};
    std::atomic<uint32_t> registered{0}; // size of waiters, read without the lock
    void WakeWaiterOf(const void* data);
};
