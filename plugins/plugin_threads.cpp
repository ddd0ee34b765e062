// The long-running worker and reader threads the core gives plugins that ask for them.
#include "core/dvrcore.h"
#include "core/log_output.h"
#include "plugins/plugin_calls.h"

#include <system_error>

#include <pthread.h>

void dvrcore::ProvideWorkerThread(PLUGININFO& plugin)
{
    if (plugin.IOCTL == nullptr) {
        return; // nothing to run the thread in
    }
    // The thread gets the entry by value: moving the record does not disturb it.
    const PluginEntry ioctl = plugin.IOCTL;
    try {
        plugin.workerThread = std::thread([ioctl] {
            pthread_setname_np(pthread_self(), "dvrcore-worker");
            int32_t ignored = 0;
            CallIoctl(ioctl, IOCTL_WORKER_THREAD, nullptr, 0, ignored);
        });
    } catch (const std::system_error& error) {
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
        plugin.readerThread = std::thread([read] {
            pthread_setname_np(pthread_self(), "dvrcore-reader");
            auto in = MakeRecord<_ReadParmsIn>();
            in.async = 1;
            auto out = MakeRecord<_ReadParmsOut>();
            CallEntry(read, in, out);
        });
    } catch (const std::system_error& error) {
        LogMessage(CORE_SOURCE_ID, CoreEventEntry, LOG_LEVEL_ERROR,
                   "plugin %s reader thread failed: %s", plugin.fileName.c_str(), error.what());
    }
}
