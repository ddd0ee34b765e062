// The event router: the single entry through which events enter the core (release, send to the
// parent, queue, cancel, or broadcast a request) and the dispatch loop that delivers the queue.
#include "events/event_router.h"

#include "events/log_message.h"
#include "events/poll_policy.h"
#include "events/routing.h"
#include "plugins/crash_context.h"
#include "plugins/plugin_calls.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace {

// How many deliveries of a batch at most go by before the dispatch loop records the holds kept
// and applies the releases queued meanwhile. Few enough that kept buffers come back soon and the
// stamps stay far inside their 32 bits; enough that the lock it takes costs little per delivery.
constexpr uint32_t RELEASE_INTERVAL = 64;

inline void CpuRelax()
{
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

struct FreeDeleter {
    void operator()(void* data) const { std::free(data); }
};
using Payload = std::unique_ptr<void, FreeDeleter>;

/// A malloc'd copy of an event's payload; null when there is nothing to copy or no memory.
Payload CopyPayload(const void* data, uint32_t length)
{
    if (data == nullptr || length == 0) {
        return nullptr;
    }
    Payload copy(std::malloc(length));
    if (copy) {
        std::memcpy(copy.get(), data, length);
    }
    return copy;
}

} // namespace

EventRouter::EventRouter(PluginHost& pluginHost, LogSink& logSink, EventEntry logEntry,
                         SendToParent sendToParent)
    : plugins(pluginHost), sink(logSink), log(logEntry), toParent(std::move(sendToParent)),
      requests(logEntry)
{
}

EventRouter::~EventRouter()
{
    // Holds still recorded belong to plugins that are gone; their buffers stay unfreed.
    holders.ReportAndClear([this](const void* data, uint32_t holder) {
        LogMessage(CORE_SOURCE_ID, log, LOG_LEVEL_DETAIL, "address %p leaked by plugin %08lX", data,
                   static_cast<unsigned long>(holder));
    });
    // Records queued after the dispatch loop returned were never delivered: free their copies.
    eventQueue.TakeAll().ForEach([](const _EventParmsIn& event) { std::free(event.data); });
}

int EventRouter::PluginEvent(_EventParmsIn* in, _EventParmsOut* out)
{
    // The sender's record is read once, into a copy of our own: another thread of the plugin may
    // be changing it meanwhile, and a length read twice could disagree with itself.
    _EventParmsIn event;
    CopyEventRecord(event, *in);
    const uint32_t eventClass = event.eventClass;
    if (eventClass == EVENT_CLASS_RELEASE) {
        switch (holders.Release(event.data, event.sourceId)) {
        case PayloadHolders::Released::Free:
            FreePayload(event.data);
            break;
        case PayloadHolders::Released::QueuedFirst: {
            // The dispatch loop looks for queued releases under eventMutex before it sleeps:
            // taking it here orders this release before that look, or the notification below
            // after the loop's wait began (every interleaving: tests/model/release_wakeup.pml).
            // A loop sleeping out a frame window applies it at the window's end unwoken.
            std::lock_guard<std::mutex> lock(eventMutex);
            if (windowWait) {
                out->result = EVENT_RESULT_ACCEPTED;
                return 0;
            }
            break;
        }
        case PayloadHolders::Released::Queued:
            // While the loop runs it is the one waiter on eventCondition, and it knows of the
            // queue already: a notification would only cost this thread a read of the
            // producers' cache line.
            out->result = EVENT_RESULT_ACCEPTED;
            return 0;
        case PayloadHolders::Released::Nothing:
            break;
        }
        eventCondition.notify_one();
        out->result = EVENT_RESULT_ACCEPTED;
        return 0;
    }
    if (eventClass == EVENT_CLASS_TO_PARENT) {
        CountToParent(event.sourceId);
        // The buffer is the parent link's from here on, whatever happens to it.
        if (!toParent) {
            std::free(event.data); // no parent link at all
            out->result = EVENT_RESULT_REFUSED;
            return 0;
        }
        out->result =
            toParent(event.data, event.dataLength) ? EVENT_RESULT_ACCEPTED : EVENT_RESULT_REFUSED;
        return 0;
    }
    if (event.sourceId != 0) {
        QueuedEvent(event, out);
        return 0;
    }
    if (eventClass == EVENT_CLASS_CANCEL) {
        requests.Cancel(event.requestId);
    } else {
        BroadcastRequest(event);
    }
    eventCondition.notify_one();
    out->result = EVENT_RESULT_ACCEPTED;
    return 0;
}

