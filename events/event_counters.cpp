// The plugins' counters: the id table and the Write time buckets.
#include "events/event_counters.h"

#include "events/event_abi.h"

void PluginCounters::CountRefusal(int32_t answer)
{
    if (answer == EVENT_RESULT_NOT_ADMITTED) {
        notAdmitted.Add();
    } else if (answer == EVENT_RESULT_BUDGET_EXCEEDED) {
        budgetExceeded.Add();
    } else if (answer == EVENT_RESULT_THROTTLED) {
        throttled.Add();
    }
}

void PluginCounters::CountWriteTime(std::chrono::steady_clock::duration time)
{
    writeTimes[WriteTimeBucket(time)].Add();
}

int WriteTimeBucket(std::chrono::steady_clock::duration time)
{
    const auto microseconds = std::chrono::duration_cast<std::chrono::microseconds>(time).count();
    if (microseconds <= 0) {
        return 0;
    }
    // Bucket b holds [2^(b-1), 2^b): one more than the position of the highest bit.
    int bucket = 1;
    for (auto rest = static_cast<uint64_t>(microseconds) >> 1; rest != 0; rest >>= 1) {
        ++bucket;
    }
    return bucket < COUNTERS_WRITE_BUCKETS ? bucket : COUNTERS_WRITE_BUCKETS - 1;
}

EventCounters::EventCounters() : entries(std::make_unique<PluginCounters[]>(CAPACITY))
{
    for (std::atomic<uint32_t>& slot : slots) {
        slot.store(0, std::memory_order_relaxed);
    }
    for (std::atomic<uint16_t>& module : modules) {
        module.store(0, std::memory_order_relaxed);
    }
}

void EventCounters::Add(const std::string& fileName, uint32_t id)
{
    const std::size_t index = count.load(std::memory_order_relaxed);
    if (index == CAPACITY) {
        return;
    }
    PluginCounters& entry = entries[index];
    entry.fileName = fileName;
    entry.id = id;
    uint32_t slot = Hash(id);
    while (slots[slot].load(std::memory_order_relaxed) != 0) {
        slot = (slot + 1) & SLOT_MASK;
    }
    // The entry is complete before a reader can find it, by its id or by its module.
    slots[slot].store(static_cast<uint32_t>(index + 1), std::memory_order_release);
    std::atomic<uint16_t>& module = modules[Module(id)];
    if (module.load(std::memory_order_relaxed) == 0) {
        module.store(static_cast<uint16_t>(index + 1), std::memory_order_release);
    }
    count.store(index + 1, std::memory_order_release);
}
