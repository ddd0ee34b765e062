// Plugin discovery: which directory entries are candidates, and the order they are loaded in.
#include "plugins/discovery.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace fs = boost::filesystem;

namespace {

/// A fresh directory for one test, removed with everything in it afterwards.
class PluginDirectory : public ::testing::Test {
protected:
    // Each % in the pattern becomes a random hex digit, so concurrent runs get separate roots;
    // create_directories returns false if the path already existed, which fails the test before
    // any body runs.
    void SetUp() override
    {
        root = fs::temp_directory_path() / fs::unique_path("dvrcore-discovery-%%%%-%%%%-%%%%");
        ASSERT_TRUE(fs::create_directories(root));
    }
    void TearDown() override
    {
        // The error_code overload of remove_all reports failures instead of throwing, so a cleanup
        // problem cannot fail a test that already passed.
        boost::system::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // The contents are arbitrary; these tests check only which entries are listed. An ASSERT
    // failing here returns from this helper only, not from the calling test.
    void AddFile(const fs::path& path)
    {
        std::ofstream file(path.string());
        file << "not really a shared object\n";
        ASSERT_TRUE(file.good()) << path;
    }

    /// File names of the candidates FindPluginFiles appends, sorted.
    static std::vector<std::string> Names(const std::vector<fs::path>& list)
    {
        std::vector<std::string> names;
        names.reserve(list.size());
        for (const fs::path& path : list) {
            names.push_back(path.filename().string());
        }
        // Sorting removes any dependence on the order in which the directory yields entries.
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path root;
};

// Expected: ".so" and "a.b.so" are listed because the names end in exactly ".so". "x.SO" is not,
// so the match is case-sensitive, and "x.so.1" and "so" fail it too. The directory "d.so" and the
// dangling link "l.so" are dropped, while "link.so", pointing at a regular file, is kept.
TEST_F(PluginDirectory, FindsRegularFilesWithExactlyTheExtension)
{
    const fs::path plugins = root / "plugins";
    ASSERT_TRUE(fs::create_directory(plugins));
    AddFile(plugins / "a.so");
    AddFile(plugins / "a.b.so");
    AddFile(plugins / ".so");
    AddFile(plugins / "x.SO");
    AddFile(plugins / "x.so.1");
    AddFile(plugins / "so");
    AddFile(plugins / "noextension");
    AddFile(root / "target.bin");
    ASSERT_TRUE(fs::create_directory(plugins / "d.so"));
    // create_symlink throws on failure, which gtest reports as a failure of this test.
    fs::create_symlink(root / "target.bin", plugins / "link.so");
    fs::create_symlink(root / "missing.bin", plugins / "l.so");

    std::vector<fs::path> list;
    FindPluginFiles(plugins, ".so", list);
    EXPECT_EQ(Names(list), (std::vector<std::string>{".so", "a.b.so", "a.so", "link.so"}));
    for (const fs::path& path : list) {
        // Each candidate must be the scanned directory joined with the entry's name, not a bare
        // file name.
        EXPECT_EQ(path.parent_path(), plugins) << "full path expected: " << path;
    }
}

// A second call appends after the first call's entries instead of clearing the list, so the result
// keeps call order.
TEST_F(PluginDirectory, AppendsToTheList)
{
    const fs::path plugins = root / "plugins";
    const fs::path protectedPlugins = root / "protected-plugins";
    ASSERT_TRUE(fs::create_directory(plugins));
    ASSERT_TRUE(fs::create_directory(protectedPlugins));
    AddFile(plugins / "a.so");
    AddFile(protectedPlugins / "b.so");

    std::vector<fs::path> list;
    FindPluginFiles(plugins, ".so", list);
    FindPluginFiles(protectedPlugins, ".so", list);
    EXPECT_EQ(list, (std::vector<fs::path>{plugins / "a.so", protectedPlugins / "b.so"}));
}

// A directory reached through a symbolic link is scanned like the real one.
TEST_F(PluginDirectory, SymbolicLinkToADirectoryIsScanned)
{
    const fs::path real = root / "real";
    ASSERT_TRUE(fs::create_directory(real));
    AddFile(real / "a.so");
    fs::create_symlink(real, root / "plugins");

    std::vector<fs::path> list;
    FindPluginFiles(root / "plugins", ".so", list);
    EXPECT_EQ(Names(list), std::vector<std::string>{"a.so"});
}

TEST_F(PluginDirectory, WhatIsNoDirectoryGivesNothing)
{
    AddFile(root / "file.so");
    const std::vector<fs::path> notDirectories = {root / "missing", root / "file.so"};
    for (const fs::path& directory : notDirectories) {
        SCOPED_TRACE(directory.string());
        // The preloaded entry shows that a failed scan leaves earlier results in place.
        std::vector<fs::path> list = {"/kept.so"};
        EXPECT_NO_THROW(FindPluginFiles(directory, ".so", list));
        EXPECT_EQ(list, std::vector<fs::path>{"/kept.so"});
    }
}

// In every case, first must sort strictly before second.
struct OrderCase {
    const char* what;
    const char* first;
    const char* second;
};

// Any path containing "Sarkel" (case-sensitive) leads; otherwise elements compare as unsigned
// bytes. That puts "B" (0x42) before "a" (0x61), "-" (0x2D) before "." (0x2E), and 0xE9 after "z"
// (0x7A). The last case separates per-element from whole-string comparison: as strings, "plugins/"
// loses to "plugins-" because '/' is 0x2F and '-' is 0x2D. As elements, "plugins" is a prefix of
// "plugins-old", so it comes first.
TEST(PluginPathLess, OrdersMarkerThenElementBytes)
{
    const std::vector<OrderCase> cases = {
        {"marker in the file name", "/opt/vv/protected-plugins/zSarkel.so", "/opt/vv/plugins/a.so"},
        {"marker inside the file name", "/opt/vv/plugins/zzSarkelzz.so", "/opt/vv/plugins/a.so"},
        {"marker in the directory part", "/srv/Sarkel/plugins/z.so", "/opt/vv/plugins/a.so"},
        {"marker is case-sensitive", "/opt/vv/plugins/a.so", "/opt/vv/plugins/sarkel.so"},
        {"plugins before protected-plugins", "/opt/vv/plugins/z.so",
         "/opt/vv/protected-plugins/a.so"},
        {"upper case before lower case", "/opt/vv/plugins/B.so", "/opt/vv/plugins/a.so"},
        {"dash before dot", "/opt/vv/plugins/a-b.so", "/opt/vv/plugins/a.b.so"},
        {"bytes compare unsigned", "/opt/vv/plugins/z.so", "/opt/vv/plugins/\xE9.so"},
        {"shorter element first", "/opt/vv/plugins/a.so", "/opt/vv/plugins/a.so.so"},
        {"fewer elements first", "/opt/vv/plugins", "/opt/vv/plugins/a.so"},
        {"element by element, not the whole string", "/opt/vv/plugins/z.so",
         "/opt/vv/plugins-old/a.so"},
    };
    for (const OrderCase& order : cases) {
        SCOPED_TRACE(order.what);
        EXPECT_TRUE(PluginPathLess(order.first, order.second));
        // Checking the reverse direction catches a comparator that calls both paths less than each
        // other.
        EXPECT_FALSE(PluginPathLess(order.second, order.first));
    }
}

// std::sort needs a strict weak ordering; all 11 × 11 × 11 triples are checked for irreflexivity,
// asymmetry, transitivity and transitivity of equivalence.
TEST(PluginPathLess, IsAStrictWeakOrdering)
{
    // Marked and unmarked paths, and two spellings of one path (equivalent elements).
    const std::vector<fs::path> paths = {
        "/opt/vv/plugins/a.so",
        "/opt/vv/plugins//a.so",
        "/opt/vv/plugins/B.so",
        "/opt/vv/plugins/\xE9.so",
        "/opt/vv/plugins/Sarkel-b.so",
        "/opt/vv/protected-plugins/Sarkel-a.so",
        "/opt/vv/protected-plugins/a.so",
        "/opt/vv/plugins-old/a.so",
        "/opt/Sarkel/plugins/z.so",
        "/opt/Sarkel/plugins/a.so",
        "/opt/vv/plugins",
    };
    const std::size_t count = paths.size();
    for (std::size_t a = 0; a < count; ++a) {
        EXPECT_FALSE(PluginPathLess(paths[a], paths[a])) << paths[a];
        for (std::size_t b = 0; b < count; ++b) {
            const bool ab = PluginPathLess(paths[a], paths[b]);
            const bool ba = PluginPathLess(paths[b], paths[a]);
            EXPECT_FALSE(ab && ba) << paths[a] << " and " << paths[b];
            for (std::size_t c = 0; c < count; ++c) {
                const bool bc = PluginPathLess(paths[b], paths[c]);
                const bool cb = PluginPathLess(paths[c], paths[b]);
                const bool ac = PluginPathLess(paths[a], paths[c]);
                const bool ca = PluginPathLess(paths[c], paths[a]);
                if (ab && bc) {
                    EXPECT_TRUE(ac) << paths[a] << " < " << paths[b] << " < " << paths[c];
                }
                // Two paths are equivalent when neither is less than the other; equivalence must
                // then carry over to a third path.
                if (!ab && !ba && !bc && !cb) {
                    EXPECT_TRUE(!ac && !ca) << "equivalence not transitive: " << paths[a] << ", "
                                            << paths[b] << ", " << paths[c];
                }
            }
        }
    }
}

TEST(PluginPathLess, SortsTheCandidateList)
{
    std::vector<fs::path> list = {
        "/opt/vv/protected-plugins/b.so",      "/opt/vv/plugins/b.so",
        "/opt/vv/protected-plugins/Sarkel.so", "/opt/vv/plugins/A.so",
        "/opt/vv/protected-plugins/a.so",      "/opt/vv/plugins/Sarkel2.so",
    };
    std::sort(list.begin(), list.end(), PluginPathLess);
    ASSERT_EQ(list.size(), 6u);
    // The two marked paths lead, in some fixed order; the rest follow directory by directory.
    const std::vector<fs::path> marked = {"/opt/vv/protected-plugins/Sarkel.so",
                                          "/opt/vv/plugins/Sarkel2.so"};
    // is_permutation accepts the two marked paths in either order, so only their lead over the
    // rest is pinned.
    EXPECT_TRUE(std::is_permutation(list.begin(), list.begin() + 2, marked.begin()));
    const std::vector<fs::path> rest(list.begin() + 2, list.end());
    // The "plugins" element precedes "protected-plugins" ('l' < 'r'), and within a directory "A"
    // precedes "b" by byte value.
    EXPECT_EQ(rest, (std::vector<fs::path>{"/opt/vv/plugins/A.so", "/opt/vv/plugins/b.so",
                                           "/opt/vv/protected-plugins/a.so",
                                           "/opt/vv/protected-plugins/b.so"}));
}

} // namespace
