// The latency floor: one producer at a steady rate hands a malloc'd payload copy and its 184-byte
// record to one consumer through a mutex, a queue and a condition variable, the way any
// thread-to-thread hand-off of this shape must. With POLL_US 0 the consumer sleeps whenever the
// queue is empty, so each event pays a full wake-up (the idle case); with POLL_US > 0 it first
// spins that long on a flag, as the core's dispatch loop does. The latency is taken the same way
// as in the core's benchmark: CLOCK_MONOTONIC before the hand-off, again when the consumer has it.
//
// Usage: wake_limit SIZE RATE EVENTS POLL_US
// Prints "wake <size> <rate> <poll us> <p50 ns> <p99 ns> <p99.9 ns> <samples>".
#include "bench/plugins/bench_support.h"
#include "plugins/plugin_abi.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/prctl.h>

namespace {

uint64_t Percentile(const BenchHistogram& histogram, uint64_t total, double fraction)
{
    const double wanted = fraction * double(total);
    uint64_t seen = 0;
    for (uint32_t index = 0; index < BENCH_HIST_BUCKETS; ++index) {
        seen += histogram.counts[index];
        if (seen > 0 && double(seen) >= wanted) {
            if (index < BENCH_HIST_SUB) {
                return index;
            }
            const uint32_t exponent = (index - BENCH_HIST_SUB) / BENCH_HIST_SUB + 6;
            const uint32_t sub = (index - BENCH_HIST_SUB) % BENCH_HIST_SUB;
            const uint64_t lower = uint64_t(BENCH_HIST_SUB + sub) << (exponent - 6);
            return lower + (uint64_t(1) << (exponent - 6)) / 2;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s SIZE RATE EVENTS POLL_US\n", argv[0]);
        return 2;
    }
    const auto size = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 0));
    const double rate = std::strtod(argv[2], nullptr);
    const auto events = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 0));
    const auto pollUs = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 0));
    if (rate <= 0 || events == 0) {
        std::fprintf(stderr, "wake_limit: need a rate and events\n");
        return 2;
    }

    std::mutex mutex;
    std::condition_variable condition;
    std::deque<_EventParmsIn> queue; // guarded by mutex
    std::atomic<bool> queued{false};
    auto histogram = std::make_unique<BenchHistogram>();
    std::memset(histogram.get(), 0, sizeof(BenchHistogram));
    uint32_t checksum = 0;

    std::thread consumer([&] {
        uint32_t received = 0;
        std::unique_lock<std::mutex> lock(mutex);
        while (received < events) {
            if (queue.empty()) {
                lock.unlock();
                const uint64_t pollEnd = BenchNow() + uint64_t(pollUs) * 1000u;
                while (pollUs != 0 && !queued.load(std::memory_order_relaxed) &&
                       BenchNow() < pollEnd) {
#if defined(__i386__) || defined(__x86_64__)
                    __builtin_ia32_pause();
#endif
                }
                lock.lock();
                if (queue.empty()) {
                    condition.wait(lock);
                }
                continue;
            }
            const _EventParmsIn record = queue.front();
            queue.pop_front();
            queued.store(!queue.empty(), std::memory_order_relaxed);
            lock.unlock();
            const uint64_t now = BenchNow();
            uint64_t stamp = 0;
            std::memcpy(&stamp, reinterpret_cast<const uint8_t*>(&record) + BENCH_STAMP_OFFSET_IN,
                        sizeof(stamp));
            BenchHistRecord(histogram.get(), now - stamp);
            checksum += BenchTouch(record.data, record.dataLength);
            std::free(record.data);
            ++received;
            lock.lock();
        }
    });

    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    std::vector<uint8_t> source(size, 0x5A);
    _EventParmsIn record{};
    record.size = sizeof(record);
    record.version = 1;
    record.dataLength = size;
    record.sourceId = BENCH_PRODUCER_ID;
    const auto periodNs = uint64_t(1e9 / rate);
    const uint64_t start = BenchNow() + 10000000u; // let the consumer get to its first wait
    for (uint32_t i = 0; i < events; ++i) {
        BenchSleepUntil(start + uint64_t(i) * periodNs);
        const uint64_t stamp = BenchNow();
        void* copy = std::malloc(size);
        std::memcpy(copy, source.data(), size);
        record.data = copy;
        std::memcpy(reinterpret_cast<uint8_t*>(&record) + BENCH_STAMP_OFFSET_IN, &stamp,
                    sizeof(stamp));
        {
            std::lock_guard<std::mutex> lock(mutex);
            queue.push_back(record);
            queued.store(true, std::memory_order_relaxed);
        }
        condition.notify_one();
    }
    consumer.join();

    std::printf("wake %u %.0f %u %llu %llu %llu %u\n", size, rate, pollUs,
                static_cast<unsigned long long>(Percentile(*histogram, events, 0.5)),
                static_cast<unsigned long long>(Percentile(*histogram, events, 0.99)),
                static_cast<unsigned long long>(Percentile(*histogram, events, 0.999)), events);
    return checksum == 0 && size != 0 ? 1 : 0;
}
