// When the dispatch loop polls for its next record before it sleeps.
#pragma once

#include <chrono>

/// Polling saves the wake-up of a sleeping thread (tens of microseconds on a virtual machine) when
/// the next record comes within the poll, and burns the whole poll when it does not. The loop
/// polls while most of its recent empty spells ended within the poll time: at a steady 50,000
/// records a second nearly all do; at a few thousand a second, arriving from many cameras at
/// random, one in ten does, and a poll before each sleep would cost more CPU than the records.
/// A spell is the time from the queue's running empty to its next record, the wake-up included.
/// Dispatch loop only.
class PollPolicy {
public:
    static constexpr std::chrono::microseconds POLL_TIME{50};

    bool ShouldPoll() const { return score >= HALF; }
    /// Records one empty spell.
    void Spell(std::chrono::steady_clock::duration length)
    {
        // An average over about the last eight spells: a lone short spell after a quiet time does
        // not switch polling on, and a burst does within a few records.
        const int target = length < POLL_TIME ? FULL : 0;
        score += (target - score) / 8;
    }

private:
    static constexpr int FULL = 1024;
    static constexpr int HALF = FULL / 2;
    int score = FULL; // polls from the start: a loop that begins under load stays awake
};
