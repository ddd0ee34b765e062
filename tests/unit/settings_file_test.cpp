// Which settings files are handed to the XML parser: none it would read past the end of; and
// what the core makes of the files it cuts short.
#include "config/settings.h"
#include "tests/unit/test_core.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using namespace std::string_literals;

struct GuardCase {
    const char* name;
    std::string bytes;
    bool handedOver;
};

TEST(SettingsFile, ParserGetsOnlyFilesItStaysInside)
{
    const GuardCase cases[] = {
        {"plain XML", R"(<S><Product Family="f" Version="9"/></S>)", true},
        {"empty", "", true},
        {"ends with a whole two-byte character", "<S a=\"f\xC3\xA9", true},
        {"ends with a whole four-byte character", "<S a=\"\xF0\x9F\x93\xB9", true},
        {"ends with a whole three-byte character, then CR LF", "<S a=\"\xE2\x82\xAC\r\n", true},
        {"ends inside a three-byte character", "<S a=\"f\xE9", false},
        {"ends inside a four-byte character", "<S a=\"\xF0\x9F\x93", false},
        {"lead byte of three before CR LF: two bytes once normalised", "<S a=\"\xE9\r\n", false},
        {"lead byte of three before CR CR: still three bytes once normalised", "<S a=\"\xE9\r\r",
         true},
        {"lead byte of two, then a CR", "<S a=\"\xC3\r", true},
        // The parser gets the text up to the first NUL, as its own file loading gives it.
        {"NUL inside", "<S>\0<S a=\"x\"/>"s, true},
        {"NUL at the end", "<S/>\0"s, true},
        {"NUL padding after the text", "<S/>\n" + std::string(4096, '\0'), true},
        {"ends inside a three-byte character before a NUL", "<S a=\"\xE9\0\"/>"s, false},
        {"whole character before a NUL, a lead byte after it", "<S a=\"\xC3\xA9\0\xE9"s, true},
        {"byte the parser takes alone at the end", "<S a=\"\xF8", true},
    };
    for (const GuardCase& test : cases) {
        std::string text;
        EXPECT_EQ(TextForParser(test.bytes, text), test.handedOver) << test.name;
    }
}

// The parser gets the text with its line ends as its own file loading would leave them.
TEST(SettingsFile, LineEndsAreNormalisedForTheParser)
{
    std::string text;
    ASSERT_TRUE(TextForParser("<S>\r\n<a/>\r<b/>\n\r\r\n</S>", text));
    EXPECT_EQ(text, "<S>\n<a/>\n<b/>\n\n\n</S>");
}

TEST(SettingsFile, ParserGetsTheTextUpToTheFirstNul)
{
    std::string text;
    ASSERT_TRUE(TextForParser("<S>\r\n<a/>\0\r\n<b/>\0"s, text));
    EXPECT_EQ(text, "<S>\n<a/>");
}

// ---------------------------------------------------------------------------------------------
// product.xml and core.xml as the core reads them at start and writes core.xml back

/// A core whose settings steps a test runs itself. Records it queues are freed with it.
class SettingsCore : public TestCore {
public:
    SettingsCore() { coreVersion = GetCoreVersion(); }

    using dvrcore::coreVersion;
    using dvrcore::LoadSettings;
    using dvrcore::SaveCoreSettings;
    using dvrcore::throttlingEnabled;
};

class SettingsFiles : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/settings-files.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
        previous = std::filesystem::current_path();
        std::filesystem::current_path(directory);
    }
    void TearDown() override
    {
        std::filesystem::current_path(previous);
        std::filesystem::remove_all(directory);
    }

    static void Write(const char* name, const std::string& bytes)
    {
        std::ofstream(name, std::ios::binary) << bytes;
    }
    static std::string Read(const char* name)
    {
        std::ifstream file(name, std::ios::binary);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }

    std::filesystem::path directory;
    std::filesystem::path previous;
};

/// One settings file and what the core must take from it.
struct FileCase {
    const char* name;
    const char* file;
    std::string bytes;
    std::string version; // empty: the built-in one
    bool throttling;
};

// What a file gives survives the core's rewrite of core.xml and the next start.
TEST_F(SettingsFiles, PaddedFilesAreRead)
{
    const std::string padding(4096, '\0');
    const std::string product = R"(<S><Product Family="f" Version="7.1" /></S>)";
    const std::string memory = R"(<Vorn><Memory Throttling="0" />)";
    const FileCase cases[] = {
        {"product.xml padded with NUL bytes", "product.xml", product + "\n" + padding, "7.1", true},
        {"core.xml padded with NUL bytes", "core.xml", memory + "</Vorn>\n" + padding, "", false},
        {"core.xml padded with NUL bytes, no line end", "core.xml", memory + "</Vorn>" + padding,
         "", false},
    };
    for (const FileCase& test : cases) {
        SCOPED_TRACE(test.name);
        std::filesystem::remove("product.xml");
        std::filesystem::remove("core.xml");
        Write(test.file, test.bytes);
        const std::string version = test.version.empty() ? GetCoreVersion() : test.version;
        SettingsCore core;
        core.LoadSettings();
        EXPECT_EQ(core.coreVersion, version);
        EXPECT_EQ(core.throttlingEnabled, test.throttling);

        core.SaveCoreSettings();
        const std::string throttling = test.throttling ? "1" : "0";
        EXPECT_NE(Read("core.xml").find("Throttling=\"" + throttling + "\""), std::string::npos)
            << Read("core.xml");
        core.throttlingEnabled = !test.throttling;
        core.LoadSettings();
        EXPECT_EQ(core.throttlingEnabled, test.throttling);
    }
}

} // namespace
