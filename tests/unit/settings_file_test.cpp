// Which settings files are handed to the XML parser: none it would read past the end of or
// recurse too deep into; and what the core makes of the files it cuts short or refuses.
#include "config/settings.h"
#include "core/dvrcore.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::string_literals;

std::string Repeated(const std::string& part, std::size_t count)
{
    std::string text;
    text.reserve(part.size() * count);
    for (std::size_t i = 0; i < count; ++i) {
        text += part;
    }
    return text;
}

/// `depth` elements, each inside the one before.
std::string Nested(std::size_t depth)
{
    return Repeated("<a>", depth) + Repeated("</a>", depth);
}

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
        // Each nested element costs the parser a recursion; elements side by side cost none.
        {"nested to the limit", Nested(SETTINGS_MAX_NESTING), true},
        {"nested one past the limit", Nested(SETTINGS_MAX_NESTING + 1), false},
        {"nested 50000 deep", Nested(50000), false},
        {"50000 start tags, never closed", Repeated("<a>", 50000), false},
        {"nested 50000 deep behind a NUL", "<S/>\0"s + Nested(50000), true},
        {"20000 elements side by side", "<S>" + Repeated("<a><b/></a>", 10000) + "</S>", true},
        {"50000 start tags in a comment", "<S><!--" + Nested(50000) + "--></S>", true},
        {"50000 start tags in CDATA", "<S><![CDATA[" + Nested(50000) + "]]></S>", true},
        {"50000 start tags in an attribute value", "<S a=\"" + Nested(50000) + "\"/>", true},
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
// The walk that counts how deep the parser would nest, against the parser itself

/// How deep the elements of the tree the parser built nest (the root counting 1). The parser
/// links every element it enters, also one it fails in, so this is how deep it recursed.
std::size_t TreeDepth(const TiXmlDocument& document)
{
    std::size_t deepest = 0;
    std::vector<std::pair<const TiXmlNode*, std::size_t>> pending{{&document, 0}};
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        for (const TiXmlNode* child = node->FirstChild(); child != nullptr;
             child = child->NextSibling()) {
            if (child->ToElement() != nullptr) {
                deepest = std::max(deepest, depth + 1);
                pending.emplace_back(child, depth + 1);
            }
        }
    }
    return deepest;
}

struct NestingCase {
    const char* name;
    std::string text;
    std::size_t depth;
};

// Each text holds markup a scan that does not read it the parser's way would count too shallow
// (or too deep, where the parser stops early).
TEST(ElementNesting, CountsAsDeepAsTheParserNests)
{
    const NestingCase cases[] = {
        {"empty and self-closing elements", "<a><b/><c x='1' /><d></d></a>", 2},
        {"start tags in a comment", "<a><!-- <b><c><d> --></a>", 1},
        {"start tags in CDATA", "<a><![CDATA[<b><c>]]></a>", 1},
        {"'<' and '>' in attribute values", R"(<a x='<b>' y="></a>"><c/></a>)", 2},
        {"processing instruction ends at its first '>', quotes or not",
         "<a><?pi '> <b><c/></b> '?></a>", 3},
        {"declaration value holding '>' and a comment opener",
         R"(<?xml version="> <!--"?><a><b><c/></b></a><!-- -->)", 3},
        {"entity reaching past a comment opener", "<a>&#<!--#65;<b><c/></b>--></a>", 3},
        {"two-byte character over '<' once a declaration chose UTF-8",
         "<?xml version=\"1.0\"?><a>\xC3<!--<b><c/></b>--></a>", 3},
        {"the same bytes without a declaration", "<a>\xC3<!--<b><c/></b>--></a>", 1},
        {"the same bytes in a declared single-byte encoding",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xC3<!--<b><c/></b>--></a>", 1},
        {"end tag with white space before '>'", "<a><b></b ><c><d/></c></a>", 3},
        {"the parser stops at text after the root", "<a/>text<b><c/></b>", 1},
        {"the parser stops at a mismatched end tag", "<a><b></a><c><d/></c></b></a>", 2},
        {"an element the parser fails in still counts", "<a><b x></b></a>", 2},
    };
    for (const NestingCase& test : cases) {
        TiXmlDocument document;
        document.Parse(test.text.c_str());
        EXPECT_EQ(TreeDepth(document), test.depth) << test.name;
        EXPECT_EQ(ElementNesting(test.text, SETTINGS_MAX_NESTING), test.depth) << test.name;
    }
}

// Texts of markup fragments in random order: the walk never counts shallower than the parser
// nests, and exactly as deep when the parser takes the text without an error.
TEST(ElementNesting, NeverCountsShallowerThanTheParser)
{
    const char* const fragments[] = {
        // elements, comments, CDATA, declarations, other markup
        "<a>", "<a>", "<a>", "</a>", "</a>", "<b x='1'>", "</b>", "</a >", "<c/>", "<!--", "-->",
        "<![CDATA[", "]]>", "<?xml version=\"1.0\"?>", "<?xml encoding='latin1'?>", "<?xml",
        " version=", " encoding=", "UTF-8", "<?pi ", "<!DOCTYPE a>",
        // loose pieces of markup, entities, multi-byte characters and a byte order mark
        "'", "\"", ">", "<", "/>", "=", "&#", "&#x", "41", ";", "&amp;", "&", "\xC3", "\xE2\x82",
        "\xEF\xBB\xBF", " ", "\n ", "x", "y=", "-", "]", "?"};
    std::mt19937 random(20261212);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(fragments) - 1);
    std::uniform_int_distribution<int> length(1, 40);
    int compared = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string bytes;
        for (int i = length(random); i > 0; --i) {
            bytes += fragments[pick(random)];
        }
        std::string text;
        if (!TextForParser(bytes, text)) {
            continue; // the parser would read past its end: it never gets such a text
        }
        TiXmlDocument document;
        document.Parse(text.c_str());
        const std::size_t parsed = TreeDepth(document);
        const std::size_t walked = ElementNesting(text, SETTINGS_MAX_NESTING);
        ASSERT_GE(walked, parsed) << text;
        if (!document.Error()) {
            ASSERT_EQ(walked, parsed) << text;
        }
        ++compared;
    }
    EXPECT_GT(compared, 15000);
}

