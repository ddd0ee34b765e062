// The log call's record, the level colours and the console line format.
#include "core/log_output.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

/// What the fake event entry saw in its last call. The entry is a plain function, so it
/// records into this file-scope state; each test resets it.
struct Capture {
    int calls = 0;
    _EventParmsIn in{};
    _EventParmsOut out{};
    std::string text; // the dataLength bytes at `data`, copied during the call
};
Capture capture;

constexpr int32_t FAKE_ENTRY_RESULT = 42;

int32_t FakeEntry(_EventParmsIn* in, _EventParmsOut* out)
{
    ++capture.calls;
    capture.in = *in;
    capture.out = *out;
    capture.text.assign(static_cast<const char*>(in->data), in->dataLength);
    return FAKE_ENTRY_RESULT;
}

template <std::size_t N> bool AllZero(const uint8_t (&bytes)[N])
{
    for (uint8_t byte : bytes) {
        if (byte != 0) {
            return false;
        }
    }
    return true;
}

struct MessageCase {
    uint32_t sourceId;
    int32_t level;
    std::string message;
    std::string delivered; // text the record carries, without its NUL
};

TEST(LogMessage, RaisesOneLogRecordThroughTheEntry)
{
    // The 600-character message is much longer than the record can carry, so it checks the cut.
    const std::string longMessage(600, 'x');
    // The lengths 510, 511, 512 and 600 show the text is cut to 511 characters: 512 'c' characters
    // arrive as 511, and dataLength is 512 with the NUL. The level -7 and the source 0x00470000
    // must pass through unchanged.
    const std::vector<MessageCase> cases = {
        {CORE_SOURCE_ID, LOG_LEVEL_WARNING, "disk full", "disk full"},
        {0x00470000u, LOG_LEVEL_DETAIL, "", ""},
        {CORE_SOURCE_ID, LOG_LEVEL_ERROR, std::string(510, 'a'), std::string(510, 'a')},
        {CORE_SOURCE_ID, LOG_LEVEL_INFO, std::string(511, 'b'), std::string(511, 'b')},
        {CORE_SOURCE_ID, LOG_LEVEL_INFO, std::string(512, 'c'), std::string(511, 'c')},
        {CORE_SOURCE_ID, -7, longMessage, longMessage.substr(0, 511)},
    };
    for (const MessageCase& message : cases) {
        SCOPED_TRACE("message of " + std::to_string(message.message.size()) + " characters");
        // Reset, so the count and the copied structs come from this call only.
        capture = Capture{};
        const int32_t result =
            LogMessage(message.sourceId, FakeEntry, message.level, "%s", message.message.c_str());
        EXPECT_EQ(result, FAKE_ENTRY_RESULT);
        // This is an ASSERT, so a missing or repeated call stops here instead of checking a stale
        // capture.
        ASSERT_EQ(capture.calls, 1);

        EXPECT_EQ(capture.in.size, sizeof(_EventParmsIn)); // 184 on i386
        EXPECT_EQ(capture.in.version, 1u);
        EXPECT_EQ(capture.in.requestId, 0u);
        // Every byte the log call does not name is zero.
        EXPECT_TRUE(AllZero(capture.in.reserved1));
        EXPECT_TRUE(AllZero(capture.in.reserved2));
        EXPECT_EQ(capture.in.syncPoint, 0u);
        EXPECT_TRUE(AllZero(capture.in.reserved3));
        // dataLength counts the NUL: "disk full" has 9 characters, so 10 are expected.
        EXPECT_EQ(capture.in.dataLength, message.delivered.size() + 1);
        EXPECT_EQ(capture.in.eventClass, 0x40u);
        EXPECT_EQ(capture.in.dataType, 0x1000002u);
        EXPECT_EQ(capture.in.level, message.level);
        EXPECT_EQ(capture.in.sourceId, message.sourceId);
        // The copied text holds dataLength bytes, so the expectation carries the NUL too.
        EXPECT_EQ(capture.text, message.delivered + std::string(1, '\0'));

        // The out struct is checked as the entry saw it, with result still 0 when the call was
        // made.
        EXPECT_EQ(capture.out.size, 12u);
        EXPECT_EQ(capture.out.version, 1u);
        EXPECT_EQ(capture.out.result, 0);
    }
}

