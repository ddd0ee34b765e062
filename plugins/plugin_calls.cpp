// The plugin call wrappers that are not on the delivery path, and the note of what a plugin call
// threw, kept per thread by the call wrapper and logged by its caller, which knows the plugin.
#include "plugins/plugin_calls.h"

#include <cstdio>

namespace {

// Copied: the exception object is gone once its handler ends.
thread_local char thrownText[200];
// Kept apart from thrownText, which keeps its old text after a take; only this flag says whether a
// throw is still unreported.
thread_local bool threw = false;

} // namespace

void NoteThrown(const char* text) noexcept
{
    // The "%s" format copies the text without reading it as a format, cutting it to 199
    // characters; a null text is noted as "".
    std::snprintf(thrownText, sizeof thrownText, "%s", text != nullptr ? text : "");
    threw = true;
}

bool TakeThrownText(const char*& text) noexcept
{
    // The pointer is into this thread's own buffer, so it stays valid until this thread's next
    // NoteThrown.
    text = thrownText;
    const bool result = threw;
    // Clearing here means each throw is reported at most once, even if several callers ask.
    threw = false;
    return result;
}

void ReportThrown(EventEntry log, const std::string& fileName, const char* call)
{
    const char* text = nullptr;
    if (TakeThrownText(text)) {
        LogMessage(CORE_SOURCE_ID, log, LOG_LEVEL_ERROR, "plugin %s %s threw an exception: %s",
                   fileName.c_str(), call, text);
    }
}

// The throw, if any, is logged first, so that its text goes out next to the result it turned into
// (ENTRY_THREW, -1).
void ReportFailure(EventEntry log, const std::string& fileName, const char* call, int32_t result,
                   int32_t error, int32_t level)
{
    ReportThrown(log, fileName, call);
    LogMessage(CORE_SOURCE_ID, log, level, "plugin %s %s returned %d error %d", fileName.c_str(),
               call, result, error);
}

bool CallLoad(EventEntry log, PluginEntry load, const std::string& fileName, void* context,
              EventEntry eventEntry, const WatchedCall* watched, _LoadParmsOut& out)
{
    auto in = MakeRecord<_LoadParmsIn>(3);
    in.context = context;
    in.eventEntry = eventEntry;
    // A fresh record with `size` 64 and `version` 1 replaces whatever the caller passed in.
    out = MakeRecord<_LoadParmsOut>();
    int32_t result;
    {
        const WatchCall watch(watched);
        result = CallEntry(load, in, out);
    }
    // A throw gives result -1, so it fails the load just as a non-zero `error` does.
    if (result != 0 || out.error != 0) {
        ReportFailure(log, fileName, "load", result, out.error, LOG_LEVEL_ERROR);
        return false;
    }
    return true;
}

int32_t CallOpen(EventEntry log, const PLUGININFO& plugin)
{
    auto in = MakeRecord<_OpenParmsIn>();
    auto out = MakeRecord<_OpenParmsOut>();
    int32_t result;
    {
        const WatchCall watch(plugin.watched.open);
        result = CallEntry(plugin.Open, in, out);
    }
    // A non-zero result that was not a throw goes back to the caller unlogged.
    if (result == ENTRY_THREW) {
        ReportThrown(log, plugin.fileName, "open");
    }
    return result;
}

void CallClose(EventEntry log, const PLUGININFO& plugin)
{
    auto in = MakeRecord<_CloseParmsIn>();
    auto out = MakeRecord<_CloseParmsOut>();
    int32_t result;
    {
        const WatchCall watch(plugin.watched.close);
        result = CallEntry(plugin.Close, in, out);
    }
    if (result != 0 || out.error != 0) {
        // Logged at ReportFailure's default level, LOG_LEVEL_DETAIL, not as an error.
        ReportFailure(log, plugin.fileName, "close", result, out.error);
    }
}

void CallUnload(EventEntry log, const PLUGININFO& plugin)
{
    auto in = MakeRecord<_UnloadParmsIn>();
    auto out = MakeRecord<_UnloadParmsOut>();
    int32_t result;
    {
        const WatchCall watch(plugin.watched.unload);
        result = CallEntry(plugin.Unload, in, out);
    }
    if (result != 0 || out.error != 0) {
        ReportFailure(log, plugin.fileName, "unload", result, out.error);
    }
}

void CallWorker(EventEntry log, PluginEntry ioctl, const std::string& fileName)
{
    int32_t result = 0;
    // No WatchCall wraps this call or the reader's, since both last until Close; a result other
    // than a throw is ignored.
    CallIoctl(ioctl, IOCTL_WORKER_THREAD, nullptr, 0, result);
    if (result == ENTRY_THREW) {
        ReportThrown(log, fileName, "worker thread");
    }
}

void CallReader(EventEntry log, PluginEntry read, const std::string& fileName)
{
    auto in = MakeRecord<_ReadParmsIn>();
    // Only `async` is set; `data`, `dataLength` and `requestId` stay zero, which is how the plugin
    // tells the reader thread from a request.
    in.async = 1;
    auto out = MakeRecord<_ReadParmsOut>();
    if (CallEntry(read, in, out) == ENTRY_THREW) {
        ReportThrown(log, fileName, "reader thread");
    }
}

void CallRequestRead(EventEntry log, PluginEntry read, const std::string& fileName, void* data,
                     uint32_t dataLength, uint32_t requestId)
{
    auto in = MakeRecord<_ReadParmsIn>();
    in.async = 1;
    in.dataLength = dataLength;
    in.data = data;
    in.requestId = requestId;
    auto out = MakeRecord<_ReadParmsOut>();
    if (CallEntry(read, in, out) == ENTRY_THREW) {
        ReportThrown(log, fileName, "request read");
    }
}