// ---------------------------------------------------------------------------------------------
// product.xml and core.xml as the core reads them at start and writes core.xml back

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
TEST_F(SettingsFiles, PaddedFilesAreReadAndTooDeepOnesAreMalformed)
{
    const std::string padding(4096, '\0');
    const std::string product = R"(<S><Product Family="f" Version="7.1" /></S>)";
    const std::string memory = R"(<Vorn><Memory Throttling="0" />)";
    const FileCase cases[] = {
        {"product.xml padded with NUL bytes", "product.xml", product + "\n" + padding, "7.1", true},
        {"core.xml padded with NUL bytes", "core.xml", memory + "</Vorn>\n" + padding, "", false},
        {"core.xml padded with NUL bytes, no line end", "core.xml", memory + "</Vorn>" + padding,
         "", false},
        {"product.xml nested 50000 deep", "product.xml",
         R"(<S><Product Version="7.2" />)" + Nested(50000) + "</S>", "", true},
        {"core.xml nested 50000 deep", "core.xml", memory + Nested(50000) + "</Vorn>", "", true},
        {"product.xml nested to the limit", "product.xml",
         R"(<S><Product Version="7.3" />)" + Nested(SETTINGS_MAX_NESTING - 1) + "</S>", "7.3",
         true},
        {"core.xml nested one past the limit", "core.xml",
         memory + Nested(SETTINGS_MAX_NESTING) + "</Vorn>", "", true},
    };
    for (const FileCase& test : cases) {
        SCOPED_TRACE(test.name);
        std::filesystem::remove("product.xml");
        std::filesystem::remove("core.xml");
        Write(test.file, test.bytes);
        const std::string version = test.version.empty() ? GetCoreVersion() : test.version;
        CoreSettings settings;
        settings.coreVersion = GetCoreVersion();
        ReadSettings(settings);
        EXPECT_EQ(settings.coreVersion, version);
        EXPECT_EQ(settings.throttlingEnabled, test.throttling);

        WriteCoreSettings(settings);
        const std::string throttling = test.throttling ? "1" : "0";
        EXPECT_NE(Read("core.xml").find("Throttling=\"" + throttling + "\""), std::string::npos)
            << Read("core.xml");
        settings.throttlingEnabled = !test.throttling;
        ReadSettings(settings);
        EXPECT_EQ(settings.throttlingEnabled, test.throttling);
    }
}

} // namespace
