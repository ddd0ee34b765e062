// The status snapshot's JSON text.
#include "monitor/status_snapshot.h"

#include <cstdio>

namespace {

// Each field is written with a trailing comma; CloseObject relies on this to turn the last comma
// into the closing brace.
void AppendNumber(std::string& out, const char* name, uint64_t value)
{
    char text[64];
    std::snprintf(text, sizeof text, "\"%s\":%llu,", name, static_cast<unsigned long long>(value));
    out += text;
}

// File names come from the plugins' folders: anything but a quote, a backslash or a control
// character goes through as it is.
void AppendString(std::string& out, const char* name, const std::string& value)
{
    out += '"';
    out += name;
    out += "\":\"";
    for (const char c : value) {
        // Quotes and backslashes are escaped with a backslash; bytes of 0x80 and above are copied
        // unchanged.
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    out += "\",";
}

void CloseObject(std::string& out)
{
    // "{\"a\":1," becomes "{\"a\":1}", and an object with no fields, "{", becomes "{}".
    if (!out.empty() && out.back() == ',') {
        out.back() = '}';
    } else {
        out += '}';
    }
}

void AppendPlugin(std::string& out, const PluginFigures& plugin)
{
    out += '{';
    AppendString(out, "file", plugin.fileName);
    char id[16];
    // The id is written as text with eight upper-case hex digits: 0x1A2B gives "0x00001A2B".
    std::snprintf(id, sizeof id, "0x%08lX", static_cast<unsigned long>(plugin.id));
    AppendString(out, "id", id);
    AppendNumber(out, "raised", plugin.raised);
    AppendNumber(out, "delivered", plugin.delivered);
    AppendNumber(out, "not_admitted", plugin.notAdmitted);
    AppendNumber(out, "budget_exceeded", plugin.budgetExceeded);
    AppendNumber(out, "throttled", plugin.throttled);
    AppendNumber(out, "to_parent", plugin.toParent);
    AppendNumber(out, "from_parent", plugin.fromParent);
    AppendNumber(out, "retained_buffers", plugin.retainedBuffers);
    AppendNumber(out, "retained_bytes", plugin.retainedBytes);
    // The histogram comes last, after the comma left by retained_bytes, and its closing bracket is
    // followed directly by the brace, so there is no trailing comma to fix.
    out += "\"write_us_log2\":[";
    for (int bucket = 0; bucket < COUNTERS_WRITE_BUCKETS; ++bucket) {
        out += std::to_string(plugin.writeTimes[bucket]);
        out += bucket + 1 < COUNTERS_WRITE_BUCKETS ? "," : "]";
    }
    out += '}';
}

} // namespace

const char* CoreStageName(CoreStage stage)
{
    switch (stage) {
    case CoreStage::Starting:
        return "starting";
    case CoreStage::Running:
        return "running";
    case CoreStage::Stopping:
        return "stopping";
    case CoreStage::Stopped:
        return "stopped";
    }
    // Reached only for a value outside the four listed stages.
    return "unknown";
}

PluginFigures ReadFigures(const PluginCounters& counters)
{
    PluginFigures figures;
    figures.fileName = counters.fileName;
    figures.id = counters.id;
    figures.raised = counters.raised.Read();
    figures.delivered = counters.delivered.Read();
    figures.notAdmitted = counters.notAdmitted.Read();
    figures.budgetExceeded = counters.budgetExceeded.Read();
    figures.throttled = counters.throttled.Read();
    figures.toParent = counters.toParent.Read();
    figures.fromParent = counters.fromParent.Read();
    for (int bucket = 0; bucket < COUNTERS_WRITE_BUCKETS; ++bucket) {
        figures.writeTimes[bucket] = counters.writeTimes[bucket].Read();
    }
    return figures;
}

std::string WriteStatusJson(const CoreFigures& core, const std::vector<PluginFigures>& plugins,
                            const PluginFigures& other)
{
    // The layout is {"core":{...},"plugins":[...],"other":{...}}, followed by a newline.
    std::string out = "{\"core\":{";
    AppendNumber(out, "pid", core.pid);
    AppendString(out, "version", core.version);
    AppendNumber(out, "uptime_ms", core.uptimeMilliseconds);
    AppendNumber(out, "queued", core.queued);
    AppendNumber(out, "peak_queued", core.peakQueued);
    AppendNumber(out, "dispatch_ms", core.dispatchMilliseconds);
    AppendNumber(out, "idle_ms", core.idleMilliseconds);
    // When the allocator cannot report, allocated_bytes is left out rather than written as 0.
    if (core.hasAllocatedBytes) {
        AppendNumber(out, "allocated_bytes", core.allocatedBytes);
    }
    AppendNumber(out, "limit_bytes", core.limitBytes);
    // Written with its own trailing comma, so the core object keeps the same comma rule as the
    // numbers.
    out += core.isThrottling ? "\"throttling\":true," : "\"throttling\":false,";
    AppendNumber(out, "request_threads", core.requestThreads);
    AppendString(out, "state", CoreStageName(core.stage));
    // This turns the comma after "state" into the brace that closes "core".
    CloseObject(out);
    out += ",\"plugins\":[";
    for (std::size_t index = 0; index < plugins.size(); ++index) {
        // Commas go only between plugins, so an empty list gives [].
        if (index != 0) {
            out += ',';
        }
        AppendPlugin(out, plugins[index]);
    }
    out += "],\"other\":";
    AppendPlugin(out, other);
    out += "}\n";
    return out;
}
