// Reports, while the stop sequence waits for a plugin, what it is waiting for.
#pragma once

#include "events/event_abi.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

/// A thread that logs "still waiting for <what> after <n> seconds" every interval while one
/// step of the stop sequence has not returned. The waits themselves have no limit: a plugin
/// that never returns holds the stop there, and the log says which one.
///
/// Lock: `mutex` guards the current step; taken by the stepping thread and the watch's own
/// thread, never while logging.
class StopWatch {
public:
    StopWatch(std::chrono::seconds interval, EventEntry log);
    StopWatch(const StopWatch&) = delete;
    StopWatch& operator=(const StopWatch&) = delete;
    StopWatch(StopWatch&&) = delete;
    StopWatch& operator=(StopWatch&&) = delete;
    ~StopWatch();

    /// The step that starts now, e.g. "plugin camera.so to close".
    void Begin(std::string what);
    /// The step has returned.
    void End();

    /// Begin and End around one scope; does nothing without a watch.
    class Step {
    public:
        Step(StopWatch* stepWatch, std::string what) : watch(stepWatch)
        {
            if (watch != nullptr) {
                watch->Begin(std::move(what));
            }
        }
        Step(const Step&) = delete;
        Step& operator=(const Step&) = delete;
        Step(Step&&) = delete;
        Step& operator=(Step&&) = delete;
        ~Step()
        {
            if (watch != nullptr) {
                watch->End();
            }
        }

    private:
        StopWatch* watch;
    };

private:
    void Run();

    std::chrono::seconds interval;
    EventEntry log;
    std::mutex mutex;
    std::condition_variable changed;
    std::string current;     // guarded by mutex; empty between steps
    uint64_t generation = 0; // guarded by mutex; counts steps
    bool finished = false;   // guarded by mutex
    std::thread thread;
};
