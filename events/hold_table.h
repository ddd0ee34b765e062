// The table of payload holds: an open-addressing hash table from a buffer to its holds, one slot
// per hold, so that keeping a payload allocates nothing (the table grows now and then, and gives
// memory back once it is empty, or has stayed mostly empty for a while).
#pragma once

#include "events/linear_probing.h"

#include <cstddef>
#include <cstdint>
#include <memory>

/// Holds of buffers, several per buffer and several per (buffer, holder). Linear probing with
/// deletion by backward shift: no tombstones, so a lookup always ends at the first empty slot
/// after its buffer's holds. Not locked: its owner's lock guards it.
class HoldTable {
public:
    struct Hold {
        const void* data = nullptr; ///< null: the slot is empty
        uint32_t holder = 0;
        uint64_t sequence = 0; ///< insertion order across all holds
        uint64_t call = 0;     ///< the number of the call that made it (0: none)
    };
    struct Removal {
        bool removed = false;    ///< a hold of the holder was removed
        bool othersLeft = false; ///< holds on the buffer remain (other holders', or later ones)
    };

    HoldTable() = default;
    HoldTable(const HoldTable&) = delete;
    HoldTable& operator=(const HoldTable&) = delete;
    ~HoldTable() = default;

    /// Adds a hold of `holder` on `data` (not null), made by call number `call`. Throws
    /// std::bad_alloc when the table must grow and cannot; it is unchanged then.
    void Insert(const void* data, uint32_t holder, uint64_t sequence, uint64_t call = 0)
    {
        if (2 * (size + 1) > capacity) {
            Resize(capacity == 0 ? MIN_CAPACITY : 2 * capacity);
        }
        slots[linear_probing::FreeSlot(slots.get(), mask, Home(data), IsFree)] =
            Hold{data, holder, sequence, call};
        ++size;
    }

    /// Makes room for `count` more holds, so that inserting them cannot throw. Throws
    /// std::bad_alloc when the table must grow and cannot; it is unchanged then.
    void Reserve(std::size_t count)
    {
        std::size_t wanted = capacity == 0 ? MIN_CAPACITY : capacity;
        while (2 * (size + count) > wanted) {
            wanted *= 2;
        }
        if (wanted != capacity) {
            Resize(wanted);
        }
    }

    /// Whether any hold on `data` is recorded.
    bool Contains(const void* data) const
    {
        if (size == 0) {
            return false;
        }
        for (std::size_t slot = Home(data); slots[slot].data != nullptr; slot = (slot + 1) & mask) {
            if (slots[slot].data == data) {
                return true;
            }
        }
        return false;
    }

    /// Removes every hold of `holder` on `data` made by a call numbered `lastCall` or lower.
    Removal Remove(const void* data, uint32_t holder, uint64_t lastCall = UINT64_MAX)
    {
        Removal removal;
        if (size == 0) {
            return removal;
        }
        std::size_t slot = Home(data);
        while (slots[slot].data != nullptr) {
            if (slots[slot].data == data) {
                if (slots[slot].holder == holder && slots[slot].call <= lastCall) {
                    EraseAt(slot);
                    removal.removed = true;
                    continue; // a later hold may have moved into this slot
                }
                removal.othersLeft = true;
            }
            slot = (slot + 1) & mask;
        }
        if (removal.removed && capacity > MIN_CAPACITY) {
            if (size == 0) {
                Clear(); // nothing to move: the memory goes back at once
            } else if (8 * size < capacity && removedSinceResize >= 2 * capacity) {
                // Halved only after twice its slots' worth of holds came and went at this size:
                // holds that swing between a few and many would otherwise shrink and grow the
                // table, moving every hold each time, on every swing.
                ShrinkQuietly();
            }
        }
        return removal;
    }

    /// Calls `visit` with every hold, in no particular order.
    template <typename Visit> void ForEach(Visit&& visit) const
    {
        for (std::size_t slot = 0; slot < capacity; ++slot) {
            if (slots[slot].data != nullptr) {
                visit(slots[slot]);
            }
        }
    }
    std::size_t Size() const { return size; }
    std::size_t Capacity() const { return capacity; }
    void Clear()
    {
        slots.reset();
        capacity = 0;
        mask = 0;
        shift = WORD_BITS;
        size = 0;
        removedSinceResize = 0;
    }

private:
    static constexpr std::size_t MIN_CAPACITY = 64;
    static constexpr unsigned WORD_BITS = 8 * sizeof(std::uintptr_t);

    static bool IsFree(const Hold& hold) { return hold.data == nullptr; }
    std::size_t Home(const void* data) const
    {
        return linear_probing::Home(reinterpret_cast<std::uintptr_t>(data), shift);
    }

    void EraseAt(std::size_t hole)
    {
        linear_probing::EraseAt(slots.get(), mask, hole, IsFree,
                                [this](const Hold& hold) { return Home(hold.data); });
        --size;
        ++removedSinceResize;
    }

    void Resize(std::size_t newCapacity)
    {
        std::unique_ptr<Hold[]> old(new Hold[newCapacity]); // may throw: nothing has changed yet
        old.swap(slots);
        const std::size_t oldCapacity = capacity;
        capacity = newCapacity;
        mask = newCapacity - 1;
        removedSinceResize = 0;
        shift = linear_probing::ShiftFor<std::uintptr_t>(newCapacity);
        size = 0;
        for (std::size_t slot = 0; slot < oldCapacity; ++slot) {
            if (old[slot].data != nullptr) {
                Insert(old[slot].data, old[slot].holder, old[slot].sequence, old[slot].call);
            }
        }
    }

    void ShrinkQuietly() noexcept
    {
        try {
            Resize(capacity / 2);
        } catch (...) {
            // Without memory for a smaller table the larger one stays: Resize threw before it
            // changed anything.
        }
    }

    std::unique_ptr<Hold[]> slots;
    std::size_t capacity = 0; // a power of two, or 0
    std::size_t mask = 0;
    unsigned shift = WORD_BITS; // the word's bits less the capacity's: the hash's top bits
    std::size_t size = 0;
    std::size_t removedSinceResize = 0; // holds removed since the capacity last changed
};
