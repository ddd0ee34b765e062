// The core object: construction, the start and stop sequence, the stop handler.
#include "core/dvrcore.h"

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
    return "19.03.6.152839";
}

namespace {

void SleepFully(std::time_t seconds)
{
    timespec remaining{seconds, 0};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

} // namespace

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

void dvrcore::RequestStop(bool parentGone)
{
    {
        std::lock_guard<std::mutex> lock(eventMutex);
        parentLost = parentLost || parentGone;
        stopRequested = true;
        stopping.store(true, std::memory_order_release);
    }
    eventCondition.notify_one();
}

void dvrcore::Start()
{
    coreVersion = GetCoreVersion();
    plugins.clear();
    LoadSettings();

    // The stop signals are delivered to the I/O thread alone, which runs the signal set: every
    // thread started from here inherits the block, and only the I/O thread lifts it.
    sigset_t stopSignalMask;
    sigemptyset(&stopSignalMask);
    for (int signalNumber : {SIGINT, SIGTERM, SIGQUIT}) {
        sigaddset(&stopSignalMask, signalNumber);
    }
    pthread_sigmask(SIG_BLOCK, &stopSignalMask, nullptr);
    stopSignals = std::make_unique<boost::asio::signal_set>(ioService);
    for (int signalNumber : {SIGINT, SIGTERM, SIGQUIT}) {
        boost::system::error_code error;
        stopSignals->add(signalNumber, error);
        if (error) {
            LogMessage(CORE_SOURCE_ID, CoreEventEntry, LOG_LEVEL_ERROR,
                       "failed to register signal %d: %s", signalNumber, error.message().c_str());
        }
    }
    // One-shot: later deliveries are absorbed by the set and change nothing.
    stopSignals->async_wait(
        [this](const boost::system::error_code&, int) { RequestStop(); });

    LoadPlugins();
    if (parentSocket.is_open()) {
        StartIpcRead();
    }

    try {
        ioThread = std::thread([this, stopSignalMask] {
            pthread_setname_np(pthread_self(), "dvrcore-io");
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

    if (parentSocket.is_open() && ioThread.joinable()) {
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
    if (parentLost) {
        SleepFully(60);
    }
    stopWatch = std::make_unique<StopWatch>(std::chrono::seconds(5));
    ClosePlugins();
    ioService.stop();
    if (ioThread.joinable()) {
        ioThread.join();
    }
    monitorTimer.cancel();
    for (auto& [data, length] : sendQueue) {
        std::free(data);
    }
    sendQueue.clear();
    UnloadPlugins();
    stopWatch.reset();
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
