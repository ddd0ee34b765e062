// Allocations on paths that must not make them, and allocation failures where the core starts
// threads for plugins. Its own executable: it replaces the global operator new with one that
// counts the calling thread's allocations and can fail the n-th of them.
#include "ipc/packet.h"
#include "tests/unit/test_parts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

thread_local int allocationsBeforeFailure = -1; // -1: never fail
thread_local bool failed = false;
thread_local int allocations = 0;

void* Allocate(std::size_t size)
{
    ++allocations;
    if (allocationsBeforeFailure == 0) {
        allocationsBeforeFailure = -1;
        failed = true;
        throw std::bad_alloc();
    }
    if (allocationsBeforeFailure > 0) {
        --allocationsBeforeFailure;
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

} // namespace

void* operator new(std::size_t size)
{
    return Allocate(size);
}
void* operator new[](std::size_t size)
{
    return Allocate(size);
}
void operator delete(void* memory) noexcept
{
    std::free(memory);
}
void operator delete[](void* memory) noexcept
{
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept
{
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept
{
    std::free(memory);
}

namespace {

int32_t AnswerNothing(void*, void*)
{
    return 0;
}

// A request broadcast starts one thread per reading plugin. Whichever allocation fails, the
// request's slot is given back (the stop waits for every slot to be free, for good otherwise),
// no payload copy is lost, and the entry answers instead of throwing into the plugin.
TEST(AllocationFailure, RequestThreadStartGivesItsSlotBack)
{
    TestParts parts;
    {
        PLUGININFO reader;
        reader.fileName = "a-name-longer-than-any-short-string-buffer.so";
        reader.Read = AnswerNothing;
        reader.loadInfo.asyncReader = 1;
        reader.loadInfo.eventMasks[1] = 0xFFFFFFFFu;
        parts.plugins.Adopt(std::move(reader));
    }
    char request[] = "request";
    bool reachedTheEnd = false;
    for (int failAt = 0; failAt < 100 && !reachedTheEnd; ++failAt) {
        SCOPED_TRACE("allocation " + std::to_string(failAt) + " fails");
        _EventParmsIn in{};
        in.size = sizeof(in);
        in.version = 1;
        in.eventClass = 0x2;
        in.requestId = 5;
        in.data = request;
        in.dataLength = sizeof(request);
        _EventParmsOut out{sizeof(out), 1, 77};
        failed = false;
        allocationsBeforeFailure = failAt;
        EXPECT_EQ(TestParts::Entry(&in, &out), 0);
        allocationsBeforeFailure = -1;
        reachedTheEnd = !failed;

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        uint32_t live = 1;
        while (std::chrono::steady_clock::now() < deadline) {
            live = parts.router.Requests().Live();
            if (live == 0) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(live, 0u) << "a request slot was never given back";
    }
    EXPECT_TRUE(reachedTheEnd) << "the sweep did not reach an allocation-free run";
}

// A packet for a plugin goes from the receive buffer into the plugin's IOCTL without an
// allocation, however long the plugin's file name; the name is looked up only for a failure line.
TEST(Allocations, PacketForAPluginAllocatesNothing)
{
    TestParts parts;
    {
        PLUGININFO plugin;
        plugin.fileName = "a-name-longer-than-any-short-string-buffer.so";
        plugin.IOCTL = AnswerNothing;
        plugin.loadInfo.id = 0x1230000u;
        parts.plugins.Adopt(std::move(plugin));
    }
    const uint32_t header[4] = {24, 0x12300000u, 5, 0}; // length, target, kind, word
    uint8_t packet[24];
    std::memcpy(packet, header, sizeof header);
    std::memcpy(packet + sizeof header, "payload!", 8);
    allocations = 0;
    parts.parent.Receive(packet, sizeof packet);
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(parts.parent.Buffered(), 0u);
}

// A gated stream whose record the core admitted but could not queue has lost a frame: it is not
// let through again before its next sync point, so that a receiver never gets a stream with a
// hole in it. The refusal says why (no memory); the records after it are refused as unadmitted.
TEST(AllocationFailure, GatedRecordThatCannotBeQueuedRestartsItsStream)
{
    struct Case {
        const char* what;
        int recordsBefore; // sync point included; the next one needs a new queue chunk or none
    };
    const Case cases[] = {
        {"the gate's own entry for a new stream", 0},
        {"the queue's next chunk", static_cast<int>(EventQueue::CHUNK_RECORDS)},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        TestParts parts;
        char payload[16] = "frame";
        const auto raise = [&parts, &payload](uint8_t syncPoint) {
            _EventParmsIn in{};
            in.size = sizeof in;
            in.version = 1;
            in.data = payload;
            in.dataLength = sizeof payload;
            in.sourceId = 0x00470001u;
            in.eventClass = EVENT_CLASS_STREAM;
            in.dataType = EVENT_DATA_CORE | 0x100u;
            in.syncPoint = syncPoint;
            _EventParmsOut out{};
            out.size = sizeof out;
            out.version = 1;
            EventRouter::Enter(&parts.router, &in, &out);
            return out.result;
        };
        for (int index = 0; index < test.recordsBefore; ++index) {
            ASSERT_EQ(raise(index == 0 ? 1 : 0), EVENT_RESULT_ACCEPTED) << "record " << index;
        }
        allocationsBeforeFailure = 0;
        EXPECT_EQ(raise(test.recordsBefore == 0 ? 1 : 0), EVENT_RESULT_NO_MEMORY);
        allocationsBeforeFailure = -1;
        ASSERT_TRUE(failed);
        failed = false;
        EXPECT_EQ(raise(0), EVENT_RESULT_NOT_ADMITTED) << "the stream goes on without its frame";
        EXPECT_EQ(raise(1), EVENT_RESULT_ACCEPTED) << "its next sync point starts it again";
        EXPECT_EQ(parts.router.QueuedCount(), static_cast<uint32_t>(test.recordsBefore) + 1);
    }
}

// Plugins keep a payload and the core has no memory to record their holds: the buffer is leaked,
// never freed while a plugin may still use it, and their releases later free nothing. With two
// keepers, a hold recorded for one and lost for the other would let the first one's release free
// the buffer under the second.
TEST(AllocationFailure, KeptPayloadWhoseHoldsCannotBeRecordedIsNeverFreed)
{
    constexpr uint32_t CORE = 0x80000000u;
    constexpr uint32_t PLUGINS[] = {0x00470000u, 0x00480000u};
    enum class When { FirstKeep, SecondKeep, Recording };
    struct Case {
        const char* what;
        When when;
        int allocationsBefore;
    };
    const Case cases[] = {
        {"the first keeper's hold", When::FirstKeep, 0},
        {"the second keeper's hold", When::FirstKeep, 1},
        {"the map's room for both, as the loop records them", When::Recording, 0},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        static int payload;
        PayloadHolders holders;
        std::vector<void*> freed;
        const auto collect = [&freed](void* data) { freed.push_back(data); };
        holders.BeginDispatch();
        holders.BeginDelivery(&payload, CORE);
        if (test.when == When::FirstKeep) {
            allocationsBeforeFailure = test.allocationsBefore;
        }
        for (const uint32_t plugin : PLUGINS) {
            holders.BeginCall(plugin);
            holders.EndCall(true);
        }
        allocationsBeforeFailure = -1;
        EXPECT_FALSE(holders.EndDelivery()) << "freed under the plugins that keep it";
        for (const uint32_t plugin : PLUGINS) {
            holders.Release(&payload, plugin);
        }
        if (test.when == When::Recording) {
            allocationsBeforeFailure = test.allocationsBefore;
        }
        holders.ApplyReleases(collect);
        allocationsBeforeFailure = -1;
        ASSERT_TRUE(failed);
        failed = false;
        holders.EndDispatch(collect);
        EXPECT_TRUE(freed.empty());
        EXPECT_EQ(holders.Count(), 0u);
    }
}

} // namespace
