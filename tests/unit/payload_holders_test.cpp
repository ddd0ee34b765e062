// Holds of event payloads: when the last holder lets go, and the order of the leak report.
#include "events/payload_holders.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Addresses inside one array, so that their pointer order is known.
int buffers[4];

enum class Operation { Unknown, Add, Release };

struct Op {
    Operation operation;
    int buffer; // index into `buffers`; -1 for a null pointer
    uint32_t holder;
    bool released; // what Release answers; ignored for Add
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
    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        PayloadHolders holders;
        for (std::size_t index = 0; index < scenario.ops.size(); ++index) {
            const Op& op = scenario.ops[index];
            SCOPED_TRACE("operation " + std::to_string(index + 1));
            if (op.operation == Operation::Add) {
                holders.Add(Address(op.buffer), op.holder);
            } else {
                EXPECT_EQ(holders.Release(Address(op.buffer), op.holder), op.released);
            }
        }
        EXPECT_EQ(holders.Count(), scenario.holdsLeft);
    }
}

using Report = std::vector<std::pair<const void*, uint32_t>>;

Report ReportAll(PayloadHolders& holders)
{
    Report report;
    holders.ReportAndClear(
        [&report](const void* data, uint32_t holder) { report.emplace_back(data, holder); });
    return report;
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
    EXPECT_FALSE(holders.Release(&buffers[3], 4));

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
    EXPECT_FALSE(holders.Release(&buffers[1], 2));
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

struct DeliveryCase {
    const char* name;
    std::vector<DeliveryStep> steps;
    bool freedAtEnd;                 // what EndDelivery answers
    std::vector<uint32_t> holdsLeft; // in insertion order
};

TEST(PayloadHolders, DeliveryHoldsMatchPlainBookkeeping)
{
    const std::vector<DeliveryCase> cases = {
        {"nobody keeps it", {{Step::Call, 1, false}, {Step::Call, 2, false}}, true, {}},
        {"one plugin keeps it", {{Step::Call, 1, true}, {Step::Call, 2, false}}, false, {1}},
        {"two plugins keep it, in call order",
         {{Step::Call, 2, true}, {Step::Call, 1, true}},
         false,
         {2, 1}},
        {"released inside its own call, then kept: nothing is kept",
         {{Step::CallReleasingInside, 1, true}},
         true,
         {}},
        {"released inside its own call, not kept",
         {{Step::CallReleasingInside, 1, false}},
         true,
         {}},
        {"kept, then given back while the delivery goes on",
         {{Step::Call, 1, true}, {Step::ReleaseFromElsewhere, 1, false}, {Step::Call, 2, false}},
         true,
         {}},
        {"a release by a plugin that holds nothing changes nothing",
         {{Step::ReleaseFromElsewhere, 7, false}, {Step::Call, 1, true}},
         false,
         {1}},
    };
    for (const DeliveryCase& test : cases) {
        SCOPED_TRACE(test.name);
        PayloadHolders holders;
        holders.BeginDelivery(&buffers[0], CORE);
        for (const DeliveryStep& step : test.steps) {
            switch (step.step) {
            case Step::Call:
                holders.BeginCall(step.holder);
                holders.EndCall(step.retain);
                break;
            case Step::CallReleasingInside:
                holders.BeginCall(step.holder);
                // The core still holds the buffer: a release inside the call never frees it.
                EXPECT_FALSE(holders.Release(&buffers[0], step.holder));
                holders.EndCall(step.retain);
                break;
            case Step::ReleaseFromElsewhere:
                EXPECT_FALSE(holders.Release(&buffers[0], step.holder));
                break;
            case Step::Unknown:
                break;
            }
        }
        EXPECT_EQ(holders.EndDelivery(), test.freedAtEnd);
        std::vector<uint32_t> left;
        holders.ReportAndClear([&](const void*, uint32_t holder) { left.push_back(holder); });
        EXPECT_EQ(left, test.holdsLeft);
    }
}

TEST(PayloadHolders, KeptBufferIsFreedByTheLastReleaseAfterDelivery)
{
    PayloadHolders holders;
    holders.BeginDelivery(&buffers[1], CORE);
    holders.BeginCall(1);
    holders.EndCall(true);
    holders.BeginCall(2);
    holders.EndCall(true);
    EXPECT_FALSE(holders.EndDelivery());
    EXPECT_FALSE(holders.Release(&buffers[1], 1));
    EXPECT_TRUE(holders.Release(&buffers[1], 2));
    EXPECT_FALSE(holders.Release(&buffers[1], 2));
    EXPECT_EQ(holders.Count(), 0u);
}

TEST(PayloadHolders, DeliveryWithoutPayloadHoldsNothing)
{
    PayloadHolders holders;
    holders.BeginDelivery(nullptr, CORE);
    holders.BeginCall(1);
    holders.EndCall(true);
    EXPECT_FALSE(holders.EndDelivery());
    EXPECT_EQ(holders.Count(), 0u);
}

// Calls are numbered with 32 bits. A release inside a call that then does not keep the buffer
// leaves that call's number behind; when the numbers come round again, a call with the same
// number that keeps its buffer must still keep it.
TEST(PayloadHolders, CallNumbersComingRoundDoNotMatchAnOldRelease)
{
    PayloadHolders holders;
    holders.SetCallNumberForTesting(0xFFFFFFF0u);
    holders.BeginDelivery(&buffers[2], CORE);
    holders.BeginCall(1); // call 0xFFFFFFF1
    EXPECT_FALSE(holders.Release(&buffers[2], 1));
    holders.EndCall(false);
    for (int call = 0; call < 10; ++call) { // across the wrap
        holders.BeginCall(2);
        holders.EndCall(false);
    }
    EXPECT_TRUE(holders.EndDelivery());

    // 2^31 - 12 calls later (none of them releasing) the same number comes up again.
    holders.SetCallNumberForTesting(0xFFFFFFF0u);
    holders.BeginDelivery(&buffers[3], CORE);
    holders.BeginCall(1); // call 0xFFFFFFF1 again
    holders.EndCall(true);
    EXPECT_FALSE(holders.EndDelivery());
    EXPECT_EQ(holders.Count(), 1u);
    EXPECT_TRUE(holders.Release(&buffers[3], 1));
}

} // namespace

