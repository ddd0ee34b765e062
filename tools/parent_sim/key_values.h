// Counter texts: "key=value" lines, as the example plugins publish and write them.
#pragma once

#include <cstdint>
#include <map>
#include <string>

using KeyValues = std::map<std::string, std::string>;

/// Parses "key=value" lines; lines without "=" are skipped, a later key replaces an earlier one.
KeyValues ParseKeyValues(const std::string& text);

/// Reads and parses a file; empty when it cannot be read.
KeyValues ReadKeyValues(const std::string& path);

/// The value as an unsigned number, or 0 when absent or not a number.
uint64_t NumberOf(const KeyValues& values, const std::string& key);
