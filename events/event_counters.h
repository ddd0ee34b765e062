// Counters of what each plugin raises and takes, kept where it happens for the cost of a plain
// increment and read from any thread by the status snapshot.
#pragma once

#include "events/event_abi.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

/// Write times are sampled: the Writes of one delivery in this many are timed.
constexpr uint32_t COUNTERS_WRITE_SAMPLE = 64;
/// Buckets of the Write time histogram: bucket 0 holds times under 1 µs, bucket b (1 to 30)
/// times from 2^(b-1) µs up to 2^b µs, and the last one everything longer.
constexpr int COUNTERS_WRITE_BUCKETS = 32;

/// A count with one writer at a time (one thread, or one lock's holder): the increment is a plain
/// load and store, never a locked instruction. Any thread reads it. Wraps at 2^32.
class OwnedCounter {
public:
    void Add(uint32_t count = 1)
    {
        value.store(value.load(std::memory_order_relaxed) + count, std::memory_order_relaxed);
    }
    uint32_t Read() const { return value.load(std::memory_order_relaxed); }
    /// Keeps the larger of the value and `candidate` (a peak).
    void RaiseTo(uint32_t candidate)
    {
        if (candidate > value.load(std::memory_order_relaxed)) {
            value.store(candidate, std::memory_order_relaxed);
        }
    }

private:
    std::atomic<uint32_t> value{0};
};

/// A count any thread adds to; only for paths that are not the delivery path. Wraps at 2^32.
class SharedCounter {
public:
    void Add() { value.fetch_add(1, std::memory_order_relaxed); }
    uint32_t Read() const { return value.load(std::memory_order_relaxed); }

private:
    std::atomic<uint32_t> value{0};
};

/// The counts of one plugin (or of every source that is none, "other").
struct PluginCounters {
    uint32_t id = 0;
    std::string fileName;
    OwnedCounter raised;       ///< records queued with this source; under the router's lock
    OwnedCounter delivered;    ///< Write calls; the dispatch loop
    SharedCounter notAdmitted; ///< the stream gate's refusals by answer; any thread
    SharedCounter budgetExceeded;
    SharedCounter throttled;
    SharedCounter toParent;                          ///< packets for the parent; any thread
    OwnedCounter fromParent;                         ///< packets from the parent; the I/O thread
    OwnedCounter writeTimes[COUNTERS_WRITE_BUCKETS]; ///< sampled Write times; the dispatch loop

    /// Counts one refusal of the gate by its answer (other answers are not counted).
    void CountRefusal(int32_t answer);
    /// Counts one sampled Write time in its bucket (dispatch loop).
    void CountWriteTime(std::chrono::steady_clock::duration time);
};

/// The bucket of a Write time (see COUNTERS_WRITE_BUCKETS).
int WriteTimeBucket(std::chrono::steady_clock::duration time);

/// The counters of the loaded plugins, found by id without a lock: the start thread adds each
/// plugin once its Load has returned, before the plugin's threads start, and an entry never
/// changes afterwards. An id that is no plugin's counts for the plugin of its module number (bits
/// 16 to 27, as the parent link addresses plugins): a camera's stream ids count for the camera.
/// When two plugins share a module number, the one added first takes such ids. The rest, 0 and
/// the core's own id among them, count as "other", as do a plugin's records raised within its
/// own Load and plugins past CAPACITY.
class EventCounters {
public:
    static constexpr std::size_t CAPACITY = 256;

    EventCounters();
    EventCounters(const EventCounters&) = delete;
    EventCounters& operator=(const EventCounters&) = delete;
    EventCounters(EventCounters&&) = delete;
    EventCounters& operator=(EventCounters&&) = delete;
    ~EventCounters() = default;

    /// Adds a plugin (start thread only; ids are unique among loaded plugins).
    void Add(const std::string& fileName, uint32_t id);

    /// The counters of the plugin with `id`, else of the plugin of its module, else Other();
    /// any thread.
    PluginCounters& Find(uint32_t id)
    {
        for (uint32_t slot = Hash(id);; slot = (slot + 1) & SLOT_MASK) {
            const uint32_t entry = slots[slot].load(std::memory_order_acquire);
            if (entry == 0) {
                return FindModule(id);
            }
            if (entries[entry - 1].id == id) {
                return entries[entry - 1];
            }
        }
    }
    /// The counters of the plugin added `index`th; index below Size().
    PluginCounters& At(std::size_t index) { return entries[index]; }
    PluginCounters& Other() { return other; }
    /// How many plugins were added; any thread.
    std::size_t Size() const { return count.load(std::memory_order_acquire); }

private:
    // Open addressing, at most half full: a probe ends soon at an empty slot.
    static constexpr uint32_t SLOT_MASK = 2 * CAPACITY - 1;
    static constexpr uint32_t MODULES = 0x1000;
    static uint32_t Hash(uint32_t id) { return ((id * 0x9E3779B1u) >> 8) & SLOT_MASK; }
    static uint32_t Module(uint32_t id) { return (id >> 16) & (MODULES - 1); }

    // An id no plugin has: one more load, of the module's entry.
    PluginCounters& FindModule(uint32_t id)
    {
        if (id == 0 || id == CORE_SOURCE_ID) {
            return other; // nobody's, and the core's own: never a plugin's
        }
        const uint32_t entry = modules[Module(id)].load(std::memory_order_acquire);
        return entry == 0 ? other : entries[entry - 1];
    }

    std::unique_ptr<PluginCounters[]> entries; // CAPACITY; written before their slot
    std::atomic<uint32_t> slots[2 * CAPACITY]; // index + 1 into entries, 0 when empty
    std::atomic<uint16_t> modules[MODULES];    // by module number: index + 1 of the first added
    std::atomic<std::size_t> count{0};
    PluginCounters other;
};
