// The dispatch loop's choices before it sleeps, from what it has seen: to poll, and to sleep out a
// window for video frames.
#include "events/poll_policy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using std::chrono::microseconds;

struct Spells {
    int count;
    microseconds spell;
};

TEST(PollPolicy, PollsWhileMostSpellsEndWithinThePoll)
{
    struct Case {
        const char* what;
        std::vector<Spells> runs;
        bool polls;
    };
    const microseconds shortSpell(20);  // 50,000 records a second
    const microseconds longSpell(1000); // 1,000 a second
    const std::vector<Case> cases = {
        {"from the start", {}, true},
        {"a steady high rate", {{1000, shortSpell}}, true},
        {"a low rate", {{100, longSpell}}, false},
        {"the first few long spells of a quiet time", {{3, longSpell}}, true},
        {"one short spell after a quiet time", {{100, longSpell}, {1, shortSpell}}, false},
        {"a burst after a quiet time", {{100, longSpell}, {8, shortSpell}}, true},
        {"one late record in a steady stream", {{100, shortSpell}, {1, longSpell}}, true},
        // Records from many cameras at random, 2,000 a second: about one spell in ten is short.
        {"one short spell in ten",
         {{30, longSpell},
          {1, shortSpell},
          {9, longSpell},
          {1, shortSpell},
          {9, longSpell},
          {1, shortSpell},
          {9, longSpell}},
         false},
        {"most spells short",
         {{30, longSpell},
          {3, shortSpell},
          {1, longSpell},
          {3, shortSpell},
          {1, longSpell},
          {3, shortSpell},
          {1, longSpell},
          {3, shortSpell}},
         true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        PollPolicy policy;
        for (const Spells& run : test.runs) {
            for (int i = 0; i < run.count; ++i) {
                policy.Spell(run.spell);
            }
        }
        EXPECT_EQ(policy.ShouldPoll(), test.polls);
    }
}

// A batch as the loop sees it: whether it held a frame, and after which kind of wait.
struct Batches {
    int count;
    bool frames;
    std::chrono::microseconds spell; // a sleep until woken, or none (0)
    std::uint32_t windowRecords;     // when > 0: a window that found this many records instead
};

TEST(FrameWindow, SleepsOutWindowsOnlyWhileFramesComeSeveralToAWindow)
{
    struct Case {
        const char* what;
        std::vector<Batches> runs;
        bool waits;
    };
    const microseconds none(0);
    const microseconds fast(30);   // 512 cameras at 30 frames/s: a frame every 65 µs on average
    const microseconds slow(500);  // 64 cameras: one every 520 µs
    const microseconds middle(90); // a window of these would find about two and a half
    const std::vector<Case> cases = {
        {"from the start", {}, false},
        {"frames fast", {{20, true, fast, 0}}, true},
        {"frames slow", {{100, true, slow, 0}}, false},
        {"frames just too slow for a window", {{100, true, middle, 0}}, false},
        {"plain records fast", {{100, false, fast, 0}}, false},
        {"frames without a pause", {{20, true, none, 0}}, true},
        {"windows that find enough", {{20, true, fast, 0}, {100, true, none, 3}}, true},
        {"windows that find too few", {{20, true, fast, 0}, {8, true, none, 2}}, false},
        {"one empty window among full ones",
         {{20, true, fast, 0}, {10, true, none, 5}, {1, false, none, 1}, {2, true, none, 5}},
         true},
        {"frames stop: empty windows", {{20, true, fast, 0}, {8, false, none, 1}}, false},
        {"a lone fast frame after slow ones", {{100, true, slow, 0}, {1, true, fast, 0}}, false},
        {"a burst of fast frames after slow ones",
         {{100, true, slow, 0}, {8, true, fast, 0}},
         true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        FrameWindow window;
        for (const Batches& run : test.runs) {
            for (int i = 0; i < run.count; ++i) {
                if (run.windowRecords > 0) {
                    window.Woke(true, none, run.windowRecords);
                } else if (run.spell > none) {
                    window.Woke(false, run.spell, 0);
                }
                window.Batch(run.frames);
            }
        }
        EXPECT_EQ(window.ShouldWait(), test.waits);
    }
}

// A window counts once against windows, whether it found nothing (no batch follows it) or too few
// records (the batch that follows does): after many full windows five such windows leave the loop
// taking windows, the sixth ends it, as six outcomes in a row turn the share over.
TEST(FrameWindow, AWindowThatFindsTooFewCountsOnce)
{
    const microseconds none(0);
    for (const std::uint32_t records : {0u, 1u, 2u}) {
        SCOPED_TRACE(records);
        FrameWindow window;
        for (int i = 0; i < 100; ++i) {
            window.Woke(true, none, 5);
            window.Batch(true);
        }
        for (int i = 1; i <= 6; ++i) {
            window.Woke(true, none, records);
            if (records > 0) {
                window.Batch(true);
            }
            EXPECT_EQ(window.ShouldWait(), i < 6) << "after " << i << " such windows";
        }
    }
}

} // namespace
