// What a plugin call threw, noted per thread by the call wrapper and logged by its caller, which
// knows the plugin's name.
#include "plugins/plugin_calls.h"

#include <cstdio>

namespace {

// Copied: the exception object is gone once its handler ends.
thread_local char thrownText[200];
thread_local bool threw = false;

} // namespace

void NoteThrown(const char* text) noexcept
{
    std::snprintf(thrownText, sizeof thrownText, "%s", text != nullptr ? text : "");
    threw = true;
}

bool TakeThrownText(const char*& text) noexcept
{
    text = thrownText;
    const bool result = threw;
    threw = false;
    return result;
}

void ReportThrown(const std::string& fileName, const char* call)
{
    const char* text = nullptr;
    if (TakeThrownText(text)) {
        LogMessage(CORE_SOURCE_ID, CoreEventEntry, LOG_LEVEL_ERROR,
                   "plugin %s %s threw an exception: %s", fileName.c_str(), call, text);
    }
}
