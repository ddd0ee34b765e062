// Admission of gated stream records: sync points, the record budget, throttling, drops.
#include "events/stream_gate.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// Two ids that differ only in their low bits, as one plugin's cameras do.
constexpr uint32_t STREAM = 0x00470001u;
constexpr uint32_t OTHER_STREAM = 0x00470002u;

/// `count` records in a row from one stream, all expecting the same answer.
struct Step {
    const char* what;
    bool syncPoint;
    bool memoryLow;
    int count;
    // The answer that Admit must give for each of the count records.
    int32_t result;
};

// Feeds the steps in order. An ASSERT failure returns from Play at once, so later steps in the
// same call do not run. The trace names the step, and the message gives the record's position
// counting from 1.
void Play(StreamGate& gate, uint32_t sourceId, const std::vector<Step>& steps)
{
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        for (int index = 0; index < step.count; ++index) {
            ASSERT_EQ(gate.Admit(sourceId, step.syncPoint, step.memoryLow), step.result)
                << "record " << index + 1 << " of " << step.count;
        }
    }
}

// The sync point sets the count to 0, and each continuation adds one. The 766th continuation
// brings it to 766, so the 767th meets a full budget. It gets BUDGET_EXCEEDED and ends the
// admission, which is why the next record is NOT_ADMITTED rather than exceeded again.
TEST(StreamGate, SyncPointOpensABudgetOf766Records)
{
    StreamGate gate;
    Play(gate, STREAM,
         {
             {"unadmitted continuation", false, false, 1, EVENT_RESULT_NOT_ADMITTED},
             {"sync point admits", true, false, 1, EVENT_RESULT_ACCEPTED},
             {"budget after the sync point", false, false, 766, EVENT_RESULT_ACCEPTED},
             {"767th continuation", false, false, 1, EVENT_RESULT_BUDGET_EXCEEDED},
             {"dropped after the budget", false, false, 1, EVENT_RESULT_NOT_ADMITTED},
             {"sync point admits again", true, false, 1, EVENT_RESULT_ACCEPTED},
             {"fresh budget", false, false, 766, EVENT_RESULT_ACCEPTED},
             {"exceeded again", false, false, 1, EVENT_RESULT_BUDGET_EXCEEDED},
         });
}

// After 500 continuations, a sync point sets the count back to 0, so a whole budget of 766 follows
// it.
TEST(StreamGate, SyncPointWhileAdmittedRestartsTheBudget)
{
    StreamGate gate;
    Play(gate, STREAM,
         {
             {"admit", true, false, 1, EVENT_RESULT_ACCEPTED},
             {"part of the budget", false, false, 500, EVENT_RESULT_ACCEPTED},
             {"sync point resets the count", true, false, 1, EVENT_RESULT_ACCEPTED},
             {"whole budget again", false, false, 766, EVENT_RESULT_ACCEPTED},
             {"exceeded", false, false, 1, EVENT_RESULT_BUDGET_EXCEEDED},
         });
}

// Low memory answers THROTTLED only for a record that would have been accepted, and it ends that
// admission. An unadmitted continuation is still NOT_ADMITTED, since admission is checked first.
TEST(StreamGate, LowMemoryDropsEveryStream)
{
    StreamGate gate;
    Play(gate, STREAM,
         {
             {"sync point while memory is low", true, true, 1, EVENT_RESULT_THROTTLED},
             {"not admitted afterwards", false, false, 1, EVENT_RESULT_NOT_ADMITTED},
             {"admit", true, false, 1, EVENT_RESULT_ACCEPTED},
             {"admitted continuation while memory is low", false, true, 1, EVENT_RESULT_THROTTLED},
             {"dropped by the throttle", false, false, 1, EVENT_RESULT_NOT_ADMITTED},
             {"unadmitted continuation while memory is low", false, true, 1,
              EVENT_RESULT_NOT_ADMITTED},
             {"admitted again from the next sync point", true, false, 1, EVENT_RESULT_ACCEPTED},
             {"continuation", false, false, 1, EVENT_RESULT_ACCEPTED},
         });
}

