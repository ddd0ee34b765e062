// Holder bookkeeping of event payloads.
#include "events/payload_holders.h"

#include <algorithm>
#include <tuple>

void PayloadHolders::Insert(const void* data, uint32_t holder)
{
    holds[data].push_back({holder, nextSequence++});
}

bool PayloadHolders::Remove(const void* data, uint32_t holder)
{
    auto found = holds.find(data);
    if (found == holds.end()) {
        return false;
    }
    std::vector<Hold>& list = found->second;
    const auto kept = std::remove_if(list.begin(), list.end(),
                                     [holder](const Hold& hold) { return hold.holder == holder; });
    if (kept == list.end()) {
        return false;
    }
    list.erase(kept, list.end());
    if (list.empty()) {
        holds.erase(found);
    }
    return true;
}

bool PayloadHolders::Holds(const void* data)
{
    return deliveryData.load() == data || holds.count(data) != 0;
}

void PayloadHolders::Add(const void* data, uint32_t holder)
{
    if (data == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    Insert(data, holder);
}

bool PayloadHolders::Release(const void* data, uint32_t holder)
{
    if (data == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex);
    bool removed = false;
    if (calling.load() && deliveryData.load() == data && callHolder.load() == holder &&
        !callReleased.load()) {
        callReleased.store(true); // the hold taken just before the current call
        removed = true;
    }
    removed = Remove(data, holder) || removed;
    return removed && !Holds(data);
}

void PayloadHolders::BeginDelivery(const void* data, uint32_t core)
{
    deliveryHolder = core;
    deliveryInMap = false;
    deliveryData.store(data);
}

void PayloadHolders::BeginCall(uint32_t holder)
{
    if (deliveryData.load(std::memory_order_relaxed) == nullptr) {
        return;
    }
    // A release that sees `calling` also sees this call's holder.
    callReleased.store(false);
    callHolder.store(holder);
    calling.store(true);
}

void PayloadHolders::EndCall(bool retain)
{
    const void* data = deliveryData.load(std::memory_order_relaxed);
    if (data == nullptr) {
        return;
    }
    calling.store(false);
    if (!retain) {
        return;
    }
    // A release that saw the call in progress holds the lock until it has marked it released.
    std::lock_guard<std::mutex> lock(mutex);
    if (callReleased.load()) {
        return;
    }
    if (!deliveryInMap) {
        // The core's hold goes first, as it was taken first.
        Insert(data, deliveryHolder);
        deliveryInMap = true;
    }
    Insert(data, callHolder.load());
}

bool PayloadHolders::EndDelivery()
{
    const void* data = deliveryData.load(std::memory_order_relaxed);
    if (data == nullptr) {
        return false;
    }
    if (!deliveryInMap) {
        deliveryData.store(nullptr);
        return true; // nobody kept it: the core's was the only hold
    }
    std::lock_guard<std::mutex> lock(mutex);
    deliveryData.store(nullptr);
    Remove(data, deliveryHolder);
    return holds.count(data) == 0;
}

void PayloadHolders::ReportAndClear(const std::function<void(const void*, uint32_t)>& report)
{
    std::vector<std::tuple<const void*, uint64_t, uint32_t>> left;
    for (const auto& [data, list] : holds) {
        for (const Hold& hold : list) {
            left.emplace_back(data, hold.sequence, hold.holder);
        }
    }
    holds.clear();
    std::sort(left.begin(), left.end(), [](const auto& a, const auto& b) {
        return std::less<const void*>()(std::get<0>(a), std::get<0>(b)) ||
               (std::get<0>(a) == std::get<0>(b) && std::get<1>(a) < std::get<1>(b));
    });
    for (const auto& [data, sequence, holder] : left) {
        report(data, holder);
    }
}

std::size_t PayloadHolders::Count()
{
    std::lock_guard<std::mutex> lock(mutex);
    std::size_t count = 0;
    for (const auto& [data, list] : holds) {
        count += list.size();
    }
    return count;
}
