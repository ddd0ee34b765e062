// Loading, opening, closing and unloading the plugins, the threads they ask for, and the packets
// the parent sends them.
#include "plugins/plugin_host.h"

#include "events/log_message.h"
#include "ipc/packet.h"
#include "plugins/call_watch.h"
#include "plugins/crash_context.h"
#include "plugins/discovery.h"
#include "plugins/plugin_calls.h"

#include <algorithm>
#include <exception>
#include <memory>

#include <dlfcn.h>
#include <pthread.h>

namespace {

// Deleter for a library that Load still owns: it is forgotten by the crash naming first and closed
// after, the same order Unload uses for the handles it owns.
struct DlcloseDeleter {
    void operator()(void* handle) const
    {
        ForgetCode(handle);
        dlclose(handle);
    }
};
using LibraryHandle = std::unique_ptr<void, DlcloseDeleter>;

// Lowers only the ASCII letters A to Z and leaves every other byte as it is, so "Camera.V2"
// becomes "camera.v2". The argument is taken by value and changed in place.
std::string LowerCase(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// dlsym gives null for a symbol the library lacks. The null passes through the cast, and each
// caller checks its entry before calling it.
PluginEntry LookUp(void* handle, const char* name)
{
    return reinterpret_cast<PluginEntry>(dlsym(handle, name));
}

} // namespace

PluginHost::PluginHost(void* context, EventEntry entry, EventEntry logEntry)
    : loadContext(context), eventEntry(entry), log(logEntry)
{
}

// Replaces any name already stored for the id. The exclusive lock keeps SourceName readers on
// other threads from seeing the map while it changes.
void PluginHost::AddName(uint32_t id, const std::string& name)
{
    std::unique_lock<std::shared_mutex> lock(mutex);
    names[id] = name;
}

std::string PluginHost::SourceName(uint32_t id) const
{
    std::shared_lock<std::shared_mutex> lock(mutex);
    auto found = names.find(id);
    return found == names.end() ? std::string("?") : found->second;
}

void PluginHost::Load(const boost::filesystem::path& programDirectory,
                      const std::function<void(const std::string& fileName, uint32_t id)>& loaded)
{
    namespace fs = boost::filesystem;
    // Both directories go into one list before sorting, so PluginPathLess alone fixes the load
    // order, whichever directory a file is in.
    std::vector<fs::path> candidates;
    FindPluginFiles(programDirectory / "plugins", ".so", candidates);
    FindPluginFiles(programDirectory / "protected-plugins", ".so", candidates);
    std::sort(candidates.begin(), candidates.end(), PluginPathLess);

    for (const fs::path& path : candidates) {
        const std::string fileName = path.filename().string();
        // RTLD_NOW resolves every undefined symbol when the library opens, so a library with an
        // unresolved reference fails here and not at its first call.
        LibraryHandle handle(dlopen(path.c_str(), RTLD_NOW));
        if (!handle) {
            const char* text = dlerror();
            // dlerror may return null, and the next loader call can replace its text, so the text
            // is copied at once.
            const std::string loaderText = text != nullptr ? text : "";
            LogMessage(CORE_SOURCE_ID, log, LOG_LEVEL_ERROR, "Core: Failed to load plugin '%s': %s",
                       fileName.c_str(), loaderText.c_str());
            // Keyed by file name only: if the same name fails in plugins/ and in
            // protected-plugins/, one entry is left, holding the later text.
            failed[fileName] = loaderText;
            continue;
        }
        // From here a crash in the plugin's code names the plugin.
        RecordCode(handle.get(), fileName.c_str());
        PLUGININFO plugin;
        plugin.fileName = fileName;
        LogMessage(CORE_SOURCE_ID, log, LOG_LEVEL_DETAIL, "Core: Loaded plugin: %s",
                   fileName.c_str());
        plugin.Load = LookUp(handle.get(), "Load");
        plugin.Unload = LookUp(handle.get(), "Unload");
        plugin.Open = LookUp(handle.get(), "Open");
        plugin.Close = LookUp(handle.get(), "Close");
        plugin.Read = LookUp(handle.get(), "Read");
        plugin.Write = LookUp(handle.get(), "Write");
        plugin.Seek = LookUp(handle.get(), "Seek");
        plugin.IOCTL = LookUp(handle.get(), "IOCTL");
        // Load is the only required entry. A library without it is closed at once and, unlike a
        // failed dlopen, is not recorded in failed.
        if (plugin.Load == nullptr) {
            handle.reset();
            LogMessage(CORE_SOURCE_ID, log, LOG_LEVEL_ERROR,
                       "Core: Failed to load plugin: %s (missing symbol)", fileName.c_str());
            continue;
        }
        plugin.watched.load = WatchedEntry(fileName, "load");
        if (!CallLoad(log, plugin.Load, fileName, loadContext, eventEntry, plugin.watched.load,
                      plugin.loadInfo)) {
            continue; // the handle closes on the way out
        }
        {
            // The check and the insert share one exclusive lock. Of two plugins that give the same
            // id, the first in load order keeps it, and the later one is closed before any other
            // entry of it is called.
            std::unique_lock<std::shared_mutex> lock(mutex);
            if (names.count(plugin.loadInfo.id) != 0) {
                lock.unlock();
                handle.reset();
                LogMessage(CORE_SOURCE_ID, log, LOG_LEVEL_WARNING,
                           "plugin %s ID 0x%08lX already loaded", fileName.c_str(),
                           static_cast<unsigned long>(plugin.loadInfo.id));
                continue;
            }
            // The log name is the lowercased file stem, e.g. "Camera.so" gives "camera".
            names[plugin.loadInfo.id] = LowerCase(path.stem().string());
        }
        // From here the fixed unload order owns the handle.
        plugin.handle = handle.release();
        plugin.watched.open = WatchedEntry(fileName, "open");
        plugin.watched.close = WatchedEntry(fileName, "close");
        plugin.watched.unload = WatchedEntry(fileName, "unload");
        plugin.watched.write = WatchedEntry(fileName, "write");
        plugin.watched.config = WatchedEntry(fileName, "update config");
        plugin.watched.packet = WatchedEntry(fileName, "ipc ioctl");
        // Called before the worker thread starts and before the record joins the list, so no core
        // thread has yet run the plugin's code beyond Load.
        if (loaded) {
            loaded(fileName, plugin.loadInfo.id);
        }
        if (plugin.loadInfo.workerThread != 0) {
            ProvideWorkerThread(plugin);
        }
        Adopt(std::move(plugin));
    }
}

void PluginHost::Adopt(PLUGININFO plugin)
{
    std::unique_lock<std::shared_mutex> lock(mutex);
    // PLUGIN_ID_FIRST goes to the front, so Open reaches it first, and DeliverPacket tries it
    // first until Close reorders the list. Every other plugin keeps load order at the back.
    if (plugin.loadInfo.id == PLUGIN_ID_FIRST) {
        plugins.insert(plugins.begin(), std::move(plugin));
    } else {
        plugins.push_back(std::move(plugin));
    }
}

// std::thread throws std::system_error when a thread cannot start. That is logged, the plugin
// stays loaded with workerThread empty, and Unload's joinable check then skips it.
void PluginHost::ProvideWorkerThread(PLUGININFO& plugin)
{
    if (plugin.IOCTL == nullptr) {
        return; // nothing to run the thread in
    }
    // The thread gets the entry by value: moving the record does not disturb it.
    try {
        plugin.workerThread =
            std::thread([log = log, ioctl = plugin.IOCTL, fileName = plugin.fileName] {
                pthread_setname_np(pthread_self(), "dvrcore-worker");
                NameThreadForCrashes("worker of", fileName.c_str());
                const CrashStack crashStack;
                CallWorker(log, ioctl, fileName);
            });
    } catch (const std::exception& error) {
        LogMessage(CORE_SOURCE_ID, log, LOG_LEVEL_ERROR, "plugin %s worker thread failed: %s",
                   plugin.fileName.c_str(), error.what());
    }
}

// Calls each plugin's Open in list order. The result is kept for Status; a plugin without Open
// keeps openCode 0.
void PluginHost::Open()
{
    for (PLUGININFO& plugin : plugins) {
        if (plugin.Open != nullptr) {
            plugin.openCode = CallOpen(log, plugin);
        }
    }
}

void PluginHost::StartReaders()
{
    for (PLUGININFO& plugin : plugins) {
        // This is the same test as HasAsyncReader: the flag alone starts no thread when Read is
        // missing.
        if (plugin.loadInfo.asyncReader != 0 && plugin.Read != nullptr) {
            StartReader(plugin);
        }
    }
}

void PluginHost::StartReader(PLUGININFO& plugin)
{
    try {
        plugin.readerThread =
            std::thread([log = log, read = plugin.Read, fileName = plugin.fileName] {
                pthread_setname_np(pthread_self(), "dvrcore-reader");
                NameThreadForCrashes("reader of", fileName.c_str());
                const CrashStack crashStack;
                CallReader(log, read, fileName);
            });
    } catch (const std::exception& error) {
        LogMessage(CORE_SOURCE_ID, log, LOG_LEVEL_ERROR, "plugin %s reader thread failed: %s",
                   plugin.fileName.c_str(), error.what());
    }
}

// Close order goes by the sixth event mask word, largest first: words 7, 0 and 3 close as 7, 3, 0.
// std::sort is not stable, so plugins with equal words can lose their load order.
void PluginHost::Close()
{
    if (plugins.empty()) {
        return;
    }
    {
        // The sort moves records, so it holds the exclusive lock against readers on other threads
        // such as DeliverPacket. The list then keeps this order through Unload.
        std::unique_lock<std::shared_mutex> lock(mutex);
        std::sort(plugins.begin(), plugins.end(), [](const PLUGININFO& a, const PLUGININFO& b) {
            return a.loadInfo.eventMasks[5] > b.loadInfo.eventMasks[5];
        });
    }
    for (const PLUGININFO& plugin : plugins) {
        if (plugin.Close != nullptr) {
            const WatchStep step("plugin " + plugin.fileName + " to close");
            CallClose(log, plugin);
        }
    }
}

// For each plugin, the reader and then the worker are joined before its Unload is called, so no
// core thread is inside the plugin when its code goes.
void PluginHost::Unload()
{
    for (PLUGININFO& plugin : plugins) {
        if (plugin.readerThread.joinable()) {
            const WatchStep step("plugin " + plugin.fileName + " reader thread to end");
            plugin.readerThread.join();
        }
        if (plugin.workerThread.joinable()) {
            const WatchStep step("plugin " + plugin.fileName + " worker thread to end");
            plugin.workerThread.join();
        }
        if (plugin.Unload != nullptr) {
            const WatchStep step("plugin " + plugin.fileName + " to unload");
            CallUnload(log, plugin);
        }
        // A PLUGIN_ID_RESIDENT library is neither forgotten by the crash naming nor closed, so its
        // code stays mapped after its record is gone.
        if (plugin.loadInfo.id != PLUGIN_ID_RESIDENT) {
            ForgetCode(plugin.handle);
            dlclose(plugin.handle);
        }
    }
    // Every thread was joined above. Destroying a record that still held a joinable std::thread
    // would call std::terminate.
    std::unique_lock<std::shared_mutex> lock(mutex);
    plugins.clear();
}

// A snapshot for the dispatch loop. write is null unless AcceptsWrite holds, and the watched
// entries are the same pointers the records hold.
std::vector<DeliveryTarget> PluginHost::DeliveryTargets() const
{
    std::vector<DeliveryTarget> targets;
    targets.reserve(plugins.size());
    for (const PLUGININFO& plugin : plugins) {
        DeliveryTarget target;
        target.id = plugin.loadInfo.id;
        target.write = plugin.AcceptsWrite() ? plugin.Write : nullptr;
        target.ioctl = plugin.IOCTL;
        std::copy(std::begin(plugin.loadInfo.eventMasks), std::end(plugin.loadInfo.eventMasks),
                  std::begin(target.eventMasks));
        target.fileName = plugin.fileName;
        target.watchedWrite = plugin.watched.write;
        target.watchedConfig = plugin.watched.config;
        targets.push_back(std::move(target));
    }
    return targets;
}

std::vector<PluginStatus> PluginHost::Status() const
{
    std::vector<PluginStatus> status;
    for (const PLUGININFO& plugin : plugins) {
        status.push_back({plugin.fileName, plugin.loadInfo.id, plugin.openCode});
    }
    return status;
}

uint32_t PluginHost::DeliverPacket(uint32_t target, void* packet, uint32_t length)
{
    PluginEntry ioctl = nullptr;
    const WatchedCall* watched = nullptr;
    uint32_t id = 0;
    {
        // Take the target under the lock; the plugin is called after unlocking.
        std::shared_lock<std::shared_mutex> lock(mutex);
        // The first plugin in list order that PacketIsForPlugin accepts takes the packet. If that
        // plugin has no IOCTL, the packet is dropped even when a later plugin would also match.
        for (const PLUGININFO& plugin : plugins) {
            if (PacketIsForPlugin(target, plugin.loadInfo.id)) {
                ioctl = plugin.IOCTL;
                watched = plugin.watched.packet;
                id = plugin.loadInfo.id;
                break;
            }
        }
    }
    if (ioctl == nullptr) {
        return 0; // nobody claims it, or the plugin takes no IOCTL: dropped
    }
    // The callback looks up the file name again, by entry and target, under the shared lock. It
    // gives an empty name when no plugin in the list matches any more.
    CallPacketIoctl(log, ioctl, watched, packet, length, [&] {
        // The list may have been reordered meanwhile, so the entry tells which plugin it was.
        std::shared_lock<std::shared_mutex> lock(mutex);
        for (const PLUGININFO& plugin : plugins) {
            if (plugin.IOCTL == ioctl && PacketIsForPlugin(target, plugin.loadInfo.id)) {
                return plugin.fileName;
            }
        }
        return std::string();
    });
    // The id returned is the one taken under the lock, whatever the plugin's IOCTL answered.
    return id;
}
