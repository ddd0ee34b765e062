// Reports, while the stop sequence waits for a plugin, what it is waiting for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

/// A thread that logs "still waiting for <what> after <n> seconds" every interval while one
/// step of the stop sequence has not returned. The waits themselves have no limit: a plugin
/// that never returns holds the stop there, and the log says which one.
class StopWatch {
public:
    explicit StopWatch(std::chrono::seconds interval);
    StopWatch(const StopWatch&) = delete;
    StopWatch& operator=(const StopWatch&) = delete;
    StopWatch(StopWatch&&) = delete;
    StopWatch& operator=(StopWatch&&) = delete;
    ~StopWatch();

    /// The step that starts now, e.g. "plugin camera.so close".
    void Begin(std::string what);
    /// The step has returned.
    void End();

private:
    void Run();

    std::chrono::seconds interval;
    std::mutex mutex;
    std::condition_variable changed;
    std::string current;     // guarded by mutex; empty between steps
    uint64_t generation = 0; // guarded by mutex; counts steps
    bool finished = false;   // guarded by mutex
    std::thread thread;
};
