// The dispatch loop's queue: order across chunks and batches, the spares it keeps, and the memory
// a drained backlog gives back.
#include "events/event_queue.h"
#include "monitor/memory_monitor.h"
#include "tests/unit/test_parts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

_EventParmsIn Numbered(uint32_t number)
{
    _EventParmsIn record{};
    record.size = sizeof(record);
    record.version = 1;
    record.sourceId = 0x470000u;
    record.eventClass = 0x8;
    record.requestId = number;
    return record;
}

std::vector<uint32_t> Numbers(const EventQueue::Batch& batch)
{
    std::vector<uint32_t> numbers;
    batch.ForEach([&](const _EventParmsIn& record) { numbers.push_back(record.requestId); });
    return numbers;
}

// Records come out in the order they went in, whatever the chunk boundaries and however the
// pushes fall between the batches taken; recycled chunks are reused without mixing in old ones.
TEST(EventQueue, KeepsOrderAcrossChunksAndBatches)
{
    const std::size_t chunk = EventQueue::CHUNK_RECORDS;
    const std::vector<std::size_t> batchSizes = {1, chunk - 1, chunk, chunk + 1, 3 * chunk + 5, 2};
    EventQueue queue;
    uint32_t next = 0;
    for (std::size_t size : batchSizes) {
        SCOPED_TRACE(size);
        std::vector<uint32_t> expected;
        for (std::size_t i = 0; i < size; ++i) {
            queue.Push(Numbered(next));
            expected.push_back(next++);
        }
        EXPECT_FALSE(queue.Empty());
        EventQueue::Batch batch = queue.TakeAll();
        EXPECT_TRUE(queue.Empty());
        EXPECT_EQ(Numbers(batch), expected);
        queue.Recycle(batch);
    }
    EXPECT_TRUE(queue.TakeAll().Empty());
}

// After a backlog of many chunks only the spares stay; the rest leave with the batch.
TEST(EventQueue, KeepsOnlyTheSparesOfABacklog)
{
    EventQueue queue;
    for (uint32_t i = 0; i < 40 * EventQueue::CHUNK_RECORDS; ++i) {
        queue.Push(Numbered(i));
    }
    EXPECT_EQ(queue.ChunksHeld(), 40u);
    EventQueue::Batch batch = queue.TakeAll();
    EXPECT_EQ(queue.ChunksHeld(), 0u);
    queue.Recycle(batch);
    EXPECT_EQ(queue.ChunksHeld(), EventQueue::SPARE_CHUNKS);
    EXPECT_FALSE(batch.Empty()) << "the chunks beyond the spares are the batch's to free";
}

// A running dispatch loop that has drained a backlog holds no more than a few chunks of it: the
// allocator's statistic, which drives throttling, goes back down.
TEST(EventQueue, DrainedBacklogGivesItsMemoryBack)
{
    std::size_t before = 0;
    if (!CurrentAllocatedBytes(before)) {
        GTEST_SKIP() << "the allocator gives no statistics in this build";
    }
    TestParts parts;
    auto raise = [&parts] {
        _EventParmsIn in = Numbered(0);
        _EventParmsOut out{sizeof(out), 1, 77};
        return parts.router.PluginEvent(&in, &out) == 0 && out.result == EVENT_RESULT_ACCEPTED;
    };
    constexpr int BACKLOG = 100000; // about 19 MB of records
    for (int i = 0; i < BACKLOG; ++i) {
        ASSERT_TRUE(raise());
    }
    std::thread loop([&parts] { parts.router.DispatchEvents(); });
    auto drained = [&parts] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!parts.router.Queued().empty()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    };
    EXPECT_TRUE(drained());
    // One more record taken means the loop has come round since the backlog's batch.
    EXPECT_TRUE(raise());
    EXPECT_TRUE(drained());

    std::size_t after = 0;
    ASSERT_TRUE(CurrentAllocatedBytes(after));
    const std::size_t keptAtMost = (EventQueue::SPARE_CHUNKS + 2) * sizeof(EventQueue::Chunk);
    EXPECT_LT(after, before + keptAtMost + 512 * 1024)
        << "bytes still allocated after the backlog drained: " << after - before;
    parts.router.RequestStop();
    loop.join();
}

} // namespace
