// Admission of gated stream records: a stream starts at a sync point and may send a bounded
// number of records after each one; while memory is short every stream is dropped.
#pragma once

#include "events/event_abi.h"

#include <cstdint>
#include <unordered_map>

/// Per-source admission counts of gated streams. Not locked: its owner's lock guards it (the
/// router decides a record's admission and queues it under one lock).
class StreamGate {
public:
    /// Decides one gated record: EVENT_RESULT_ACCEPTED, _NOT_ADMITTED, _BUDGET_EXCEEDED or
    /// _THROTTLED.
    int32_t Admit(uint32_t sourceId, bool syncPoint, bool memoryLow);
    /// Drops the stream's admission (its payload could not be copied).
    void Drop(uint32_t sourceId);

private:
    std::unordered_map<uint32_t, uint32_t> admitted; // records accepted since the last sync point
};