int32_t EventRouter::Enter(EventRouter* router, _EventParmsIn* in, _EventParmsOut* out) noexcept
{
    if (in == nullptr || out == nullptr) {
        return -1; // nothing to read or nowhere to answer: nothing is done
    }
    if (router == nullptr) {
        out->result = EVENT_RESULT_REFUSED; // no core yet: nothing can be taken
        return 0;
    }
    try {
        return router->PluginEvent(in, out);
    } catch (...) {
        // Nothing may travel back into a plugin.
        out->result = EVENT_RESULT_NO_MEMORY;
        return 0;
    }
}

void EventRouter::RaiseDocument(const char* text, uint32_t length, uint32_t eventClass)
{
    _EventParmsIn in{};
    in.size = sizeof(in);
    in.version = 1;
    in.dataLength = length;
    // PluginEvent copies what it keeps; the text lives until it returns.
    in.data = const_cast<char*>(text);
    in.sourceId = CORE_SOURCE_ID;
    in.eventClass = eventClass;
    in.dataType = EVENT_DATA_CORE | EVENT_DATA_XML;
    _EventParmsOut out{};
    out.size = sizeof(out);
    out.version = 1;
    PluginEvent(&in, &out);
}

void EventRouter::PrintLog(const _EventParmsIn& event)
{
    // A plugin's buffer need not hold a NUL, and may change while we read it: the sink gets a
    // terminated copy of at most dataLength bytes.
    const char* text = static_cast<const char*>(event.data);
    if (text == nullptr) {
        sink.WriteLog(event.sourceId, event.level, nullptr);
        return;
    }
    const std::size_t length = strnlen(text, event.dataLength);
    char shortText[512];
    std::string longText;
    const char* copy = shortText;
    if (length < sizeof shortText) {
        std::memcpy(shortText, text, length);
        shortText[length] = '\0';
    } else {
        longText.assign(text, length);
        copy = longText.c_str();
    }
    sink.WriteLog(event.sourceId, event.level, copy);
}

