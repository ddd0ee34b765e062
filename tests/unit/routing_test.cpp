// Subscription matching: the two folds of dataType and the test against a plugin's masks.
#include "events/routing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Formats a value as 0x followed by uppercase hex digits. The tests compare these strings instead
// of the raw numbers so a failure prints both sides as bit patterns; for example, 4261412864
// appears as 0xFE000000.
std::string Hex(uint32_t value)
{
    std::ostringstream text;
    text << "0x" << std::hex << std::uppercase << value;
    return text.str();
}

// One input dataType and the key that the fold under test must produce from it.
struct FoldCase {
    uint32_t dataType;
    uint32_t key;
};

// The expectations pin down this fold: bits 24–30 move up one place to 25–31, bit 31 is dropped,
// bit 24 ends clear, and the low 24 bits pass through. For example, 0x7F000000 becomes 0xFE000000,
// and 0xFFFFFFFF becomes 0xFEFFFFFF.
TEST(Routing, DeliveryKeyMovesTheTopBitsUp)
{
    const std::vector<FoldCase> cases = {
        {0x01000002u, 0x02000002u}, // a core log line
        {0x01000010u, 0x02000010u}, // a core document
        {0x80000000u, 0x00000000u}, // bit 31 dropped
        {0x7F000000u, 0xFE000000u}, {0x01000000u, 0x02000000u},
        {0x00FFFFFFu, 0x00FFFFFFu}, // low 24 bits unchanged
        {0xFFFFFFFFu, 0xFEFFFFFFu}, // bit 24 cleared
    };
    for (const FoldCase& fold : cases) {
        SCOPED_TRACE("dataType " + Hex(fold.dataType));
        EXPECT_EQ(Hex(DeliveryKey(fold.dataType)), Hex(fold.key));
    }
}

// The top byte moves down one place onto bits 23–30 and is ORed over the unchanged low 24 bits.
// For example, 0xFF000000 gives 0x7F800000, and with 0x00FFFFFF added the result is 0x7FFFFFFF.
TEST(Routing, BroadcastKeyMovesTheTopByteDown)
{
    const std::vector<FoldCase> cases = {
        {0x01000002u, 0x00800002u}, {0x80000000u, 0x40000000u}, {0xFF000000u, 0x7F800000u},
        {0x01000000u, 0x00800000u}, {0x00FFFFFFu, 0x00FFFFFFu}, {0x02000001u, 0x01000001u},
        {0xFFFFFFFFu, 0x7FFFFFFFu},
    };
    for (const FoldCase& fold : cases) {
        SCOPED_TRACE("dataType " + Hex(fold.dataType));
        EXPECT_EQ(Hex(BroadcastKey(fold.dataType)), Hex(fold.key));
    }
}

// Class bits listed in mask order, so classBits[i] picks masks[i]. 0x100 and 0x200 are absent,
// which is why the last entry is 0x400.
TEST(Routing, EachRoutedClassBitSelectsItsOwnMask)
{
    const uint32_t classBits[EVENT_MASK_COUNT] = {0x1,  0x2,  0x4,  0x8,  0x10,
                                                  0x20, 0x40, 0x80, 0x400};
    const uint32_t key = 0x02000002u;
    for (int maskIndex = 0; maskIndex < EVENT_MASK_COUNT; ++maskIndex) {
        // Only masks[maskIndex] holds the key; every other mask stays zero. A zero mask cannot
        // hold a nonzero key, so only the class whose bit selects that mask may match.
        uint32_t masks[EVENT_MASK_COUNT] = {};
        masks[maskIndex] = key;
        for (int classIndex = 0; classIndex < EVENT_MASK_COUNT; ++classIndex) {
            SCOPED_TRACE("mask " + std::to_string(maskIndex) + ", class " +
                         Hex(classBits[classIndex]));
            // Expected to match only on the diagonal, where the class bit and the filled mask
            // share an index.
            EXPECT_EQ(MaskTest(classBits[classIndex], key).Matches(masks), maskIndex == classIndex);
        }
    }
}

// A match needs one set, routed class bit whose own mask covers every bit of the key.
TEST(Routing, MatchesWhenOneClassMaskHoldsTheWholeKey)
{
    struct MatchCase {
        const char* what;
        uint32_t masks[EVENT_MASK_COUNT];
        uint32_t eventClass;
        uint32_t key;
        bool matches;
    };
    // An empty mask list leaves all masks zero. Key 0 then fits any selected mask, so those cases
    // test only which class bits select a mask at all.
    const std::vector<MatchCase> cases = {
        {"key 0 fits a zero mask", {}, 0x1, 0, true},
        {"key 0 fits the zero mask of the last class bit", {}, 0x400, 0, true},
        {"an unrouted class never matches", {}, 0x4000, 0, false},
        {"the config bit alone never matches", {}, 0x100, 0, false},
        {"the release bit is not routed", {}, 0x200, 0, false},
        {"bits 0x800 and up are not routed", {}, 0x800 | 0x1000 | 0x2000, 0, false},
        {"no class at all", {}, 0, 0, false},
        {"one of several class bits suffices",
         {0, 0, 0, 0, 0, 0, 0x02000002u, 0, 0},
         0x41,
         0x02000002u,
         true},
        {"the config bit beside a routed bit", {0, 0, 0, 0, 0, 0, 0x2, 0, 0}, 0x140, 0x2, true},
        {"a key bit outside the mask", {0, 0, 0, 0, 0, 0, 0x2, 0, 0}, 0x40, 0x02000002u, false},
        {"the mask of a class bit that is not set",
         {0, 0, 0, 0, 0, 0, 0x02000002u, 0, 0},
         0x1,
         0x02000002u,
         false},
        {"a mask wider than the key", {0xFFFFFFFFu}, 0x1, 0x12345678u, true},
        {"bits split over two masks do not add up",
         {0x2, 0, 0, 0, 0, 0, 0x02000000u, 0, 0},
         0x41,
         0x02000002u,
         false},
    };
    for (const MatchCase& match : cases) {
        SCOPED_TRACE(match.what);
        EXPECT_EQ(MaskTest(match.eventClass, match.key).Matches(match.masks), match.matches);
    }
}

} // namespace
