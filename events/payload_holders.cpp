// Holder bookkeeping of event payloads.
#include "events/payload_holders.h"

#include <algorithm>
#include <new>
#include <tuple>

#include <malloc.h>

void PayloadHolders::Add(const void* data, uint32_t holder)
{
    if (data == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    holds.Insert(data, holder, nextSequence++);
}

PayloadHolders::Released PayloadHolders::Release(const void* data, uint32_t holder)
{
    if (data == nullptr) {
        return Released::Nothing;
    }
    std::unique_lock<std::mutex> lock(releaseMutex);
    while (dispatching && queued.size() >= queueLimit && std::this_thread::get_id() != loopThread) {
        ++roomWaiters;
        queueRoom.wait(lock);
        --roomWaiters;
    }
    if (dispatching) {
        // The stamp is read under the lock that the loop takes the queue under: the loop widens
        // it against a count at most one queue's worth of calls ahead.
        const uint32_t stamp = callWord.load(std::memory_order_relaxed);
        try {
            queued.push_back({data, holder, stamp});
        } catch (const std::bad_alloc&) {
            // Without memory to queue it the release is lost: the hold stays, and the buffer is
            // reported at the end like one never given back. Nothing is freed early.
            return Released::Nothing;
        }
        if (queued.size() != 1) {
            return Released::Queued; // the loop was told when the first one came
        }
        releasesQueued.store(true, std::memory_order_relaxed);
        return Released::QueuedFirst;
    }
    // No delivery runs in direct mode: every hold of the holder ends now.
    std::lock_guard<std::mutex> holdsLock(mutex);
    const HoldTable::Removal removal = holds.Remove(data, holder);
    return removal.removed && !removal.othersLeft ? Released::Free : Released::Nothing;
}

void PayloadHolders::BeginDispatch()
{
    std::lock_guard<std::mutex> lock(releaseMutex);
    dispatching = true;
    loopThread = std::this_thread::get_id();
}

std::size_t PayloadHolders::ApplyQueued(bool endDispatch)
{
    // With no release queued (the flag is a hint: one queued just now is applied next time)
    // only the kept holds are recorded, and the releasing threads' lock is left alone.
    std::unique_lock<std::mutex> lock(releaseMutex, std::defer_lock);
    if (endDispatch || ReleasesPending()) {
        lock.lock();
        applying.swap(queued); // `applying` was empty: the queue starts afresh with its capacity
        releasesQueued.store(false, std::memory_order_relaxed);
        if (roomWaiters != 0) {
            queueRoom.notify_all(); // the queue is empty again, or no longer used
        }
        if (endDispatch) {
            // Applied before any release decides directly: those wait for this lock.
            dispatching = false;
        } else {
            lock.unlock();
        }
    }
    std::lock_guard<std::mutex> holdsLock(mutex);
    // The holds kept since the last time first: queued releases may end them.
    RecordPending();
    std::size_t freed = 0;
    for (std::size_t index = 0; index < applying.size(); ++index) {
        const QueuedRelease release = applying[index];
        // The stamp's call number in full: the last call with these low 32 bits up to now.
        const uint64_t lastCall =
            callCount - static_cast<uint32_t>(static_cast<uint32_t>(callCount) - release.stamp);
        const HoldTable::Removal removal = holds.Remove(release.data, release.holder, lastCall);
        // No delivery is in progress: only the holds in the map keep the buffer.
        if (removal.removed && !removal.othersLeft) {
            applying[freed++].data = release.data; // an entry already applied
        }
    }
    return freed;
}

void PayloadHolders::RecordPending()
{
    for (std::size_t first = 0; first < pending.size();) {
        // One delivery's holds are next to one another, and no other delivery's share their
        // buffer: a kept buffer is not freed, so malloc cannot hand its address out again.
        std::size_t end = first + 1;
        while (end < pending.size() && pending[end].data == pending[first].data) {
            ++end;
        }
        try {
            holds.Reserve(end - first);
            for (std::size_t index = first; index < end; ++index) {
                holds.Insert(pending[index].data, pending[index].holder, nextSequence++,
                             pending[index].call);
            }
        } catch (const std::bad_alloc&) {
            // No memory to record them: the buffer is never freed, since its plugins use it and
            // their releases will find nothing. A leak rather than a buffer freed under a plugin.
        }
        first = end;
    }
    pending.clear();
}

void PayloadHolders::EndKeptCall()
{
    if (deliveryData == nullptr) {
        return;
    }
    deliveryKept = true;
    if (deliveryLost) {
        return; // none of this delivery's holds is recorded
    }
    try {
        pending.push_back({deliveryData, callHolder, callCount});
    } catch (const std::bad_alloc&) {
        // No memory to note the hold: the buffer is never freed, since the plugin uses it and its
        // release will find nothing. A leak rather than a buffer freed under a plugin. The holds
        // this delivery has kept so far are dropped with it, so that no release of theirs frees
        // the buffer either.
        pending.resize(deliveryFirst);
        deliveryLost = true;
    }
}

bool PayloadHolders::EndKeptDelivery()
{
    if (!holds.Contains(deliveryData)) {
        // The map has nothing on this buffer (a fresh payload's never has), and the loop alone
        // writes it now, so no lock is needed to know. Lost: the buffer stays unfreed. Else its
        // holds are this delivery's pending ones; the core's own hold ends, and with it, as with
        // any release by holder, a plugin's under the same identifier.
        if (deliveryLost) {
            deliveryLost = false;
            return false;
        }
        bool othersLeft = false;
        for (std::size_t index = pending.size(); index-- > deliveryFirst;) {
            if (pending[index].holder == deliveryHolder) {
                pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(index));
            } else {
                othersLeft = true;
            }
        }
        return !othersLeft;
    }
    std::lock_guard<std::mutex> lock(mutex);
    RecordPending(); // the holds on this buffer, all in the map, decided on as below
    if (deliveryLost) {
        deliveryLost = false;
        holds.Remove(deliveryData, deliveryHolder);
        return false;
    }
    // The core's own hold ends here; like any release by holder, it takes a plugin's hold under
    // the same identifier with it. Releases of the plugins' holds are applied after the delivery.
    return !holds.Remove(deliveryData, deliveryHolder).othersLeft;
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

void PayloadHolders::SetCallNumberForTesting(uint64_t number)
{
    callCount = number;
    callWord.store(static_cast<uint32_t>(number), std::memory_order_relaxed);
}
