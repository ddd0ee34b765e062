// Event routing of the real binary, seen through copies of the test plugin: which plugins an
// event reaches and in what order, what a Write carries, configuration documents, buffers that
// plugins keep and give back, the stream gate, requests answered from request threads, and what
// a stop does to all of these. Buffer lifetimes are checked by reading kept buffers late: a
// buffer freed too early is a use-after-free report on the sanitizer trees. The tests learn that
// a plugin has reached a point from its "note" lines on standard error, a stream, and read the
// journal only once the core has ended.
#include "events/event_abi.h"
#include "plugins/plugin_abi.h"
#include "tests/integration/core_process.h"
#include "tests/integration/core_steps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

namespace coretest {
namespace {

using namespace std::chrono_literals;

/// Masks 0 to 8 all set to `mask`, as script lines.
std::string AllMasks(const char* mask)
{
    std::string lines;
    for (int index = 0; index < EVENT_MASK_COUNT; ++index) {
        lines += "mask " + std::to_string(index) + " " + mask + "\n";
    }
    return lines;
}

std::string Hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%X", value);
    return text;
}

/// Journal entries of `stem` (any stem when empty) for `call`, in order.
std::vector<JournalEntry> EntriesOf(const std::vector<JournalEntry>& journal,
                                    const std::string& stem, const std::string& call)
{
    std::vector<JournalEntry> found;
    for (const auto& entry : journal) {
        if ((stem.empty() || entry.stem == stem) && entry.call == call) {
            found.push_back(entry);
        }
    }
    return found;
}

/// The one "raised" entry of `stem` with `tag`; fails the test when there is not exactly one.
JournalEntry RaisedTagged(const std::vector<JournalEntry>& journal, const std::string& stem,
                          const std::string& tag)
{
    std::vector<JournalEntry> found;
    for (const auto& entry : EntriesOf(journal, stem, "raised")) {
        if (entry.Field("tag") == tag) {
            found.push_back(entry);
        }
    }
    EXPECT_EQ(found.size(), 1u) << stem << " raised tag=" << tag;
    return found.empty() ? JournalEntry{} : found.front();
}

/// Results of every "raised" entry of `stem` with `tag`, in order.
std::vector<std::string> ResultsOf(const std::vector<JournalEntry>& journal,
                                   const std::string& stem, const std::string& tag)
{
    std::vector<std::string> results;
    for (const auto& entry : EntriesOf(journal, stem, "raised")) {
        if (entry.Field("tag") == tag) {
            results.push_back(entry.Field("result"));
        }
    }
    return results;
}

/// Payload texts of the Writes `stem` received, in order.
std::vector<std::string> WrittenTexts(const std::vector<JournalEntry>& journal,
                                      const std::string& stem)
{
    std::vector<std::string> texts;
    for (const auto& entry : EntriesOf(journal, stem, "Write")) {
        texts.push_back(entry.Field("text"));
    }
    return texts;
}

/// Index of the first entry whose line contains `text`, or -1.
int IndexOfLine(const std::vector<JournalEntry>& journal, const std::string& text)
{
    for (std::size_t i = 0; i < journal.size(); ++i) {
        if (journal[i].line.find(text) != std::string::npos) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Routing of queued events by subscription masks

struct RoutingCase {
    const char* name;
    uint32_t eventClass;
    uint32_t dataType;
    std::vector<std::string> receivers; // in list order
};

CORETEST_PRINT_AS_NAME(RoutingCase);
class QueuedRouting : public testing::TestWithParam<RoutingCase> {};

// One sender raises one event; the receivers are fixed:
//   z  id 0x60000, so first in the list although loaded last; writes; every mask 0
//   a  writes; every mask 0
//   b  writes; class 0x2 mask 0x04000F00
//   c  does not write; every mask all ones
//   d  writes; class 0x400 mask all ones
//   s  the sender; writes; class 0x2 mask 0x02000100
// The delivery key moves dataType bits 24 to 30 up one bit and drops bit 31.
TEST_P(QueuedRouting, ReachesEveryMatchingWriterInListOrder)
{
    const auto& param = GetParam();
    CoreProcess core;
    core.AddPlugin("a.so", "write 1\nshow_payload 1\n");
    core.AddPlugin("b.so", "write 1\nmask 1 04000F00\nshow_payload 1\n");
    core.AddPlugin("c.so", AllMasks("FFFFFFFF") + "show_payload 1\n");
    core.AddPlugin("d.so", "write 1\nmask 8 FFFFFFFF\nshow_payload 1\n");
    core.AddPlugin("s.so", "write 1\nmask 1 02000100\nshow_payload 1\nraise open class=" +
                               Hex(param.eventClass) + " type=" + Hex(param.dataType) +
                               " tag=routed text=routed\n");
    core.AddPlugin("z.so", "id 0x60000\nwrite 1\nshow_payload 1\n");
    ASSERT_TRUE(RunAndStop(core));

    const auto journal = core.Journal();
    EXPECT_EQ(RaisedTagged(journal, "s", "routed").Field("result"), "0");
    std::vector<std::string> receivers;
    for (const auto& entry : EntriesOf(journal, "", "Write")) {
        if (entry.Field("text") == "routed") {
            receivers.push_back(entry.stem);
        }
    }
    EXPECT_EQ(receivers, param.receivers) << core.Diagnostics();
}

INSTANTIATE_TEST_SUITE_P(
    EventRouting, QueuedRouting,
    testing::Values(
        // Key 0 is in every mask, even a mask of 0; only the writers take it, in list order.
        RoutingCase{"TopBitGivesKeyZero", 0x2, 0x80000000, {"z", "a", "b", "d", "s"}},
        RoutingCase{"KeyZeroWithoutRoutedClassBit", 0x4000, 0x80000000, {}},
        RoutingCase{"LowBitsWithinTheMask", 0x2, 0x100, {"b", "s"}},
        RoutingCase{"LowBitsOutsideOneMask", 0x2, 0x800, {"b"}},
        RoutingCase{"ClassBitSelectsItsOwnMask", 0x400, 0x100, {"d"}},
        RoutingCase{"AnyClassBitMayMatch", 0x402, 0x100, {"b", "d", "s"}},
        RoutingCase{"Bit25MovesToBit26", 0x2, 0x2000000, {"b"}},
        RoutingCase{"Bit24MovesToBit25", 0x2, 0x1000100, {"s"}}),
    CaseName());

struct CoreLogCase {
    const char* name;
    const char* mask; // class 0x40
    bool receives;
};

CORETEST_PRINT_AS_NAME(CoreLogCase);
class CoreLogLines : public testing::TestWithParam<CoreLogCase> {};

// The core's own log lines (dataType 0x1000002, delivery key 0x2000002) reach a mask holding the
// key, at levels 25, 50 and 100 and never at level 0; start-up lines wait for the loop.
TEST_P(CoreLogLines, ReachAMaskHoldingTheFoldedKeyAboveLevelZero)
{
    CoreProcess core;
    core.WriteFile("bin/plugins/bad.so", "not a shared object\n"); // level 100
    core.AddPlugin("dup1.so", "id 0x5150000\n");
    core.AddPlugin("dup2.so", "id 0x5150000\n"); // refused at level 50
    core.AddPlugin("listener.so", std::string("write 1\nmask 6 ") + GetParam().mask +
                                      "\nnote write times=100 text=got\n");
    core.Start();
    ASSERT_TRUE(core.WaitForOutput(STARTED)) << core.Diagnostics();
    // The start line is printed before it is queued, and refused if the stop comes in between.
    if (GetParam().receives) {
        ASSERT_TRUE(core.WaitForStderr("listener got payload=" + STARTED)) << core.Diagnostics();
    }
    ASSERT_TRUE(StopCore(core));

    // Every line the core printed above level 0 (not magenta) before stopping, in order.
    std::vector<std::string> printed;
    for (const auto& line : core.LogLines()) {
        if (line.text == STOPPING) {
            break;
        }
        if (line.name == "core  " && line.colour >= 0 && line.colour != 5) {
            printed.push_back(line.text);
        }
    }
    ASSERT_GE(printed.size(), 3u) << core.Diagnostics();

    std::vector<std::string> received;
    std::vector<std::string> levels;
    for (const auto& entry : EntriesOf(core.Journal(), "listener", "Write")) {
        EXPECT_EQ(entry.Field("source"), "0x80000000") << entry.line;
        EXPECT_EQ(entry.Field("class"), "0x40") << entry.line;
        EXPECT_EQ(entry.Field("type"), "0x1000002") << entry.line;
        received.push_back(entry.Field("text"));
        levels.push_back(entry.Field("level"));
    }
    if (!GetParam().receives) {
        EXPECT_TRUE(received.empty()) << core.Diagnostics();
        return;
    }
    EXPECT_EQ(received, printed) << core.Diagnostics();
    for (const char* level : {"100", "50", "25"}) {
        EXPECT_NE(std::find(levels.begin(), levels.end(), level), levels.end())
            << "level " << level << "\n"
            << core.Diagnostics();
    }
    EXPECT_EQ(std::find(levels.begin(), levels.end(), "0"), levels.end());
}

INSTANTIATE_TEST_SUITE_P(EventRouting, CoreLogLines,
                         testing::Values(CoreLogCase{"FoldedKey", "2000002", true},
                                         CoreLogCase{"AllBits", "FFFFFFFF", true},
                                         CoreLogCase{"UnfoldedType", "1000002", false},
                                         CoreLogCase{"TextBitOnly", "2", false}),
                         CaseName());

// Events raised at Load, at Open and on a reader thread all wait for the dispatch loop, which
// delivers them in the order they were raised, only after every plugin is open.
TEST(EventRouting, StartUpEventsAreDeliveredInOrderOnceTheLoopRuns)
{
    CoreProcess core;
    core.AddPlugin("p.so", "reader 1\n"
                           "raise load class=2 type=100 text=p-load\n"
                           "raise open class=2 type=100 text=p-open\n"
                           "raise reader class=2 type=100 text=p-reader\n"
                           "note reader text=raised from its reader\n");
    core.AddPlugin("q.so", "raise load class=2 type=100 text=q-load\n"
                           "raise open class=2 type=100 text=q-open\n");
    core.AddPlugin("r.so", "write 1\nmask 1 100\nshow_payload 1\n");
    core.Start();
    ASSERT_TRUE(core.WaitForOutput(STARTED)) << core.Diagnostics();
    ASSERT_TRUE(core.WaitForStderr("p raised from its reader")) << core.Diagnostics();
    ASSERT_TRUE(StopCore(core));

    const auto journal = core.Journal();
    EXPECT_EQ(WrittenTexts(journal, "r"),
              (std::vector<std::string>{"p-load", "q-load", "p-open", "q-open", "p-reader"}))
        << core.Diagnostics();
    EXPECT_GT(IndexOf(journal, "r", "Write"), IndexOf(journal, "r", "Open")) << core.Diagnostics();
}

// A plugin without a Write export that asks for writes and takes every event is passed over;
// the plugins on either side of it in the list still receive.
TEST(EventRouting, PluginWithoutWriteIsPassedOverAndOthersStillReceive)
{
    CoreProcess core;
    core.AddPlugin("a-first.so", "write 1\nmask 1 100\nshow_payload 1\n");
    core.AddPlugin("bare.so", "write 1\n" + AllMasks("FFFFFFFF"), PluginFolder::Plugins,
                   PluginBinary::LoadOnly);
    core.AddPlugin("z-last.so", "write 1\nmask 1 100\nshow_payload 1\n"
                                "raise open class=2 type=100 text=around\n"
                                "raise open class=2 type=100 text=again\n");
    ASSERT_TRUE(RunAndStop(core));

    const auto journal = core.Journal();
    EXPECT_EQ(CallsOf(journal, "bare"), (std::vector<std::string>{"Load"})) << core.Diagnostics();
    for (const char* stem : {"a-first", "z-last"}) {
        EXPECT_EQ(WrittenTexts(journal, stem), (std::vector<std::string>{"around", "again"}))
            << stem << "\n"
            << core.Diagnostics();
    }
}

// ---------------------------------------------------------------------------------------------
// What a Write carries

/// Hex of the bytes the core does not name, as the plugin fills them from `first` on.
std::string UnnamedBytes(uint8_t first)
{
    const std::size_t count = sizeof(_EventParmsIn::reserved1) + sizeof(_EventParmsIn::reserved2) +
                              sizeof(_EventParmsIn::reserved3);
    std::string hex;
    for (std::size_t i = 0; i < count; ++i) {
        char byte[3];
        std::snprintf(byte, sizeof byte, "%02X", static_cast<unsigned>((first + i) & 0xFF));
        hex += byte;
    }
    return hex;
}

// Bytes 8 to 183 of the event reach the receiver unchanged: the dataType unfolded, the level and
// sync byte of an event that is neither a log line nor gated, and every byte the core does not
// name. Only `data` differs: the receiver gets the core's copy, not the sender's buffer. Every
// receiver gets a record of its own: one that spoils its record changes nothing for the next.
TEST(WriteRecord, CarriesTheEventUnchangedWithTheCoresCopy)
{
    CoreProcess core;
    core.AddPlugin("s.so", "id 0x5A0000\nraise open class=2 type=1000300 level=-7 sync=9 fill=31 "
                           "tag=carried text=carried payload\n");
    core.AddPlugin("q.so", "write 1\nmask 1 2000300\nshow_payload 1\nscribble 1\n");
    core.AddPlugin("r.so", "write 1\nmask 1 2000300\nshow_payload 1\n");
    ASSERT_TRUE(RunAndStop(core));

    const auto journal = core.Journal();
    const auto raised = RaisedTagged(journal, "s", "carried");
    EXPECT_EQ(raised.Field("result"), "0");
    for (const char* receiver : {"q", "r"}) {
        SCOPED_TRACE(receiver);
        const auto writes = EntriesOf(journal, receiver, "Write");
        ASSERT_EQ(writes.size(), 1u) << core.Diagnostics();
        const auto& write = writes.front();
        EXPECT_EQ(write.Field("in"), std::to_string(sizeof(_WriteParmsIn)) + "/1");
        EXPECT_EQ(write.Field("class"), "0x2");
        EXPECT_EQ(write.Field("type"), "0x1000300");
        EXPECT_EQ(write.Field("source"), "0x5A0000");
        EXPECT_EQ(write.Field("req"), "0");
        EXPECT_EQ(write.Field("len"), "16");
        EXPECT_EQ(write.Field("level"), "-7");
        EXPECT_EQ(write.Field("sync"), "9");
        EXPECT_EQ(write.Field("reserved"), UnnamedBytes(0x31)) << write.line;
        EXPECT_EQ(write.Field("text"), "carried payload");
        EXPECT_NE(write.Field("data"), raised.Field("buffer")) << "the sender's own buffer";
    }
}

// ---------------------------------------------------------------------------------------------
// Configuration events

// The settings and plugin-list documents go to every plugin by IOCTL command 2, in list order,
// and to none by Write, whatever its masks.
TEST(ConfigEvents, CoreDocumentsReachEveryPluginByIoctlOnly)
{
    CoreProcess core;
    core.AddPlugin("a.so", "write 1\n" + AllMasks("FFFFFFFF"));
    core.AddPlugin("b.so");
    core.AddPlugin("c.so", "write 1\n");
    ASSERT_TRUE(RunAndStop(core));

    const auto journal = core.Journal();
    std::vector<std::string> stems;
    std::vector<std::string> texts;
    for (const auto& entry : EntriesOf(journal, "", "IOCTL")) {
        if (entry.Field("cmd") == "2") {
            stems.push_back(entry.stem);
            texts.push_back(entry.Field("text"));
        }
    }
    ASSERT_EQ(stems, (std::vector<std::string>{"a", "b", "c", "a", "b", "c"}))
        << core.Diagnostics();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(texts[i], texts[i - i % 3]) << "one document, the same text for every plugin";
        EXPECT_EQ(texts[i].rfind("<?xml", 0), 0u) << texts[i];
    }
    EXPECT_NE(texts[0], texts[3]) << "two different documents";
    for (const auto& entry : EntriesOf(journal, "", "Write")) {
        EXPECT_NE(entry.Field("class"), "0x100") << entry.line;
        EXPECT_NE(entry.Field("type"), "0x1000010") << entry.line;
    }
}

struct PluginConfigCase {
    const char* name;
    const char* senderScript;
    uint32_t eventClass;
    bool senderWrite;
};

CORETEST_PRINT_AS_NAME(PluginConfigCase);
class PluginConfig : public testing::TestWithParam<PluginConfigCase> {};

// A configuration event raised by a plugin goes by IOCTL to every other plugin, matching or not
// (and then never also by Write); the sender gets it by Write only if it matches and writes.
TEST_P(PluginConfig, ReachesOthersByIoctlAndTheSenderByWriteIfItMatches)
{
    const auto& param = GetParam();
    CoreProcess core;
    core.AddPlugin("s.so", std::string("id 0x5B0000\nshow_payload 1\n") + param.senderScript +
                               "raise open class=" + Hex(param.eventClass) +
                               " type=100 text=cfg\n");
    core.AddPlugin("x.so", "write 1\n" + AllMasks("FFFFFFFF") + "show_payload 1\n");
    core.AddPlugin("y.so");
    ASSERT_TRUE(RunAndStop(core));

    const auto journal = core.Journal();
    const auto count = [&](const std::string& stem, const std::string& call) {
        const auto entries = EntriesOf(journal, stem, call);
        return std::count_if(entries.begin(), entries.end(), [](const JournalEntry& entry) {
            return entry.Field("text") == "cfg";
        });
    };
    EXPECT_EQ(count("x", "IOCTL"), 1) << core.Diagnostics();
    EXPECT_EQ(count("y", "IOCTL"), 1) << core.Diagnostics();
    EXPECT_EQ(count("x", "Write"), 0) << core.Diagnostics();
    EXPECT_EQ(count("s", "IOCTL"), 0) << core.Diagnostics();
    EXPECT_EQ(count("s", "Write"), param.senderWrite ? 1 : 0) << core.Diagnostics();
}

INSTANTIATE_TEST_SUITE_P(
    ConfigEvents, PluginConfig,
    testing::Values(
        PluginConfigCase{"SenderMatchesAndWrites", "write 1\nmask 1 100\n", 0x102, true},
        PluginConfigCase{"SenderDoesNotWrite", "mask 1 100\n", 0x102, false},
        PluginConfigCase{"SenderMaskMisses", "write 1\nmask 1 200\n", 0x102, false},
        PluginConfigCase{"NoRoutedClassBit", "write 1\nmask 1 FFFFFFFF\n", 0x100, false}),
    CaseName());

// ---------------------------------------------------------------------------------------------
// Buffers kept by plugins

struct KeptBufferCase {
    const char* name;
    std::vector<std::pair<const char*, std::string>> plugins; // file name, script
    int peeks; // "peeked" lines expected, each reading the first event's text
};

CORETEST_PRINT_AS_NAME(KeptBufferCase);
class KeptBuffer : public testing::TestWithParam<KeptBufferCase> {};

// The sender raises "kept" (type 0x100) and then "next" (type 0x200). Plugins keep the first
// buffer, read it after the loop has moved on and give it back in various ways. A buffer freed
// while still held is read after free (reported on the sanitizer trees, garbage otherwise); a
// buffer never freed after its last release is a leak there. No buffer is left over for the
// leak report.
TEST_P(KeptBuffer, StaysAliveUntilItsLastHolderLetsGo)
{
    const auto& param = GetParam();
    CoreProcess core;
    core.AddPlugin("sender.so", "raise open class=2 type=100 text=kept\n"
                                "raise open class=2 type=200 text=next\n");
    for (const auto& [fileName, script] : param.plugins) {
        core.AddPlugin(fileName, script);
    }
    ASSERT_TRUE(RunAndStop(core));

    const auto journal = core.Journal();
    const auto peeks = EntriesOf(journal, "", "peeked");
    EXPECT_EQ(static_cast<int>(peeks.size()), param.peeks) << core.Diagnostics();
    for (const auto& peek : peeks) {
        EXPECT_EQ(peek.Field("text"), "kept") << peek.line;
        EXPECT_EQ(peek.Field("len"), "5") << peek.line;
    }
    for (const auto& released : EntriesOf(journal, "", "released")) {
        EXPECT_EQ(released.Field("count"), "1") << released.line;
        EXPECT_EQ(released.Field("accepted"), released.Field("sent")) << released.line;
    }
    for (const auto& released : EntriesOf(journal, "", "released-delivered")) {
        EXPECT_EQ(released.Field("result"), "0") << released.line;
    }
    // Whoever else received the first buffer read it intact.
    for (const auto& write : EntriesOf(journal, "", "Write")) {
        if (write.Field("type") == "0x100") {
            EXPECT_EQ(write.Field("text"), "kept") << write.line;
        }
    }
    EXPECT_TRUE(LinesMentioning(core, "leaked by plugin").empty()) << core.Diagnostics();
}

const std::string KEEPS_FIRST = "write 1\nmask 1 300\nshow_payload 1\nretain_writes 1\n";

INSTANTIATE_TEST_SUITE_P(
    PayloadHolders, KeptBuffer,
    testing::Values(
        // Read at the next Write, then given back.
        KeptBufferCase{"ReadAtTheNextWrite",
                       {{"keeper.so", KEEPS_FIRST + "peek write skip=1\nrelease write skip=1\n"}},
                       1},
        // Read on the worker thread once another plugin has had the next event, then given back
        // from there.
        KeptBufferCase{"ReadFromTheWorkerThread",
                       {{"keeper.so", "worker 1\nwrite 1\nmask 1 100\nshow_payload 1\n"
                                      "retain_writes 1\n"
                                      "await worker 20000 marker Write\n"
                                      "peek worker\nrelease worker\n"},
                        {"marker.so", "write 1\nmask 1 200\nshow_payload 1\n"}},
                       1},
        // Two holders: the first gives it back, the second (later in the list) still reads it.
        KeptBufferCase{"TwoHoldersSecondReadsAfterFirstRelease",
                       {{"k1.so", KEEPS_FIRST + "release write skip=1\n"},
                        {"k2.so", KEEPS_FIRST + "peek write skip=1\nrelease write skip=1\n"}},
                       1},
        // Given back twice by its only holder: freed once.
        KeptBufferCase{"ReleasedTwiceBySoleHolder",
                       {{"keeper.so", KEEPS_FIRST + "release write skip=1 twice=1\n"}},
                       0},
        // Given back twice by one holder: the other holder's hold stays.
        KeptBufferCase{"ReleasedTwiceWhileAnotherHolds",
                       {{"k1.so", KEEPS_FIRST + "release write skip=1 twice=1\n"},
                        {"k2.so", KEEPS_FIRST + "peek write skip=1\nrelease write skip=1\n"}},
                       1},
        // Given back inside the Write that delivered it, answering retain 0: the plugins after
        // it in the list still get it intact, and it is freed once.
        KeptBufferCase{"ReleasedInsideTheDeliveringWrite",
                       {{"k1.so", "write 1\nmask 1 100\nshow_payload 1\nrelease_delivered write\n"},
                        {"k2.so", "write 1\nmask 1 100\nshow_payload 1\n"}},
                       0}),
    CaseName());

// Buffers a plugin keeps and never gives back are reported once the core is gone: one level-0
// line per buffer after the stopping line, the holder as eight upper-case hex digits.
TEST(PayloadHolders, BuffersNeverGivenBackAreReportedAtShutdown)
{
    CoreProcess core;
    core.AddPlugin("keeper.so",
                   "id 0xABCD\nwrite 1\nmask 1 100\nshow_payload 1\nretain_writes 2\n");
    core.AddPlugin("sender.so", "raise open class=2 type=100 text=one\n"
                                "raise open class=2 type=100 text=two\n"
                                "raise open class=2 type=100 text=three\n");
    ASSERT_TRUE(RunAndStop(core));

    std::vector<std::string> kept;
    for (const auto& write : EntriesOf(core.Journal(), "keeper", "Write")) {
        if (write.Field("text") != "three") {
            kept.push_back(write.Field("data"));
        }
    }
    ASSERT_EQ(kept.size(), 2u) << core.Diagnostics();

    const auto lines = core.LogLines();
    const auto stopping = std::find_if(lines.begin(), lines.end(),
                                       [](const LogLine& line) { return line.text == STOPPING; });
    ASSERT_NE(stopping, lines.end()) << core.Diagnostics();
    const std::regex leak("address (0x[0-9a-f]+) leaked by plugin ([0-9A-F]{8})");
    std::vector<std::string> addresses;
    for (auto line = lines.begin(); line != lines.end(); ++line) {
        std::smatch match;
        if (line->text.find("leaked by plugin") == std::string::npos) {
            continue;
        }
        ASSERT_TRUE(std::regex_match(line->text, match, leak)) << line->text;
        EXPECT_GT(line - stopping, 0) << "after the stopping line";
        EXPECT_EQ(line->colour, 5) << "level 0";
        EXPECT_EQ(line->name, "core  ");
        EXPECT_EQ(match[2].str(), "0000ABCD");
        addresses.push_back(match[1].str());
    }
    std::sort(kept.begin(), kept.end(), [](const std::string& a, const std::string& b) {
        return std::stoull(a, nullptr, 16) < std::stoull(b, nullptr, 16);
    });
    EXPECT_EQ(addresses, kept) << "the kept buffers, in pointer order\n" << core.Diagnostics();
}

// A plugin whose Write hands each buffer to a thread of its own, which gives it back while Write
// is still returning, races the end of the call and of the delivery with every release. Whatever
// Write answers, and however often the buffer is given back, each payload is freed exactly once:
// a double free kills the product build or stops a sanitizer build, a buffer freed early shows as
// a bad payload, and one never freed as a leak line.
struct HandoffCase {
    const char* name;
    const char* script;
    unsigned events = 100000;
};

CORETEST_PRINT_AS_NAME(HandoffCase);
class Handoff : public testing::TestWithParam<HandoffCase> {};

TEST_P(Handoff, EveryBufferIsFreedOnce)
{
    const HandoffCase& test = GetParam();
    CoreProcess core;
    core.AddPlugin("handoff.so", "events " + std::to_string(test.events) + "\n" + test.script,
                   PluginFolder::Plugins, PluginBinary::Handoff);
    core.Start();
    ASSERT_TRUE(core.WaitForOutput(STARTED)) << core.Diagnostics();
    ASSERT_TRUE(core.WaitForStderr("handoff done", 120s)) << core.Diagnostics();
    ASSERT_TRUE(StopCore(core)) << core.Diagnostics();

    const auto journal = core.JournalLines();
    ASSERT_EQ(journal.size(), 1u) << core.Diagnostics();
    EXPECT_EQ(journal[0], "handoff handoff writes=" + std::to_string(test.events) +
                              " bad=0 out-of-order=0 refused=0");
    EXPECT_TRUE(LinesMentioning(core, "leaked").empty()) << core.Diagnostics();
}

// The last case sends video frames as from many cameras, about 65 µs apart at random: the
// dispatch loop sleeps out windows for them, and frames and releases come in while it does; then,
// after a lull in which the loop goes back to sleeping until woken, the last three. One left
// waiting shows as a hang, a buffer freed early as a bad payload, one never freed as a leak.
INSTANTIATE_TEST_SUITE_P(
    PayloadHolders, Handoff,
    testing::Values(HandoffCase{"NotKept", ""},
                    HandoffCase{"NotKeptReleasedTwice", "release_twice 1\n"},
                    HandoffCase{"EveryOtherKept", "keep_every 2\n"},
                    HandoffCase{"KeptReleasedTwice", "keep_every 1\nrelease_twice 1\n"},
                    HandoffCase{"KeptFramesAtRandomGaps",
                                "frames 1\ngap_us 65\nlull_ms 20\nkeep_every 1\n", 30000}),
    CaseName());

// ---------------------------------------------------------------------------------------------
// Stream gate

// A camera-like plugin sends gated stream records (class 0x1, dataType bit 24) from its worker
// thread: nothing before a sync point, then the sync point and 766 records after it, then the
// stream is dropped until the next sync point. Records without bit 24 are never gated. Only
// accepted records are delivered.
TEST(StreamGate, GatesStreamRecordsFromTheirSyncPoint)
{
    CoreProcess core;
    core.AddPlugin("cam.so", "id 0xCA0000\nworker 1\n"
                             "raise worker class=1 type=0 source=CA0001 repeat=800 tag=plain\n"
                             "raise worker class=1 type=1000000 tag=early\n"
                             "raise worker class=1 type=1000000 sync=1 tag=sync\n"
                             "raise worker class=1 type=1000000 repeat=766 tag=follow\n"
                             "raise worker class=1 type=1000000 tag=over\n"
                             "raise worker class=1 type=1000000 tag=after\n"
                             "note worker text=has sent everything\n");
    core.AddPlugin("watcher.so", "write 1\nmask 0 FFFFFFFF\n");
    core.Start();
    ASSERT_TRUE(core.WaitForOutput(STARTED)) << core.Diagnostics();
    // The worker may still be raising when the loop starts: wait for its last raise.
    ASSERT_TRUE(core.WaitForStderr("cam has sent everything")) << core.Diagnostics();
    ASSERT_TRUE(StopCore(core));

    const auto journal = core.Journal();
    EXPECT_EQ(ResultsOf(journal, "cam", "early"), (std::vector<std::string>{"3"}));
    EXPECT_EQ(ResultsOf(journal, "cam", "sync"), (std::vector<std::string>{"0"}));
    EXPECT_EQ(ResultsOf(journal, "cam", "follow"), std::vector<std::string>(766, "0"));
    EXPECT_EQ(ResultsOf(journal, "cam", "over"), (std::vector<std::string>{"4"}));
    EXPECT_EQ(ResultsOf(journal, "cam", "after"), (std::vector<std::string>{"3"}));
    EXPECT_EQ(ResultsOf(journal, "cam", "plain"), std::vector<std::string>(800, "0"));

    int gated = 0;
    int plain = 0;
    for (const auto& write : EntriesOf(journal, "watcher", "Write")) {
        gated += write.Field("source") == "0xCA0000";
        plain += write.Field("source") == "0xCA0001";
    }
    EXPECT_EQ(gated, 767) << "the sync point and the 766 records after it";
    EXPECT_EQ(plain, 800);
}

// ---------------------------------------------------------------------------------------------
// Requests

struct BroadcastCase {
    const char* name;
    uint32_t eventClass;
    uint32_t dataType;
    std::vector<std::string> readers; // sorted
};

CORETEST_PRINT_AS_NAME(BroadcastCase);
class Broadcast : public testing::TestWithParam<BroadcastCase> {};

const char* const READ_NOTE = "note request text=read\n";

// A request (source 0) goes by Read, on a thread of its own, to every plugin with a reader whose
// mask holds the broadcast key: the top byte of dataType moved down one bit onto bits 23 to 30.
// Each Read gets the request id, the length and a private copy of the payload. A request is never
// queued: the plugin that takes every event by Write never sees it.
TEST_P(Broadcast, ReachesReadersWhoseMaskHoldsTheBroadcastKey)
{
    const auto& param = GetParam();
    CoreProcess core;
    core.AddPlugin("asker.so", "raise open source=0 class=" + Hex(param.eventClass) + " type=" +
                                   Hex(param.dataType) + " request=3 tag=ask text=question\n");
    core.AddPlugin("p1.so", std::string("reader 1\nmask 1 800002\n") + READ_NOTE);
    core.AddPlugin("p2.so", std::string("reader 1\nmask 1 2000002\n") + READ_NOTE);
    core.AddPlugin("p3.so", "write 1\n" + AllMasks("FFFFFFFF") + "show_payload 1\n");
    core.AddPlugin("p4.so", std::string("reader 1\nmask 1 40000000\n") + READ_NOTE);
    core.AddPlugin("p5.so", std::string("reader 1\n") + READ_NOTE);
    core.AddPlugin("p6.so", std::string("reader 1\nmask 1 FFFFFFFF\n") + READ_NOTE);
    core.Start();
    ASSERT_TRUE(core.WaitForOutput(STARTED)) << core.Diagnostics();
    // Request threads run on their own: wait for every expected Read before stopping.
    for (const auto& stem : param.readers) {
        ASSERT_TRUE(core.WaitForStderr(stem + " read payload=question")) << stem << "\n"
                                                                         << core.Diagnostics();
    }
    ASSERT_TRUE(StopCore(core));

    const auto journal = core.Journal();
    const auto asked = RaisedTagged(journal, "asker", "ask");
    EXPECT_EQ(asked.Field("result"), "0");
    std::vector<std::string> readers;
    for (const auto& read : EntriesOf(journal, "", "Read")) {
        if (read.Field("req") == "0") {
            continue; // a reader thread
        }
        readers.push_back(read.stem);
        EXPECT_EQ(read.Field("req"), "3") << read.line;
        EXPECT_EQ(read.Field("len"), "9") << read.line;
        EXPECT_EQ(read.Field("text"), "question") << read.line;
        EXPECT_EQ(read.Field("async"), "1") << read.line;
        EXPECT_NE(read.Field("data"), asked.Field("buffer")) << "the sender's own buffer";
    }
    std::sort(readers.begin(), readers.end());
    EXPECT_EQ(readers, param.readers) << core.Diagnostics();
    for (const auto& write : EntriesOf(journal, "p3", "Write")) {
        EXPECT_NE(write.Field("text"), "question") << write.line;
    }
}

// p1 0x800002, p2 0x2000002, p4 0x40000000, p5 0, p6 all ones, all for class 0x2 and with a
// reader; p3 has every mask but no reader.
INSTANTIATE_TEST_SUITE_P(
    Requests, Broadcast,
    testing::Values(BroadcastCase{"TopByteMovesDownOneBit", 0x2, 0x1000002, {"p1", "p6"}},
                    BroadcastCase{"TopBitMovesToBit30", 0x2, 0x80000000, {"p4", "p6"}},
                    BroadcastCase{"LowBitsOnly", 0x2, 0x2, {"p1", "p2", "p6"}},
                    BroadcastCase{"NoRoutedClassBit", 0x4000, 0x2, {}},
                    BroadcastCase{"NoPluginMatches", 0x8, 0x2, {}}),
    CaseName());

// Answers raised with the request id on the request thread are queued and delivered with it;
// the same from a thread of the plugin's own gets 1. After a cancel, answers get 1 until a new
// broadcast with the same id, whose request thread may answer again.
TEST(Requests, AnswersAreAcceptedFromRequestThreadsUntilCancelled)
{
    CoreProcess core;
    core.AddPlugin("asker.so", "own_thread 1\n"
                               "raise thread class=2 type=100 request=7 tag=stray text=stray\n"
                               "raise thread source=0 class=2 type=200 request=7 tag=ask "
                               "text=question\n"
                               "await thread 20000 answerer raised request tag=first \n"
                               "raise thread source=0 class=1000 request=7 tag=cancel\n"
                               "await thread 20000 answerer raised request tag=second \n"
                               "raise thread source=0 class=2 type=200 request=7 tag=again "
                               "text=again\n");
    core.AddPlugin("answerer.so", "reader 1\nmask 1 200\n"
                                  // Passes over the first request; answers the second.
                                  "raise request class=2 type=100 skip=1 tag=third text=answer 3\n"
                                  "note request skip=1 text=answered again\n"
                                  "raise request class=2 type=100 tag=first text=answer 1\n"
                                  "await request 20000 asker raised thread tag=cancel \n"
                                  "raise request class=2 type=100 tag=second text=answer 2\n");
    core.AddPlugin("consumer.so", "write 1\nmask 1 100\nshow_payload 1\n");
    core.Start();
    ASSERT_TRUE(core.WaitForStderr("answerer answered again")) << core.Diagnostics();
    ASSERT_TRUE(core.WaitForOutput(STARTED)) << core.Diagnostics();
    ASSERT_TRUE(StopCore(core));

    const auto journal = core.Journal();
    EXPECT_EQ(RaisedTagged(journal, "asker", "stray").Field("result"), "1");
    for (const char* tag : {"ask", "cancel", "again"}) {
        EXPECT_EQ(RaisedTagged(journal, "asker", tag).Field("result"), "0") << tag;
    }
    EXPECT_EQ(RaisedTagged(journal, "answerer", "first").Field("result"), "0");
    EXPECT_EQ(RaisedTagged(journal, "answerer", "second").Field("result"), "1");
    EXPECT_EQ(RaisedTagged(journal, "answerer", "third").Field("result"), "0");

    const auto writes = EntriesOf(journal, "consumer", "Write");
    std::vector<std::string> texts;
    for (const auto& write : writes) {
        texts.push_back(write.Field("text"));
        EXPECT_EQ(write.Field("req"), "7") << write.line;
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"answer 1", "answer 3"})) << core.Diagnostics();
}