void EventRouter::QueuedEvent(const _EventParmsIn& event, _EventParmsOut* out)
{
    if ((event.eventClass & EVENT_CLASS_LOG) != 0 && (event.dataType & EVENT_DATA_TEXT) != 0) {
        PrintLog(event);
        if (event.level == 0) {
            return; // printed only; result left as the caller set it
        }
    }
    if (stopping.load(std::memory_order_acquire)) {
        out->result = EVENT_RESULT_REFUSED;
        return;
    }
    // A gated record is admitted under the queue's lock, in the same hold that queues it: one lock
    // per record. Its payload is copied before, so a record the gate refuses costs a copy for
    // nothing; that happens before a stream's first sync point and after it overran its budget.
    // While memory is short, and for answers to a request, admission comes first, as it must:
    // every throttled record is refused without being copied, and an answer's turn among a
    // request thread's payloads is taken only once the gate has let it through.
    const bool gated =
        (event.eventClass & EVENT_CLASS_STREAM) != 0 && (event.dataType & EVENT_DATA_CORE) != 0;
    bool admitted = !gated;
    if (!admitted && (event.requestId != 0 || memoryLow.load(std::memory_order_relaxed))) {
        int32_t admission = EVENT_RESULT_ACCEPTED;
        {
            std::lock_guard<std::mutex> lock(eventMutex);
            admission = Admit(event);
        }
        if (admission != EVENT_RESULT_ACCEPTED) {
            RefuseGated(event, admission, out);
            return;
        }
        admitted = true;
    }
    Payload copy = CopyPayload(event.data, event.dataLength);
    if (!copy && event.data != nullptr && event.dataLength != 0) {
        if (gated) {
            // The gate's answer stands; an admitted stream loses its admission, since the record
            // that was let through never arrives.
            int32_t admission = EVENT_RESULT_ACCEPTED;
            {
                std::lock_guard<std::mutex> lock(eventMutex);
                admission = admitted ? EVENT_RESULT_ACCEPTED : Admit(event);
                if (admission == EVENT_RESULT_ACCEPTED) {
                    streamGate.Drop(event.sourceId);
                }
            }
            if (admission != EVENT_RESULT_ACCEPTED) {
                RefuseGated(event, admission, out);
                return;
            }
        }
        out->result = EVENT_RESULT_NO_MEMORY;
        return;
    }

    void* pending = nullptr; // the request thread whose payload in flight this copy became
    if (event.requestId != 0) {
        const int32_t admission = requests.AdmitAnswer(event.requestId, copy.get(), pending);
        if (admission != EVENT_RESULT_ACCEPTED) {
            out->result = admission;
            return;
        }
    }

    PluginCounters& source = counters.Find(event.sourceId);
    bool wake = false;
    int32_t admission = EVENT_RESULT_ACCEPTED;
    try {
        std::lock_guard<std::mutex> lock(eventMutex);
        if (!admitted) {
            admission = Admit(event);
        }
        if (admission == EVENT_RESULT_ACCEPTED) {
            _EventParmsIn& queued = eventQueue.Push(event);
            queued.data = copy.get();
            queued.dataLength = copy ? event.dataLength : 0;
            eventsQueued.store(true, std::memory_order_relaxed);
            const uint32_t queuedNow = queuedCount.load(std::memory_order_relaxed) + 1;
            queuedCount.store(queuedNow, std::memory_order_relaxed);
            // A frame queued while the loop sleeps out a frame window waits for the window's end,
            // unless the window is full; an answer, whose request thread waits for it to be
            // delivered and freed before it sends the next, does not wait.
            const bool frame = gated && event.requestId == 0;
            wake =
                mainThreadWaiting && !(frame && windowWait && queuedNow < FrameWindow::FULL_WINDOW);
            framesQueued |= frame;
            source.raised.Add(); // the lock makes this thread its one writer
        }
    } catch (const std::bad_alloc&) {
        // The copy is freed on the way out; it must not stay this thread's payload in flight.
        requests.Withdraw(pending);
        if (gated) {
            // Admitted, and then the record could not be queued: as when its copy failed.
            std::lock_guard<std::mutex> lock(eventMutex);
            streamGate.Drop(event.sourceId);
        }
        out->result = EVENT_RESULT_NO_MEMORY;
        return;
    }
    if (admission != EVENT_RESULT_ACCEPTED) {
        RefuseGated(event, admission, out); // the copy is freed on the way out
        return;
    }
    copy.release(); // the queued record owns it now
    // Only a sleeping start thread needs the (costly) wake-up; a polling one sees the record.
    if (wake) {
        eventCondition.notify_one();
    }
    out->result = EVENT_RESULT_ACCEPTED;
}

int32_t EventRouter::Admit(const _EventParmsIn& event)
{
    return streamGate.Admit(event.sourceId, event.syncPoint == 1,
                            memoryLow.load(std::memory_order_relaxed));
}

void EventRouter::RefuseGated(const _EventParmsIn& event, int32_t admission, _EventParmsOut* out)
{
    counters.Find(event.sourceId).CountRefusal(admission);
    out->result = admission;
}

void EventRouter::BroadcastRequest(const _EventParmsIn& in)
{
    requests.Reopen(in.requestId);
    const MaskTest subscribed(in.eventClass, BroadcastKey(in.dataType));
    const std::vector<RequestTarget> targets =
        plugins.RequestTargets([&subscribed](const uint32_t(&masks)[EVENT_MASK_COUNT]) {
            return subscribed.Matches(masks);
        });
    for (const RequestTarget& target : targets) {
        // Without memory for the copy the thread still runs, with no payload and length 0.
        Payload copy = CopyPayload(in.data, in.dataLength);
        const uint32_t length = copy ? in.dataLength : 0;
        if (!requests.Start(target.read, target.fileName, copy.release(), length, in.requestId)) {
            return; // unloading: no more request threads
        }
    }
}

void EventRouter::FreePayload(void* data)
{
    // The waiters are woken before the buffer is freed: once it is, malloc may hand the same
    // address to another request thread's next payload, which must not be taken for this one.
    requests.PayloadFreed(data);
    FreePayloadMemory(data);
}

void EventRouter::FreePayloadMemory(void* data)
{
    std::free(data);
}

bool EventRouter::RequestStop(bool parentGone)
{
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(eventMutex);
        first = !stopRequested;
        if (first) {
            parentLost = parentGone;
        }
        stopRequested = true;
        stopping.store(true, std::memory_order_release);
    }
    eventCondition.notify_one();
    return first;
}

