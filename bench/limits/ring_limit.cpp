// The floor the core is measured against: lock-free single-producer single-consumer rings that
// carry the 184-byte event record and a malloc'd copy of its payload from each producing thread
// to one delivering thread, which hands each record to every consumer the way the dispatch loop
// does (a 192-byte write record, a call through a pointer, a read of every payload byte) and
// frees the copy. No locks, no holder bookkeeping, no sleeping: what is left is the work any
// router of this shape must do.
//
// Usage: ring_limit SIZE CONSUMERS PRODUCERS EVENTS WARMUP LEAD
// Prints "ring <size> <consumers> <producers> <events/s> <cpu ns per event> <events>".
#include "bench/plugins/bench_support.h"
#include "plugins/plugin_abi.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/prctl.h>
#include <time.h>

namespace {

/// One producer's ring of whole records. Both sides publish their index in batches (and
/// whenever they would otherwise wait), so the two threads exchange a cache line once per batch,
/// not once per record: the same amortisation a batching queue gets.
class Ring {
public:
    explicit Ring(uint32_t capacity)
        : slots(capacity), mask(capacity - 1),
          batch(std::max<uint32_t>(1, std::min<uint32_t>(32, capacity / 4)))
    {
    }

    bool Push(const _EventParmsIn& record)
    {
        if (head - cachedTail >= slots.size()) {
            Publish();
            cachedTail = tailIndex.load(std::memory_order_acquire);
            if (head - cachedTail >= slots.size()) {
                return false;
            }
        }
        slots[head & mask] = record;
        ++head;
        if (head - published >= batch) {
            Publish();
        }
        return true;
    }

    /// Makes every pushed record visible to the consumer.
    void Publish()
    {
        published = head;
        headIndex.store(head, std::memory_order_release);
    }

