// The core object: its parts, the start and the stop sequence.
#include "core/dvrcore.h"

#include "core/dvrcore_version.h"
#include "monitor/status_snapshot.h"
#include "plugins/crash_context.h"

#include <boost/filesystem/path.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <map>
#include <system_error>
#include <tuple>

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
    : exePath(executablePath), plugins(this, CoreEventEntry, CoreEventEntry), console(plugins),
      router(plugins, console, CoreEventEntry,
             [this](void* packet, uint32_t length) { return parent.Send(packet, length); }),
      parent(ioService, CoreEventEntry,
             ParentLinkEvents{[this] { router.RequestStop(); },
                              [this] { router.RequestStopForParentLoss(); },
                              [this] { router.Notify(); },
                              [this](uint32_t target, void* packet, uint32_t length) {
                                  // Packets nobody took count as other's.
                                  router.Counters()
                                      .Find(plugins.DeliverPacket(target, packet, length))
                                      .fromParent.Add();
                              }}),
      monitor(ioService, CoreEventEntry,
              MemoryReports{[this](bool overLimit) { router.SetMemoryLow(overLimit); },
                            [this] { SendMemoryState(); }}),
      statusServer(
          ioService, CoreEventEntry, [this] { return StatusSnapshot(); },
          [this] { return Stage() == CoreStage::Stopping; }),
      startTime(std::chrono::steady_clock::now()),
      callWatch(CoreEventEntry, [this] { return router.QueuedCount(); })
{
    instance = this;
}

dvrcore::~dvrcore() = default;

void dvrcore::Start()
{
    callWatch.Start();
    ReadSettings();
    ArmStopSignals();
    LoadPlugins();
    OpenStatusSocket();
    StartIoThread();
    WaitForIdentification();
    OpenPlugins();
    PublishPluginStatus();
    NarrowCapabilities();
    StartReaders();
    StartMonitor();
    PublishSettings();
    // Running before the line says so: whoever reads the line and then the status socket sees it.
    stage.store(CoreStage::Running, std::memory_order_release);
    LogMessage(CORE_SOURCE_ID, CoreEventEntry, LOG_LEVEL_INFO,
               "successfully started core version %s", settings.coreVersion.c_str());

    router.DispatchEvents();

    LogMessage(CORE_SOURCE_ID, CoreEventEntry, LOG_LEVEL_INFO, "stopping core version %s...",
               settings.coreVersion.c_str());
    monitor.Cancel();
    PauseAfterParentLoss();
    ClosePlugins();
    StopIoThread();
    CloseStatusSocket();
    UnloadPlugins();
    callWatch.Stop();
    DisarmStopSignals();
}

void dvrcore::ReadSettings()
{
    settings.coreVersion = GetCoreVersion();
    ::ReadSettings(settings);
    monitor.EnableThrottling(settings.throttlingEnabled);
}

void dvrcore::ArmStopSignals()
{
    // Plugin code, and every process it starts, runs with the signal mask the core was started
    // with: this thread keeps it, and the threads it starts for plugins inherit it. The signal
    // set's handler is process-wide and only writes to the set's pipe, which the I/O thread
    // reads, so a stop signal counts on whichever thread takes it. The I/O thread takes the stop
    // signals in any case: a parent that starts the core with one blocked still stops it so.
    pthread_sigmask(SIG_SETMASK, nullptr, &startSignalMask);
    bool ioThreadMaskDiffers = false;
    for (int signalNumber : STOP_SIGNALS) {
        ioThreadMaskDiffers =
            ioThreadMaskDiffers || sigismember(&startSignalMask, signalNumber) == 1;
    }
    parent.SetPluginSignalMask(startSignalMask, ioThreadMaskDiffers);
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
        [this](const boost::system::error_code&, int) { router.RequestStop(); });
}

void dvrcore::LoadPlugins()
{
    // Each plugin's counters exist before its threads can raise anything.
    plugins.Load(
        boost::filesystem::path(exePath).parent_path(),
        [this](const std::string& fileName, uint32_t id) { router.Counters().Add(fileName, id); });
    if (parent.IsOpen()) {
        parent.StartReading();
    }
}

void dvrcore::OpenStatusSocket()
{
    // In the working directory, where the operator finds it by the pid; the identity is the
    // parent's already, so the socket belongs to the user the core runs as.
    const auto pid = static_cast<uint32_t>(getpid());
    statusServer.Open(StatusSocketName(pid), FinalStatusSocketName(pid));
}

void dvrcore::StartIoThread()
{
    // The I/O thread starts with the stop signals blocked and takes them only once it is prepared
    // for them (PrepareForStopSignals); this thread has the start mask again right after.
    const sigset_t stopSignalMask = StopSignalSet();
    pthread_sigmask(SIG_BLOCK, &stopSignalMask, nullptr);
    try {
        ioThread = std::thread([this, stopSignalMask] {
            pthread_setname_np(pthread_self(), "dvrcore-io");
            NameThreadForCrashes("dvrcore-io");
            const CrashStack crashStack;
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
                    LogMessage(CORE_SOURCE_ID, CoreEventEntry, LOG_LEVEL_ERROR, "i/o thread error");
                }
            }
        });
    } catch (const std::system_error& error) {
        // Without the I/O thread there are no signals, no parent link and no monitor: stop.
        LogMessage(CORE_SOURCE_ID, CoreEventEntry, LOG_LEVEL_ERROR,
                   "failed to start i/o thread: %s", error.what());
        router.RequestStop();
    }
    pthread_sigmask(SIG_SETMASK, &startSignalMask, nullptr);
}