void EventRouter::RequestStopForParentLoss()
{
    // Announced before the stop is requested: once it is, the dispatch loop may end and the stop
    // sequence log its first line.
    if (!StopRequested()) {
        LogMessage(CORE_SOURCE_ID, log, LOG_LEVEL_ERROR,
                   "sleeping for one minute to allow active watchdogs to expire...");
    }
    RequestStop(true);
}

bool EventRouter::StopRequested()
{
    std::lock_guard<std::mutex> lock(eventMutex);
    return stopRequested;
}

bool EventRouter::StopBeganWithParentLoss()
{
    std::lock_guard<std::mutex> lock(eventMutex);
    return parentLost;
}

void EventRouter::WaitForNotification(std::chrono::seconds timeout)
{
    std::unique_lock<std::mutex> lock(eventMutex);
    mainThreadWaiting = true;
    eventCondition.wait_for(lock, timeout);
    mainThreadWaiting = false;
}

void EventRouter::Notify()
{
    std::lock_guard<std::mutex> lock(eventMutex);
    eventCondition.notify_one();
}

void EventRouter::CountToParent(uint32_t sourceId)
{
    counters.Find(sourceId).toParent.Add();
}

bool EventRouter::TimedWrite(const CountedTarget& target, CallSlot& slot,
                             const _EventParmsIn& event)
{
    const auto start = std::chrono::steady_clock::now();
    const bool retain =
        CallWrite(log, target.write, target.fileName, slot, target.watchedWrite, event);
    target.counters->CountWriteTime(std::chrono::steady_clock::now() - start);
    return retain;
}

EventRouter::DispatchFigures EventRouter::Figures() const
{
    DispatchFigures figures;
    figures.peakQueued = peakQueued.Read();
    const int64_t start = dispatchStart.load(std::memory_order_relaxed);
    if (start == 0) {
        return figures;
    }
    const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    int64_t idle = idleMark.load(std::memory_order_relaxed);
    if (idle < 0) {
        idle += now; // waiting now: the wait so far counts
    }
    using Ticks = std::chrono::steady_clock::duration;
    figures.running = std::chrono::duration_cast<std::chrono::nanoseconds>(Ticks(now - start));
    figures.idle = std::min(figures.running,
                            std::chrono::duration_cast<std::chrono::nanoseconds>(Ticks(idle)));
    return figures;
}

std::vector<_EventParmsIn> EventRouter::Queued()
{
    std::lock_guard<std::mutex> lock(eventMutex);
    std::vector<_EventParmsIn> records;
    EventQueue::Batch batch = eventQueue.TakeAll();
    batch.ForEach([&](const _EventParmsIn& event) { records.push_back(event); });
    // Put them back as they were: the queue is a FIFO, and the records keep their payloads.
    for (const _EventParmsIn& event : records) {
        eventQueue.Push(event);
    }
    return records;
}

