// Plugin discovery and load order.
#include "plugins/discovery.h"

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <cstring>

namespace {

constexpr const char* PLUGIN_MARKER = "Sarkel";

bool HasMarker(const boost::filesystem::path& path)
{
    return path.native().find(PLUGIN_MARKER) != std::string::npos;
}

/// Byte-wise comparison of two path elements as unsigned bytes, then by length.
int CompareElements(const std::string& a, const std::string& b)
{
    const std::size_t common = std::min(a.size(), b.size());
    const int bytes = std::memcmp(a.data(), b.data(), common); // memcmp compares unsigned bytes
    if (bytes != 0) {
        return bytes;
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

/// Element-wise order of two paths; a path that runs out of elements first comes first.
bool ElementsLess(const boost::filesystem::path& a, const boost::filesystem::path& b)
{
    auto left = a.begin();
    auto right = b.begin();
    for (; left != a.end() && right != b.end(); ++left, ++right) {
        const int order = CompareElements(left->native(), right->native());
        if (order != 0) {
            return order < 0;
        }
    }
    return left == a.end() && right != b.end();
}

} // namespace

void FindPluginFiles(const boost::filesystem::path& directory, const std::string& extension,
                     std::vector<boost::filesystem::path>& list)
{
    namespace fs = boost::filesystem;
    boost::system::error_code error;
    if (!fs::is_directory(fs::status(directory, error)) || error) {
        return;
    }
    fs::directory_iterator entry(directory, error);
    for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
        boost::system::error_code entryError;
        const fs::file_status status = fs::status(entry->path(), entryError);
        if (entryError || !fs::is_regular_file(status)) {
            continue;
        }
        if (entry->path().extension() != fs::path(extension)) {
            continue;
        }
        try {
            list.push_back(entry->path());
        } catch (...) { // NOLINT(bugprone-empty-catch): one entry less, the scan goes on
        }
    }
}

bool PluginPathLess(const boost::filesystem::path& a, const boost::filesystem::path& b)
{
    const bool aMarked = HasMarker(a);
    const bool bMarked = HasMarker(b);
    if (aMarked != bMarked) {
        return aMarked;
    }
    // Several marked paths: the same element order as the rest, a strict weak order.
    return ElementsLess(a, b);
}
