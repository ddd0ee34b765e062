// Holds of event payloads: when the last holder lets go, before, while and after the dispatch
// loop runs, the order of the leak report, and the call numbers that tell a release made during a
// call from one made before it.
#include "events/payload_holders.h"
#include "plugins/plugin_abi.h"
#include "tests/unit/test_parts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Released = PayloadHolders::Released;
using Freed = std::vector<const void*>;

// Addresses inside one array, so that their pointer order is known.
int buffers[4];

// The holders as the dispatch loop drives them, with the buffers it is told to free.
struct Loop {
    PayloadHolders holders;
    Freed freed;

    explicit Loop(bool dispatching = true)
    {
        if (dispatching) {
            holders.BeginDispatch();
        }
    }
    void Apply()
    {
        holders.ApplyReleases([this](void* data) { freed.push_back(data); });
    }
    void End()
    {
        holders.EndDispatch([this](void* data) { freed.push_back(data); });
    }
    /// What was freed since the last look.
    Freed TakeFreed() { return std::exchange(freed, {}); }
};

enum class Operation { Unknown, Add, Release };

struct Op {
    Operation operation;
    int buffer; // index into `buffers`; -1 for a null pointer
    uint32_t holder;
    bool released; // whether the release frees the buffer; ignored for Add
};

struct Scenario {
    const char* name;
    std::vector<Op> ops;
    std::size_t holdsLeft;
};

const void* Address(int buffer)
{
    return buffer < 0 ? nullptr : &buffers[buffer];
}

constexpr Operation ADD = Operation::Add;
constexpr Operation RELEASE = Operation::Release;

// The same bookkeeping whichever way a release goes: decided at once before the dispatch loop
// starts and after it ends, queued and applied by the loop while it runs.
TEST(PayloadHolders, LastReleaseFreesOnce)
{
    const std::vector<Scenario> scenarios = {
        {"null pointer is ignored", {{ADD, -1, 1, false}, {RELEASE, -1, 1, false}}, 0},
        {"single hold", {{ADD, 0, 1, false}, {RELEASE, 0, 1, true}}, 0},
        {"second release does nothing",
         {{ADD, 0, 1, false}, {RELEASE, 0, 1, true}, {RELEASE, 0, 1, false}},
         0},
        {"pointer never added", {{ADD, 0, 1, false}, {RELEASE, 1, 1, false}}, 1},
        {"a holder releasing what it does not hold removes nothing",
         {{ADD, 0, 1, false}, {RELEASE, 0, 2, false}, {RELEASE, 0, 1, true}},
         0},
        {"two holders: the second release frees",
         {{ADD, 0, 1, false}, {ADD, 0, 2, false}, {RELEASE, 0, 2, false}, {RELEASE, 0, 1, true}},
         0},
        {"several holds of one holder go together",
         {{ADD, 0, 1, false},
          {ADD, 0, 2, false},
          {ADD, 0, 1, false},
          {ADD, 0, 1, false},
          {RELEASE, 0, 1, false},
          {RELEASE, 0, 2, true}},
         0},
        {"a retained hold outlives the other holders",
         {{ADD, 0, 0x80000000u, false},
          {ADD, 0, 5, false},
          {ADD, 0, 6, false},
          {RELEASE, 0, 6, false},
          {RELEASE, 0, 0x80000000u, false}},
         1},
        {"buffers are held apart",
         {{ADD, 0, 1, false}, {ADD, 1, 1, false}, {RELEASE, 0, 1, true}},
         1},
        {"a freed pointer handed out again starts afresh",
         {{ADD, 0, 1, false},
          {RELEASE, 0, 1, true},
          {ADD, 0, 2, false},
          {RELEASE, 0, 1, false},
          {RELEASE, 0, 2, true}},
         0},
    };
    enum class Mode { BeforeTheLoop, WhileTheLoopRuns, AfterTheLoop };
    const std::pair<Mode, const char*> modes[] = {
        {Mode::BeforeTheLoop, "before the loop starts"},
        {Mode::WhileTheLoopRuns, "while the loop runs"},
        {Mode::AfterTheLoop, "after the loop ended"},
    };
    for (const auto& [mode, modeName] : modes) {
        SCOPED_TRACE(modeName);
        for (const Scenario& scenario : scenarios) {
            SCOPED_TRACE(scenario.name);
            Loop loop(mode != Mode::BeforeTheLoop);
            if (mode == Mode::AfterTheLoop) {
                loop.End();
            }
            for (std::size_t index = 0; index < scenario.ops.size(); ++index) {
                const Op& op = scenario.ops[index];
                SCOPED_TRACE("operation " + std::to_string(index + 1));
                if (op.operation == Operation::Add) {
                    loop.holders.Add(Address(op.buffer), op.holder);
                    continue;
                }
                const Released answer = loop.holders.Release(Address(op.buffer), op.holder);
                if (mode != Mode::WhileTheLoopRuns) {
                    EXPECT_EQ(answer == Released::Free, op.released);
                    continue;
                }
                // Queued: the loop frees the buffer once it applies the release.
                EXPECT_EQ(answer, op.buffer < 0 ? Released::Nothing : Released::QueuedFirst);
                EXPECT_EQ(loop.holders.ReleasesPending(), op.buffer >= 0);
                loop.Apply();
                EXPECT_FALSE(loop.holders.ReleasesPending());
                EXPECT_EQ(loop.TakeFreed(), op.released ? Freed{Address(op.buffer)} : Freed{});
            }
            EXPECT_EQ(loop.holders.Count(), scenario.holdsLeft);
            loop.End();
            EXPECT_TRUE(loop.TakeFreed().empty());
        }
    }
}

