// Parsing and printing the status snapshot.
#include "tools/dvrcore_top/status_text.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

/// A reader of the snapshot's JSON: objects, arrays, strings, numbers, true, false and null.
/// Only what a snapshot holds is kept; anything else is checked and skipped.
class Reader {
public:
    // The Reader keeps a reference to the input and an index into it, so the string must outlive
    // it; each step skips whitespace first and returns false at the first thing it cannot take,
    // which abandons the whole parse.
    explicit Reader(const std::string& input) : text(input) {}

    // Reads the top-level object: "core" and "other" as figures, "plugins" as an array of figures,
    // any other key checked and skipped. A repeated "core" replaces the earlier one, while a
    // repeated "plugins" appends to it. The loop reads a key before looking for a closing brace,
    // so an empty object is refused.
    bool ParseSnapshot(Snapshot& snapshot)
    {
        if (!Expect('{')) {
            return false;
        }
        do {
            std::string key;
            if (!ReadString(key) || !Expect(':')) {
                return false;
            }
            if (key == "core" || key == "other") {
                Figures figures;
                if (!ReadFigures(figures)) {
                    return false;
                }
                if (key == "core") {
                    snapshot.core = figures;
                } else {
                    // "other" is held until the object closes and is then appended, so it is the
                    // last plugin entry wherever it stood in the text.
                    other = figures;
                    hasOther = true;
                }
            } else if (key == "plugins") {
                if (!ReadPlugins(snapshot.plugins)) {
                    return false;
                }
            } else if (!SkipValue()) {
                return false;
            }
        } while (Accept(','));
        if (!Expect('}')) {
            return false;
        }
        if (hasOther) {
            snapshot.plugins.push_back(other);
        }
        // Only whitespace may follow the closing brace; anything else fails the parse.
        SkipSpace();
        return position == text.size();
    }

private:
    void SkipSpace()
    {
        while (position < text.size() && (text[position] == ' ' || text[position] == '\n' ||
                                          text[position] == '\r' || text[position] == '\t')) {
            ++position;
        }
    }
    bool Accept(char c)
    {
        SkipSpace();
        if (position < text.size() && text[position] == c) {
            ++position;
            return true;
        }
        return false;
    }
    bool Expect(char c) { return Accept(c); }
    bool Peek(char c)
    {
        SkipSpace();
        return position < text.size() && text[position] == c;
    }

    // Decodes escapes into value; false when the text ends before the closing quote or inside an
    // escape.
    bool ReadString(std::string& value)
    {
        if (!Expect('"')) {
            return false;
        }
        value.clear();
        while (position < text.size()) {
            const char c = text[position++];
            if (c == '"') {
                return true;
            }
            if (c != '\\') {
                value += c;
                continue;
            }
            if (position >= text.size()) {
                return false;
            }
            const char escaped = text[position++];
            if (escaped == 'u') {
                if (position + 4 > text.size()) {
                    return false;
                }
                const long code = std::strtol(text.substr(position, 4).c_str(), nullptr, 16);
                position += 4;
                value += code < 0x80 ? static_cast<char>(code) : '?';
            } else if (escaped == 'n') {
                value += '\n';
            } else if (escaped == 't') {
                value += '\t';
            } else {
                value += escaped; // \" \\ \/ and the rest as they are
            }
        }
        return false;
    }

    // strtod stops at the first character that cannot continue a number, and the string's
    // terminating null bounds it at the end of the text; position moves by exactly what strtod
    // took.
    bool ReadNumber(double& value)
    {
        SkipSpace();
        const char* begin = text.c_str() + position;
        char* end = nullptr;
        value = std::strtod(begin, &end);
        if (end == begin) {
            return false;
        }
        position += static_cast<std::size_t>(end - begin);
        return true;
    }

    // Matches the word as a prefix only: for "truex" it takes "true", and the caller's next Accept
    // or Expect fails on the x.
    bool ReadWord(const char* word)
    {
        SkipSpace();
        const std::string expected(word);
        if (text.compare(position, expected.size(), expected) != 0) {
            return false;
        }
        position += expected.size();
        return true;
    }

