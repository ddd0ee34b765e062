// One call wrapper per plugin entry: builds both records on the caller's stack, makes the call,
// logs a failure in that entry's one fixed form and carries on. Callers check that the entry
// exists; a missing entry is never called.
#pragma once

#include "core/dvrcore.h"
#include "core/log_output.h"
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
void ReportThrown(const std::string& fileName, const char* call);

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
/// none. Returns the answer record; the result goes to `result`.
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

/// The Write record of one routed event: built once per event, copied fresh for every call.
inline _WriteParmsIn PrepareWrite(const _EventParmsIn& event)
{
    auto in = MakeRecord<_WriteParmsIn>();
    static_assert(sizeof(_WriteParmsIn) - offsetof(_WriteParmsIn, dataLength) ==
                  sizeof(_EventParmsIn) - offsetof(_EventParmsIn, dataLength));
    std::memcpy(&in.dataLength, &event.dataLength,
                sizeof(_EventParmsIn) - offsetof(_EventParmsIn, dataLength));
    return in;
}

/// Copies a prepared Write record (faster than a plain copy in the 32-bit build).
using WriteRecordCopy = void (*)(_WriteParmsIn& to, const _WriteParmsIn& from);
extern const WriteRecordCopy CopyWriteRecord;

/// Write of one routed event, with a fresh copy of its prepared record; returns whether the
/// plugin keeps the payload.
inline bool CallWrite(const PLUGININFO& plugin, const _WriteParmsIn& prepared)
{
    _WriteParmsIn in;
    CopyWriteRecord(in, prepared);
    auto out = MakeRecord<_WriteParmsOut>();
    const int32_t result = CallEntry(plugin.Write, in, out);
    if (result != 0 || out.error != 0) {
        ReportThrown(plugin.fileName, "write");
        LogMessage(CORE_SOURCE_ID, CoreEventEntry, LOG_LEVEL_DETAIL,
                   "plugin %s write returned %d error %d", plugin.fileName.c_str(), result,
                   out.error);
    }
    return out.retain != 0;
}