// Only the first release queued since the loop last looked asks for a wake-up, and the loop
// applies the queue in the order it was made: a second release of a buffer by the holder whose
// first release freed it does nothing.
TEST(PayloadHolders, OnlyTheFirstQueuedReleaseAsksToWakeTheLoop)
{
    Loop loop;
    loop.holders.Add(&buffers[0], 1);
    loop.holders.Add(&buffers[1], 1);
    EXPECT_EQ(loop.holders.Release(&buffers[0], 1), Released::QueuedFirst);
    EXPECT_EQ(loop.holders.Release(&buffers[0], 1), Released::Queued);
    EXPECT_EQ(loop.holders.Release(&buffers[1], 2), Released::Queued);
    EXPECT_EQ(loop.holders.Count(), 2u) << "nothing applied before the loop looks";
    loop.Apply();
    EXPECT_EQ(loop.TakeFreed(), Freed{&buffers[0]});
    EXPECT_EQ(loop.holders.Release(&buffers[1], 1), Released::QueuedFirst);
    // Still queued when the loop ends: applied then, and later releases decide at once.
    loop.End();
    EXPECT_EQ(loop.TakeFreed(), Freed{&buffers[1]});
    loop.holders.Add(&buffers[2], 3);
    EXPECT_EQ(loop.holders.Release(&buffers[2], 3), Released::Free);
    EXPECT_FALSE(loop.holders.ReleasesPending());
}

using Report = std::vector<std::pair<const void*, uint32_t>>;

Report ReportAll(PayloadHolders& holders)
{
    Report report;
    holders.ReportAndClear(
        [&report](const void* data, uint32_t holder) { report.emplace_back(data, holder); });
    return report;
}