// Records of the two ids interleave, but each id keeps its own admission and count.
TEST(StreamGate, StreamsAreCountedApart)
{
    StreamGate gate;
    Play(gate, STREAM, {{"admit", true, false, 1, EVENT_RESULT_ACCEPTED}});
    Play(gate, OTHER_STREAM,
         {{"other stream unadmitted", false, false, 1, EVENT_RESULT_NOT_ADMITTED}});
    Play(gate, STREAM, {{"whole budget", false, false, 766, EVENT_RESULT_ACCEPTED}});
    Play(gate, OTHER_STREAM, {{"other stream admits", true, false, 1, EVENT_RESULT_ACCEPTED}});
    Play(gate, STREAM, {{"exceeded", false, false, 1, EVENT_RESULT_BUDGET_EXCEEDED}});
    Play(gate, OTHER_STREAM,
         {{"other stream keeps its admission", false, false, 1, EVENT_RESULT_ACCEPTED}});
}

// Drop removes one id's admission only. Dropping an id that was never admitted changes nothing.
TEST(StreamGate, DropEndsTheAdmission)
{
    StreamGate gate;
    Play(gate, STREAM, {{"admit", true, false, 1, EVENT_RESULT_ACCEPTED}});
    Play(gate, OTHER_STREAM, {{"admit", true, false, 1, EVENT_RESULT_ACCEPTED}});
    gate.Drop(STREAM);
    gate.Drop(0x12345678u); // never admitted: nothing to drop
    Play(gate, STREAM, {{"dropped", false, false, 1, EVENT_RESULT_NOT_ADMITTED}});
    Play(gate, OTHER_STREAM, {{"untouched", false, false, 1, EVENT_RESULT_ACCEPTED}});
    Play(gate, STREAM, {{"admitted again", true, false, 1, EVENT_RESULT_ACCEPTED}});
}

// Many streams coming and going, against the gate's rule written out plainly: every answer and
// every admitted stream's count agree through the table's growth and its removals, which shift
// streams whose probe runs cross each other (ids of one camera plugin differ in their low bits
// only, as many cameras' do).
TEST(StreamGate, ManyStreamsFollowThePlainRule)
{
    StreamGate gate;
    std::map<uint32_t, uint32_t> admitted; // the plain rule's state
    std::mt19937 random(2024);
    std::map<int32_t, int> answers;
    for (int step = 0; step < 200000; ++step) {
        // Sixty ids that differ only in their low bits.
        const uint32_t sourceId = 0x00470000u + random() % 60;
        const int what = static_cast<int>(random() % 1000);
        // About 3 steps in 1000 drop the id instead of admitting a record.
        if (what < 3) {
            gate.Drop(sourceId);
            admitted.erase(sourceId);
            continue;
        }
        // syncPoint takes what 3–5 and memoryLow takes only 999. The two never coincide, so every
        // THROTTLED answer comes from a continuation of an admitted stream.
        const bool syncPoint = what < 6; // rare enough that streams run out of budget
        const bool memoryLow = what >= 999;
        int32_t expected = EVENT_RESULT_ACCEPTED;
        auto found = admitted.find(sourceId);
        if (!syncPoint && found == admitted.end()) {
            expected = EVENT_RESULT_NOT_ADMITTED;
        } else if (!syncPoint && found->second >= EVENT_STREAM_BUDGET) {
            admitted.erase(found);
            expected = EVENT_RESULT_BUDGET_EXCEEDED;
        } else {
            // For a sync point on an id not yet admitted, found is end(), but the count comes from
            // the literal 0, so found is never dereferenced.
            admitted[sourceId] = syncPoint ? 0 : found->second + 1;
            if (memoryLow) {
                admitted.erase(sourceId);
                expected = EVENT_RESULT_THROTTLED;
            }
        }
        ASSERT_EQ(gate.Admit(sourceId, syncPoint, memoryLow), expected) << "step " << step;
        ++answers[expected];
        // The gate must hold exactly the admitted ids after every step, so a removal that shifts
        // other entries cannot lose a stream or leave a stale one behind.
        ASSERT_EQ(gate.Streams(), admitted.size()) << "step " << step;
    }
    // Guards the random mix itself: each of the four answers must have come up at least once.
    for (const int32_t result : {EVENT_RESULT_ACCEPTED, EVENT_RESULT_NOT_ADMITTED,
                                 EVENT_RESULT_BUDGET_EXCEEDED, EVENT_RESULT_THROTTLED}) {
        EXPECT_GT(answers[result], 0) << "answer " << result << " never came up";
    }
}

} // namespace
