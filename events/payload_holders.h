// Who still holds which event payload, and when a payload may be freed.
#pragma once

#include "events/hold_table.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

/// Holds of event payload buffers: one per (buffer, holder) hand-out, with the semantics of a
/// multimap from buffer to holder in insertion order. The leak report recovers pointer order,
/// then insertion order.
///
/// The dispatch loop's own holds (the core's, and each plugin's for the length of its call) are
/// kept outside the map while it delivers one payload. A plugin's enters the map only when the
/// plugin keeps the buffer, and the core's never does (it ends with the delivery): delivering an
/// event nobody keeps takes no lock.
///
/// While dispatching, a kept buffer's hold goes first into `pending`, which only the loop
/// touches, and enters the map when the loop next applies the queue, under the same lock and
/// before the queued releases: one lock for many kept deliveries instead of one per delivery.
/// Every decision that reads the holds (applying a release, ending a delivery) is the loop's and
/// sees the map and `pending` together, so the map of the protocol's model is their union; only
/// readers on other threads (Count, HeldByHolder) see a kept hold a few deliveries late. The
/// loop, the map's one writer while dispatching, reads it without the lock.
///
/// Two modes. While the dispatch loop runs ("dispatching"), a release only queues (buffer,
/// holder, stamp) and returns; the loop applies the queue between deliveries, so that a plugin
/// giving buffers back from its own thread writes nothing the loop works on (it reads the call
/// word) and the loop takes the queue's lock once per many releases. Before the loop starts and
/// after it ends, a release decides at once.
///
/// Calls are numbered; a kept buffer's hold carries the number of the call that made it (holds
/// made with Add carry 0). The stamp of a queued release is the number of the call in progress
/// when it was made, or of the last call between calls, and applying it ends only the holder's
/// holds on the buffer made by calls numbered up to the stamp: a release during the call that
/// hands the buffer over, or after it, ends that call's hold; a release made before the call (a
/// stray one, say a second release of an address that malloc then reused for this payload) does
/// not. The number changes as a call begins and not as it ends: a release between two calls
/// ends the same holds as one during the earlier. The word the stamp is read from has 32 bits (a
/// 64-bit atomic store costs an x87 round trip on i386); the loop widens it against its own
/// 64-bit count, which is exact because every release is applied within far fewer than 2^32
/// calls of its stamp (the loop applies the queue at least every 64 deliveries while it is not
/// empty).
///
/// Locks: `releaseMutex` guards the queue and the mode; `mutex` guards the map. A release in
/// direct mode takes `releaseMutex`, then `mutex`, so that switching modes (under `releaseMutex`)
/// waits for a release in flight; so does the loop as it leaves dispatching and applies what is
/// left. No other lock is taken with either held, and no buffer is freed: the caller frees what
/// it is told to. While dispatching only the dispatch loop changes the map, still under `mutex`,
/// which other threads take to read it (Count, HeldByHolder); the loop reads it without.
///
/// The queue is bounded: a thread other than the loop's that finds it full waits (on
/// `releaseMutex`) until the loop takes it, so that a plugin releasing in a tight loop while the
/// loop sits in a long call cannot grow it without end. The loop's own thread never waits (a
/// release inside Write would wait for itself); its releases come one call at a time.
class PayloadHolders {
public:
    /// Releases queued while the loop runs before a releasing thread waits: at 12 bytes each,
    /// about 12 MB, which a recorder's releases at 2,000 frames a second fill in eight minutes
    /// of a loop that never comes round.
    static constexpr std::size_t QUEUE_LIMIT = 1u << 20;

    explicit PayloadHolders(std::size_t limit = QUEUE_LIMIT) : queueLimit(limit) {}
    PayloadHolders(const PayloadHolders&) = delete;
    PayloadHolders& operator=(const PayloadHolders&) = delete;
    PayloadHolders(PayloadHolders&&) = delete;
    PayloadHolders& operator=(PayloadHolders&&) = delete;
    ~PayloadHolders() = default;

    /// Records a hold, as if made before any call; a null pointer is ignored. Not while the
    /// dispatch loop delivers, but from it.
    void Add(const void* data, uint32_t holder);

    /// What a release leaves to its caller.
    enum class Released {
        Nothing,     ///< nothing to do
        Free,        ///< the last hold is gone: free the buffer
        QueuedFirst, ///< queued first since the loop last looked: wake the loop if it sleeps
        Queued,      ///< queued behind others: the loop knows already
    };
    /// Ends the holds of `holder` on `data`: at once in direct mode, when the dispatch loop
    /// applies the queue otherwise. A hold the holder does not have is never ended.
    Released Release(const void* data, uint32_t holder);

    // The dispatch loop, on its own thread: BeginDispatch, then deliveries and ApplyReleases
    // between them, then EndDispatch, and no delivery outside it. A delivery is BeginDelivery,
    // then per plugin call BeginCall and EndCall, then EndDelivery.
    /// Releases queue from here on.
    void BeginDispatch();
    /// Whether releases wait in the queue. A hint, read without a lock: a release that queues
    /// first also wakes a sleeping loop, which must look here under the wake-up's lock before it
    /// sleeps.
    bool ReleasesPending() const { return releasesQueued.load(std::memory_order_relaxed); }
    /// Whether ApplyReleases has anything to do: releases queued, or kept holds to record
    /// (dispatch loop only).
    bool ApplyDue() const { return ReleasesPending() || !pending.empty(); }
    /// Records the kept holds and applies the queued releases (between deliveries only), and calls
    /// `free` with each buffer whose last hold they ended, with no lock held.
    template <typename Free> void ApplyReleases(Free&& free)
    {
        if (ApplyDue()) {
            FreeApplied(ApplyQueued(false), free);
        }
    }
    /// Releases decide at once from here on; those still queued are applied, and `free` called
    /// as by ApplyReleases.
    template <typename Free> void EndDispatch(Free&& free) { FreeApplied(ApplyQueued(true), free); }

