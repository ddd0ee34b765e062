// The stream gate.
#include "events/stream_gate.h"

int32_t StreamGate::Admit(uint32_t sourceId, bool syncPoint, bool memoryLow)
{
    Entry* found = Find(sourceId);
    if (!syncPoint) {
        if (found == nullptr) {
            return EVENT_RESULT_NOT_ADMITTED;
        }
        if (found->count >= EVENT_STREAM_BUDGET) {
            Erase(*found);
            return EVENT_RESULT_BUDGET_EXCEEDED;
        }
        ++found->count;
    } else if (found == nullptr) {
        found = &Insert(sourceId);
    } else {
        found->count = 0;
    }
    if (memoryLow) {
        Erase(*found);
        return EVENT_RESULT_THROTTLED;
    }
    return EVENT_RESULT_ACCEPTED;
}

void StreamGate::Drop(uint32_t sourceId)
{
    if (Entry* found = Find(sourceId)) {
        Erase(*found);
    }
}

StreamGate::Entry* StreamGate::Find(uint32_t sourceId)
{
    if (size == 0) {
        return nullptr;
    }
    for (std::size_t slot = Home(sourceId); slots[slot].count != EMPTY; slot = (slot + 1) & mask) {
        if (slots[slot].sourceId == sourceId) {
            return &slots[slot];
        }
    }
    return nullptr;
}

StreamGate::Entry& StreamGate::Insert(uint32_t sourceId)
{
    if (2 * (size + 1) > capacity) {
        Resize(capacity == 0 ? MIN_CAPACITY : 2 * capacity);
    }
    std::size_t slot = Home(sourceId);
    while (slots[slot].count != EMPTY) {
        slot = (slot + 1) & mask;
    }
    slots[slot] = Entry{sourceId, 0};
    ++size;
    return slots[slot];
}

void StreamGate::Erase(Entry& entry)
{
    // Backward shift: each later entry of the cluster whose home is not between the hole and
    // itself moves into the hole, which moves on to where it was.
    std::size_t hole = static_cast<std::size_t>(&entry - slots.get());
    for (std::size_t next = (hole + 1) & mask; slots[next].count != EMPTY;
         next = (next + 1) & mask) {
        const std::size_t home = Home(slots[next].sourceId);
        const bool staysPut =
            hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
        if (!staysPut) {
            slots[hole] = slots[next];
            hole = next;
        }
    }
    slots[hole] = Entry{};
    --size;
}

void StreamGate::Resize(std::size_t newCapacity)
{
    std::unique_ptr<Entry[]> old(new Entry[newCapacity]); // may throw: nothing has changed yet
    old.swap(slots);
    const std::size_t oldCapacity = capacity;
    capacity = newCapacity;
    mask = newCapacity - 1;
    shift = 32;
    for (std::size_t count = newCapacity; count > 1; count /= 2) {
        --shift;
    }
    for (std::size_t slot = 0; slot < oldCapacity; ++slot) {
        if (old[slot].count != EMPTY) {
            std::size_t target = Home(old[slot].sourceId);
            while (slots[target].count != EMPTY) {
                target = (target + 1) & mask;
            }
            slots[target] = old[slot];
        }
    }
}
