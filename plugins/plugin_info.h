// PLUGININFO: the core's record of one loaded plugin.
#pragma once

#include "plugins/plugin_abi.h"

struct WatchedCall;

#include <string>
#include <thread>

/// One loaded plugin. Movable (the list is reordered), not copyable: it owns its two threads,
/// which are joined before the record is destroyed.
struct PLUGININFO {
    void* handle = nullptr; ///< dlopen handle
    PluginEntry Load = nullptr;
    PluginEntry Unload = nullptr;
    PluginEntry Open = nullptr;
    PluginEntry Close = nullptr;
    PluginEntry Read = nullptr;
    PluginEntry Write = nullptr;
    PluginEntry Seek = nullptr;
    PluginEntry IOCTL = nullptr;
    std::thread workerThread; ///< IOCTL(IOCTL_WORKER_THREAD); empty unless asked for
    std::thread readerThread; ///< Read; empty unless asked for
    _LoadParmsOut loadInfo{}; ///< the plugin's Load answer, all 64 bytes
    std::string fileName;     ///< file name without directory, as found
    int32_t openCode = 0;     ///< result of Open

    /// How the watch on slow calls names each watched entry of this plugin.
    struct Watched {
        const WatchedCall* load = nullptr;
        const WatchedCall* open = nullptr;
        const WatchedCall* close = nullptr;
        const WatchedCall* unload = nullptr;
        const WatchedCall* write = nullptr;
        const WatchedCall* config = nullptr;
        const WatchedCall* packet = nullptr;
    } watched;

    PLUGININFO() = default;
    PLUGININFO(const PLUGININFO&) = delete;
    PLUGININFO& operator=(const PLUGININFO&) = delete;
    PLUGININFO(PLUGININFO&&) noexcept = default;
    PLUGININFO& operator=(PLUGININFO&&) noexcept = default;
    ~PLUGININFO() = default;

    /// Whether matching events can be delivered: the flag is set and the entry exists.
    bool AcceptsWrite() const { return loadInfo.acceptsWrite != 0 && Write != nullptr; }
    /// Whether Read may be called: the flag is set and the entry exists.
    bool HasAsyncReader() const { return loadInfo.asyncReader != 0 && Read != nullptr; }
};

/// Builds an entry record: all zero, `size` = sizeof(R), `version` as given.
template <typename R> R MakeRecord(uint32_t version = 1)
{
    static_assert(std::is_trivially_copyable_v<R>, "entry records are plain data");
    R record{};
    record.size = sizeof(R);
    record.version = version;
    return record;
}
