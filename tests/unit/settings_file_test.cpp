// Which settings files are handed to the XML parser: none it would read past the end of.
#include "config/settings.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct GuardCase {
    const char* name;
    std::string bytes;
    bool handedOver;
};

TEST(SettingsFile, ParserGetsOnlyFilesItStaysInside)
{
    using namespace std::string_literals;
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
        {"NUL inside", "<S>\0<S a=\"x\"/>"s, false},
        {"NUL at the end", "<S/>\0"s, false},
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

} // namespace
