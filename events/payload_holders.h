// Who still holds which event payload, and when a payload may be freed.
#pragma once

#include "events/hold_table.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

/// Holds of event payload buffers: one per (buffer, holder) hand-out, with the semantics of a
/// multimap from buffer to holder in insertion order. Add and release answer in constant time;
/// the leak report recovers pointer order, then insertion order.
///
/// The dispatch loop's own holds (the core's, and each plugin's for the length of its call) are
/// kept outside the map while it delivers one payload. A plugin's enters the map only when the
/// plugin keeps the buffer, and the core's never does (it ends with the delivery): delivering an
/// event nobody keeps takes no lock. Releases from other threads see those holds all the same.
class PayloadHolders {
public:
    PayloadHolders() = default;
    PayloadHolders(const PayloadHolders&) = delete;
    PayloadHolders& operator=(const PayloadHolders&) = delete;
    PayloadHolders(PayloadHolders&&) = delete;
    PayloadHolders& operator=(PayloadHolders&&) = delete;
    ~PayloadHolders() = default;

    /// Records a hold; a null pointer is ignored.
    void Add(const void* data, uint32_t holder);
    /// Removes every hold of `holder` on `data`; true when that removed the last hold.
    bool Release(const void* data, uint32_t holder);

    // Delivery of one payload, dispatch loop only, in this order:
    // BeginDelivery, then per plugin call BeginCall and EndCall, then EndDelivery.
    /// The core's hold on `data` as `core` (null data: nothing to hold, every step does nothing).
    void BeginDelivery(const void* data, uint32_t core);
    /// A plugin's hold, from just before its call.
    void BeginCall(uint32_t holder)
    {
        if (deliveryData.load(std::memory_order_relaxed) == nullptr) {
            return;
        }
        // Plain stores on x86: no locked instruction on the delivery path. The fence orders the
        // previous call's end before this holder, as a release's consistency check expects.
        std::atomic_thread_fence(std::memory_order_release);
        callHolder.store(holder, std::memory_order_relaxed);
        callWord.store(++callSequence, std::memory_order_release);
    }
    /// After the call: the hold stays when the plugin keeps the buffer and did not release it
    /// meanwhile.
    void EndCall(bool retain)
    {
        if (deliveryData.load(std::memory_order_relaxed) == nullptr) {
            return;
        }
        if (!retain && callSequence + 1 != 0) {
            callWord.store(++callSequence, std::memory_order_release);
            return;
        }
        EndCallLocked(retain);
    }
    /// Drops the core's hold; true when no hold is left and the buffer is to be freed.
    bool EndDelivery();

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
    /// numbers' wrap-around). Dispatch loop side, between deliveries.
    void SetCallNumberForTesting(uint32_t number);

private:
    void Insert(const void* data, uint32_t holder); // mutex held
    void EndCallLocked(bool retain);                // EndCall's slow path: takes the mutex

    std::mutex mutex; // leaf lock
    // One slot per hold: keeping a payload allocates nothing. The report sorts by insertion
    // number.
    HoldTable holds;
    uint64_t nextSequence = 0;
    uint32_t releasedCall = 0; // mutex; the call whose hold a release removed (0: none)

    // The payload being delivered and the plugin being called, written by the dispatch loop
    // without a lock and read by releases under `mutex`; on a cache line of their own, away from
    // the mutex that releasing threads write. `callWord` numbers the calls and is odd during one;
    // a release reads it, the holder and the payload seqlock-style, so that it always matches the
    // right call of the right delivery. The numbers are 32 bits (a 64-bit atomic store costs an
    // x87 round trip on i386) and start over at 1 after 2^31 calls; `releasedCall` is cleared
    // then, under the mutex, so that no call can match a release of the call numbered alike
    // before.
    alignas(64) std::atomic<const void*> deliveryData{nullptr};
    std::atomic<uint32_t> callWord{0};
    std::atomic<uint32_t> callHolder{0};
    uint32_t callSequence = 0;   // dispatch loop only; the last value stored in callWord
    uint32_t deliveryHolder = 0; // dispatch loop only; the core's holder id
    bool deliveryKept = false; // dispatch loop only; a plugin's hold of this delivery is in the map
};
