// The single entry through which events enter the core: release, send to the parent, queue,
// cancel, or broadcast a request.
#include "core/dvrcore.h"
#include "core/log_output.h"
#include "events/routing.h"
#include "plugins/plugin_calls.h"

#include <boost/asio/post.hpp>

#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

#include <pthread.h>

namespace {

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

int dvrcore::PluginEvent(_EventParmsIn* in, _EventParmsOut* out)
{
    // The sender's record is read once, into a copy of our own: another thread of the plugin may
    // be changing it meanwhile, and a length read twice could disagree with itself.
    _EventParmsIn event;
    std::memcpy(&event, in, sizeof event);
    const uint32_t eventClass = event.eventClass;
    if (eventClass == EVENT_CLASS_RELEASE) {
        if (payloadHolders.Release(event.data, event.sourceId)) {
            FreePayload(event.data);
        }
        eventCondition.notify_one();
        out->result = EVENT_RESULT_ACCEPTED;
        return 0;
    }
    if (eventClass == EVENT_CLASS_TO_PARENT) {
        // The buffer is the core's from here on, whatever happens to it.
        Payload packet(event.data);
        if (!parentLinkOpen.load(std::memory_order_acquire)) {
            out->result = EVENT_RESULT_REFUSED;
            return 0;
        }
        const uint32_t length = event.dataLength;
        // A handler that never runs (the I/O service stopped first) frees the packet with it.
        boost::asio::post(ioService, [this, packet = std::move(packet), length]() mutable {
            QueueIpcPacket(packet.release(), length);
        });
        out->result = EVENT_RESULT_ACCEPTED;
        return 0;
    }
    if (event.sourceId != 0) {
        QueuedEvent(event, out);
        return 0;
    }
    if (eventClass == EVENT_CLASS_CANCEL) {
        std::lock_guard<std::mutex> lock(requestMutex);
        cancelledRequests.insert(event.requestId);
    } else {
        BroadcastRequest(event);
    }
    eventCondition.notify_one();
    out->result = EVENT_RESULT_ACCEPTED;
    return 0;
}

void dvrcore::QueuedEvent(const _EventParmsIn& event, _EventParmsOut* out)
{
    if ((event.eventClass & EVENT_CLASS_LOG) != 0 && (event.dataType & EVENT_DATA_TEXT) != 0) {
        // A plugin's buffer need not hold a NUL, and may change while we read it: the sink gets
        // a terminated copy of at most dataLength bytes.
        const char* text = static_cast<const char*>(event.data);
        if (text == nullptr) {
            WriteLog(event.sourceId, event.level, nullptr);
        } else {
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
            WriteLog(event.sourceId, event.level, copy);
        }
        if (event.level == 0) {
            return; // printed only; result left as the caller set it
        }
    }
    if (stopping.load(std::memory_order_acquire)) {
        out->result = EVENT_RESULT_REFUSED;
        return;
    }
    const bool gated = (event.eventClass & EVENT_CLASS_STREAM) != 0 &&
                       (event.dataType & EVENT_DATA_CORE) != 0;
    if (gated) {
        const int32_t admission = streamGate.Admit(event.sourceId, event.syncPoint == 1,
                                                   memoryLow.load(std::memory_order_relaxed));
        if (admission != EVENT_RESULT_ACCEPTED) {
            out->result = admission;
            return;
        }
    }
    Payload copy = CopyPayload(event.data, event.dataLength);
    if (!copy && event.data != nullptr && event.dataLength != 0) {
        if (gated) {
            streamGate.Drop(event.sourceId);
        }
        out->result = EVENT_RESULT_NO_MEMORY;
        return;
    }

    RequestWaiter* pendingWaiter = nullptr; // whose payload in flight this copy became
    if (event.requestId != 0) {
        RequestWaiter* waiter = nullptr;
        {
            std::lock_guard<std::mutex> lock(requestMutex);
            if (cancelledRequests.count(event.requestId) != 0) {
                out->result = EVENT_RESULT_REFUSED;
                return;
            }
            auto found = requestThreads.find(std::this_thread::get_id());
            if (found == requestThreads.end()) {
                out->result = EVENT_RESULT_REFUSED;
                return;
            }
            // Only this thread removes its own waiter, so the pointer stays valid.
            waiter = found->second.get();
        }
        if (copy) {
            // One payload in flight per request thread: wait until the previous one is freed.
            // Once the dispatch loop has ended nothing would free it; give up instead.
            std::unique_lock<std::mutex> lock(waiter->mutex);
            waiter->condition.wait(lock, [&] {
                return waiter->pendingPayload == nullptr ||
                       dispatchEnded.load(std::memory_order_acquire);
            });
            if (waiter->pendingPayload != nullptr) {
                out->result = EVENT_RESULT_REFUSED;
                return;
            }
            waiter->pendingPayload = copy.get();
            pendingWaiter = waiter;
        }
    }

    bool wake = false;
    try {
        std::lock_guard<std::mutex> lock(eventMutex);
        _EventParmsIn& queued = eventQueue.Push(event);
        queued.data = copy.get();
        queued.dataLength = copy ? event.dataLength : 0;
        eventsQueued.store(true, std::memory_order_relaxed);
        wake = mainThreadWaiting;
    } catch (const std::bad_alloc&) {
        // The copy is freed on the way out; it must not stay this thread's payload in flight.
        if (pendingWaiter != nullptr) {
            std::lock_guard<std::mutex> lock(pendingWaiter->mutex);
            pendingWaiter->pendingPayload = nullptr;
        }
        out->result = EVENT_RESULT_NO_MEMORY;
        return;
    }
    copy.release(); // the queued record owns it now
    // Only a sleeping main thread needs the (costly) wake-up; a polling one sees the record.
    if (wake) {
        eventCondition.notify_one();
    }
    out->result = EVENT_RESULT_ACCEPTED;
}

void dvrcore::BroadcastRequest(const _EventParmsIn& in)
{
    {
        std::lock_guard<std::mutex> lock(requestMutex);
        cancelledRequests.erase(in.requestId);
    }
    struct Target {
        PluginEntry read;
        std::string fileName;
    };
    std::vector<Target> targets;
    const MaskTest subscribed(in.eventClass, BroadcastKey(in.dataType));
    {
        // Copy the targets under the lock; the threads start after unlocking.
        std::shared_lock<std::shared_mutex> lock(pluginsMutex);
        for (const PLUGININFO& plugin : plugins) {
            if (plugin.HasAsyncReader() && subscribed.Matches(plugin.loadInfo.eventMasks)) {
                targets.push_back({plugin.Read, plugin.fileName});
            }
        }
    }
    for (const Target& target : targets) {
        {
            std::lock_guard<std::mutex> lock(requestMutex);
            if (requestsClosed) {
                return; // unloading: plugin code may be unmapped soon
            }
            ++liveRequestThreads;
        }
        // Without memory for the copy the thread still runs, with no payload and length 0.
        Payload copy = CopyPayload(in.data, in.dataLength);
        const uint32_t length = copy ? in.dataLength : 0;
        void* data = copy.release();
        const char* failure = nullptr;
        try {
            std::thread([this, read = target.read, fileName = target.fileName, length, data,
                         requestId = in.requestId] {
                RunRequest(read, fileName, length, data, requestId);
            }).detach();
        } catch (const std::exception& error) {
            failure = error.what(); // no thread (system_error) or no memory for its state
        } catch (...) {
            failure = "unknown error";
        }
        if (failure != nullptr) {
            // The slot and the copy go back, whatever failed: the stop waits for every slot.
            std::free(data);
            {
                std::lock_guard<std::mutex> lock(requestMutex);
                --liveRequestThreads;
                requestThreadsDone.notify_all();
            }
            LogMessage(CORE_SOURCE_ID, CoreEventEntry, LOG_LEVEL_WARNING,
                       "plugin %s request thread failed: %s", target.fileName.c_str(), failure);
        }
    }
}

void dvrcore::RunRequest(PluginEntry read, const std::string& fileName, uint32_t dataLength,
                         void* data, uint32_t requestId)
{
    // Detached: the core waits for liveRequestThreads to reach 0 before it unloads plugins and
    // returns from Start, so `this` outlives the thread.
    pthread_setname_np(pthread_self(), "dvrcore-request");
    const std::thread::id self = std::this_thread::get_id();
    try {
        std::lock_guard<std::mutex> lock(requestMutex);
        if (requestThreads.count(self) == 0) {
            requestThreads.emplace(self, std::make_unique<RequestWaiter>());
            registeredWaiters.fetch_add(1, std::memory_order_acq_rel);
        }
    } catch (const std::bad_alloc&) {
        // Read still runs; without a waiter its answers are refused, as from any other thread.
    }
    auto in = MakeRecord<_ReadParmsIn>();
    in.async = 1;
    in.dataLength = dataLength;
    in.data = data;
    in.requestId = requestId;
    auto out = MakeRecord<_ReadParmsOut>();
    if (CallEntry(read, in, out) == ENTRY_THREW) {
        ReportThrown(fileName, "request read");
    }
    {
        std::lock_guard<std::mutex> lock(requestMutex);
        if (requestThreads.erase(self) != 0) {
            registeredWaiters.fetch_sub(1, std::memory_order_acq_rel);
        }
    }
    std::free(data);
    std::lock_guard<std::mutex> lock(requestMutex);
    --liveRequestThreads;
    requestThreadsDone.notify_all(); // under the lock: the core may be destroyed right after
}

void dvrcore::FreePayload(void* data)
{
    // The waiters are woken before the buffer is freed: once it is, malloc may hand the same
    // address to another request thread's next payload, which must not be taken for this one.
    // A pending payload belongs to a registered waiter; with none registered there is no one to
    // wake.
    if (registeredWaiters.load(std::memory_order_acquire) != 0) {
        std::lock_guard<std::mutex> lock(requestMutex);
        for (auto& [thread, waiter] : requestThreads) {
            std::lock_guard<std::mutex> waiterLock(waiter->mutex);
            if (waiter->pendingPayload == data) {
                waiter->pendingPayload = nullptr;
                waiter->condition.notify_one();
            }
        }
    }
    FreePayloadMemory(data);
}

void dvrcore::FreePayloadMemory(void* data)
{
    std::free(data);
}

void dvrcore::ReleaseRequestWaiters()
{
    dispatchEnded.store(true, std::memory_order_release);
    std::lock_guard<std::mutex> lock(requestMutex);
    for (auto& [thread, waiter] : requestThreads) {
        std::lock_guard<std::mutex> waiterLock(waiter->mutex);
        waiter->condition.notify_all();
    }
}

void dvrcore::WaitForRequestThreads()
{
    std::unique_lock<std::mutex> lock(requestMutex);
    requestsClosed = true;
    requestThreadsDone.wait(lock, [this] { return liveRequestThreads == 0; });
}