// A request thread has one payload in flight: its second answer waits until the first answer's
// buffer is freed, here when the consumer that kept it gives it back from its worker thread.
TEST(Requests, SecondAnswerWaitsUntilTheFirstIsFreed)
{
    CoreProcess core;
    core.AddPlugin("asker.so", "raise open source=0 class=2 type=200 request=9 text=go\n");
    core.AddPlugin("answerer.so", "reader 1\nmask 1 200\n"
                                  "raise request class=2 type=100 tag=first text=answer 1\n"
                                  "raise request class=2 type=100 tag=second text=answer 2\n"
                                  "note request text=answered twice\n");
    core.AddPlugin("consumer.so", "worker 1\nwrite 1\nmask 1 100\nshow_payload 1\n"
                                  "retain_writes 1\n"
                                  "await worker 20000 consumer kept write\n"
                                  "await worker 20000 answerer raising request tag=second \n"
                                  "release worker\n");
    core.Start();
    ASSERT_TRUE(core.WaitForStderr("answerer answered twice")) << core.Diagnostics();
    ASSERT_TRUE(core.WaitForOutput(STARTED)) << core.Diagnostics();
    ASSERT_TRUE(StopCore(core));

    const auto journal = core.Journal();
    EXPECT_EQ(RaisedTagged(journal, "answerer", "first").Field("result"), "0");
    EXPECT_EQ(RaisedTagged(journal, "answerer", "second").Field("result"), "0");
    const int releasing = IndexOf(journal, "consumer", "releasing");
    ASSERT_GE(releasing, 0) << core.Diagnostics();
    EXPECT_EQ(journal[static_cast<std::size_t>(releasing)].Field("count"), "1");
    EXPECT_GT(IndexOfLine(journal, "answerer raised request tag=second "), releasing)
        << "the second answer went in before the first was freed\n"
        << core.Diagnostics();
    EXPECT_EQ(WrittenTexts(journal, "consumer"), (std::vector<std::string>{"answer 1", "answer 2"}))
        << core.Diagnostics();
}

