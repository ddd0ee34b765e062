// Admission of gated stream records: sync points, the record budget, throttling, drops.
#include "events/stream_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr uint32_t STREAM = 0x00470001u;
constexpr uint32_t OTHER_STREAM = 0x00470002u;

/// `count` records in a row from one stream, all expecting the same answer.
struct Step {
    const char* what;
    bool syncPoint;
    bool memoryLow;
    int count;
    int32_t result;
};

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

} // namespace
