// Counter texts: "key=value" lines.
#include "tools/parent_sim/key_values.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

// Splits at the first '=', so "a=b=c" gives key "a" and value "b=c". A line starting with '=' has
// an empty key and is skipped, while "a=" stores an empty value.
KeyValues ParseKeyValues(const std::string& text)
{
    KeyValues values;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos || equals == 0) {
            continue;
        }
        values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
}

KeyValues ReadKeyValues(const std::string& path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return ParseKeyValues(text.str());
}

uint64_t NumberOf(const KeyValues& values, const std::string& key)
{
    const auto found = values.find(key);
    if (found == values.end()) {
        return 0;
    }
    // strtoull reads the leading digits, so "12x" counts as 12, and text without digits counts as
    // 0.
    return std::strtoull(found->second.c_str(), nullptr, 10);
}
