// The core object: construction, the start and stop sequence, the stop handler.
#include "core/dvrcore.h"

#include "core/dvrcore_version.h"
#include "core/log_output.h"

#include <boost/asio/post.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>

#include <pthread.h>
#include <unistd.h>

dvrcore* dvrcore::instance = nullptr;

const char* GetCoreVersion()
{
    return DVRCORE_VERSION_TEXT;
}

#if defined(__SANITIZE_THREAD__)
#define CORE_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CORE_THREAD_SANITIZER 1
#endif
#endif

namespace {

constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGQUIT};

// What a stop that begins with the parent's loss sits out, so that the parent's watchdogs expire
// before the plugins close. Constant-initialised, so a test build may change it before main.
std::chrono::seconds parentLossPause(60);

void SleepFully(std::chrono::seconds duration)
{
    timespec remaining{static_cast<std::time_t>(duration.count()), 0};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

sigset_t StopSignalSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signalNumber : STOP_SIGNALS) {
        sigaddset(&set, signalNumber);
    }
    return set;
}

// The signal set's handler runs on whichever thread takes the signal, a plugin's thread included:
// a system call it interrupts there is restarted where it can be, instead of failing with EINTR.
// The set installs its handler without SA_RESTART and never reads the flags back.
void RestartInterruptedCalls(int signalNumber)
{
    struct sigaction action {};
    if (sigaction(signalNumber, nullptr, &action) == 0 && (action.sa_flags & SA_RESTART) == 0) {
        action.sa_flags |= SA_RESTART;
        sigaction(signalNumber, &action, nullptr);
    }
}

// ThreadSanitizer's runtime (GCC 12's) sets up a thread's signal state at the thread's first
// blocking call, and a signal that arrives while it does so is lost: the handler records it in
// state that the interrupted set-up then replaces. A thread that may take a stop signal makes
// such a call, a sleep of no time, before it can take one. Nothing to do without the sanitizer.
void PrepareForStopSignals()
{
#ifdef CORE_THREAD_SANITIZER
    timespec none{0, 0};
    nanosleep(&none, nullptr);
#endif
}

} // namespace

void SetParentLossPauseForTesting(std::chrono::seconds pause)
{
    parentLossPause = pause;
}

dvrcore::dvrcore(const std::string& executablePath)
    : monitorTimer(ioService), parentSocket(ioService),
      exePath(executablePath), productName("velmorVision"),
      lastLowMemoryTime(std::chrono::steady_clock::time_point::max())
{
    monitorTimer.expires_after(std::chrono::milliseconds(100));
    std::memset(receiveBuffer, 0, sizeof(receiveBuffer));
    instance = this;
}

dvrcore::~dvrcore()
{
    // Holds still recorded belong to plugins that are gone; their buffers stay unfreed.
    payloadHolders.ReportAndClear([](const void* data, uint32_t holder) {
        LogMessage(CORE_SOURCE_ID, CoreEventEntry, LOG_LEVEL_DETAIL,
                   "address %p leaked by plugin %08lX", data, static_cast<unsigned long>(holder));
    });
    // Records queued after the dispatch loop returned were never delivered: free their copies.
    eventQueue.TakeAll().ForEach([](const _EventParmsIn& event) { std::free(event.data); });
}

std::chrono::steady_clock::time_point dvrcore::Now()
{
    return std::chrono::steady_clock::now();
}

bool dvrcore::RequestStop(bool parentGone)
{
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(eventMutex);
        first = !stopRequested;
        if (first) {
            parentLost = parentGone;
        }
        stopRequested = true;
        stopping.store(true, std::memory_order_release);
    }
    eventCondition.notify_one();
    return first;
}

bool dvrcore::StopRequestedAlready()
{
    std::lock_guard<std::mutex> lock(eventMutex);
    return stopRequested;
}

