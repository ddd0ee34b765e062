// Admission of gated stream records: a stream starts at a sync point and may send a bounded
// number of records after each one; while memory is short every stream is dropped.
#pragma once

#include "events/event_abi.h"
#include "events/linear_probing.h"

#include <cstddef>
#include <cstdint>
#include <memory>

/// Per-source admission counts of gated streams. Not locked: its owner's lock guards it (the
/// router decides a record's admission and queues it under one lock, so the lookup here is part
/// of every gated record's time under that lock).
class StreamGate {
public:
    /// Decides one gated record: EVENT_RESULT_ACCEPTED, _NOT_ADMITTED, _BUDGET_EXCEEDED or
    /// _THROTTLED. Throws std::bad_alloc when a new stream's entry cannot be made; nothing has
    /// changed then.
    int32_t Admit(uint32_t sourceId, bool syncPoint, bool memoryLow);
    /// Drops the stream's admission (its payload could not be copied).
    void Drop(uint32_t sourceId);
    /// Admitted streams (for tests).
    std::size_t Streams() const { return size; }

private:
    /// One admitted stream: records accepted since its last sync point. A slot whose count is
    /// EMPTY holds no stream (counts stay within the budget).
    struct Entry {
        uint32_t sourceId = 0;
        uint32_t count = EMPTY;
    };
    static constexpr uint32_t EMPTY = UINT32_MAX;
    static constexpr std::size_t MIN_CAPACITY = 16;

    // Open addressing with linear probing, as in the hold table: a gated record's lookup is a
    // multiplication and a probe or two, with no division and no node to follow.
    static bool IsFree(const Entry& entry) { return entry.count == EMPTY; }
    std::size_t Home(uint32_t sourceId) const { return linear_probing::Home(sourceId, shift); }
    Entry* Find(uint32_t sourceId);
    Entry& Insert(uint32_t sourceId); // may throw std::bad_alloc before changing anything
    void Erase(Entry& entry);
    void Resize(std::size_t newCapacity);

    std::unique_ptr<Entry[]> slots;
    std::size_t capacity = 0; // a power of two, or 0
    std::size_t mask = 0;
    unsigned shift = 32; // 32 less the capacity's bits: the hash's top bits
    std::size_t size = 0;
};
