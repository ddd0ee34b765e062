// Who still holds which event payload, and when a payload may be freed.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

/// Holds of event payload buffers: one per (buffer, holder) hand-out. Add and release answer
/// in constant time; the leak report recovers pointer order, then insertion order.
class PayloadHolders {
public:
    PayloadHolders() = default;
    PayloadHolders(const PayloadHolders&) = delete;
    PayloadHolders& operator=(const PayloadHolders&) = delete;
    PayloadHolders(PayloadHolders&&) = delete;
    PayloadHolders& operator=(PayloadHolders&&) = delete;
    ~PayloadHolders() = default;

    /// Records a hold; a null pointer is ignored.
    void Add(const void* data, uint32_t holder);
    /// Removes every hold of `holder` on `data`; true when that removed the last hold.
    bool Release(const void* data, uint32_t holder);
    /// Calls `report` for every hold left, in pointer order, then insertion order, and forgets
    /// them. Only when no other thread can reach the holders any more.
    void ReportAndClear(const std::function<void(const void*, uint32_t)>& report);
    /// Number of holds recorded (for tests and benchmarks).
    std::size_t Count();

private:
    struct Holds {
        std::vector<uint32_t> holders; // in insertion order
        std::vector<uint64_t> sequences;
    };
    std::mutex mutex; // leaf lock
    std::unordered_map<const void*, Holds> holds;
    uint64_t nextSequence = 0;
};