// A plugin thread that releases faster than the loop comes round (the loop sits in a long call)
// waits once the queue is full, until the loop takes it; the loop's own thread, releasing from
// inside a call, never waits for itself.
TEST(PayloadHolders, FullReleaseQueueHoldsUpOtherThreadsNotTheLoop)
{
    constexpr std::size_t LIMIT = 3;
    PayloadHolders holders(LIMIT);
    holders.BeginDispatch();
    std::atomic<int> queuedByPlugin{0};
    std::thread plugin([&] {
        for (int index = 0; index < 4; ++index) {
            holders.Release(&buffers[index], 7);
            ++queuedByPlugin;
        }
    });
    while (queuedByPlugin.load() < static_cast<int>(LIMIT)) {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(queuedByPlugin.load(), static_cast<int>(LIMIT)) << "the fourth did not wait";
    for (int index = 0; index < 5; ++index) {
        EXPECT_NE(holders.Release(&buffers[0], 8), Released::Free) << "the loop's own waits";
    }
    Freed freed;
    holders.ApplyReleases([&freed](void* data) { freed.push_back(data); });
    plugin.join();
    EXPECT_EQ(queuedByPlugin.load(), 4);
    EXPECT_TRUE(holders.ReleasesPending()) << "the fourth, queued once there was room";
    holders.EndDispatch([&freed](void* data) { freed.push_back(data); });
    EXPECT_TRUE(freed.empty()) << "none of them held anything";
}

TEST(PayloadHolders, ReportIsInPointerThenInsertionOrder)
{
    PayloadHolders holders;
    holders.Add(&buffers[2], 7);
    holders.Add(&buffers[0], 3);
    holders.Add(&buffers[2], 1);
    holders.Add(&buffers[3], 4);
    holders.Add(&buffers[1], 9);
    holders.Add(&buffers[0], 5);
    holders.Add(&buffers[2], 7);
    holders.Add(&buffers[3], 2);
    EXPECT_EQ(holders.Release(&buffers[3], 4), Released::Nothing);

    const Report expected = {
        {&buffers[0], 3}, {&buffers[0], 5}, {&buffers[1], 9}, {&buffers[2], 7},
        {&buffers[2], 1}, {&buffers[2], 7}, {&buffers[3], 2},
    };
    EXPECT_EQ(ReportAll(holders), expected);
    EXPECT_EQ(holders.Count(), 0u);
    EXPECT_TRUE(ReportAll(holders).empty());
}

TEST(PayloadHolders, PartialReleaseKeepsTheOtherHoldsInOrder)
{
    PayloadHolders holders;
    for (uint32_t holder : {1u, 2u, 3u, 2u, 4u}) {
        holders.Add(&buffers[1], holder);
    }
    EXPECT_EQ(holders.Release(&buffers[1], 2), Released::Nothing);
    holders.Add(&buffers[1], 5);
    const Report expected = {
        {&buffers[1], 1}, {&buffers[1], 3}, {&buffers[1], 4}, {&buffers[1], 5}};
    EXPECT_EQ(ReportAll(holders), expected);
}

TEST(PayloadHolders, ReportKeepsInsertionOrderAmongManyHoldsOfOnePointer)
{
    // Enough holds that an unstable sort by pointer alone would reorder equal pointers; the
    // holder values fall as they are inserted, so sorting by holder would show too.
    PayloadHolders holders;
    Report expected;
    for (uint32_t round = 0; round < 30; ++round) {
        for (int buffer : {3, 0, 2}) {
            holders.Add(&buffers[buffer], 1000 - round * 3 - static_cast<uint32_t>(buffer));
        }
    }
    for (int buffer : {0, 2, 3}) {
        for (uint32_t round = 0; round < 30; ++round) {
            expected.emplace_back(&buffers[buffer],
                                  1000 - round * 3 - static_cast<uint32_t>(buffer));
        }
    }
    EXPECT_EQ(ReportAll(holders), expected);
}

} // namespace