// ---------------------------------------------------------------------------------------------
// Stopping

// A stop requested while five events wait in the queue (raised at Open, before the loop runs):
// all five are delivered before the stopping line, and events raised after the stop get 1.
TEST(Stopping, QueuedEventsAreDeliveredBeforeTheStoppingLine)
{
    CoreProcess core;
    std::string script;
    for (int i = 1; i <= 5; ++i) {
        script += "raise open class=2 type=100 text=q" + std::to_string(i) + "\n";
    }
    // A gated record from a stream never admitted is refused with 3 while running and with 1
    // once stopping, and changes nothing: Open raises it until the stop has been seen.
    script += "note open text=waits for the stop\n"
              "raise open class=1 type=1000000 source=FFF0001 until=1 tag=probe\n"
              "raise open class=2 type=100 tag=late text=late\n";
    core.AddPlugin("s.so", script);
    core.AddPlugin("r.so", "write 1\nmask 1 100\nshow_payload 1\n"
                           "raise write class=40 type=2 level=25 times=5 text=r got one\n");
    core.Start();
    ASSERT_TRUE(core.WaitForStderr("s waits for the stop")) << core.Diagnostics();
    ASSERT_TRUE(StopCore(core));

    const auto journal = core.Journal();
    EXPECT_EQ(RaisedTagged(journal, "s", "probe").Field("result"), "1") << core.Diagnostics();
    EXPECT_EQ(RaisedTagged(journal, "s", "late").Field("result"), "1");
    EXPECT_EQ(WrittenTexts(journal, "r"), (std::vector<std::string>{"q1", "q2", "q3", "q4", "q5"}))
        << core.Diagnostics();

    // Raised from inside those Writes, after the stop: printed, then refused.
    const auto fromWrites = EntriesOf(journal, "r", "raised");
    EXPECT_EQ(fromWrites.size(), 5u) << core.Diagnostics();
    for (const auto& raised : fromWrites) {
        EXPECT_EQ(raised.Field("result"), "1") << raised.line;
    }
    // r prints a line in each Write: all five come before the stopping line.
    int printed = 0;
    bool stopped = false;
    for (const auto& line : core.LogLines()) {
        if (line.text == STOPPING) {
            stopped = true;
        } else if (line.text == "r got one") {
            EXPECT_FALSE(stopped) << "delivered after the stopping line\n" << core.Diagnostics();
            ++printed;
        }
    }
    EXPECT_TRUE(stopped) << core.Diagnostics();
    EXPECT_EQ(printed, 5) << core.Diagnostics();
}

