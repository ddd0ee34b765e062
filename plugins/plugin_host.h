// The plugins of the process: finding, loading, opening, closing and unloading them, the threads
// they ask for, and the targets other parts call into.
#pragma once

#include "plugins/plugin_abi.h"
#include "plugins/plugin_info.h"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

/// One plugin as the dispatch loop sees it: taken once the plugins are open, in delivery order.
struct DeliveryTarget {
    uint32_t id = 0;
    PluginEntry write = nullptr; ///< null unless the plugin takes matching events
    PluginEntry ioctl = nullptr; ///< null when the plugin has no IOCTL
    uint32_t eventMasks[EVENT_MASK_COUNT] = {};
    std::string fileName;
    const WatchedCall* watchedWrite = nullptr;
    const WatchedCall* watchedConfig = nullptr;
};

/// A plugin that answers request broadcasts on a thread of its own.
struct RequestTarget {
    PluginEntry read = nullptr;
    std::string fileName;
};

/// A loaded plugin's line in the status report.
struct PluginStatus {
    std::string fileName;
    uint32_t id = 0;
    int32_t openCode = 0;
};

/// Owns the loaded plugins and every call of their life-cycle entries, which run on the start
/// thread in a fixed order: Load (with each plugin's worker thread), Open, the reader threads,
/// then, once the dispatch loop has ended, Close and Unload.
///
/// Lock: `mutex` guards `plugins` and `names` against readers on other threads (log lines name
/// their source, broadcasts and packets look for their targets). The start thread is the only
/// writer and reads them without it. It is a leaf: nothing else is locked, and no plugin entry
/// is called, while it is held.
class PluginHost {
public:
    /// `loadContext` and `eventEntry` are what every plugin's Load gets; `log` is the entry the
    /// host's own lines go out through.
    PluginHost(void* loadContext, EventEntry eventEntry, EventEntry log);
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;
    PluginHost(PluginHost&&) = delete;
    PluginHost& operator=(PluginHost&&) = delete;
    ~PluginHost() = default;

    /// Names a source that is not a plugin (the core) for the log.
    void AddName(uint32_t id, const std::string& name);
    /// Name of a source for the log, or "?"; any thread.
    std::string SourceName(uint32_t id) const;

    // Start thread only.
    /// Loads every plugin of `programDirectory`'s plugins/ and protected-plugins/ in load order,
    /// and starts the worker threads of those that ask for one. `loaded` hears of each plugin
    /// whose Load succeeded, before any thread of the core runs its code.
    void Load(const boost::filesystem::path& programDirectory,
              const std::function<void(const std::string& fileName, uint32_t id)>& loaded = {});
    /// Adds a loaded plugin to the list: first when it asks to be, else last.
    void Adopt(PLUGININFO plugin);
    void Open();
    /// Starts the reader threads of the plugins that ask for one.
    void StartReaders();
    /// Closes the plugins in close order, each a step the watch names while it is slow.
    void Close();
    /// Joins the plugins' threads, unloads them and empties the list. No other thread may be
    /// inside a plugin any more, request threads included.
    void Unload();
    std::vector<DeliveryTarget> DeliveryTargets() const;
    std::vector<PluginStatus> Status() const;
    /// Files that failed to load, with the loader's text.
    const std::map<std::string, std::string>& Failed() const { return failed; }

    // Any thread.
    /// The request targets whose masks `subscribes(masks)` accepts.
    template <typename Subscribes>
    std::vector<RequestTarget> RequestTargets(const Subscribes& subscribes) const
    {
        std::vector<RequestTarget> targets;
        // Copy the targets under the lock; they are called after unlocking.
        std::shared_lock<std::shared_mutex> lock(mutex);
        for (const PLUGININFO& plugin : plugins) {
            if (plugin.HasAsyncReader() && subscribes(plugin.loadInfo.eventMasks)) {
                targets.push_back({plugin.Read, plugin.fileName});
            }
        }
        return targets;
    }
    /// Hands a packet from the parent to the plugin its target names (I/O thread); dropped when
    /// none does or the plugin has no IOCTL. Returns the id of the plugin called, 0 if none.
    uint32_t DeliverPacket(uint32_t target, void* packet, uint32_t length);

private:
    void ProvideWorkerThread(PLUGININFO& plugin);
    void StartReader(PLUGININFO& plugin);

    void* const loadContext;
    const EventEntry eventEntry;
    const EventEntry log;
    mutable std::shared_mutex mutex;
    std::vector<PLUGININFO> plugins;           // writes under mutex
    std::map<uint32_t, std::string> names;     // writes under mutex
    std::map<std::string, std::string> failed; // start thread only
};