TEST(LogMessage, NullEntryDoesNothing)
{
    // With no entry, the call returns 0 and nothing is raised.
    EXPECT_EQ(LogMessage(CORE_SOURCE_ID, nullptr, LOG_LEVEL_ERROR, "%s", "lost"), 0);
}

std::tm TimeOfDay(int hours, int minutes, int seconds)
{
    // Value-initialised, so every field other than the three set here is zero.
    std::tm time{};
    time.tm_hour = hours;
    time.tm_min = minutes;
    time.tm_sec = seconds;
    return time;
}

std::string Format(bool colored, const std::tm& time, const char* name, int32_t level,
                   const char* text)
{
    // The 64 extra bytes leave room for the time, the name column and the colour escapes around
    // the text.
    char line[LOG_BUFFER_SIZE + 64];
    const int length = FormatLogLine(line, sizeof(line), colored, time, name, level, text);
    EXPECT_GE(length, 0);
    // A returned length equal to strlen shows the line was not cut.
    EXPECT_EQ(static_cast<std::size_t>(length), std::strlen(line));
    return line;
}

TEST(LogOutput, LevelsChooseTheirColour)
{
    struct LevelCase {
        int32_t level;
        int code; // -1: printed plain
    };
    // The ranges are 0 to 24 for code 5, 25 to 49 for 2, 50 to 74 for 3, and 75 to 100 for 1; any
    // level outside 0 to 100 prints plain.
    const std::vector<LevelCase> cases = {
        {0, 5},  {24, 5},  {25, 2},   {49, 2},  {50, 3},         {74, 3},         {75, 1},
        {99, 1}, {100, 1}, {101, -1}, {-1, -1}, {INT32_MIN, -1}, {INT32_MAX, -1},
    };
    const std::tm time = TimeOfDay(12, 34, 56);
    for (const LevelCase& level : cases) {
        SCOPED_TRACE("level " + std::to_string(level.level));
        EXPECT_EQ(LogColorCode(level.level), level.code);
        // In the coloured form, the level's code (3 gives "\x1b[33m") goes before the time, code
        // 36 before the name column, and a reset before the text.
        const std::string expected = level.code < 0 ? std::string("12:34:56 core   text\n")
                                                    : "\x1b[3" + std::to_string(level.code) +
                                                          "m12:34:56\x1b[36m core  \x1b[0m text\n";
        EXPECT_EQ(Format(true, time, "core", level.level, "text"), expected);
        // Without colour every level prints plain.
        EXPECT_EQ(Format(false, time, "core", level.level, "text"), "12:34:56 core   text\n");
    }
}

TEST(LogOutput, NameColumnIsSixCharactersWide)
{
    struct NameCase {
        const char* name;
        const char* column;
    };
    // The name is padded with spaces or cut to six characters: "abcdefghi" becomes "abcdef", and
    // an empty name gives six spaces.
    const std::vector<NameCase> cases = {
        {"core", "core  "},   {"?", "?     "}, {"abcdefghi", "abcdef"},
        {"sixsix", "sixsix"}, {"", "      "},
    };
    const std::tm time = TimeOfDay(1, 2, 3);
    for (const NameCase& name : cases) {
        SCOPED_TRACE(std::string("name \"") + name.name + "\"");
        EXPECT_EQ(Format(false, time, name.name, LOG_LEVEL_INFO, "started"),
                  std::string("01:02:03 ") + name.column + " started\n");
        EXPECT_EQ(Format(true, time, name.name, LOG_LEVEL_WARNING, "started"),
                  std::string("\x1b[33m01:02:03\x1b[36m ") + name.column + "\x1b[0m started\n");
    }
}

TEST(LogOutput, LineIsCutToTheBufferLikeSnprintf)
{
    // Ten bytes hold only nine characters and the NUL.
    char line[10];
    const int length =
        FormatLogLine(line, sizeof(line), false, TimeOfDay(23, 59, 59), "core", 0, "text");
    // The result is the full line length of 21, as snprintf reports it, not the 9 characters
    // written.
    EXPECT_EQ(length, static_cast<int>(std::strlen("23:59:59 core   text\n")));
    EXPECT_STREQ(line, "23:59:59 ");
}

} // namespace