// One delivery by the dispatch loop: the core holds the payload throughout, each called plugin
// from just before its call; a plugin that keeps the buffer stays a holder. The answers must be
// those of plain Add/Release bookkeeping, whichever way the holds are kept.
namespace {

constexpr uint32_t CORE = 0x80000000u;

enum class Step { Unknown, Call, CallReleasingInside, ReleaseFromElsewhere };

struct DeliveryStep {
    Step step;
    uint32_t holder;
    bool retain; // the plugin's answer, for calls
};

/// Plays one delivery of `data` on the loop's side; true when EndDelivery frees it.
bool Deliver(Loop& loop, const void* data, const std::vector<DeliveryStep>& steps)
{
    loop.holders.BeginDelivery(data, CORE);
    for (const DeliveryStep& step : steps) {
        switch (step.step) {
        case Step::Call:
            loop.holders.BeginCall(step.holder);
            loop.holders.EndCall(step.retain);
            break;
        case Step::CallReleasingInside:
            loop.holders.BeginCall(step.holder);
            EXPECT_NE(loop.holders.Release(data, step.holder), Released::Free);
            loop.holders.EndCall(step.retain);
            break;
        case Step::ReleaseFromElsewhere:
            EXPECT_NE(loop.holders.Release(data, step.holder), Released::Free);
            break;
        case Step::Unknown:
            break;
        }
    }
    return loop.holders.EndDelivery();
}

enum class FreedAt { Never, EndOfDelivery, AppliedReleases };

struct DeliveryCase {
    const char* name;
    std::vector<DeliveryStep> steps;
    FreedAt freed;
    std::vector<uint32_t> holdsLeft;       // in insertion order
    std::vector<uint32_t> heldBefore = {}; // holds added before the delivery
};

TEST(PayloadHolders, DeliveryHoldsMatchPlainBookkeeping)
{
    const std::vector<DeliveryCase> cases = {
        {"nobody keeps it",
         {{Step::Call, 1, false}, {Step::Call, 2, false}},
         FreedAt::EndOfDelivery,
         {}},
        {"one plugin keeps it",
         {{Step::Call, 1, true}, {Step::Call, 2, false}},
         FreedAt::Never,
         {1}},
        {"two plugins keep it, in call order",
         {{Step::Call, 2, true}, {Step::Call, 1, true}},
         FreedAt::Never,
         {2, 1}},
        {"released inside its own call, then kept: nothing is kept",
         {{Step::CallReleasingInside, 1, true}},
         FreedAt::AppliedReleases,
         {}},
        {"released inside its own call, not kept",
         {{Step::CallReleasingInside, 1, false}},
         FreedAt::EndOfDelivery,
         {}},
        {"released inside one plugin's call, kept by the next",
         {{Step::CallReleasingInside, 1, true}, {Step::Call, 2, true}},
         FreedAt::Never,
         {2}},
        {"kept, then given back while the delivery goes on",
         {{Step::Call, 1, true}, {Step::ReleaseFromElsewhere, 1, false}, {Step::Call, 2, false}},
         FreedAt::AppliedReleases,
         {}},
        {"kept by two, one gives it back while the delivery goes on",
         {{Step::Call, 1, true}, {Step::Call, 2, true}, {Step::ReleaseFromElsewhere, 1, false}},
         FreedAt::Never,
         {2}},
        {"a release by a plugin that holds nothing changes nothing",
         {{Step::ReleaseFromElsewhere, 7, false}, {Step::Call, 1, true}},
         FreedAt::Never,
         {1}},
        {"a release made before the plugin's call does not end the hold the call makes",
         {{Step::Call, 2, false}, {Step::ReleaseFromElsewhere, 1, false}, {Step::Call, 1, true}},
         FreedAt::Never,
         {1}},
        {"the core's identifier releases nothing of a plugin's",
         {{Step::Call, 1, true}, {Step::ReleaseFromElsewhere, CORE, false}},
         FreedAt::Never,
         {1}},
        {"kept under the core's identifier: the core's hold ends it with its own",
         {{Step::Call, CORE, true}},
         FreedAt::EndOfDelivery,
         {}},
        {"kept under the core's identifier and by a plugin",
         {{Step::Call, CORE, true}, {Step::Call, 1, true}},
         FreedAt::Never,
         {1}},
        {"held before the delivery, then kept: both holds stay, in order",
         {{Step::Call, 1, true}},
         FreedAt::Never,
         {3, 1},
         {3}},
        {"held before under the core's identifier, then kept: the core's ends",
         {{Step::Call, 1, true}},
         FreedAt::Never,
         {1},
         {CORE}},
    };
    for (const DeliveryCase& test : cases) {
        SCOPED_TRACE(test.name);
        Loop loop;
        for (const uint32_t holder : test.heldBefore) {
            loop.holders.Add(&buffers[0], holder);
        }
        const bool freedAtEnd = Deliver(loop, &buffers[0], test.steps);
        EXPECT_EQ(freedAtEnd, test.freed == FreedAt::EndOfDelivery);
        loop.Apply();
        EXPECT_EQ(loop.TakeFreed(),
                  test.freed == FreedAt::AppliedReleases ? Freed{&buffers[0]} : Freed{});
        std::vector<uint32_t> left;
        loop.holders.ReportAndClear([&](const void*, uint32_t holder) { left.push_back(holder); });
        EXPECT_EQ(left, test.holdsLeft);
    }
}

// A kept buffer goes when its last holder lets go, however that release reaches the holders.
TEST(PayloadHolders, KeptBufferIsFreedByTheLastReleaseAfterDelivery)
{
    enum class Way { AppliedByTheLoop, LeftForTheEndOfTheLoop, AfterTheLoopEnded };
    const std::pair<Way, const char*> ways[] = {
        {Way::AppliedByTheLoop, "applied by the loop"},
        {Way::LeftForTheEndOfTheLoop, "still queued when the loop ends"},
        {Way::AfterTheLoopEnded, "made after the loop ended"},
    };
    for (const auto& [way, name] : ways) {
        SCOPED_TRACE(name);
        Loop loop;
        EXPECT_FALSE(Deliver(loop, &buffers[1], {{Step::Call, 1, true}, {Step::Call, 2, true}}));
        if (way == Way::AfterTheLoopEnded) {
            loop.End();
        }
        const Released first = loop.holders.Release(&buffers[1], 1);
        const Released last = loop.holders.Release(&buffers[1], 2);
        const Released again = loop.holders.Release(&buffers[1], 2);
        if (way == Way::AfterTheLoopEnded) {
            EXPECT_EQ(first, Released::Nothing);
            EXPECT_EQ(last, Released::Free);
            EXPECT_EQ(again, Released::Nothing);
        } else {
            EXPECT_EQ(first, Released::QueuedFirst);
            EXPECT_TRUE(loop.TakeFreed().empty()) << "queued, not applied yet";
            if (way == Way::AppliedByTheLoop) {
                loop.Apply();
            } else {
                loop.End();
            }
            EXPECT_EQ(loop.TakeFreed(), Freed{&buffers[1]});
        }
        EXPECT_EQ(loop.holders.Count(), 0u);
        loop.End();
        EXPECT_TRUE(loop.TakeFreed().empty());
    }
}

TEST(PayloadHolders, DeliveryWithoutPayloadHoldsNothing)
{
    Loop loop;
    EXPECT_FALSE(Deliver(loop, nullptr, {{Step::Call, 1, true}}));
    EXPECT_EQ(loop.holders.Count(), 0u);
}

// A plugin gives a kept buffer back twice. The first release frees it; malloc hands the address
// out again for the next payload, which the same plugin keeps; the second release, made before
// that call and applied after it, must not take the new hold.
TEST(PayloadHolders, StrayReleaseOfAReusedAddressDoesNotTakeTheNewHold)
{
    Loop loop;
    EXPECT_FALSE(Deliver(loop, &buffers[0], {{Step::Call, 1, true}}));
    EXPECT_EQ(loop.holders.Release(&buffers[0], 1), Released::QueuedFirst);
    loop.Apply();
    EXPECT_EQ(loop.TakeFreed(), Freed{&buffers[0]});
    EXPECT_EQ(loop.holders.Release(&buffers[0], 1), Released::QueuedFirst); // the second one
    EXPECT_FALSE(Deliver(loop, &buffers[0], {{Step::Call, 2, false}, {Step::Call, 1, true}}));
    loop.Apply();
    EXPECT_TRUE(loop.TakeFreed().empty());
    EXPECT_EQ(loop.holders.Count(), 1u);
    // Its own release, once the call has handed it over, still ends it.
    EXPECT_EQ(loop.holders.Release(&buffers[0], 1), Released::QueuedFirst);
    loop.Apply();
    EXPECT_EQ(loop.TakeFreed(), Freed{&buffers[0]});
}

// Calls are numbered with 64 bits, and a release is stamped with the low 32 of the number of the
// call in progress or last made: the loop widens the stamp as it applies the release. Across the
// stamps' wrap a release still tells the calls before it from those after it, and a hold kept
// while the numbers go round many times still ends with its release.
TEST(PayloadHolders, CallNumbersAcrossTheWrapOfTheStamps)
{
    Loop loop;
    loop.holders.SetCallNumberForTesting(0xFFFFFFFDu);
    // Call 0xFFFFFFFE: plugin 1 keeps buffers[0].
    EXPECT_FALSE(Deliver(loop, &buffers[0], {{Step::Call, 1, true}}));
    // A stray release of buffers[1] by plugin 2, stamped 0xFFFFFFFE, before the call that hands
    // it over: call 0x1'00000000, stamped 0, after the wrap.
    EXPECT_EQ(loop.holders.Release(&buffers[1], 2), Released::QueuedFirst);
    EXPECT_FALSE(Deliver(loop, &buffers[1], {{Step::Call, 3, false}, {Step::Call, 2, true}}));
    loop.Apply();
    EXPECT_TRUE(loop.TakeFreed().empty()) << "the stray release took a later call's hold";
    // Stamped 0, after the wrap: ends the hold of call 0xFFFFFFFE.
    EXPECT_EQ(loop.holders.Release(&buffers[0], 1), Released::QueuedFirst);
    loop.Apply();
    EXPECT_EQ(loop.TakeFreed(), Freed{&buffers[0]});

    // A hold made by call 0x1'FFFFFFF0, given back 2^35 calls later with a stamp of 5.
    loop.holders.SetCallNumberForTesting(0x1FFFFFFEFull);
    EXPECT_FALSE(Deliver(loop, &buffers[2], {{Step::Call, 1, true}}));
    loop.holders.SetCallNumberForTesting(0x900000005ull);
    EXPECT_EQ(loop.holders.Release(&buffers[2], 1), Released::QueuedFirst);
    loop.Apply();
    EXPECT_EQ(loop.TakeFreed(), Freed{&buffers[2]});

    // A release inside a call that then does not keep the buffer; once the numbers come round,
    // a call with the same low bits that keeps the same address keeps it.
    loop.holders.SetCallNumberForTesting(0xA00000000ull);
    EXPECT_TRUE(Deliver(loop, &buffers[3], {{Step::CallReleasingInside, 1, false}}));
    loop.Apply();
    EXPECT_TRUE(loop.TakeFreed().empty());
    loop.holders.SetCallNumberForTesting(0xB00000000ull);
    EXPECT_FALSE(Deliver(loop, &buffers[3], {{Step::Call, 1, true}}));
    loop.Apply();
    EXPECT_EQ(loop.holders.Count(), 2u); // buffers[1] by 2, buffers[3] by 1
    loop.End();
    EXPECT_TRUE(loop.TakeFreed().empty());
}

} // namespace

