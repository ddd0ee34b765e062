// The watch on slow plugin calls and stop steps: the interned call texts, the threads' slots and
// the watching thread.
#include "plugins/call_watch.h"

#include "events/log_message.h"
#include "plugins/crash_context.h"

#include <cstddef>
#include <deque>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include <pthread.h>

__thread CallSlot* threadCallSlot = nullptr;

namespace {

// Far more threads than call into plugins at once: the start thread, the I/O thread, two per
// plugin and the request threads running.
constexpr std::size_t MAX_CALL_SLOTS = 512;
CallSlot callSlots[MAX_CALL_SLOTS];
CallSlot spareSlot; // shared by threads beyond MAX_CALL_SLOTS; never read by the watch

constexpr std::chrono::milliseconds WATCH_PERIOD(250);
constexpr std::chrono::seconds SLOW_CALL(1);
constexpr std::chrono::seconds REPEAT(5);

/// Gives the thread's slot back when the thread ends.
struct SlotRelease {
    SlotRelease() = default;
    SlotRelease(const SlotRelease&) = delete;
    SlotRelease& operator=(const SlotRelease&) = delete;
    SlotRelease(SlotRelease&&) = delete;
    SlotRelease& operator=(SlotRelease&&) = delete;
    ~SlotRelease()
    {
        if (slot != nullptr) {
            slot->call.current.store(nullptr, std::memory_order_release);
            slot->step.current.store(nullptr, std::memory_order_release);
            slot->inUse.store(false, std::memory_order_release);
            threadCallSlot = nullptr;
        }
    }
    CallSlot* slot = nullptr;
};
thread_local SlotRelease slotRelease;

/// The interned texts. Never freed: the watch may read them after any call.
struct Interned {
    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, WatchedCall> calls; // nodes never move
    std::deque<std::string> texts;                                    // elements never move
};

Interned& Texts()
{
    static auto* interned = new Interned(); // deliberately never destroyed
    return *interned;
}

const WatchedCall* Intern(const std::string* plugin, const std::string& what)
{
    Interned& interned = Texts();
    std::lock_guard<std::mutex> lock(interned.mutex);
    const auto key = std::make_pair(plugin != nullptr ? "p" + *plugin : std::string("s"), what);
    auto found = interned.calls.find(key);
    if (found == interned.calls.end()) {
        const char* pluginText = nullptr;
        if (plugin != nullptr) {
            pluginText = interned.texts.emplace_back(*plugin).c_str();
        }
        const char* whatText = interned.texts.emplace_back(what).c_str();
        found = interned.calls.emplace(key, WatchedCall{pluginText, whatText}).first;
    }
    return &found->second;
}

/// What the watch knows of one channel of one slot.
struct Seen {
    const WatchedCall* call = nullptr;
    uint32_t serial = 0;
    std::chrono::steady_clock::time_point since;
    std::chrono::steady_clock::time_point next; // when to report next
    bool reported = false;
    long long reports = 0;
};

} // namespace

const WatchedCall* WatchedEntry(const std::string& plugin, const char* entry)
{
    return Intern(&plugin, entry);
}

const WatchedCall* WatchedStep(const std::string& what)
{
    return Intern(nullptr, what);
}

CallSlot& ClaimCallSlot()
{
    for (CallSlot& slot : callSlots) {
        bool expected = false;
        if (!slot.inUse.load(std::memory_order_relaxed) &&
            slot.inUse.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
            threadCallSlot = &slot;
            slotRelease.slot = &slot;
            return slot;
        }
    }
    return spareSlot;
}

WatchStep::WatchStep(const std::string& what) : slot(ThreadCallSlot())
{
    const WatchedCall* step = WatchedStep(what);
    slot.step.serial.store(slot.step.serial.load(std::memory_order_relaxed) + 1,
                           std::memory_order_relaxed);
    slot.step.current.store(step, std::memory_order_release);
}

WatchStep::~WatchStep()
{
    slot.step.current.store(nullptr, std::memory_order_release);
}