    /// The core's hold on `data` as `core` (null data: nothing to hold, no call keeps anything).
    void BeginDelivery(const void* data, uint32_t core)
    {
        deliveryData = data;
        deliveryHolder = core;
        deliveryKept = false;
        deliveryFirst = pending.size();
    }
    /// A plugin's hold, from just before its call: the call gets the next number.
    void BeginCall(uint32_t holder)
    {
        callHolder = holder;
        // A plain store on x86: no locked instruction on the delivery path. Releases read it
        // under releaseMutex; one made on a thread that Write handed the buffer to sees this
        // call's number or a later one, as the hand-over orders it after this store.
        callWord.store(static_cast<uint32_t>(++callCount), std::memory_order_relaxed);
    }
    /// After the call: a plugin that keeps the buffer holds it until it releases it.
    void EndCall(bool retain)
    {
        if (retain) {
            EndKeptCall();
        }
    }
    /// Drops the core's hold; true when no hold is left and the buffer is to be freed.
    bool EndDelivery() { return deliveryKept ? EndKeptDelivery() : deliveryData != nullptr; }

    /// Calls `report` for every hold left, in pointer order, then insertion order, and forgets
    /// them. Only when no other thread can reach the holders any more.
    void ReportAndClear(const std::function<void(const void*, uint32_t)>& report);
    /// Number of holds recorded in the map (for tests and benchmarks).
    std::size_t Count();
    /// What one holder keeps: buffers, and the bytes the allocator gave them.
    struct Held {
        uint32_t buffers = 0;
        uint64_t bytes = 0;
    };
    /// What each holder keeps now, by holder id. The buffers must be malloc's (payloads are).
    std::map<uint32_t, Held> HeldByHolder();
    /// Sets the number of the last call, as if that many calls had been made (for tests of the
    /// numbers' wrap-around). Dispatch loop side, between deliveries, with no release queued.
    void SetCallNumberForTesting(uint64_t number);

private:
    struct QueuedRelease {
        const void* data;
        uint32_t holder;
        uint32_t stamp; // callWord when the release was made
    };
    struct PendingHold {
        const void* data;
        uint32_t holder;
        uint64_t call; // the number of the call that kept it
    };

    void EndKeptCall();     // EndCall's when the plugin keeps the buffer
    bool EndKeptDelivery(); // EndDelivery's when a plugin kept the buffer
    /// Moves the pending holds into the map; `mutex` held. A delivery's holds go in together or
    /// not at all: without room for them all none is recorded, so that no release can end the
    /// last recorded one and free the buffer under a plugin whose hold was lost.
    void RecordPending();
    /// Takes the queue (and with `endDispatch` leaves dispatching) and applies it; the first
    /// entries of `applying`, as many as it answers, are the buffers to free.
    std::size_t ApplyQueued(bool endDispatch);
    template <typename Free> void FreeApplied(std::size_t count, Free& free)
    {
        for (std::size_t index = 0; index < count; ++index) {
            free(const_cast<void*>(applying[index].data));
        }
        applying.clear();
    }

    std::mutex mutex; // leaf lock: the map
    // One slot per hold: keeping a payload allocates nothing. The report sorts by insertion
    // number.
    HoldTable holds;
    uint64_t nextSequence = 0;

    // The releasing threads' line: the queue, its lock, and the flag the loop polls.
    alignas(64) std::mutex releaseMutex; // leaf lock: `queued`, `dispatching`
    std::vector<QueuedRelease> queued;
    bool dispatching = false;
    const std::size_t queueLimit;
    std::condition_variable queueRoom; // releaseMutex: the loop took the queue, or stopped queuing
    uint32_t roomWaiters = 0;          // releaseMutex: threads waiting on queueRoom
    std::thread::id loopThread;        // releaseMutex: the dispatch loop's, while dispatching
    std::atomic<bool> releasesQueued{false}; // written under releaseMutex: `queued` not empty

    // The dispatch loop's line: the call word it writes without a lock (releases read it) and
    // what only the loop touches.
    alignas(64) std::atomic<uint32_t> callWord{0}; // the low half of callCount
    uint64_t callCount = 0;             // dispatch loop only: the number of the last call begun
    uint32_t callHolder = 0;            // dispatch loop only: the plugin being called
    const void* deliveryData = nullptr; // dispatch loop only: the payload being delivered
    uint32_t deliveryHolder = 0;        // dispatch loop only; the core's holder id
    bool deliveryKept = false;          // dispatch loop only; a plugin kept this delivery's buffer
    bool deliveryLost = false; // dispatch loop only; a plugin kept it and its hold is not recorded
    std::vector<QueuedRelease> applying; // dispatch loop only: the queue taken, being applied
    std::vector<PendingHold> pending;    // dispatch loop only: kept holds not yet in the map
    std::size_t deliveryFirst = 0;       // dispatch loop only: this delivery's first in `pending`
};