namespace {

// A plugin's Write hands each payload to a thread of the plugin's own, which releases it at once
// (twice, in some cases), racing the end of the call and of the delivery and the loop applying
// the queue; Write answers either way. Every buffer must be freed exactly once, by whichever side
// lets go last, and no hold may be left. Each side counts the frees it decides; a buffer decided
// twice is a double free.
struct RaceCase {
    const char* name;
    bool retain;
    bool releaseTwice;
    int applyEvery; // deliveries between the loop's looks at the queue
};

// Spins until `counter` passes `value` (or, with `rounds`, until `value` is no longer a round
// to run): the two sides are to meet within a few cycles. After a
// while it yields, so that on a loaded machine the other side, when it is not running, gets the
// processor instead of a spinning thread holding it for a whole time slice.
void WaitBeyond(const std::atomic<int>& counter, int value,
                const std::atomic<int>* rounds = nullptr)
{
    for (int spins = 0; counter.load() <= value && (rounds == nullptr || value < rounds->load());
         ++spins) {
        if (spins >= 2000) {
            std::this_thread::yield();
        }
    }
}

TEST(PayloadHolders, ReleaseRacingTheEndOfTheCallFreesOnce)
{
    const std::vector<RaceCase> cases = {
        {"kept, released once", true, false, 1},
        {"kept, released twice", true, true, 1},
        {"not kept, released once", false, false, 1},
        {"not kept, released twice", false, true, 1},
        {"kept, released twice, queue applied now and then", true, true, 5},
        {"not kept, released twice, queue applied now and then", false, true, 5},
    };
    constexpr int ROUNDS = 20000;
    // On a machine loaded far beyond its processors each hand-over can cost a time slice: a case
    // then ends early, after the rounds it had time for, instead of running past its timeout.
    constexpr auto CASE_TIME = std::chrono::seconds(10);
    constexpr uint32_t PLUGIN = 0x120000;
    static int payloads[ROUNDS];
    for (const RaceCase& test : cases) {
        SCOPED_TRACE(test.name);
        Loop loop;
        std::vector<std::atomic<int>> frees(ROUNDS);
        const auto countFrees = [&] {
            for (const void* data : loop.TakeFreed()) {
                ++frees[static_cast<const int*>(data) - payloads];
            }
        };
        std::atomic<int> handedOver{0};
        std::atomic<int> releasesDone{0};
        std::atomic<int> rounds{ROUNDS};
        std::atomic<int> decidedByReleases{0}; // must stay 0: the loop applies them
        std::thread worker([&] {
            for (int i = 0; i < rounds.load(); ++i) {
                WaitBeyond(handedOver, i, &rounds);
                if (i >= rounds.load()) {
                    break;
                }
                for (volatile int spin = 0; spin < (i * 7) % 32; spin = spin + 1) {
                }
                for (int release = 0; release < (test.releaseTwice ? 2 : 1); ++release) {
                    if (loop.holders.Release(&payloads[i], PLUGIN) == Released::Free) {
                        ++frees[i];
                        ++decidedByReleases;
                    }
                }
                releasesDone.store(i + 1);
            }
        });
        const auto deadline = std::chrono::steady_clock::now() + CASE_TIME;
        int done = 0;
        for (int i = 0; i < ROUNDS; ++i) {
            loop.holders.BeginDelivery(&payloads[i], CORE);
            loop.holders.BeginCall(PLUGIN);
            handedOver.store(i + 1); // Write passed it to the worker
            for (volatile int spin = 0; spin < (i * 13) % 48; spin = spin + 1) {
            }
            loop.holders.EndCall(test.retain);
            if (loop.holders.EndDelivery()) {
                ++frees[i];
            }
            // Between deliveries, racing the worker's releases of this one.
            if (i % test.applyEvery == 0) {
                loop.Apply();
                countFrees();
            }
            // In step with the worker, so that every release meets its own call.
            WaitBeyond(releasesDone, i);
            done = i + 1;
            if (std::chrono::steady_clock::now() > deadline) {
                break;
            }
        }
        rounds.store(done);
        worker.join();
        loop.End();
        countFrees();
        int wrong = 0;
        for (int i = 0; i < done; ++i) {
            wrong += frees[i].load() != 1 ? 1 : 0;
        }
        EXPECT_EQ(wrong, 0) << "buffers not freed exactly once, of " << done;
        EXPECT_EQ(decidedByReleases.load(), 0);
        EXPECT_EQ(loop.holders.Count(), 0u);
    }
}

} // namespace

