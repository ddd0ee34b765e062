// The stop sequence's watch on plugins that take long to return.
#include "plugins/stop_watch.h"

#include "events/log_message.h"
#include "plugins/crash_context.h"

#include <system_error>

#include <pthread.h>

// The thread starts in the body, after every member it reads is set up. If it cannot start, Begin
// and End still work, but nothing is logged.
StopWatch::StopWatch(std::chrono::seconds watchInterval, EventEntry logEntry)
    : interval(watchInterval), log(logEntry)
{
    try {
        thread = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        // No watch then: the stop sequence itself goes on unchanged.
    }
}

// finished is set under the lock, so Run cannot miss it between checking it and waiting.
StopWatch::~StopWatch()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
    }
    changed.notify_all();
    if (thread.joinable()) {
        thread.join();
    }
}

void StopWatch::Begin(std::string what)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        current = std::move(what);
        // generation changes on every Begin and End, so Run sees a new step even when its text
        // repeats.
        ++generation;
    }
    changed.notify_all();
}

void StopWatch::End()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        current.clear();
        ++generation;
    }
    changed.notify_all();
}

void StopWatch::Run()
{
    pthread_setname_np(pthread_self(), "dvrcore-stop");
    NameThreadForCrashes("dvrcore-stop");
    std::unique_lock<std::mutex> lock(mutex);
    while (!finished) {
        if (current.empty()) {
            changed.wait(lock);
            continue;
        }
        const uint64_t step = generation;
        auto waited = std::chrono::seconds(0);
        while (!finished && generation == step) {
            if (changed.wait_for(lock, interval) == std::cv_status::timeout &&
                generation == step && !finished) {
                // With a 10-second interval and a step that takes 25 seconds, lines go out at 10
                // and at 20 seconds.
                waited += interval;
                const std::string what = current;
                // The lock is released while logging, so Begin and End are not held up by the log.
                lock.unlock();
                LogMessage(CORE_SOURCE_ID, log, LOG_LEVEL_WARNING,
                           "still waiting for %s after %lld seconds", what.c_str(),
                           static_cast<long long>(waited.count()));
                lock.lock();
            }
        }
    }
}