void dvrcore::WaitForIdentification()
{
    // The I/O thread may close the socket meanwhile: the link's mirror of it is read.
    if (parent.IsOpen() && ioThread.joinable()) {
        router.WaitForNotification(std::chrono::seconds(10));
    }
}

void dvrcore::OpenPlugins()
{
    plugins.Open();
}

void dvrcore::PublishPluginStatus()
{
    StatusReport report;
    report.coreVersion = settings.coreVersion;
    report.executableName = boost::filesystem::path(exePath).filename().string();
    for (const PluginStatus& plugin : plugins.Status()) {
        report.plugins.push_back({plugin.fileName, plugin.id, plugin.openCode});
    }
    report.failedPlugins = plugins.Failed();
    std::tie(report.parentFileName, report.parentVersion) = parent.Identity();
    Publish(WritePluginStatus(report), EVENT_CLASS_CONFIG);
}

void dvrcore::NarrowCapabilities()
{
    if (getuid() != 0) {
        SetCapabilities(0x3000);
    }
}

void dvrcore::StartReaders()
{
    plugins.StartReaders();
}

void dvrcore::StartMonitor()
{
    monitor.Start();
}

void dvrcore::PublishSettings()
{
    Publish(WriteCoreSettings(settings), EVENT_CLASS_CONFIG);
}

void dvrcore::PauseAfterParentLoss()
{
    // Settled: the stop was requested before the dispatch loop returned.
    if (router.StopBeganWithParentLoss()) {
        SleepFully(parentLossPause);
    }
}

void dvrcore::ClosePlugins()
{
    plugins.Close();
    // The dispatch loop has returned and no plugin thread is left to raise: the counters are
    // final, and the status socket's clients that wait for them get them at its close.
    stage.store(CoreStage::Stopped, std::memory_order_release);
}

void dvrcore::StopIoThread()
{
    ioService.stop();
    if (ioThread.joinable()) {
        // A plugin's packet IOCTL runs on the I/O thread and holds the join until it returns.
        const WatchStep step("the i/o thread to end");
        ioThread.join();
    }
    parent.DropUnsent();
}

void dvrcore::CloseStatusSocket()
{
    // A client that connected during the stop, or since the I/O thread ended, gets the final
    // figures before the socket goes.
    statusServer.Close();
}

void dvrcore::UnloadPlugins()
{
    {
        // Request threads run plugin code: none may still be inside a plugin when it is unmapped.
        const WatchStep step("request threads to return from read");
        router.Requests().CloseAndWait();
    }
    plugins.Unload();
}

void dvrcore::DisarmStopSignals()
{
    // No plugin code runs any more. A stop signal that comes after the set is gone stays blocked
    // instead of ending the process by its default action.
    const sigset_t stopSignalMask = StopSignalSet();
    pthread_sigmask(SIG_BLOCK, &stopSignalMask, nullptr);
    stopSignals.reset();
}

CoreStage dvrcore::Stage()
{
    const CoreStage reached = stage.load(std::memory_order_acquire);
    return reached != CoreStage::Stopped && router.StopRequested() ? CoreStage::Stopping : reached;
}

std::string dvrcore::StatusSnapshot()
{
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    CoreFigures core;
    core.pid = static_cast<uint32_t>(getpid());
    core.version = settings.coreVersion;
    core.uptimeMilliseconds = static_cast<uint64_t>(
        duration_cast<milliseconds>(std::chrono::steady_clock::now() - startTime).count());
    core.queued = router.QueuedCount();
    const EventRouter::DispatchFigures dispatch = router.Figures();
    core.peakQueued = dispatch.peakQueued;
    core.dispatchMilliseconds =
        static_cast<uint64_t>(duration_cast<milliseconds>(dispatch.running).count());
    core.idleMilliseconds =
        static_cast<uint64_t>(duration_cast<milliseconds>(dispatch.idle).count());
    std::size_t allocated = 0;
    core.hasAllocatedBytes = CurrentAllocatedBytes(allocated);
    core.allocatedBytes = allocated;
    core.limitBytes = monitor.Limit();
    core.isThrottling = monitor.IsMemoryLow();
    core.requestThreads = router.Requests().Live();
    core.stage = Stage();

    EventCounters& counters = router.Counters();
    const std::map<uint32_t, PayloadHolders::Held> held = router.Holders().HeldByHolder();
    std::vector<PluginFigures> figures;
    for (std::size_t index = 0; index < counters.Size(); ++index) {
        figures.push_back(ReadFigures(counters.At(index)));
        const auto holder = held.find(figures.back().id);
        if (holder != held.end()) {
            figures.back().retainedBuffers = holder->second.buffers;
            figures.back().retainedBytes = holder->second.bytes;
        }
    }
    PluginFigures other = ReadFigures(counters.Other());
    other.fileName = "other";
    return WriteStatusJson(core, figures, other);
}

void dvrcore::SendMemoryState()
{
    Publish(MemoryStateDocument(monitor.IsMemoryLow(), std::time(nullptr)), EVENT_CLASS_STATUS);
}

void dvrcore::Publish(const std::string& document, uint32_t eventClass)
{
    router.RaiseDocument(document.c_str(), static_cast<uint32_t>(document.size()), eventClass);
}

extern "C" int32_t CoreEventEntry(_EventParmsIn* in, _EventParmsOut* out) noexcept
{
    dvrcore* core = dvrcore::Instance();
    return EventRouter::Enter(core != nullptr ? &core->Router() : nullptr, in, out);
}