void dvrcore::Start()
{
    coreVersion = GetCoreVersion();
    plugins.clear();
    LoadSettings();

    // Plugin code, and every process it starts, runs with the signal mask the core was started
    // with: this thread keeps it, and the threads it starts for plugins inherit it. The signal
    // set's handler is process-wide and only writes to the set's pipe, which the I/O thread
    // reads, so a stop signal counts on whichever thread takes it. The I/O thread takes the stop
    // signals in any case: a parent that starts the core with one blocked still stops it so.
    pthread_sigmask(SIG_SETMASK, nullptr, &startSignalMask);
    const sigset_t stopSignalMask = StopSignalSet();
    ioThreadMaskDiffers = false;
    for (int signalNumber : STOP_SIGNALS) {
        ioThreadMaskDiffers =
            ioThreadMaskDiffers || sigismember(&startSignalMask, signalNumber) == 1;
    }
    PrepareForStopSignals();
    stopSignals = std::make_unique<boost::asio::signal_set>(ioService);
    for (int signalNumber : STOP_SIGNALS) {
        boost::system::error_code error;
        stopSignals->add(signalNumber, error);
        if (error) {
            LogMessage(CORE_SOURCE_ID, CoreEventEntry, LOG_LEVEL_ERROR,
                       "failed to register signal %d: %s", signalNumber, error.message().c_str());
        } else {
            RestartInterruptedCalls(signalNumber);
        }
    }
    // One-shot: later deliveries are absorbed by the set and change nothing.
    stopSignals->async_wait(
        [this](const boost::system::error_code&, int) { RequestStop(); });

    LoadPlugins();
    if (parentSocket.is_open()) {
        StartIpcRead();
    }

    // The I/O thread starts with the stop signals blocked and takes them only once it is prepared
    // for them (PrepareForStopSignals); this thread has the start mask again right after.
    pthread_sigmask(SIG_BLOCK, &stopSignalMask, nullptr);
    try {
        ioThread = std::thread([this, stopSignalMask] {
            pthread_setname_np(pthread_self(), "dvrcore-io");
            PrepareForStopSignals();
            pthread_sigmask(SIG_UNBLOCK, &stopSignalMask, nullptr);
            for (;;) {
                try {
                    ioService.run();
                    return;
                } catch (const std::exception& error) {
                    LogMessage(CORE_SOURCE_ID, CoreEventEntry, LOG_LEVEL_ERROR,
                               "i/o thread error: %s", error.what());
                } catch (...) {
                    LogMessage(CORE_SOURCE_ID, CoreEventEntry, LOG_LEVEL_ERROR,
                               "i/o thread error");
                }
            }
        });
    } catch (const std::system_error& error) {
        // Without the I/O thread there are no signals, no parent link and no monitor: stop.
        LogMessage(CORE_SOURCE_ID, CoreEventEntry, LOG_LEVEL_ERROR,
                   "failed to start i/o thread: %s", error.what());
        RequestStop();
    }
    pthread_sigmask(SIG_SETMASK, &startSignalMask, nullptr);

    // The I/O thread may close the socket meanwhile: its mirror is read instead.
    if (parentLinkOpen.load(std::memory_order_acquire) && ioThread.joinable()) {
        // One bounded wait without a predicate: any notification ends it, as does the timeout.
        std::unique_lock<std::mutex> lock(eventMutex);
        mainThreadWaiting = true;
        eventCondition.wait_for(lock, std::chrono::seconds(10));
        mainThreadWaiting = false;
    }

    OpenPlugins();
    WritePluginStatus();

    if (getuid() != 0) {
        SetCapabilities(0x3000);
    }
    for (PLUGININFO& plugin : plugins) {
        if (plugin.loadInfo.asyncReader != 0) {
            StartAsyncReader(plugin);
        }
    }
    // The timer belongs to the I/O thread from here on.
    boost::asio::post(ioService, [this] {
        monitorTimer.async_wait([this](const boost::system::error_code& error) {
            OnMonitorTimer(error);
        });
    });
    SaveCoreSettings();
    LogMessage(CORE_SOURCE_ID, CoreEventEntry, LOG_LEVEL_INFO,
               "successfully started core version %s", coreVersion.c_str());

    DispatchEvents();

    LogMessage(CORE_SOURCE_ID, CoreEventEntry, LOG_LEVEL_INFO, "stopping core version %s...",
               coreVersion.c_str());
    boost::asio::post(ioService, [this] { monitorTimer.cancel(); });
    bool pause = false;
    {
        // Settled: the stop was requested before the dispatch loop returned.
        std::lock_guard<std::mutex> lock(eventMutex);
        pause = parentLost;
    }
    if (pause) {
        SleepFully(parentLossPause);
    }
    stopWatch = std::make_unique<StopWatch>(std::chrono::seconds(5));
    ClosePlugins();
    ioService.stop();
    if (ioThread.joinable()) {
        // A plugin's packet IOCTL runs on the I/O thread and holds the join until it returns.
        WatchBegin("the i/o thread to end");
        ioThread.join();
        WatchEnd();
    }
    monitorTimer.cancel();
    for (auto& [data, length] : sendQueue) {
        std::free(data);
    }
    sendQueue.clear();
    UnloadPlugins();
    stopWatch.reset();
    // No plugin code runs any more. A stop signal that comes after the set is gone stays blocked
    // instead of ending the process by its default action.
    pthread_sigmask(SIG_BLOCK, &stopSignalMask, nullptr);
    stopSignals.reset();
}

void dvrcore::WatchBegin(const std::string& what)
{
    if (stopWatch) {
        stopWatch->Begin(what);
    }
}

void dvrcore::WatchEnd()
{
    if (stopWatch) {
        stopWatch->End();
    }
}

extern "C" int32_t CoreEventEntry(_EventParmsIn* in, _EventParmsOut* out) noexcept
{
    if (in == nullptr || out == nullptr) {
        return -1; // nothing to read or nowhere to answer: nothing is done
    }
    dvrcore* core = dvrcore::Instance();
    if (core == nullptr) {
        out->result = EVENT_RESULT_REFUSED; // no core yet: nothing can be taken
        return 0;
    }
    try {
        return core->PluginEvent(in, out);
    } catch (...) {
        // Nothing may travel back into a plugin.
        out->result = EVENT_RESULT_NO_MEMORY;
        return 0;
    }
}
