// The dispatch loop's choice to poll before it sleeps, from the spells it has seen.
#include "events/poll_policy.h"

#include <gtest/gtest.h>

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

} // namespace