    bool SkipValue(int depth = 0)
    {
        // Nesting in a skipped value fails once it passes depth 32, rather than recursing further.
        if (depth > 32) {
            return false;
        }
        std::string ignored;
        double number = 0;
        if (Peek('"')) {
            return ReadString(ignored);
        }
        if (Accept('{')) {
            if (Accept('}')) {
                return true;
            }
            do {
                if (!ReadString(ignored) || !Expect(':') || !SkipValue(depth + 1)) {
                    return false;
                }
            } while (Accept(','));
            return Expect('}');
        }
        if (Accept('[')) {
            if (Accept(']')) {
                return true;
            }
            do {
                if (!SkipValue(depth + 1)) {
                    return false;
                }
            } while (Accept(','));
            return Expect(']');
        }
        // Any other value must be one of the three words or a number, in whatever form strtod
        // accepts.
        return ReadWord("true") || ReadWord("false") || ReadWord("null") || ReadNumber(number);
    }

    // Strings go to strings, true and false to numbers as 1 and 0, numbers to numbers, the
    // "write_us_log2" array to writeBuckets; anything else, such as null or a nested object, is
    // skipped and its key stays absent. A repeated key keeps its last value.
    bool ReadFigures(Figures& figures)
    {
        if (!Expect('{')) {
            return false;
        }
        if (Accept('}')) {
            return true;
        }
        do {
            std::string key;
            if (!ReadString(key) || !Expect(':')) {
                return false;
            }
            std::string value;
            double number = 0;
            if (Peek('"')) {
                if (!ReadString(value)) {
                    return false;
                }
                figures.strings[key] = value;
            } else if (ReadWord("true")) {
                figures.numbers[key] = 1;
            } else if (ReadWord("false")) {
                figures.numbers[key] = 0;
            } else if (key == "write_us_log2" && Accept('[')) {
                do {
                    if (!ReadNumber(number)) {
                        return false;
                    }
                    figures.writeBuckets.push_back(number);
                } while (Accept(','));
                if (!Expect(']')) {
                    return false;
                }
            } else if (ReadNumber(number)) {
                figures.numbers[key] = number;
            } else if (!SkipValue()) {
                return false;
            }
        } while (Accept(','));
        return Expect('}');
    }

    // Each element must be a figures object; they are kept in the order they appear.
    bool ReadPlugins(std::vector<Figures>& plugins)
    {
        if (!Expect('[')) {
            return false;
        }
        if (Accept(']')) {
            return true;
        }
        do {
            Figures figures;
            if (!ReadFigures(figures)) {
                return false;
            }
            plugins.push_back(figures);
        } while (Accept(','));
        return Expect(']');
    }

    const std::string& text;
    std::size_t position = 0;
    Figures other;
    bool hasOther = false;
};

/// The increase of a counter of the core, which wraps at 2^32.
double Increase(double now, double before)
{
    // Both counts are cut to 32 bits and subtracted unsigned, so a wrap still gives the step:
    // before 4294967290 and now 5 give 11.
    const auto difference =
        static_cast<uint32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(before));
    return difference;
}

// The earlier snapshot's first entry with the same file and id; null without an earlier snapshot
// or a match, and the caller then shows the plain total.
const Figures* Match(const Snapshot* snapshot, const Figures& plugin)
{
    if (snapshot == nullptr) {
        return nullptr;
    }
    for (const Figures& candidate : snapshot->plugins) {
        if (candidate.String("file") == plugin.String("file") &&
            candidate.String("id") == plugin.String("id")) {
            return &candidate;
        }
    }
    return nullptr;
}