    bool Pop(_EventParmsIn& record)
    {
        if (tail == cachedHead) {
            tailIndex.store(tail, std::memory_order_release);
            released = tail;
            cachedHead = headIndex.load(std::memory_order_acquire);
            if (tail == cachedHead) {
                return false;
            }
        }
        record = slots[tail & mask];
        ++tail;
        if (tail - released >= batch) {
            released = tail;
            tailIndex.store(tail, std::memory_order_release);
        }
        return true;
    }

private:
    std::vector<_EventParmsIn> slots;
    uint32_t mask;
    uint32_t batch; // indices are published every `batch` records (a quarter of a small ring)
    alignas(64) std::atomic<uint32_t> headIndex{0};
    alignas(64) std::atomic<uint32_t> tailIndex{0};
    alignas(64) uint32_t head = 0; // producer only
    uint32_t published = 0;        // producer only
    uint32_t cachedTail = 0;       // producer only
    alignas(64) uint32_t tail = 0; // consumer only
    uint32_t released = 0;         // consumer only
    uint32_t cachedHead = 0;       // consumer only
};

/// What a consumer plugin keeps: a checksum and a count that another thread may read.
struct Consumer {
    std::atomic<uint32_t> delivered{0};
    uint32_t checksum = 0;
};

/// The consumers' Write, reached through a pointer as the core reaches a plugin's.
__attribute__((noinline)) int32_t ConsumerWrite(Consumer* consumer, const _WriteParmsIn* in)
{
    consumer->checksum += BenchTouch(in->data, in->dataLength);
    consumer->delivered.store(consumer->delivered.load(std::memory_order_relaxed) + 1,
                              std::memory_order_release);
    return 0;
}
int32_t (*volatile consumerWrite)(Consumer*, const _WriteParmsIn*) = ConsumerWrite;

void Pause()
{
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

uint64_t ProcessCpu()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}

uint32_t RoundUpPowerOfTwo(uint32_t value)
{
    uint32_t power = 4;
    while (power < value) {
        power <<= 1;
    }
    return power;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 7) {
        std::fprintf(stderr, "usage: %s SIZE CONSUMERS PRODUCERS EVENTS WARMUP LEAD\n", argv[0]);
        return 2;
    }
    const auto size = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 0));
    const auto consumerCount = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0));
    const auto producerCount = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 0));
    const auto events = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 0));
    const auto warmup = static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 0));
    const auto lead = static_cast<uint32_t>(std::strtoul(argv[6], nullptr, 0));
    if (consumerCount == 0 || producerCount == 0 || events <= warmup) {
        std::fprintf(stderr, "ring_limit: need consumers, producers and events > warmup\n");
        return 2;
    }

    std::vector<std::unique_ptr<Ring>> rings;
    for (uint32_t i = 0; i < producerCount; ++i) {
        rings.push_back(std::make_unique<Ring>(RoundUpPowerOfTwo(lead / producerCount)));
    }
    std::vector<Consumer> consumers(consumerCount);
    std::atomic<bool> go{false};

    std::vector<std::thread> producers;
    for (uint32_t p = 0; p < producerCount; ++p) {
        producers.emplace_back([&, p] {
            prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0); // the back-off's short sleeps stay short
            const uint32_t count = events / producerCount + (p < events % producerCount ? 1 : 0);
            std::vector<uint8_t> source(size);
            for (uint32_t i = 0; i < size; ++i) {
                source[i] = uint8_t(i * 7u + p);
            }
            _EventParmsIn record{};
            record.size = sizeof(record);
            record.version = 1;
            record.dataLength = size;
            record.sourceId = BENCH_PRODUCER_ID + p;
            record.eventClass = 0x8;
            record.dataType = 0x100;
            while (!go.load(std::memory_order_acquire)) {
                Pause();
            }
            Ring& ring = *rings[p];
            for (uint32_t i = 0; i < count; ++i) {
                // The same copy the core makes on the way in.
                void* copy = std::malloc(size);
                std::memcpy(copy, source.data(), size);
                record.data = copy;
                unsigned spins = 0;
                while (!ring.Push(record)) {
                    BenchBackOff(&spins);
                }
            }
            ring.Publish();
        });
    }

    uint64_t warmNs = 0;
    uint64_t warmCpu = 0;
    uint64_t lastNs = 0;
    uint64_t lastCpu = 0;
    std::thread delivering([&] {
        uint32_t delivered = 0;
        uint32_t next = 0;
        _EventParmsIn record{};
        unsigned spins = 0;
        while (delivered < events) {
            bool found = false;
            for (uint32_t tried = 0; tried < producerCount && !found; ++tried) {
                found = rings[next]->Pop(record);
                next = next + 1 == producerCount ? 0 : next + 1;
            }
            if (!found) {
                // Spin, then yield so that producers sharing this CPU get to run (the machine
                // may have fewer CPUs than threads); never sleep on a timer, which would make
                // the floor slower than a thread woken by a condition variable.
                if (++spins < 64) {
                    Pause();
                } else {
                    sched_yield();
                }
                continue;
            }
            spins = 0;
            _WriteParmsIn in{};
            in.size = sizeof(in);
            in.version = 1;
            std::memcpy(&in.dataLength, &record.dataLength,
                        sizeof(_EventParmsIn) - offsetof(_EventParmsIn, dataLength));
            for (Consumer& consumer : consumers) {
                consumerWrite(&consumer, &in);
            }
            std::free(record.data);
            ++delivered;
            if (delivered == warmup) {
                warmNs = BenchNow();
                warmCpu = ProcessCpu();
            }
        }
        lastNs = BenchNow();
        lastCpu = ProcessCpu();
    });

    go.store(true, std::memory_order_release);
    for (std::thread& producer : producers) {
        producer.join();
    }
    delivering.join();

    const double window = double(events - warmup);
    const double rate = window * 1e9 / double(lastNs - warmNs);
    const double cpuPerEvent = double(lastCpu - warmCpu) / window;
    std::printf("ring %u %u %u %.0f %.1f %u\n", size, consumerCount, producerCount, rate,
                cpuPerEvent, consumers[0].delivered.load());
    return consumers[0].delivered.load() == events ? 0 : 1;
}
