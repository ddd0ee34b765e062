// One call wrapper per plugin entry: builds both records on the caller's stack, makes the call,
// logs a failure in that entry's one fixed form and carries on. Callers check that the entry
// exists; a missing entry is never called. Every line goes out through `log`, the event entry of
// the owner of the calling part.
#pragma once

#include "events/log_message.h"
#include "plugins/call_watch.h"
#include "plugins/plugin_abi.h"
#include "plugins/plugin_info.h"

#include <cstring>
#include <exception>
#include <string>

#include <cxxabi.h>

/// What a plugin entry returns when it threw instead of returning.
constexpr int32_t ENTRY_THREW = -1;

/// The text of the exception the calling thread's last plugin call threw ("" when none has),
/// kept until TakeThrownText or the next throw. Set by NoteThrown, from CallEntry's handler.
void NoteThrown(const char* text) noexcept;
/// Whether the calling thread's last call threw; `text` gets what it threw. Clears the note.
bool TakeThrownText(const char*& text) noexcept;
/// Logs "plugin <file> <call> threw an exception: <text>" when the calling thread's last plugin
/// call threw, and clears the note.
void ReportThrown(EventEntry log, const std::string& fileName, const char* call);
/// Logs a failed call: what it threw, if it threw, then "plugin <file> <call> returned <result>
/// error <error>", the one form of every entry's failure, at `level`.
void ReportFailure(EventEntry log, const std::string& fileName, const char* call, int32_t result,
                   int32_t error, int32_t level = LOG_LEVEL_DETAIL);

/// Calls a plugin entry. An exception thrown out of the plugin is that call failing: it stops
/// here and the call returns ENTRY_THREW; ReportThrown names it. Thread cancellation's unwind is
/// not an error and passes through. Always inlined: it is on the path of every delivery, and its
/// handlers made it large enough for the compiler to leave it out of line.
template <typename In, typename Out>
[[gnu::always_inline]] inline int32_t CallEntry(PluginEntry entry, In& in, Out& out)
{
    try {
        return entry(&in, &out);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::exception& error) {
        NoteThrown(error.what());
    } catch (...) {
        NoteThrown("not a standard exception");
    }
    return ENTRY_THREW;
}

/// IOCTL with a described buffer (IOCTL_UPDATE_CONFIG, IOCTL_IPC) or, for the worker thread,
/// none. Returns the answer record; the result goes to `result`. Logs nothing.
inline _IoctlParmsOut CallIoctl(PluginEntry ioctl, uint32_t command, void* data,
                                uint32_t dataLength, int32_t& result)
{
    auto in = MakeRecord<_IoctlParmsIn>();
    in.command = command;
    in.buffer.version = 1;
    if (command != IOCTL_WORKER_THREAD) {
        in.buffer.size = sizeof(_BufferParms);
        in.buffer.dataLength = dataLength;
        in.buffer.data = data;
    } else {
        in.buffer.size = 8; // the empty form: header only
    }
    auto out = MakeRecord<_IoctlParmsOut>();
    out.command = command;
    out.bufferSize = 8;
    out.bufferVersion = 1;
    result = CallEntry(ioctl, in, out);
    return out;
}

/// Load, version 3 of its record. True when the plugin loaded; `out` holds its answer. A failure
/// is logged as an error.
bool CallLoad(EventEntry log, PluginEntry load, const std::string& fileName, void* context,
              EventEntry eventEntry, const WatchedCall* watched, _LoadParmsOut& out);
/// Open; returns the result, which the status report shows. Only a throw is logged.
int32_t CallOpen(EventEntry log, const PLUGININFO& plugin);
void CallClose(EventEntry log, const PLUGININFO& plugin);
void CallUnload(EventEntry log, const PLUGININFO& plugin);
/// The worker thread's IOCTL, which runs until the plugin is closed.
void CallWorker(EventEntry log, PluginEntry ioctl, const std::string& fileName);
/// The reader thread's Read, which runs until the plugin is closed.
void CallReader(EventEntry log, PluginEntry read, const std::string& fileName);
/// Read on a request thread, with the request's payload copy.
void CallRequestRead(EventEntry log, PluginEntry read, const std::string& fileName, void* data,
                     uint32_t dataLength, uint32_t requestId);

/// IOCTL_UPDATE_CONFIG with a published document; returns whether the plugin keeps the buffer.
inline bool CallUpdateConfig(EventEntry log, PluginEntry ioctl, const std::string& fileName,
                             CallSlot& slot, const WatchedCall* watched, void* data,
                             uint32_t dataLength)
{
    int32_t result = 0;
    _IoctlParmsOut out;
    {
        const WatchCall watch(slot, watched);
        out = CallIoctl(ioctl, IOCTL_UPDATE_CONFIG, data, dataLength, result);
    }
    if (result != 0 || out.error != 0) {
        ReportFailure(log, fileName, "update config", result, out.error);
    }
    return out.retain != 0;
}

/// IOCTL_IPC with one packet from the parent. `nameOf()` gives the plugin's file name; it is
/// asked only when the call fails, so that a packet costs no copy of it.
template <typename NameOf>
void CallPacketIoctl(EventEntry log, PluginEntry ioctl, const WatchedCall* watched, void* packet,
                     uint32_t length, NameOf&& nameOf)
{
    int32_t result = 0;
    _IoctlParmsOut out;
    {
        const WatchCall watch(watched);
        out = CallIoctl(ioctl, IOCTL_IPC, packet, length, result);
    }
    if (result != 0 || out.error != 0) {
        ReportFailure(log, nameOf(), "ipc ioctl", result, out.error);
    }
}

/// Fills a plugin's Write record from a routed event: the record's own 16-byte head, then bytes 8
/// to the end of the event unchanged (faster than a zero-fill and a plain copy in the 32-bit
/// build, where the choice is made once, at start-up).
using WriteRecordFill = void (*)(_WriteParmsIn& to, const _EventParmsIn& event);
extern const WriteRecordFill FillWriteRecord;

/// Write of one routed event, with a record of its own; returns whether the plugin keeps the
/// payload.
[[gnu::always_inline]] inline bool CallWrite(EventEntry log, PluginEntry write,
                                             const std::string& fileName, CallSlot& slot,
                                             const WatchedCall* watched, const _EventParmsIn& event)
{
    _WriteParmsIn in;
    FillWriteRecord(in, event);
    auto out = MakeRecord<_WriteParmsOut>();
    int32_t result;
    {
        const WatchCall watch(slot, watched);
        result = CallEntry(write, in, out);
    }
    if (result != 0 || out.error != 0) {
        ReportFailure(log, fileName, "write", result, out.error);
    }
    return out.retain != 0;
}
