// The dispatch loop: delivers queued events to the plugins in list order.
#include "core/dvrcore.h"
#include "core/log_output.h"
#include "events/routing.h"
#include "plugins/plugin_calls.h"

#include <chrono>
#include <cstring>

namespace {

// How long the dispatch loop polls for the next record before it sleeps. Waking a sleeping
// thread costs far more than a record takes to deliver; polling briefly keeps it awake under
// load and costs nothing measurable when idle.
constexpr std::chrono::microseconds DISPATCH_POLL_TIME(50);

// Polling stops after this many empty spells in a row that it could not have bridged, and starts
// again after a spell shorter than SHORT_SPELL. That spell includes the wake-up, so it is longer
// than the poll time; not so long that records a poll would miss anyway switch polling back on.
constexpr int LONG_SPELLS_BEFORE_SLEEPING = 4;
constexpr std::chrono::microseconds SHORT_SPELL = 2 * DISPATCH_POLL_TIME;

inline void CpuRelax()
{
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

} // namespace

EventQueue::Batch& EventQueue::Batch::operator=(Batch&& other) noexcept
{
    if (this != &other) {
        FreeChunks(head);
        head = other.head;
        other.head = nullptr;
    }
    return *this;
}

EventQueue::~EventQueue()
{
    FreeChunks(head);
    FreeChunks(spares);
}

void EventQueue::FreeChunks(Chunk* chunks)
{
    while (chunks != nullptr) {
        Chunk* next = chunks->next;
        delete chunks;
        chunks = next;
    }
}

_EventParmsIn& EventQueue::Push(const _EventParmsIn& record)
{
    if (tail == nullptr || tail->count == CHUNK_RECORDS) {
        Chunk* chunk = spares;
        if (chunk != nullptr) {
            spares = chunk->next;
            --spareCount;
        } else {
            chunk = new Chunk; // records left uninitialised: each is written before it is read
        }
        chunk->next = nullptr;
        chunk->count = 0;
        if (tail == nullptr) {
            head = chunk;
        } else {
            tail->next = chunk;
        }
        tail = chunk;
    }
    _EventParmsIn& slot = tail->records[tail->count++];
    std::memcpy(&slot, &record, sizeof slot);
    return slot;
}

EventQueue::Batch EventQueue::TakeAll()
{
    Batch batch(head);
    head = nullptr;
    tail = nullptr;
    return batch;
}

void EventQueue::Recycle(Batch& batch)
{
    while (batch.head != nullptr && spareCount < SPARE_CHUNKS) {
        Chunk* chunk = batch.head;
        batch.head = chunk->next;
        chunk->next = spares;
        spares = chunk;
        ++spareCount;
    }
}

std::size_t EventQueue::ChunksHeld() const
{
    std::size_t chunks = spareCount;
    for (const Chunk* chunk = head; chunk != nullptr; chunk = chunk->next) {
        ++chunks;
    }
    return chunks;
}

void dvrcore::DispatchEvents()
{
    // Records are taken in batches: one lock hand-over per batch instead of per record, in the
    // same order, and producers are never blocked by plugin calls.
    EventQueue::Batch batch;
    // Polling pays only while records come back within the poll time. When they have not for a
    // few empty spells in a row, the loop sleeps at once: polling before a long sleep costs CPU
    // for nothing and made the next wake-up slower.
    int longSpells = 0;
    std::unique_lock<std::mutex> lock(eventMutex);
    for (;;) {
        // The chunks delivered last time go back now, while the lock is held anyway; those
        // beyond the spares, left after a backlog, are freed outside it.
        eventQueue.Recycle(batch);
        if (!batch.Empty()) {
            lock.unlock();
            batch = EventQueue::Batch();
            lock.lock();
        }
        if (eventQueue.Empty()) {
            if (stopRequested) {
                break;
            }
            lock.unlock();
            const auto emptySince = std::chrono::steady_clock::now();
            if (longSpells < LONG_SPELLS_BEFORE_SLEEPING) {
                const auto pollEnd = emptySince + DISPATCH_POLL_TIME;
                while (!eventsQueued.load(std::memory_order_relaxed)) {
                    CpuRelax();
                    if (std::chrono::steady_clock::now() >= pollEnd) {
                        break;
                    }
                }
            }
            lock.lock();
            if (eventQueue.Empty() && !stopRequested) {
                mainThreadWaiting = true;
                eventCondition.wait(lock);
                mainThreadWaiting = false;
            }
            const auto spell = std::chrono::steady_clock::now() - emptySince;
            if (spell < DISPATCH_POLL_TIME ||
                (longSpells >= LONG_SPELLS_BEFORE_SLEEPING && spell < SHORT_SPELL)) {
                longSpells = 0;
            } else if (longSpells < LONG_SPELLS_BEFORE_SLEEPING) {
                ++longSpells;
            }
            continue;
        }
        batch = eventQueue.TakeAll(); // empty before: recycled or freed above
        eventsQueued.store(false, std::memory_order_relaxed);
        lock.unlock();
        batch.ForEach([this](const _EventParmsIn& event) { DeliverEvent(event); });
        lock.lock();
    }
    lock.unlock();
    // Nothing frees payloads any more: request threads waiting for theirs must not wait on.
    ReleaseRequestWaiters();
}

void dvrcore::DeliverEvent(const _EventParmsIn& event)
{
    void* const data = event.data;
    const bool isConfig = (event.eventClass & EVENT_CLASS_CONFIG) != 0;
    const MaskTest subscribed(event.eventClass, DeliveryKey(event.dataType));
    const _WriteParmsIn write = PrepareWrite(event);
    payloadHolders.BeginDelivery(data, CORE_SOURCE_ID);
    // The start thread is the only writer of `plugins`; it reads them without a lock.
    for (const PLUGININFO& plugin : plugins) {
        const uint32_t id = plugin.loadInfo.id;
        if (isConfig && event.sourceId != id) {
            if (plugin.IOCTL == nullptr) {
                continue;
            }
            payloadHolders.BeginCall(id);
            int32_t result = 0;
            const _IoctlParmsOut out =
                CallIoctl(plugin.IOCTL, IOCTL_UPDATE_CONFIG, data, event.dataLength, result);
            if (result != 0 || out.error != 0) {
                ReportThrown(plugin.fileName, "update config");
                LogMessage(CORE_SOURCE_ID, CoreEventEntry, LOG_LEVEL_DETAIL,
                           "plugin %s update config returned %d error %d",
                           plugin.fileName.c_str(), result, out.error);
            }
            payloadHolders.EndCall(out.retain != 0);
        } else if (plugin.AcceptsWrite() && subscribed.Matches(plugin.loadInfo.eventMasks)) {
            payloadHolders.BeginCall(id);
            payloadHolders.EndCall(CallWrite(plugin, write));
        }
    }
    if (payloadHolders.EndDelivery()) {
        FreePayload(data);
    }
}
