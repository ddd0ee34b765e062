// Request threads: starting them, registering them, and the one-payload-in-flight rule of their
// answers.
#include "events/request_threads.h"

#include "events/log_message.h"
#include "plugins/crash_context.h"
#include "plugins/plugin_calls.h"

#include <cstdlib>
#include <exception>
#include <new>

#include <pthread.h>

void RequestThreads::Cancel(uint32_t requestId)
{
    std::lock_guard<std::mutex> lock(mutex);
    cancelled.insert(requestId);
}

void RequestThreads::Reopen(uint32_t requestId)
{
    std::lock_guard<std::mutex> lock(mutex);
    cancelled.erase(requestId);
}

bool RequestThreads::Start(PluginEntry read, const std::string& fileName, void* data,
                           uint32_t dataLength, uint32_t requestId)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed) {
            std::free(data);
            return false; // unloading: plugin code may be unmapped soon
        }
        ++live;
    }
    const char* failure = nullptr;
    try {
        std::thread([this, read, fileName, data, dataLength, requestId] {
            Run(read, fileName, data, dataLength, requestId);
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
            std::lock_guard<std::mutex> lock(mutex);
            --live;
            allReturned.notify_all();
        }
        LogMessage(CORE_SOURCE_ID, log, LOG_LEVEL_WARNING, "plugin %s request thread failed: %s",
                   fileName.c_str(), failure);
    }
    return true;
}

void RequestThreads::Run(PluginEntry read, const std::string& fileName, void* data,
                         uint32_t dataLength, uint32_t requestId)
{
    // Detached: the owner waits in CloseAndWait for every thread before it unloads the plugins
    // and destroys this object, so `this` outlives the thread.
    pthread_setname_np(pthread_self(), "dvrcore-request");
    NameThreadForCrashes("request thread of", fileName.c_str());
    const CrashStack crashStack;
    Enter();
    CallRequestRead(log, read, fileName, data, dataLength, requestId);
    Leave();
    std::free(data);
    std::lock_guard<std::mutex> lock(mutex);
    --live;
    allReturned.notify_all(); // under the lock: the owner may be destroyed right after
}

void RequestThreads::Enter()
{
    const std::thread::id self = std::this_thread::get_id();
    try {
        std::lock_guard<std::mutex> lock(mutex);
        if (waiters.count(self) == 0) {
            waiters.emplace(self, std::make_unique<Waiter>());
            registered.fetch_add(1, std::memory_order_acq_rel);
        }
    } catch (const std::bad_alloc&) {
        // Read still runs; without a waiter its answers are refused, as from any other thread.
    }
}

void RequestThreads::Leave()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (waiters.erase(std::this_thread::get_id()) != 0) {
        registered.fetch_sub(1, std::memory_order_acq_rel);
    }
}

int32_t RequestThreads::AdmitAnswer(uint32_t requestId, void* payload, void*& pending)
{
    pending = nullptr;
    Waiter* waiter = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (cancelled.count(requestId) != 0) {
            return EVENT_RESULT_REFUSED;
        }
        auto found = waiters.find(std::this_thread::get_id());
        if (found == waiters.end()) {
            return EVENT_RESULT_REFUSED;
        }
        // Only this thread removes its own waiter, so the pointer stays valid.
        waiter = found->second.get();
    }
    if (payload == nullptr) {
        return EVENT_RESULT_ACCEPTED;
    }
    // One payload in flight per request thread: wait until the previous one is freed. Once the
    // dispatch loop has ended nothing would free it; give up instead.
    std::unique_lock<std::mutex> lock(waiter->mutex);
    waiter->condition.wait(lock, [&] {
        return waiter->pendingPayload == nullptr || dispatchEnded.load(std::memory_order_acquire);
    });
    if (waiter->pendingPayload != nullptr) {
        return EVENT_RESULT_REFUSED;
    }
    waiter->pendingPayload = payload;
    pending = waiter;
    return EVENT_RESULT_ACCEPTED;
}

void RequestThreads::Withdraw(void* pending)
{
    if (pending != nullptr) {
        auto* waiter = static_cast<Waiter*>(pending);
        std::lock_guard<std::mutex> lock(waiter->mutex);
        waiter->pendingPayload = nullptr;
    }
}

void RequestThreads::WakeWaiterOf(const void* data)
{
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& [thread, waiter] : waiters) {
        std::lock_guard<std::mutex> waiterLock(waiter->mutex);
        if (waiter->pendingPayload == data) {
            waiter->pendingPayload = nullptr;
            waiter->condition.notify_one();
        }
    }
}

void RequestThreads::EndDispatch()
{
    dispatchEnded.store(true, std::memory_order_release);
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& [thread, waiter] : waiters) {
        std::lock_guard<std::mutex> waiterLock(waiter->mutex);
        waiter->condition.notify_all();
    }
}

void RequestThreads::CloseAndWait()
{
    std::unique_lock<std::mutex> lock(mutex);
    closed = true;
    allReturned.wait(lock, [this] { return live == 0; });
}

void* RequestThreads::PendingPayload()
{
    std::lock_guard<std::mutex> lock(mutex);
    auto found = waiters.find(std::this_thread::get_id());
    if (found == waiters.end()) {
        return nullptr;
    }
    std::lock_guard<std::mutex> waiterLock(found->second->mutex);
    return found->second->pendingPayload;
}

uint32_t RequestThreads::Live()
{
    std::lock_guard<std::mutex> lock(mutex);
    return live;
}
