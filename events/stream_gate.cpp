// The stream gate.
#include "events/stream_gate.h"

// A sync point opens the stream or restarts its count at 0. Any other record needs an existing
// entry whose count is below the budget, and each accepted one adds 1. Low memory then erases the
// entry, even one just inserted.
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
    // With no streams the slot array may not exist yet, since capacity is 0.
    if (size == 0) {
        return nullptr;
    }
    // Probing stops at the first free slot, and Insert keeps at least half the slots free.
    for (std::size_t slot = Home(sourceId); slots[slot].count != EMPTY; slot = (slot + 1) & mask) {
        if (slots[slot].sourceId == sourceId) {
            return &slots[slot];
        }
    }
    return nullptr;
}

StreamGate::Entry& StreamGate::Insert(uint32_t sourceId)
{
    // Grows before anything changes: with 16 slots and 8 streams, 2*9 = 18 > 16, so the table
    // doubles to 32.
    if (2 * (size + 1) > capacity) {
        Resize(capacity == 0 ? MIN_CAPACITY : 2 * capacity);
    }
    Entry& entry = slots[linear_probing::FreeSlot(slots.get(), mask, Home(sourceId), IsFree)];
    entry = Entry{sourceId, 0};
    ++size;
    return entry;
}

void StreamGate::Erase(Entry& entry)
{
    linear_probing::EraseAt(slots.get(), mask, static_cast<std::size_t>(&entry - slots.get()),
                            IsFree, [this](const Entry& slot) { return Home(slot.sourceId); });
    --size;
}

void StreamGate::Resize(std::size_t newCapacity)
{
    // New entries start with count EMPTY, so every slot is free before reinsertion.
    std::unique_ptr<Entry[]> old(new Entry[newCapacity]); // may throw: nothing has changed yet
    old.swap(slots);
    const std::size_t oldCapacity = capacity;
    capacity = newCapacity;
    mask = newCapacity - 1;
    shift = linear_probing::ShiftFor<uint32_t>(newCapacity);
    for (std::size_t slot = 0; slot < oldCapacity; ++slot) {
        if (!IsFree(old[slot])) {
            slots[linear_probing::FreeSlot(slots.get(), mask, Home(old[slot].sourceId), IsFree)] =
                old[slot];
        }
    }
}
