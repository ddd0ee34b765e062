// Loading, opening, closing and unloading the plugins.
#include "core/dvrcore.h"
#include "core/log_output.h"
#include "plugins/discovery.h"
#include "plugins/plugin_calls.h"

#include <boost/filesystem/path.hpp>

#include <algorithm>
#include <memory>

#include <dlfcn.h>

namespace {

// Unloads the library when a LibraryHandle is reset or destroyed, so every early `continue` in
// LoadPlugins unmaps a rejected plugin without a separate dlclose.
struct DlcloseDeleter {
    void operator()(void* handle) const { dlclose(handle); }
};
using LibraryHandle = std::unique_ptr<void, DlcloseDeleter>;

// Lowers ASCII letters only; every other byte, UTF-8 included, is kept as it is: "Camera" gives
// "camera".
std::string LowerCase(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// dlsym yields null for a symbol the object lacks, so an absent entry stays null in PLUGININFO;
// Open, Close and Unload are skipped when null, and only Load is required.
PluginEntry LookUp(void* handle, const char* name)
{
    return reinterpret_cast<PluginEntry>(dlsym(handle, name));
}

} // namespace

void dvrcore::LoadPlugins()
{
    namespace fs = boost::filesystem;
    // Both plugin directories are found beside the executable. Their files go into one list, so
    // the sort below orders them together rather than one directory after the other.
    const fs::path programDirectory = fs::path(exePath).parent_path();
    std::vector<fs::path> candidates;
    FindPluginFiles(programDirectory / "plugins", ".so", candidates);
    FindPluginFiles(programDirectory / "protected-plugins", ".so", candidates);
    std::sort(candidates.begin(), candidates.end(), PluginPathLess);

    for (const fs::path& path : candidates) {
        const std::string fileName = path.filename().string();
        // RTLD_NOW resolves every symbol at once, so a plugin with an unresolved symbol fails here
        // rather than in the middle of a later call.
        LibraryHandle handle(dlopen(path.c_str(), RTLD_NOW));
        if (!handle) {
            const char* text = dlerror();
            const std::string loaderText = text != nullptr ? text : "";
            LogMessage(CORE_SOURCE_ID, CoreEventEntry, LOG_LEVEL_ERROR,
                       "Core: Failed to load plugin '%s': %s", fileName.c_str(),
                       loaderText.c_str());
            // Keyed by file name: a second failure of the same file name, for instance from the
            // other directory, overwrites the first text.
            failedPlugins[fileName] = loaderText;
            continue;
        }
        PLUGININFO plugin;
        plugin.fileName = fileName;
        LogMessage(CORE_SOURCE_ID, CoreEventEntry, LOG_LEVEL_DETAIL, "Core: Loaded plugin: %s",
                   fileName.c_str());
        plugin.Load = LookUp(handle.get(), "Load");
        plugin.Unload = LookUp(handle.get(), "Unload");
        plugin.Open = LookUp(handle.get(), "Open");
        plugin.Close = LookUp(handle.get(), "Close");
        plugin.Read = LookUp(handle.get(), "Read");
        plugin.Write = LookUp(handle.get(), "Write");
        plugin.Seek = LookUp(handle.get(), "Seek");
        plugin.IOCTL = LookUp(handle.get(), "IOCTL");
        if (plugin.Load == nullptr) {
            handle.reset();
            LogMessage(CORE_SOURCE_ID, CoreEventEntry, LOG_LEVEL_ERROR,
                       "Core: Failed to load plugin: %s (missing symbol)", fileName.c_str());
            continue;
        }

        auto in = MakeRecord<_LoadParmsIn>(3);
        in.context = this;
        in.eventEntry = CoreEventEntry;
        auto out = MakeRecord<_LoadParmsOut>();
        const int32_t result = CallEntry(plugin.Load, in, out);
        // A non-zero return and a non-zero error in the output record both reject the plugin, and
        // its library is unmapped before the line is logged.
        if (result != 0 || out.error != 0) {
            ReportThrown(fileName, "load");
            handle.reset();
            LogMessage(CORE_SOURCE_ID, CoreEventEntry, LOG_LEVEL_ERROR,
                       "plugin %s load returned %d error %d", fileName.c_str(), result, out.error);
            continue;
        }
        {
            std::unique_lock<std::shared_mutex> lock(pluginsMutex);
            // The ID is checked and claimed under one exclusive lock. The first plugin loaded with
            // an ID keeps it; a later one with the same ID is unloaded, and it gets no name and no
            // entry in `plugins`.
            if (pluginNames.count(out.id) != 0) {
                lock.unlock();
                handle.reset();
                LogMessage(CORE_SOURCE_ID, CoreEventEntry, LOG_LEVEL_WARNING,
                           "plugin %s ID 0x%08lX already loaded", fileName.c_str(),
                           static_cast<unsigned long>(out.id));
                continue;
            }
            // The name is the file's stem in lower case: "Camera.so" is entered as "camera".
            pluginNames[out.id] = LowerCase(path.stem().string());
        }
        plugin.loadInfo = out;
        // From here the fixed unload order owns the handle.
        plugin.handle = handle.release();
        // A worker thread is provided only when the plugin asked for one in its load output.
        if (plugin.loadInfo.workerThread != 0) {
            ProvideWorkerThread(plugin);
        }
        std::unique_lock<std::shared_mutex> lock(pluginsMutex);
        // The plugin with PLUGIN_ID_FIRST is put at the front of `plugins`; every other one is
        // appended in sorted load order.
        if (plugin.loadInfo.id == PLUGIN_ID_FIRST) {
            plugins.insert(plugins.begin(), std::move(plugin));
        } else {
            plugins.push_back(std::move(plugin));
        }
    }
}

void dvrcore::OpenPlugins()
{
    for (PLUGININFO& plugin : plugins) {
        if (plugin.Open == nullptr) {
            continue;
        }
        auto in = MakeRecord<_OpenParmsIn>();
        auto out = MakeRecord<_OpenParmsOut>();
        // The open result is kept in openCode. Only ENTRY_THREW is reported here; other codes are
        // stored without a log line.
        plugin.openCode = CallEntry(plugin.Open, in, out);
        if (plugin.openCode == ENTRY_THREW) {
            ReportThrown(plugin.fileName, "open");
        }
    }
}

void dvrcore::ClosePlugins()
{
    if (plugins.empty()) {
        return;
    }
    {
        std::unique_lock<std::shared_mutex> lock(pluginsMutex);
        // The close order is descending by eventMasks[5]. std::sort is not stable, so plugins with
        // equal masks may change places. The new order stays, and UnloadPlugins walks the same
        // order.
        std::sort(plugins.begin(), plugins.end(), [](const PLUGININFO& a, const PLUGININFO& b) {
            return a.loadInfo.eventMasks[5] > b.loadInfo.eventMasks[5];
        });
    }
    for (PLUGININFO& plugin : plugins) {
        if (plugin.Close == nullptr) {
            continue;
        }
        auto in = MakeRecord<_CloseParmsIn>();
        auto out = MakeRecord<_CloseParmsOut>();
        WatchBegin("plugin " + plugin.fileName + " to close");
        const int32_t result = CallEntry(plugin.Close, in, out);
        WatchEnd();
        if (result != 0 || out.error != 0) {
            ReportThrown(plugin.fileName, "close");
            LogMessage(CORE_SOURCE_ID, CoreEventEntry, LOG_LEVEL_DETAIL,
                       "plugin %s close returned %d error %d", plugin.fileName.c_str(), result,
                       out.error);
        }
    }
}

void dvrcore::UnloadPlugins()
{
    // Request threads run plugin code: none may still be inside a plugin when it is unmapped.
    WatchBegin("request threads to return from read");
    WaitForRequestThreads();
    WatchEnd();
    for (PLUGININFO& plugin : plugins) {
        // The reader and worker threads are joined before Unload is called, so neither thread
        // still runs plugin code during Unload or after the library is unmapped.
        if (plugin.readerThread.joinable()) {
            WatchBegin("plugin " + plugin.fileName + " reader thread to end");
            plugin.readerThread.join();
            WatchEnd();
        }
        if (plugin.workerThread.joinable()) {
            WatchBegin("plugin " + plugin.fileName + " worker thread to end");
            plugin.workerThread.join();
            WatchEnd();
        }
        if (plugin.Unload != nullptr) {
            auto in = MakeRecord<_UnloadParmsIn>();
            auto out = MakeRecord<_UnloadParmsOut>();
            WatchBegin("plugin " + plugin.fileName + " to unload");
            const int32_t result = CallEntry(plugin.Unload, in, out);
            WatchEnd();
            if (result != 0 || out.error != 0) {
                ReportThrown(plugin.fileName, "unload");
                LogMessage(CORE_SOURCE_ID, CoreEventEntry, LOG_LEVEL_DETAIL,
                           "plugin %s unload returned %d error %d", plugin.fileName.c_str(),
                           result, out.error);
            }
        }
        // A plugin with PLUGIN_ID_RESIDENT is never dlclosed: its code stays mapped for the rest
        // of the process, even after its entry is cleared below.
        if (plugin.loadInfo.id != PLUGIN_ID_RESIDENT) {
            dlclose(plugin.handle);
        }
    }
    // The list is cleared under the exclusive lock, after every plugin has been closed and
    // unloaded.
    std::unique_lock<std::shared_mutex> lock(pluginsMutex);
    plugins.clear();
}
