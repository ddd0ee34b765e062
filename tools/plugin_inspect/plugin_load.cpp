// The inspector's event entry, and the Load and Unload calls shared by its two forms.
#include "tools/plugin_inspect/plugin_load.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <dlfcn.h>

namespace {

// Main thread only: a plugin raises during Load on the thread that calls it, ours.
RaisedEvents raisedEvents = RaisedEvents::Print;
// CallLoad resets this, so RaisedEventCount reports the events of the last Load only.
int eventCount = 0;
// Filled only when CallLoad is given a mode other than Print, and cleared at each CallLoad.
std::vector<std::string> logLines;
// Set only when Load throws; it is empty after a Load that returned.
std::string thrownText;

/// The text of an event's payload, bounded by its length.
std::string Text(const _EventParmsIn& in)
{
    const char* text = static_cast<const char*>(in.data);
    // strnlen stops at the first NUL or at dataLength, so a payload without a terminator is not
    // read past its length.
    return std::string(text, strnlen(text, in.dataLength));
}

/// The text of an event's payload, bounded by its length, for printing.
std::string PayloadText(const _EventParmsIn& in)
{
    // Only text or XML payloads are shown; other types, null data or zero length print nothing
    // after the length field.
    if (in.data == nullptr || in.dataLength == 0 ||
        (in.dataType & (EVENT_DATA_TEXT | EVENT_DATA_XML)) == 0) {
        return {};
    }
    return " \"" + Text(in) + "\"";
}

// noexcept and the try around push_back keep exceptions from leaving this function into the
// plugin's code.
extern "C" int32_t InspectorEventEntry(_EventParmsIn* in, _EventParmsOut* out) noexcept
{
    ++eventCount;
    if (raisedEvents == RaisedEvents::Print) {
        std::printf("event         class 0x%04lX dataType 0x%08lX source 0x%08lX request %lu "
                    "level %ld length %lu%s\n",
                    static_cast<unsigned long>(in->eventClass),
                    static_cast<unsigned long>(in->dataType),
                    static_cast<unsigned long>(in->sourceId),
                    static_cast<unsigned long>(in->requestId), static_cast<long>(in->level),
                    static_cast<unsigned long>(in->dataLength), PayloadText(*in).c_str());
    } else if ((in->eventClass & EVENT_CLASS_LOG) != 0 && (in->dataType & EVENT_DATA_TEXT) != 0 &&
               in->data != nullptr) {
        try {
            logLines.push_back(Text(*in));
        } catch (...) { // NOLINT(bugprone-empty-catch): a line less in the report
        }
    }
    if (in->eventClass == EVENT_CLASS_TO_PARENT) {
        std::free(in->data); // the core would own it; here nobody sends it
    }
    // Every event is accepted, whatever its class, so the plugin's Load never sees a refusal.
    out->result = EVENT_RESULT_ACCEPTED;
    return 0;
}

} // namespace

// The order fixes the indexes callers use: 0 Load, 1 Unload, 4 Read, 5 Write, 7 IOCTL, as
// plugin_inspect.cpp reads them.
const char* const ENTRY_NAMES[ENTRY_COUNT] = {"Load", "Unload", "Open", "Close",
                                              "Read", "Write",  "Seek", "IOCTL"};

// For example, "/opt/plugins/MyCam.SO" gives "mycam". A leading dot, as in ".hidden", is kept
// because a dot at 0 is skipped, and only ASCII capitals are lowered.
std::string PluginName(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0) {
        name.erase(dot);
    }
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return name;
}

void LookUpEntries(void* handle, PluginEntry (&entries)[ENTRY_COUNT])
{
    for (int i = 0; i < ENTRY_COUNT; ++i) {
        // dlsym gives null for an entry the file lacks, which callers treat as not exported.
        entries[i] = reinterpret_cast<PluginEntry>(dlsym(handle, ENTRY_NAMES[i]));
    }
}

int32_t CallLoad(PluginEntry load, _LoadParmsOut& out, RaisedEvents raised)
{
    // The event entry reads these globals, so they are set before the plugin can raise anything.
    raisedEvents = raised;
    eventCount = 0;
    logLines.clear();
    thrownText.clear();
    // The plugin gets InspectorEventEntry as its event entry and no context.
    auto in = MakeRecord<_LoadParmsIn>(3);
    in.context = nullptr;
    in.eventEntry = InspectorEventEntry;
    out = MakeRecord<_LoadParmsOut>();
    // An exception from Load is caught here and turned into a result of -1, with its text kept for
    // LoadThrownText.
    try {
        return load(&in, &out);
    } catch (const std::exception& error) {
        thrownText = error.what();
    } catch (...) {
        thrownText = "not a standard exception";
    }
    return -1;
}

int RaisedEventCount()
{
    return eventCount;
}

const std::vector<std::string>& RaisedLogLines()
{
    return logLines;
}

const std::string& LoadThrownText()
{
    return thrownText;
}

// The error the plugin writes into its output record is handed back through error; the return
// value is Unload's own result.
int32_t CallUnload(PluginEntry unload, int32_t& error)
{
    auto in = MakeRecord<_UnloadParmsIn>();
    auto out = MakeRecord<_UnloadParmsOut>();
    const int32_t result = unload(&in, &out);
    error = out.error;
    return result;
}
