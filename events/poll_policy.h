// When the dispatch loop polls for its next record before it sleeps, and when it sleeps out a
// window for video frames instead of waking for each.
#pragma once

#include <chrono>
#include <cstdint>

/// Whether most of the last eight or so outcomes were true: a lone outcome after a long run of the
/// other does not turn it over; six in a row do.
class RecentShare {
public:
    explicit RecentShare(bool most) : score(most ? FULL : 0) {}
    bool Most() const { return score >= HALF; }
    void Add(bool outcome) { score += ((outcome ? FULL : 0) - score) / 8; }

private:
    static constexpr int FULL = 1024;
    static constexpr int HALF = FULL / 2;
    int score;
};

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

    bool ShouldPoll() const { return recent.Most(); }
    /// Records one empty spell.
    void Spell(std::chrono::steady_clock::duration length) { recent.Add(length < POLL_TIME); }

private:
    RecentShare recent{true}; // polls from the start: a loop that begins under load stays awake
};

/// Video frames (gated stream records other than answers to requests) need not wake the loop one
/// by one. While frames come fast enough that a window of WINDOW finds ENOUGH of them, the loop
/// sleeps at most WINDOW, and neither a frame nor a release queued meanwhile wakes it: it takes
/// them all at the window's end. A camera thread then saves the futex wake-up it paid for nearly
/// every frame, and the loop wakes once a window instead of once a frame, for a frame's wait of up
/// to WINDOW more (a frame's interval is 33 ms at 30 frames a second). A window's timer costs more
/// than a wake-up for one frame on a virtual machine, hence ENOUGH. Every other record wakes the
/// loop at once, as ever. When frames stop or thin out, windows that find few records, or batches
/// without frames, count against it and the loop goes back to sleeping until woken. Dispatch loop
/// only.
class FrameWindow {
public:
    static constexpr std::chrono::microseconds WINDOW{250};
    static constexpr std::uint32_t ENOUGH = 3;
    /// Records after which a window ends at once: frames that fast (small ones, at hundreds of
    /// thousands a second) leave the loop no sleep worth saving, and a delivery waiting for the
    /// window's end would only hold their producers back.
    static constexpr std::uint32_t FULL_WINDOW = 64;

    bool ShouldWait() const { return recent.Most(); }
    /// The loop woke: from a sleep until woken that lasted `spell` (`windowed` false), or at the
    /// end of a window that found `records`. Frames came fast enough for a window when the sleep
    /// took less than a quarter of one (where a window would find about three), or the window
    /// found ENOUGH; the next batch is judged by that. A window that found nothing counts against
    /// windows here, as no batch follows it.
    void Woke(bool windowed, std::chrono::steady_clock::duration spell, std::uint32_t records)
    {
        soon = windowed ? records >= ENOUGH : spell < WINDOW / 4;
        if (windowed && records == 0) {
            recent.Add(false);
        }
    }
    /// The loop takes a batch: `frames` when it holds a frame. It counts for windows when it came
    /// soon after the sleep before it, or without one (the queue did not run empty before it).
    void Batch(bool frames)
    {
        recent.Add(frames && soon);
        soon = true;
    }

private:
    RecentShare recent{false}; // a loop that begins idle sleeps until woken
    bool soon = true;          // the next batch came fast enough for a window
};