// A request thread still inside Read at the stop (it returns only once its plugin is closed, and
// lingers a little after that) does not disturb the stop, and returns before any plugin is
// unloaded.
TEST(Stopping, RequestThreadInsideReadIsWaitedForBeforeUnloading)
{
    CoreProcess core;
    core.AddPlugin("asker.so", "raise open source=0 class=2 type=200 request=4 text=hold on\n");
    // The request thread lingers after Close, well after the plugin's reader thread has ended:
    // a core that does not wait for it unloads the plugin under it.
    core.AddPlugin("answerer.so", "reader 1\nmask 1 200\n"
                                  "note request text=is reading\nhold request 300\n");
    core.Start();
    ASSERT_TRUE(core.WaitForOutput(STARTED)) << core.Diagnostics();
    ASSERT_TRUE(core.WaitForStderr("answerer is reading payload=hold on")) << core.Diagnostics();
    ASSERT_TRUE(StopCore(core));

    const auto journal = core.Journal();
    const int held = IndexOf(journal, "answerer", "held");
    ASSERT_GE(held, 0) << core.Diagnostics();
    EXPECT_GT(held, IndexOf(journal, "answerer", "Close"));
    for (const auto& stem : {"asker", "answerer"}) {
        const int unload = IndexOf(journal, stem, "Unload");
        ASSERT_GE(unload, 0) << stem << "\n" << core.Diagnostics();
        EXPECT_LT(held, unload) << stem << "\n" << core.Diagnostics();
    }
}