namespace {

// A plugin's Write hands each payload to a thread of the plugin's own, which releases it at once
// (twice, in some cases), racing the end of the call and of the delivery; Write answers either
// way. Every buffer must be freed exactly once, by whichever side lets go last, and no hold may
// be left. Each side counts the frees it decides; a buffer decided twice is a double free.
struct RaceCase {
    const char* name;
    bool retain;
    bool releaseTwice;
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
        {"kept, released once", true, false},
        {"kept, released twice", true, true},
        {"not kept, released once", false, false},
        {"not kept, released twice", false, true},
    };
    constexpr int ROUNDS = 20000;
    // On a machine loaded far beyond its processors each hand-over can cost a time slice: a case
    // then ends early, after the rounds it had time for, instead of running past its timeout.
    constexpr auto CASE_TIME = std::chrono::seconds(10);
    constexpr uint32_t PLUGIN = 0x120000;
    static int payloads[ROUNDS];
    for (const RaceCase& test : cases) {
        SCOPED_TRACE(test.name);
        PayloadHolders holders;
        std::vector<std::atomic<int>> frees(ROUNDS);
        std::atomic<int> handedOver{0};
        std::atomic<int> releasesDone{0};
        std::atomic<int> rounds{ROUNDS};
        std::thread worker([&] {
            for (int i = 0; i < rounds.load(); ++i) {
                WaitBeyond(handedOver, i, &rounds);
                if (i >= rounds.load()) {
                    break;
                }
                for (volatile int spin = 0; spin < (i * 7) % 32; spin = spin + 1) {
                }
                for (int release = 0; release < (test.releaseTwice ? 2 : 1); ++release) {
                    if (holders.Release(&payloads[i], PLUGIN)) {
                        ++frees[i];
                    }
                }
                releasesDone.store(i + 1);
            }
        });
        const auto deadline = std::chrono::steady_clock::now() + CASE_TIME;
        int done = 0;
        for (int i = 0; i < ROUNDS; ++i) {
            holders.BeginDelivery(&payloads[i], CORE);
            holders.BeginCall(PLUGIN);
            handedOver.store(i + 1); // Write passed it to the worker
            for (volatile int spin = 0; spin < (i * 13) % 48; spin = spin + 1) {
            }
            holders.EndCall(test.retain);
            if (holders.EndDelivery()) {
                ++frees[i];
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
        int wrong = 0;
        for (int i = 0; i < done; ++i) {
            wrong += frees[i].load() != 1 ? 1 : 0;
        }
        EXPECT_EQ(wrong, 0) << "buffers not freed exactly once, of " << done;
        EXPECT_EQ(holders.Count(), 0u);
    }
}

} // namespace
