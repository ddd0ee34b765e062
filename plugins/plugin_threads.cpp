// The long-running worker and reader threads the core gives plugins that ask for them.
#include "core/dvrcore.h"
#include "core/log_output.h"
#include "plugins/plugin_calls.h"

#include <exception>

#include <pthread.h>

void dvrcore::ProvideWorkerThread(PLUGININFO& plugin)
{
    if (plugin.IOCTL == nullptr) {
        return; // nothing to run the thread in
    }
    // The thread gets the entry by value: moving the record does not disturb it.
    const PluginEntry ioctl = plugin.IOCTL;
    try {
        plugin.workerThread = std::thread([ioctl, fileName = plugin.fileName] {
            pthread_setname_np(pthread_self(), "dvrcore-worker");
            int32_t result = 0;
            CallIoctl(ioctl, IOCTL_WORKER_THREAD, nullptr, 0, result);
            if (result == ENTRY_THREW) {
                ReportThrown(fileName, "worker thread");
            }
        });
    } catch (const std::exception& error) {
        LogMessage(CORE_SOURCE_ID, CoreEventEntry, LOG_LEVEL_ERROR,
                   "plugin %s worker thread failed: %s", plugin.fileName.c_str(), error.what());
    }
}

void dvrcore::StartAsyncReader(PLUGININFO& plugin)
{
    if (plugin.Read == nullptr) {
        return;
    }
    const PluginEntry read = plugin.Read;
    try {
        plugin.readerThread = std::thread([read, fileName = plugin.fileName] {
            pthread_setname_np(pthread_self(), "dvrcore-reader");
            auto in = MakeRecord<_ReadParmsIn>();
            in.async = 1;
            auto out = MakeRecord<_ReadParmsOut>();
            if (CallEntry(read, in, out) == ENTRY_THREW) {
                ReportThrown(fileName, "reader thread");
            }
        });
    } catch (const std::exception& error) {
        LogMessage(CORE_SOURCE_ID, CoreEventEntry, LOG_LEVEL_ERROR,
                   "plugin %s reader thread failed: %s", plugin.fileName.c_str(), error.what());
    }
}
