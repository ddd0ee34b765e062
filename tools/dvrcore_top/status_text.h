// The status snapshot as dvrcore-top reads it: the JSON text parsed into figures, and the three
// ways of printing them (the table, JSON as received, the Prometheus text format).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

/// One object of the snapshot: numbers, strings and the Write time buckets.
struct Figures {
    std::map<std::string, double> numbers;
    std::map<std::string, std::string> strings;
    std::vector<double> writeBuckets; ///< "write_us_log2": bucket 0 under 1 µs, b up to 2^b µs
    double Number(const std::string& name) const;
    std::string String(const std::string& name) const;
};

struct Snapshot {
    Figures core;
    std::vector<Figures> plugins; ///< the plugins, then "other"
};

/// Parses a snapshot; nothing when the text is not one.
std::optional<Snapshot> ParseSnapshot(const std::string& text);

/// The upper bound in microseconds of the bucket holding the `fraction` quantile of `buckets`,
/// 0 when there are no samples (bucket 0 reads as 1 µs).
double QuantileMicroseconds(const std::vector<double>& buckets, double fraction);

/// The table: the core's line, then one line per plugin, busiest first. Rates come from the
/// difference with `before` over `seconds`; without it the lines hold totals.
std::string FormatTable(const Snapshot& now, const Snapshot* before, double seconds);

/// The snapshot in the Prometheus text exposition format.
std::string FormatPrometheus(const Snapshot& snapshot);