// A request thread waiting to send its second answer while the first is kept forever by another
// plugin: the stop does not hang on it; the waiting answer gets 1 and the kept buffer is
// reported.
TEST(Stopping, RequestThreadWaitingForItsPayloadDoesNotHangTheStop)
{
    CoreProcess core;
    core.AddPlugin("asker.so", "raise open source=0 class=2 type=200 request=6 text=go\n");
    core.AddPlugin("answerer.so", "reader 1\nmask 1 200\n"
                                  "raise request class=2 type=100 tag=first text=answer 1\n"
                                  "note request text=sends its second answer\n"
                                  "raise request class=2 type=100 tag=second text=answer 2\n");
    core.AddPlugin("consumer.so", "id 0xC0550000\nwrite 1\nmask 1 100\nretain_writes 1\n");
    core.Start();
    ASSERT_TRUE(core.WaitForOutput(STARTED)) << core.Diagnostics();
    ASSERT_TRUE(core.WaitForStderr("answerer sends its second answer")) << core.Diagnostics();
    ASSERT_TRUE(StopCore(core));

    const auto journal = core.Journal();
    EXPECT_EQ(RaisedTagged(journal, "answerer", "first").Field("result"), "0");
    EXPECT_EQ(RaisedTagged(journal, "answerer", "second").Field("result"), "1");
    EXPECT_EQ(LinesMentioning(core, "leaked by plugin C0550000").size(), 1u) << core.Diagnostics();
}