void EventRouter::DispatchEvents()
{
    // The plugins do not change while the loop runs: they are loaded and opened before it and
    // closed after.
    // Each with its plugin's counters.
    std::vector<CountedTarget> targets;
    for (const DeliveryTarget& target : plugins.DeliveryTargets()) {
        targets.push_back({target, &counters.Find(target.id)});
    }
    dispatchStart.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                        std::memory_order_relaxed);
    NameThreadForCrashes("the dispatch loop");
    // Records are taken in batches: one lock hand-over per batch instead of per record, in the
    // same order, and producers are never blocked by plugin calls.
    EventQueue::Batch batch;
    // Polling pays only while records come back within the poll time (PollPolicy); otherwise
    // the loop sleeps at once: polling before a long sleep costs CPU for nothing and made the
    // next wake-up slower.
    PollPolicy poll;
    // While video frames keep coming, the loop sleeps out a window for them instead of being woken
    // by each (FrameWindow).
    FrameWindow frameWindow;
    // Releases queue while the loop runs, and the holds of kept buffers wait on the loop's side;
    // it records and applies them between deliveries: every RELEASE_INTERVAL deliveries while
    // some wait, after each batch and before it waits.
    holders.BeginDispatch();
    uint32_t releaseCountdown = RELEASE_INTERVAL;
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
            ApplyReleases();
            const auto emptySince = std::chrono::steady_clock::now();
            idleMark.store(idleTotal - emptySince.time_since_epoch().count(),
                           std::memory_order_relaxed);
            if (poll.ShouldPoll()) {
                const auto pollEnd = emptySince + PollPolicy::POLL_TIME;
                while (!eventsQueued.load(std::memory_order_relaxed) &&
                       !holders.ReleasesPending()) {
                    CpuRelax();
                    if (std::chrono::steady_clock::now() >= pollEnd) {
                        break;
                    }
                }
            }
            lock.lock();
            // A release that queued first takes eventMutex before it notifies: seen here, or
            // its notification comes once the wait has begun, or it finds the loop sleeping out
            // a frame window and is applied at the window's end.
            bool windowed = false;
            if (eventQueue.Empty() && !stopRequested && !holders.ReleasesPending()) {
                mainThreadWaiting = true;
                if (frameWindow.ShouldWait()) {
                    // Frames and releases queued meanwhile leave the loop asleep: it wakes by
                    // itself at the window's end (or for any other record) and finds them then.
                    windowWait = true;
                    eventCondition.wait_for(lock, FrameWindow::WINDOW);
                    windowWait = false;
                    windowed = true;
                } else {
                    eventCondition.wait(lock);
                }
                mainThreadWaiting = false;
            }
            const auto spell = std::chrono::steady_clock::now() - emptySince;
            frameWindow.Woke(windowed, spell, queuedCount.load(std::memory_order_relaxed));
            // The busy fraction comes from the waits: two stores per wait, none per record.
            idleTotal += spell.count();
            idleMark.store(idleTotal, std::memory_order_relaxed);
            poll.Spell(spell);
            continue;
        }
        batch = eventQueue.TakeAll(); // empty before: recycled or freed above
        frameWindow.Batch(framesQueued);
        framesQueued = false;
        peakQueued.RaiseTo(queuedCount.load(std::memory_order_relaxed));
        eventsQueued.store(false, std::memory_order_relaxed);
        queuedCount.store(0, std::memory_order_relaxed);
        lock.unlock();
        batch.ForEach([this, &targets, &releaseCountdown](const _EventParmsIn& event) {
            DeliverEvent(targets, event);
            if (--releaseCountdown == 0) {
                releaseCountdown = RELEASE_INTERVAL;
                ApplyReleases();
            }
        });
        ApplyReleases();
        lock.lock();
    }
    lock.unlock();
    // Releases decide at once from here on; those still queued are applied now.
    holders.EndDispatch([this](void* data) { FreePayload(data); });
    // Nothing frees payloads any more: request threads waiting for theirs must not wait on.
    requests.EndDispatch();
    NameThreadForCrashes("the start thread");
}

void EventRouter::ApplyQueuedReleases()
{
    holders.ApplyReleases([this](void* data) { FreePayload(data); });
}

void EventRouter::DeliverEvent(const std::vector<CountedTarget>& targets,
                               const _EventParmsIn& event)
{
    void* const data = event.data;
    const bool isConfig = (event.eventClass & EVENT_CLASS_CONFIG) != 0;
    const MaskTest subscribed(event.eventClass, DeliveryKey(event.dataType));
    // One count for the whole delivery: it calls each plugin once at most.
    CallSlot& slot = ThreadCallSlot();
    CountNewCall(slot);
    holders.BeginDelivery(data, CORE_SOURCE_ID);
    // The Writes of one delivery in COUNTERS_WRITE_SAMPLE are timed: a clock read per call would
    // cost more than the rest of the counting together.
    const bool timed = --writeSampleCountdown == 0;
    if (timed) {
        writeSampleCountdown = COUNTERS_WRITE_SAMPLE;
    }
    for (const CountedTarget& target : targets) {
        const uint32_t id = target.id;
        if (isConfig && event.sourceId != id) {
            if (target.ioctl == nullptr) {
                continue;
            }
            holders.BeginCall(id);
            holders.EndCall(CallUpdateConfig(log, target.ioctl, target.fileName, slot,
                                             target.watchedConfig, data, event.dataLength));
        } else if (target.write != nullptr && subscribed.Matches(target.eventMasks)) {
            // Counted as the call begins: nothing of the counting stays live across it.
            target.counters->delivered.Add();
            holders.BeginCall(id);
            holders.EndCall(timed ? TimedWrite(target, slot, event)
                                  : CallWrite(log, target.write, target.fileName, slot,
                                              target.watchedWrite, event));
        }
    }
    if (holders.EndDelivery()) {
        FreePayload(data);
    }
}