// Rounded to whole units: 700 gives "700us", 250000 "250ms", 3000000 "3s"; zero or less, as for a
// plugin with no samples, gives "-".
std::string Microseconds(double value)
{
    char text[32];
    if (value <= 0) {
        return "-";
    }
    if (value < 1000) {
        std::snprintf(text, sizeof text, "%.0fus", value);
    } else if (value < 1e6) {
        std::snprintf(text, sizeof text, "%.0fms", value / 1e3);
    } else {
        std::snprintf(text, sizeof text, "%.0fs", value / 1e6);
    }
    return text;
}

// Binary multiples: 512 gives "512B", 1536 "1.5k", 3145728 "3.0M".
std::string Bytes(double value)
{
    char text[32];
    if (value < 1024) {
        std::snprintf(text, sizeof text, "%.0fB", value);
    } else if (value < 1024 * 1024) {
        std::snprintf(text, sizeof text, "%.1fk", value / 1024);
    } else {
        std::snprintf(text, sizeof text, "%.1fM", value / (1024 * 1024));
    }
    return text;
}

// Escapes backslash, double quote and newline, as the Prometheus text format requires inside a
// label value.
std::string Label(const std::string& value)
{
    std::string escaped;
    for (const char c : value) {
        if (c == '\\' || c == '"') {
            escaped += '\\';
            escaped += c;
        } else if (c == '\n') {
            escaped += "\\n";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

} // namespace

double Figures::Number(const std::string& name) const
{
    const auto found = numbers.find(name);
    // A field the snapshot lacks reads as 0.
    return found != numbers.end() ? found->second : 0;
}

std::string Figures::String(const std::string& name) const
{
    const auto found = strings.find(name);
    return found != strings.end() ? found->second : std::string();
}

// Any parse failure drops the partly filled snapshot.
std::optional<Snapshot> ParseSnapshot(const std::string& text)
{
    Snapshot snapshot;
    Reader reader(text);
    if (!reader.ParseSnapshot(snapshot)) {
        return std::nullopt;
    }
    return snapshot;
}

// Bucket b counts Write times up to 2^b microseconds; the result is the bound of the first
// non-empty bucket where the running count reaches fraction of the total. For buckets {0,2,6,2},
// total 10: 0.5 needs 5, reached in bucket 2, giving 4; 0.99 and 1.0 are reached in bucket 3,
// giving 8. No samples give 0.
double QuantileMicroseconds(const std::vector<double>& buckets, double fraction)
{
    double total = 0;
    for (const double count : buckets) {
        total += count;
    }
    if (total <= 0) {
        return 0;
    }
    double seen = 0;
    for (std::size_t bucket = 0; bucket < buckets.size(); ++bucket) {
        seen += buckets[bucket];
        // The non-empty check keeps fraction 0 from being met at once by a leading empty bucket.
        if (seen >= fraction * total && buckets[bucket] > 0) {
            return std::ldexp(1.0, static_cast<int>(bucket));
        }
    }
    // Reached when rounding leaves the running count short of fraction times the total, or
    // fraction is above 1: the last bucket's bound.
    return std::ldexp(1.0, static_cast<int>(buckets.size()) - 1);
}

// A core line, then a header and one row per plugin, busiest first. With before, plugin counts are
// per-second rates over seconds; without it, lifetime totals.
std::string FormatTable(const Snapshot& now, const Snapshot* before, double seconds)
{
    const Figures& core = now.core;
    char line[512];
    const double uptime = core.Number("uptime_ms") / 1000;
    double busy = 0;
    const double dispatch = core.Number("dispatch_ms");
    const double idle = core.Number("idle_ms");
    // The share of dispatch time not spent idle since the earlier snapshot: dispatch 10000 then
    // 11000 ms and idle 9000 then 9800 ms give 1 - 800/1000, 20%. When dispatch time has not
    // grown, the lifetime ratio is used; either is clamped to 0..1.
    if (before != nullptr && dispatch > before->core.Number("dispatch_ms")) {
        busy = 1 - (idle - before->core.Number("idle_ms")) /
                       (dispatch - before->core.Number("dispatch_ms"));
    } else if (dispatch > 0) {
        busy = 1 - idle / dispatch;
    }
    busy = std::min(1.0, std::max(0.0, busy));
    // Whole seconds split as h:mm:ss: 3725 gives 1:02:05.
    const auto up = static_cast<long>(uptime);
    // A missing allocation shows "?", while a missing limit shows "0B".
    std::string memory = core.numbers.count("allocated_bytes") != 0
                             ? Bytes(core.Number("allocated_bytes"))
                             : std::string("?");
    memory += "/" + Bytes(core.Number("limit_bytes"));
    // A core that is not running says so at the end of its line, like THROTTLING: "STOPPED"
    // means its counters are final. A core too old to say runs.
    std::string state = core.String("state");
    if (state == "running") {
        state.clear();
    }
    for (char& c : state) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // The line goes through a 512-byte buffer, so a longer one, as from a long version string, is
    // cut.
    std::snprintf(line, sizeof line,
                  "dvrcore %s pid %.0f up %ld:%02ld:%02ld  queue %.0f peak %.0f  busy %.0f%%  "
                  "memory %s%s  requests %.0f%s%s\n",
                  core.String("version").c_str(), core.Number("pid"), up / 3600, up / 60 % 60,
                  up % 60, core.Number("queued"), core.Number("peak_queued"), busy * 100,
                  memory.c_str(), core.Number("throttling") != 0 ? "  THROTTLING" : "",
                  core.Number("request_threads"), state.empty() ? "" : "  ", state.c_str());
    std::string out = line;

    struct Row {
        const Figures* plugin;
        double raised, delivered, toParent, fromParent;
    };
    std::vector<Row> rows;
    for (const Figures& plugin : now.plugins) {
        const Figures* previous = Match(before, plugin);
        // With a match and a positive interval, the wrapped increase per second: raised 1200 then
        // 1500 over 1.5 s gives 200. Otherwise the plugin's own total.
        auto rate = [&](const char* name) {
            if (previous == nullptr || seconds <= 0) {
                return plugin.Number(name);
            }
            return Increase(plugin.Number(name), previous->Number(name)) / seconds;
        };
        rows.push_back(
            {&plugin, rate("raised"), rate("delivered"), rate("to_parent"), rate("from_parent")});
    }
    // Descending by records raised plus writes; stable, so ties keep the snapshot's order and
    // "other" stays after those it ties with.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        return a.raised + a.delivered > b.raised + b.delivered;
    });
    std::snprintf(line, sizeof line, "%-24s %-10s %9s %9s %15s %8s %8s %7s %7s %7s %7s %7s\n",
                  "PLUGIN", "ID", before != nullptr ? "RAISED/s" : "RAISED",
                  before != nullptr ? "WRITES/s" : "WRITES", "GATE 3/4/5", "HELD", "BYTES", "P50",
                  "P99", "MAX", "TO-PAR", "FROM-PAR");
    out += line;
    for (const Row& row : rows) {
        const Figures& plugin = *row.plugin;
        // The three gate refusal counts, always totals even when other columns are rates, as
        // "3/0/12".
        char drops[48];
        std::snprintf(drops, sizeof drops, "%.0f/%.0f/%.0f", plugin.Number("not_admitted"),
                      plugin.Number("budget_exceeded"), plugin.Number("throttled"));
        std::snprintf(line, sizeof line,
                      "%-24.24s %-10s %9.0f %9.0f %15s %8.0f %8s %7s %7s %7s %7.0f %7.0f\n",
                      plugin.String("file").c_str(), plugin.String("id").c_str(), row.raised,
                      row.delivered, drops, plugin.Number("retained_buffers"),
                      Bytes(plugin.Number("retained_bytes")).c_str(),
                      Microseconds(QuantileMicroseconds(plugin.writeBuckets, 0.5)).c_str(),
                      Microseconds(QuantileMicroseconds(plugin.writeBuckets, 0.99)).c_str(),
                      Microseconds(QuantileMicroseconds(plugin.writeBuckets, 1.0)).c_str(),
                      row.toParent, row.fromParent);
        out += line;
    }
    return out;
}

