// Holder bookkeeping of event payloads.
#include "events/payload_holders.h"

#include <algorithm>
#include <tuple>

void PayloadHolders::Add(const void* data, uint32_t holder)
{
    if (data == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    Holds& entry = holds[data];
    entry.holders.push_back(holder);
    entry.sequences.push_back(nextSequence++);
}

bool PayloadHolders::Release(const void* data, uint32_t holder)
{
    if (data == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex);
    auto found = holds.find(data);
    if (found == holds.end()) {
        return false;
    }
    Holds& entry = found->second;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entry.holders.size(); ++i) {
        if (entry.holders[i] != holder) {
            entry.holders[kept] = entry.holders[i];
            entry.sequences[kept] = entry.sequences[i];
            ++kept;
        }
    }
    if (kept == entry.holders.size()) {
        return false;
    }
    if (kept == 0) {
        holds.erase(found);
        return true;
    }
    entry.holders.resize(kept);
    entry.sequences.resize(kept);
    return false;
}

void PayloadHolders::ReportAndClear(const std::function<void(const void*, uint32_t)>& report)
{
    std::vector<std::tuple<const void*, uint64_t, uint32_t>> left;
    for (const auto& [data, entry] : holds) {
        for (std::size_t i = 0; i < entry.holders.size(); ++i) {
            left.emplace_back(data, entry.sequences[i], entry.holders[i]);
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
    for (const auto& [data, entry] : holds) {
        count += entry.holders.size();
    }
    return count;
}