// ---------------------------------------------------------------------------------------------
// Odd payloads

struct BoundedLogCase {
    const char* name;
    const char* options;
    const char* printed;
};

CORETEST_PRINT_AS_NAME(BoundedLogCase);
class BoundedLog : public testing::TestWithParam<BoundedLogCase> {};

// A plugin's log line in a buffer of exactly dataLength bytes with no NUL in it: the console
// and the subscribers get exactly those bytes, and nothing past the buffer is read.
TEST_P(BoundedLog, PrintsExactlyDataLengthBytes)
{
    const auto& param = GetParam();
    CoreProcess core;
    core.AddPlugin("s.so", std::string("raise open class=40 type=2 level=50 exact=1 tag=log ") +
                               param.options + "\n");
    core.AddPlugin("listener.so", "write 1\nmask 6 2\n");
    ASSERT_TRUE(RunAndStop(core));

    const auto lines = LinesMentioning(core, param.printed);
    ASSERT_EQ(lines.size(), 1u) << core.Diagnostics();
    EXPECT_EQ(lines.front().text, param.printed);
    EXPECT_EQ(lines.front().colour, 3) << "level 50";
    const auto writes = EntriesOf(core.Journal(), "listener", "Write");
    ASSERT_EQ(writes.size(), 1u) << core.Diagnostics();
    EXPECT_EQ(writes.front().Field("text"), param.printed);
    EXPECT_EQ(writes.front().Field("len"), std::to_string(std::string(param.printed).size()));
}

INSTANTIATE_TEST_SUITE_P(
    OddPayloads, BoundedLog,
    testing::Values(BoundedLogCase{"WholeBuffer", "text=no terminator here", "no terminator here"},
                    BoundedLogCase{"LengthShorterThanText", "len=7 text=bounded text", "bounded"}),
    CaseName());

// Without a parent link a packet for the parent is refused with 1 and its buffer freed (a leak
// on the sanitizer tree otherwise).
TEST(OddPayloads, PacketForAMissingParentIsRefusedAndFreed)
{
    CoreProcess core;
    core.AddPlugin("s.so", "raise open class=2000 tag=parent text=for nobody\n");
    ASSERT_TRUE(RunAndStop(core));
    EXPECT_EQ(RaisedTagged(core.Journal(), "s", "parent").Field("result"), "1")
        << core.Diagnostics();
}

} // namespace
} // namespace coretest