CallWatch::CallWatch(EventEntry logEntry, std::function<uint32_t()> queuedEvents)
    : log(logEntry), queued(std::move(queuedEvents))
{
}

CallWatch::CallWatch(EventEntry logEntry, const CallSlot& slot, std::chrono::seconds interval)
    : log(logEntry), onlySlot(&slot), stepInterval(interval)
{
}

CallWatch::~CallWatch()
{
    Stop();
}

void CallWatch::Start()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (running) {
        return;
    }
    running = true;
    try {
        thread = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        running = false; // no watch then: everything else goes on unchanged
    }
}

void CallWatch::Stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        running = false;
    }
    changed.notify_all();
    if (thread.joinable()) {
        thread.join();
    }
}

void CallWatch::Run()
{
    pthread_setname_np(pthread_self(), "dvrcore-watch");
    NameThreadForCrashes("dvrcore-watch");
    std::vector<Seen> calls(MAX_CALL_SLOTS);
    std::vector<Seen> steps(MAX_CALL_SLOTS);
    std::unique_lock<std::mutex> lock(mutex);
    bool last = false;
    while (!last) {
        changed.wait_for(lock, WATCH_PERIOD);
        // One more look once stopped: the owner stops the watch when no plugin code runs any
        // more, and every call named while slow then gets its line of return.
        last = !running;
        lock.unlock();
        const auto now = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < MAX_CALL_SLOTS; ++i) {
            const CallSlot& slot = callSlots[i];
            if (onlySlot != nullptr && &slot != onlySlot) {
                continue;
            }
            const bool inUse = slot.inUse.load(std::memory_order_acquire);
            for (int channel = onlySlot != nullptr ? 1 : 0; channel < 2; ++channel) {
                const CallSlot::Channel& watched = channel == 0 ? slot.call : slot.step;
                Seen& seen = channel == 0 ? calls[i] : steps[i];
                // The call first, then its serial: a call begun since shows a new serial.
                const WatchedCall* call =
                    inUse ? watched.current.load(std::memory_order_acquire) : nullptr;
                const uint32_t serial = watched.serial.load(std::memory_order_relaxed);
                if (call == seen.call && serial == seen.serial && call != nullptr) {
                    if (now < seen.next) {
                        continue;
                    }
                    // Still in the same call, and time to say so.
                    const long long seconds =
                        std::chrono::duration_cast<std::chrono::seconds>(now - seen.since).count();
                    if (call->plugin != nullptr) {
                        LogMessage(CORE_SOURCE_ID, log, LOG_LEVEL_WARNING,
                                   "plugin %s %s has run for %lld seconds, %lu events waiting",
                                   call->plugin, call->what, seconds,
                                   static_cast<unsigned long>(queued ? queued() : 0));
                        seen.next += REPEAT;
                    } else {
                        ++seen.reports;
                        LogMessage(CORE_SOURCE_ID, log, LOG_LEVEL_WARNING,
                                   "still waiting for %s after %lld seconds", call->what,
                                   static_cast<long long>(stepInterval.count() * seen.reports));
                        seen.next = seen.since + stepInterval * (seen.reports + 1);
                    }
                    seen.reported = true;
                    continue;
                }
                // The call seen before has returned.
                if (seen.reported && seen.call != nullptr && seen.call->plugin != nullptr) {
                    const double seconds = std::chrono::duration<double>(now - seen.since).count();
                    LogMessage(CORE_SOURCE_ID, log, LOG_LEVEL_WARNING,
                               "plugin %s %s returned after %.1f seconds", seen.call->plugin,
                               seen.call->what, seconds);
                }
                seen = Seen();
                if (call != nullptr) {
                    seen.call = call;
                    seen.serial = serial;
                    seen.since = now;
                    seen.next = now + (call->plugin != nullptr
                                           ? std::chrono::steady_clock::duration(SLOW_CALL)
                                           : std::chrono::steady_clock::duration(stepInterval));
                }
            }
        }
        lock.lock();
    }
}
