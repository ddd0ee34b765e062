// Holder bookkeeping of event payloads.
#include "events/payload_holders.h"

#include <algorithm>
#include <tuple>

#include <malloc.h>

void PayloadHolders::Insert(const void* data, uint32_t holder)
{
    holds.Insert(data, holder, nextSequence++);
}

void PayloadHolders::Add(const void* data, uint32_t holder)
{
    if (data == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    Insert(data, holder);
}

bool PayloadHolders::Release(const void* data, uint32_t holder)
{
    if (data == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex);
    // A release during the call that hands `data` to `holder` ends that call's hold: the note
    // keeps the call's end from recording it. The note frees nothing; the delivery decides.
    const void* const deliveredBefore = deliveryData.load(std::memory_order_acquire);
    const uint32_t call = callWord.load(std::memory_order_acquire);
    const uint32_t calledHolder = callHolder.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    const bool consistent = callWord.load(std::memory_order_relaxed) == call &&
                            deliveryData.load(std::memory_order_relaxed) == deliveredBefore;
    if (consistent && deliveredBefore == data && (call & 1) != 0 && calledHolder == holder) {
        releasedCall = call;
    }
    // Only the end of a hold in the map frees here, and only once the delivery of `data` is over.
    // While the map holds a hold of a payload being delivered, the delivery ends under this lock
    // (EndDelivery), so the two decisions are ordered; without one, this release frees nothing.
    const HoldTable::Removal removal = holds.Remove(data, holder);
    return removal.removed && !removal.othersLeft &&
           deliveryData.load(std::memory_order_relaxed) != data;
}

void PayloadHolders::BeginDelivery(const void* data, uint32_t core)
{
    deliveryHolder = core;
    deliveryKept = false;
    deliveryData.store(data, std::memory_order_release);
}

void PayloadHolders::EndCallLocked(bool retain)
{
    const void* data = deliveryData.load(std::memory_order_relaxed);
    const uint32_t call = callSequence;
    // The call ends under the lock when the plugin keeps the buffer: a release sees either the
    // call in progress or the hold in the map, never the gap between them.
    std::lock_guard<std::mutex> lock(mutex);
    callWord.store(++callSequence, std::memory_order_release);
    const bool released = releasedCall == call;
    if (callSequence == 0) {
        // The numbers start over: forget the last release, which a new call could match.
        releasedCall = 0;
    }
    if (!retain || released) {
        return;
    }
    Insert(data, callHolder.load(std::memory_order_relaxed));
    deliveryKept = true;
}

bool PayloadHolders::EndDelivery()
{
    const void* data = deliveryData.load(std::memory_order_relaxed);
    if (data == nullptr) {
        return false;
    }
    if (!deliveryKept) {
        deliveryData.store(nullptr, std::memory_order_release);
        return true; // nobody kept it: the core's was the only hold
    }
    std::lock_guard<std::mutex> lock(mutex);
    deliveryData.store(nullptr, std::memory_order_release);
    // The core's own hold ends here; like any release by holder, it takes a plugin's hold under
    // the same identifier with it.
    return !holds.Remove(data, deliveryHolder).othersLeft;
}

void PayloadHolders::ReportAndClear(const std::function<void(const void*, uint32_t)>& report)
{
    std::vector<std::tuple<const void*, uint64_t, uint32_t>> left;
    holds.ForEach([&left](const HoldTable::Hold& hold) {
        left.emplace_back(hold.data, hold.sequence, hold.holder);
    });
    holds.Clear();
    std::sort(left.begin(), left.end(), [](const auto& a, const auto& b) {
        return std::less<const void*>()(std::get<0>(a), std::get<0>(b)) ||
               (std::get<0>(a) == std::get<0>(b) && std::get<1>(a) < std::get<1>(b));
    });
    for (const auto& [data, sequence, holder] : left) {
        report(data, holder);
    }
}

std::size_t PayloadHolders::Count()
{
    std::lock_guard<std::mutex> lock(mutex);
    return holds.Size();
}

std::map<uint32_t, PayloadHolders::Held> PayloadHolders::HeldByHolder()
{
    std::map<uint32_t, Held> held;
    // Under the lock no buffer in the map can be freed: a release frees only after removing it.
    std::lock_guard<std::mutex> lock(mutex);
    holds.ForEach([&held](const HoldTable::Hold& hold) {
        Held& holder = held[hold.holder];
        ++holder.buffers;
        holder.bytes += malloc_usable_size(const_cast<void*>(hold.data));
    });
    return held;
}

void PayloadHolders::SetCallNumberForTesting(uint32_t number)
{
    callSequence = number;
    callWord.store(number, std::memory_order_release);
}
