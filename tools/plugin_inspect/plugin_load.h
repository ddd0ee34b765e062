// Mapping a plugin and calling its Load the way the core does, for both forms of the inspector:
// one file, with every step printed, and a core's folder, with the answers kept for the report.
#pragma once

#include "plugins/plugin_abi.h"

#include <string>
#include <vector>

constexpr int ENTRY_COUNT = 8;
/// The entries the core looks up, in this order; "Load" first.
extern const char* const ENTRY_NAMES[ENTRY_COUNT];
/// Indexes into ENTRY_NAMES and the entry arrays.
constexpr int ENTRY_LOAD = 0;
constexpr int ENTRY_UNLOAD = 1;
constexpr int ENTRY_READ = 4;
constexpr int ENTRY_WRITE = 5;
constexpr int ENTRY_IOCTL = 7;

/// The file stem, lower-cased, as the core names the plugin in its log.
std::string PluginName(const std::string& path);

/// Looks up every entry by name with dlsym, as the core does; null for one not exported.
void LookUpEntries(void* handle, PluginEntry (&entries)[ENTRY_COUNT]);

/// What the inspector's event entry does with the events a plugin raises during Load.
enum class RaisedEvents { Unknown, Print, Collect };

/// Calls `load` the way the core does: a version 3 input record with the inspector's event
/// entry, an answer built zero-filled with `size` 64. Events raised meanwhile are printed as
/// they come, or counted with the text of their log lines kept (RaisedEventCount and
/// RaisedLogLines, until the next call). An exception out of Load is the call failing with -1,
/// as in the core; LoadThrownText says what it was (empty when nothing was thrown).
int32_t CallLoad(PluginEntry load, _LoadParmsOut& out, RaisedEvents raised);
int RaisedEventCount();
const std::vector<std::string>& RaisedLogLines();
const std::string& LoadThrownText();

/// Calls Unload with records built as the core builds them; the result, `error` in `error`.
int32_t CallUnload(PluginEntry unload, int32_t& error);

/// Builds an entry record: all zero, `size` = sizeof(R), `version` as given.
template <typename R> R MakeRecord(uint32_t version = 1)
{
    R record{};
    record.size = sizeof(R);
    record.version = version;
    return record;
}