// The router: releases from a plugin's thread while the dispatch loop runs, polls or sleeps.
namespace {

constexpr uint32_t KEEPER = 0x4B0000u;
constexpr uint32_t SENDER = 0x470000u;

std::atomic<void*> lastKept{nullptr};

int32_t KeepEveryPayload(void* in, void* out)
{
    lastKept.store(static_cast<_WriteParmsIn*>(in)->data);
    static_cast<_WriteParmsOut*>(out)->retain = 1;
    return 0;
}

template <typename Condition> bool WaitFor(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    return true;
}

// The plugin keeps each payload; another thread gives it back at once, a little later, or once
// the loop has gone to sleep, once or twice. The loop, woken by nothing but the release, frees
// the buffer exactly once; the release is accepted.
TEST(PayloadHolders, ReleaseWakesTheDispatchLoopWhichFreesTheBuffer)
{
    TestParts parts;
    {
        PLUGININFO keeper;
        keeper.fileName = "keeper.so";
        keeper.Write = KeepEveryPayload;
        keeper.loadInfo.id = KEEPER;
        keeper.loadInfo.acceptsWrite = 1;
        std::fill(std::begin(keeper.loadInfo.eventMasks), std::end(keeper.loadInfo.eventMasks),
                  0xFFFFFFFFu);
        parts.plugins.Adopt(std::move(keeper));
    }
    std::atomic<int> frees{0};
    std::atomic<void*> lastFreed{nullptr};
    parts.router.beforeFree = [&](void* data) {
        lastFreed.store(data);
        ++frees;
    };
    lastKept.store(nullptr);
    std::thread loop([&parts] { parts.router.DispatchEvents(); });
    // Stopped and joined however the test ends.
    struct Stopper {
        TestParts& parts;
        std::thread& loop;
        void Stop()
        {
            if (loop.joinable()) {
                parts.router.RequestStop();
                loop.join();
            }
        }
        ~Stopper() { Stop(); }
    } stopper{parts, loop};

    // Delays before the release: none, within the loop's poll, past it (asleep).
    const std::chrono::microseconds delays[] = {std::chrono::microseconds(0),
                                                std::chrono::microseconds(30),
                                                std::chrono::microseconds(5000)};
    constexpr int ROUNDS = 30;
    char text[] = "kept";
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        _EventParmsIn in{};
        in.size = sizeof(in);
        in.version = 1;
        in.sourceId = SENDER;
        in.eventClass = 0x8;
        in.data = text;
        in.dataLength = sizeof(text);
        _EventParmsOut out{sizeof(out), 1, 77};
        ASSERT_EQ(TestParts::Entry(&in, &out), 0);
        ASSERT_EQ(out.result, EVENT_RESULT_ACCEPTED);
        ASSERT_TRUE(WaitFor([] { return lastKept.load() != nullptr; })) << "never delivered";
        void* const kept = lastKept.exchange(nullptr);
        std::this_thread::sleep_for(delays[round % 3]);
        EXPECT_EQ(frees.load(), round) << "freed while kept";

        _EventParmsIn release{};
        release.size = sizeof(release);
        release.version = 1;
        release.sourceId = KEEPER;
        release.eventClass = EVENT_CLASS_RELEASE;
        release.data = kept;
        for (int times = 0; times < (round % 2 == 0 ? 1 : 2); ++times) {
            _EventParmsOut answer{sizeof(answer), 1, 77};
            EXPECT_EQ(TestParts::Entry(&release, &answer), 0);
            EXPECT_EQ(answer.result, EVENT_RESULT_ACCEPTED);
        }
        ASSERT_TRUE(WaitFor([&] { return frees.load() > round; }))
            << "the loop did not free the given back buffer";
        EXPECT_EQ(lastFreed.load(), kept);
    }
    stopper.Stop();
    EXPECT_EQ(frees.load(), ROUNDS) << "a buffer freed twice";
    EXPECT_EQ(parts.router.Holders().Count(), 0u);
}

} // namespace
