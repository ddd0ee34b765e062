// The stream gate.
#include "events/stream_gate.h"

int32_t StreamGate::Admit(uint32_t sourceId, bool syncPoint, bool memoryLow)
{
    auto found = admitted.find(sourceId);
    if (!syncPoint) {
        if (found == admitted.end()) {
            return EVENT_RESULT_NOT_ADMITTED;
        }
        if (found->second >= EVENT_STREAM_BUDGET) {
            admitted.erase(found);
            return EVENT_RESULT_BUDGET_EXCEEDED;
        }
        ++found->second;
    } else if (found == admitted.end()) {
        found = admitted.emplace(sourceId, 0).first;
    } else {
        found->second = 0;
    }
    if (memoryLow) {
        admitted.erase(found);
        return EVENT_RESULT_THROTTLED;
    }
    return EVENT_RESULT_ACCEPTED;
}

void StreamGate::Drop(uint32_t sourceId)
{
    admitted.erase(sourceId);
}