// Core metrics labelled with the pid, the stage as a state set, per-plugin metrics labelled by
// file and id, then the Write-time histogram.
std::string FormatPrometheus(const Snapshot& snapshot)
{
    std::string out;
    char line[512];
    const Figures& core = snapshot.core;
    const std::string coreLabels =
        "{pid=\"" + std::to_string(static_cast<long>(core.Number("pid"))) + "\"}";
    struct CoreMetric {
        const char* name;
        const char* type;
        const char* help;
        const char* field;
        double scale;
    };
    // scale turns the core's milliseconds into the seconds the names promise; other fields pass
    // through as they are.
    const CoreMetric coreMetrics[] = {
        {"dvrcore_uptime_seconds", "gauge", "Time since the core started.", "uptime_ms", 1e-3},
        {"dvrcore_queued_events", "gauge", "Records waiting for the dispatch loop.", "queued", 1},
        {"dvrcore_queued_events_peak", "gauge", "The most records the dispatch loop took at once.",
         "peak_queued", 1},
        {"dvrcore_dispatch_seconds_total", "counter", "Time since the dispatch loop started.",
         "dispatch_ms", 1e-3},
        {"dvrcore_dispatch_idle_seconds_total", "counter",
         "Time the dispatch loop waited for records.", "idle_ms", 1e-3},
        {"dvrcore_allocated_bytes", "gauge", "Bytes the allocator has handed out.",
         "allocated_bytes", 1},
        {"dvrcore_memory_limit_bytes", "gauge", "The allocation limit.", "limit_bytes", 1},
        {"dvrcore_throttling", "gauge", "1 while gated streams are throttled.", "throttling", 1},
        {"dvrcore_request_threads", "gauge", "Request threads still running.", "request_threads",
         1},
    };
    for (const CoreMetric& metric : coreMetrics) {
        // A core field absent from the snapshot leaves its series out, whereas an absent plugin
        // field prints 0.
        if (core.numbers.count(metric.field) == 0) {
            continue;
        }
        std::snprintf(line, sizeof line, "# HELP %s %s\n# TYPE %s %s\n%s%s %.15g\n", metric.name,
                      metric.help, metric.name, metric.type, metric.name, coreLabels.c_str(),
                      core.Number(metric.field) * metric.scale);
        out += line;
    }

    // The stage as a state set: one series per stage, 1 for the core's.
    const std::string state = core.String("state");
    if (!state.empty()) {
        out += "# HELP dvrcore_state The core's stage; the counters are final once it is "
               "stopped.\n# TYPE dvrcore_state gauge\n";
        // The four known stages always get a series; a state outside them is added, so exactly one
        // series reads 1.
        std::vector<std::string> stages = {"starting", "running", "stopping", "stopped"};
        if (std::find(stages.begin(), stages.end(), state) == stages.end()) {
            stages.push_back(state);
        }
        for (const std::string& stage : stages) {
            out += "dvrcore_state{pid=\"" + std::to_string(static_cast<long>(core.Number("pid"))) +
                   "\",state=\"" + Label(stage) + "\"} " + (stage == state ? "1" : "0") + "\n";
        }
    }

    struct PluginMetric {
        const char* name;
        const char* type;
        const char* help;
        const char* field;
        const char* extraLabel;
    };
    // The three refusal entries share one name and differ by their answer label; only the first
    // carries type and help, so HELP and TYPE appear once, and the three must stay adjacent to
    // keep that name's samples together.
    const PluginMetric pluginMetrics[] = {
        {"dvrcore_plugin_events_raised_total", "counter", "Records queued with the plugin's id.",
         "raised", nullptr},
        {"dvrcore_plugin_writes_total", "counter", "Write calls to the plugin.", "delivered",
         nullptr},
        {"dvrcore_plugin_gate_refusals_total", "counter", "Stream records the gate refused.",
         "not_admitted", "answer=\"not_admitted\""},
        {"dvrcore_plugin_gate_refusals_total", nullptr, nullptr, "budget_exceeded",
         "answer=\"budget_exceeded\""},
        {"dvrcore_plugin_gate_refusals_total", nullptr, nullptr, "throttled",
         "answer=\"throttled\""},
        {"dvrcore_plugin_packets_to_parent_total", "counter", "Packets raised for the parent.",
         "to_parent", nullptr},
        {"dvrcore_plugin_packets_from_parent_total", "counter", "Packets from the parent.",
         "from_parent", nullptr},
        {"dvrcore_plugin_retained_buffers", "gauge", "Event buffers the plugin keeps.",
         "retained_buffers", nullptr},
        {"dvrcore_plugin_retained_bytes", "gauge", "Bytes of the buffers the plugin keeps.",
         "retained_bytes", nullptr},
    };
    auto labels = [](const Figures& plugin, const char* extra) {
        std::string text = "{plugin=\"" + Label(plugin.String("file")) + "\",id=\"" +
                           Label(plugin.String("id")) + "\"";
        if (extra != nullptr) {
            text += ",";
            text += extra;
        }
        return text + "}";
    };
    for (const PluginMetric& metric : pluginMetrics) {
        if (metric.type != nullptr) {
            out += std::string("# HELP ") + metric.name + " " + metric.help + "\n# TYPE " +
                   metric.name + " " + metric.type + "\n";
        }
        for (const Figures& plugin : snapshot.plugins) {
            std::snprintf(line, sizeof line, "%s%s %.15g\n", metric.name,
                          labels(plugin, metric.extraLabel).c_str(), plugin.Number(metric.field));
            out += line;
        }
    }
    // The sampled Write times: bucket b's upper bound is 2^b microseconds. The sum is estimated
    // from each bucket's lower bound, the histogram holding no exact one.
    const char* histogram = "dvrcore_plugin_write_seconds";
    out += std::string("# HELP ") + histogram +
           " Sampled Write times (one delivery in 64); the sum is a lower estimate.\n# TYPE " +
           histogram + " histogram\n";
    // Buckets become cumulative le series with bound 2^b microseconds in seconds, so bucket 3 has
    // le="8e-06". The sum counts each sample at half its bucket's upper bound, bucket 0 at zero:
    // three samples in bucket 4 add 3 × 8e-06 s. The count is the total of all buckets.
    for (const Figures& plugin : snapshot.plugins) {
        double cumulative = 0;
        double sum = 0;
        for (std::size_t bucket = 0; bucket < plugin.writeBuckets.size(); ++bucket) {
            cumulative += plugin.writeBuckets[bucket];
            const double upper = std::ldexp(1.0, static_cast<int>(bucket)) * 1e-6;
            sum += plugin.writeBuckets[bucket] * (bucket == 0 ? 0 : upper / 2);
            // Checked after the sum, so the last bucket's samples still count in the sum and in
            // the +Inf bucket.
            if (bucket + 1 == plugin.writeBuckets.size()) {
                break; // the last bucket has no upper bound: +Inf below
            }
            char le[48];
            std::snprintf(le, sizeof le, "le=\"%g\"", upper);
            std::snprintf(line, sizeof line, "%s_bucket%s %.15g\n", histogram,
                          labels(plugin, le).c_str(), cumulative);
            out += line;
        }
        // A plugin with no buckets gets only the +Inf bucket, sum and count, all 0.
        std::snprintf(line, sizeof line, "%s_bucket%s %.15g\n%s_sum%s %.15g\n%s_count%s %.15g\n",
                      histogram, labels(plugin, "le=\"+Inf\"").c_str(), cumulative, histogram,
                      labels(plugin, nullptr).c_str(), sum, histogram,
                      labels(plugin, nullptr).c_str(), cumulative);
        out += line;
    }
    return out;
}
