// Finding plugin files and the order in which they are loaded.
#pragma once

#include <boost/filesystem/path.hpp>

#include <string>
#include <vector>

/// Appends every regular file (links followed) of `directory` whose extension is exactly
/// `extension`. Never fails and never logs: what cannot be read is left out.
void FindPluginFiles(const boost::filesystem::path& directory, const std::string& extension,
                     std::vector<boost::filesystem::path>& list);

/// Load order: paths holding the marker first, then element by element as unsigned bytes.
bool PluginPathLess(const boost::filesystem::path& a, const boost::filesystem::path& b);
