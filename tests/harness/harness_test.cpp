// The harness itself, driven through its C interface with copies of the scripted test plugin:
// what it loads and refuses, what it delivers and collects, what its flush covers, and what its
// close reports.
#include "dvrcore/harness.h"
#include "tests/harness/scratch_folder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace harnesstest {
namespace {

// Ten seconds for every wait, except the slow-step and late-close tests, which pass their own
// limits.
constexpr uint32_t WAIT_MS = 10000;
constexpr uint32_t CLASS_ANSWER = 0x08; // the class of what the scripts raise
constexpr uint32_t CLASS_INPUT = 0x10;  // and of what the tests deliver (mask 4)

/// A host made by a test, freed at the end of it.
struct HostDeleter {
    // Frees the host with HarnessFree at the end of the test, including when an ASSERT returns
    // early.
    void operator()(Harness* harness) const { HarnessFree(harness); }
};
using Host = std::unique_ptr<Harness, HostDeleter>;

// Takes a std::string because ScriptedPlugin returns the copied plugin's path as one. A refusal
// records a failure with the error text and returns a null Host.
Host Create(const std::string& path)
{
    char error[512];
    Host host(HarnessCreate(path.c_str(), error, sizeof error));
    EXPECT_NE(host, nullptr) << error;
    return host;
}

// Scans all raised records in order and keeps those of `kind`. A record that cannot be fetched is
// skipped, not reported.
std::vector<HarnessRaised> RaisedOfKind(Harness* harness, uint32_t kind)
{
    std::vector<HarnessRaised> found;
    for (uint32_t i = 0; i < HarnessRaisedCount(harness); ++i) {
        HarnessRaised raised;
        if (HarnessGetRaised(harness, i, &raised) == HARNESS_OK && raised.kind == kind) {
            found.push_back(raised);
        }
    }
    return found;
}

/// The name of a case of a table, for its test's name.
struct CaseName {
    // Uses the case's name as the suffix of the test name; the names in each table must therefore
    // differ and use only characters gtest accepts.
    template <typename Case> std::string operator()(const testing::TestParamInfo<Case>& param) const
    {
        return param.param.name;
    }
};

// Empty when the payload was not kept. Otherwise it stops at the first NUL or at dataLength; for
// example, "one" sent with length 4 gives "one".
std::string PayloadText(const HarnessRaised& raised)
{
    if (raised.payloadKept == 0) {
        return "";
    }
    return std::string(
        static_cast<const char*>(raised.record.data),
        strnlen(static_cast<const char*>(raised.record.data), raised.record.dataLength));
}

// ---------------------------------------------------------------------------------------------
// Loading

struct RefusalCase {
    const char* name;
    const char* script; // null: the plugin file is the one `binary` names, unscripted
    const char* binary;
    const char* reason; // part of the error text
};

class HarnessRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(HarnessRefusal, GivesTheCoresReason)
{
    ScratchFolder folder;
    const RefusalCase& refusal = GetParam();
    // A case without a script loads `binary` as it is. A scripted case loads a copy named
    // "refused" that runs the script.
    std::string path = refusal.binary;
    if (refusal.script != nullptr) {
        path = folder.ScriptedPlugin(refusal.binary, "refused", refusal.script);
    }
    // Pre-filled, so a refusal that writes no reason is caught by the strstr check below.
    char error[512] = "untouched";
    EXPECT_EQ(HarnessCreate(path.c_str(), error, sizeof error), nullptr);
    EXPECT_NE(std::strstr(error, refusal.reason), nullptr) << error;
}

// The last case asks for ID 0x80000000 in its script, an ID the core already holds.
INSTANTIATE_TEST_SUITE_P(
    Cases, HarnessRefusal,
    testing::Values(RefusalCase{"NoFile", nullptr, "/nonexistent/plugin.so", "cannot find"},
                    RefusalCase{"NoLoadEntry", nullptr, NO_LOAD_PLUGIN_BINARY, "missing symbol"},
                    RefusalCase{"LoadFails", "load_result -1\n", TEST_PLUGIN_BINARY,
                                "load returned -1 error 0"},
                    RefusalCase{"LoadErrorWord", "load_error 5\n", TEST_PLUGIN_BINARY,
                                "load returned 0 error 5"},
                    RefusalCase{"CoreIdentifier", "id 80000000\n", TEST_PLUGIN_BINARY,
                                "ID 0x80000000 already loaded"}),
    CaseName());

TEST(Harness, HostsOfTwoPluginsKeepTheirOwnRecords)
{
    ScratchFolder folder;
    // Each plugin raises one class-8 event from open, its text ending in the plugin's own name.
    const std::string script = "raise open class=8 type=400 text=hello from ";
    Host first = Create(folder.ScriptedPlugin(TEST_PLUGIN_BINARY, "first", script + "first\n"));
    Host second = Create(folder.ScriptedPlugin(TEST_PLUGIN_BINARY, "second", script + "second\n"));
    ASSERT_TRUE(first && second);
    EXPECT_NE(HarnessPluginId(first.get()), HarnessPluginId(second.get()));
    // Each host sees only its own plugin's event, with that plugin's id as the source.
    for (auto [host, text] : {std::make_pair(first.get(), "hello from first"),
                              std::make_pair(second.get(), "hello from second")}) {
        const std::vector<HarnessRaised> raised = RaisedOfKind(host, HARNESS_RAISED_EVENT);
        ASSERT_EQ(raised.size(), 1u);
        EXPECT_EQ(PayloadText(raised[0]), text);
        EXPECT_EQ(raised[0].record.sourceId, HarnessPluginId(host));
    }
}

// ---------------------------------------------------------------------------------------------
// Delivery and collection

TEST(Harness, DeliversByWriteOnlyWhatTheMasksTake)
{
    ScratchFolder folder;
    // The script takes writes, masks class 4 to the 0x800 bit, keeps payloads, and raises on each
    // write. times=10 allows more raises than the deliveries, so the count of one below shows
    // which writes got through.
    Host host = Create(folder.ScriptedPlugin(
        TEST_PLUGIN_BINARY, "writer",
        "write 1\nmask 4 800\nshow_payload 1\nraise write class=8 type=400 times=10 text=seen\n"));
    ASSERT_TRUE(host);
    // A length of 4 includes the NUL, so the journal and the payload see "one" as text.
    EXPECT_EQ(HarnessDeliver(host.get(), CLASS_INPUT, 0x800, "one", 4, 0), EVENT_RESULT_ACCEPTED);
    // Another dataType bit, and the same bit under a class whose mask is 0: neither matches.
    EXPECT_EQ(HarnessDeliver(host.get(), CLASS_INPUT, 0x1000, "two", 4, 0), EVENT_RESULT_ACCEPTED);
    EXPECT_EQ(HarnessDeliver(host.get(), 0x20, 0x800, "three", 6, 0), EVENT_RESULT_ACCEPTED);
    // The flush makes sure the plugin has handled all three deliveries before the raised records
    // and the journal are read.
    ASSERT_EQ(HarnessFlush(host.get(), WAIT_MS), HARNESS_OK);
    EXPECT_EQ(RaisedOfKind(host.get(), HARNESS_RAISED_EVENT).size(), 1u);
    EXPECT_NE(folder.Read("journal.log").find("text=one"), std::string::npos);
    EXPECT_EQ(folder.Read("journal.log").find("text=two"), std::string::npos);
}

// What a flush covers: after it returns, what the plugin raised in answer to everything sent
// before it is collected, without a wait.
struct FlushCase {
    const char* name;
    const char* script;
    // Sends one item of the case's kind; it is called five times, and each item must be answered
    // once.
    std::function<void(Harness*)> send;
    uint32_t kind; // of what the plugin raises in answer
};

class HarnessFlushes : public testing::TestWithParam<FlushCase> {};

// Five sends and one flush; exactly five answers must already be collected, with no wait.
TEST_P(HarnessFlushes, CoverTheAnswersToEverythingSentBefore)
{
    ScratchFolder folder;
    Host host = Create(folder.ScriptedPlugin(TEST_PLUGIN_BINARY, "flushed", GetParam().script));
    ASSERT_TRUE(host);
    for (int round = 0; round < 5; ++round) {
        GetParam().send(host.get());
    }
    ASSERT_EQ(HarnessFlush(host.get(), WAIT_MS), HARNESS_OK);
    EXPECT_EQ(RaisedOfKind(host.get(), GetParam().kind).size(), 5u);
}

// One case per way into the plugin: writes, config documents, packets answered by packets, and
// packets answered by log lines.
INSTANTIATE_TEST_SUITE_P(
    Cases, HarnessFlushes,
    testing::Values(
        FlushCase{"Writes", "write 1\nmask 4 800\nraise write class=8 type=400 times=99 text=w\n",
                  [](Harness* h) { HarnessDeliver(h, CLASS_INPUT, 0x800, "x", 2, 0); },
                  HARNESS_RAISED_EVENT},
        FlushCase{"Documents", "raise config class=8 type=400 times=99 text=c\n",
                  [](Harness* h) { HarnessSendConfig(h, "<a/>", 4); }, HARNESS_RAISED_EVENT},
        FlushCase{"Packets", "reply_ipc 1\n",
                  [](Harness* h) { HarnessSendToPlugin(h, 0x123, 1, "p", 1); },
                  HARNESS_RAISED_PACKET},
        FlushCase{"LogLines", "raise ioctl_ipc class=40 type=2 level=25 times=99 text=l\n",
                  [](Harness* h) { HarnessSendToPlugin(h, 0x123, 1, nullptr, 0); },
                  HARNESS_RAISED_LOG}),
    CaseName());

// The script makes a reader thread that masks class 3 to 0x200 and raises an answer for each
// request.
TEST(Harness, RequestReachesReadAndItsAnswerCarriesItsId)
{
    ScratchFolder folder;
    Host host = Create(folder.ScriptedPlugin(TEST_PLUGIN_BINARY, "answerer",
                                             "reader 1\nmask 3 200\n"
                                             "raise request class=8 type=400 text=answer\n"));
    ASSERT_TRUE(host);
    // Id 42 goes with the request; the answer must carry it back, and the length of 9 includes the
    // NUL.
    EXPECT_EQ(HarnessRequest(host.get(), CLASS_ANSWER, 0x200, 42, "question", 9),
              EVENT_RESULT_ACCEPTED);
    const int32_t found =
        HarnessWaitRaised(host.get(), HARNESS_RAISED_EVENT, CLASS_ANSWER, 42, 0, WAIT_MS);
    ASSERT_GE(found, 0);
    HarnessRaised answer;
    ASSERT_EQ(HarnessGetRaised(host.get(), static_cast<uint32_t>(found), &answer), HARNESS_OK);
    EXPECT_EQ(answer.result, EVENT_RESULT_ACCEPTED); // raised on the request's thread
    EXPECT_EQ(PayloadText(answer), "answer");
    EXPECT_NE(folder.Read("journal.log").find("Read req=42"), std::string::npos);
}

TEST(Harness, LogLinesReachTheLogWithTheirSource)
{
    ScratchFolder folder;
    Host host =
        Create(folder.ScriptedPlugin(TEST_PLUGIN_BINARY, "talker",
                                     "raise open class=40 type=2 level=50 text=hello from open\n"));
    ASSERT_TRUE(host);
    // Finds the line by its text. The script's level=50 must arrive as LOG_LEVEL_WARNING, with the
    // plugin's id as its source.
    const int32_t index = HarnessWaitLog(host.get(), "hello from open", 0, WAIT_MS);
    ASSERT_GE(index, 0);
    HarnessLogLine line;
    ASSERT_EQ(HarnessGetLog(host.get(), static_cast<uint32_t>(index), &line), HARNESS_OK);
    EXPECT_EQ(line.sourceId, HarnessPluginId(host.get()));
    EXPECT_EQ(line.level, LOG_LEVEL_WARNING);
    // The line is also counted once among the raised records, as a log kind.
    EXPECT_EQ(RaisedOfKind(host.get(), HARNESS_RAISED_LOG).size(), 1u);
}

TEST(Harness, PacketsTravelThroughTheParentLinkBothWays)
{
    ScratchFolder folder;
    Host host = Create(folder.ScriptedPlugin(TEST_PLUGIN_BINARY, "echo", "reply_ipc 1\n"));
    ASSERT_TRUE(host);
    // Kind 0x321, word 9, and a four-byte body; reply_ipc makes the plugin send it back.
    ASSERT_EQ(HarnessSendToPlugin(host.get(), 0x321, 9, "ping", 4), HARNESS_OK);
    const int32_t index = HarnessWaitPacket(host.get(), 0x321, 0, WAIT_MS);
    ASSERT_GE(index, 0);
    const void* data = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(HarnessGetPacket(host.get(), static_cast<uint32_t>(index), &data, &length),
              HARNESS_OK);
    // Sixteen bytes of header, four uint32 values, plus the four payload bytes.
    ASSERT_EQ(length, 20u);
    uint32_t header[4];
    std::memcpy(header, data, sizeof header);
    EXPECT_EQ(header[0], 20u);
    // The second header word comes from the plugin id. For example, id 0x00123000 shifted left by
    // 4 gives 0x01230000, which masks to 0x01200000.
    EXPECT_EQ(header[1], (HarnessPluginId(host.get()) << 4) & 0xFFF00000u);
    EXPECT_EQ(header[3], 9u);
    // The payload follows the 16-byte header unchanged.
    EXPECT_EQ(std::string(static_cast<const char*>(data) + 16, 4), "ping");
}

TEST(Harness, StopPacketEndsRoutingAsInTheCore)
{
    ScratchFolder folder;
    Host host = Create(folder.ScriptedPlugin(TEST_PLUGIN_BINARY, "stopped", "write 1\n"));
    ASSERT_TRUE(host);
    // A bare 16-byte header whose third word is 8, with no payload.
    const uint32_t stop[4] = {16, 0, 8, 0};
    ASSERT_EQ(HarnessSendPacket(host.get(), stop, sizeof stop), HARNESS_OK);
    // The flush's marker packet follows the stop, so the link has acted on it when the flush
    // comes back, refused: its marker event comes too late to be routed.
    EXPECT_EQ(HarnessFlush(host.get(), WAIT_MS), HARNESS_ERROR);
    // Once routing has stopped, every delivery is refused.
    const int32_t result = HarnessDeliver(host.get(), CLASS_INPUT, 0, "x", 2, 0);
    EXPECT_EQ(result, EVENT_RESULT_REFUSED);
}

TEST(Harness, StreamRecordsPassTheCoresGate)
{
    ScratchFolder folder;
    Host host = Create(folder.ScriptedPlugin(TEST_PLUGIN_BINARY, "viewer", "write 1\n"));
    ASSERT_TRUE(host);
    // A stream record with no payload, first without a sync point, then with one.
    _EventParmsIn record{};
    record.size = sizeof record;
    record.version = 1;
    record.sourceId = 0x00990001;
    record.eventClass = EVENT_CLASS_STREAM;
    record.dataType = EVENT_DATA_CORE | 0x100;
    // Until a sync point has come, the gate does not admit the stream.
    EXPECT_EQ(HarnessRaise(host.get(), &record), EVENT_RESULT_NOT_ADMITTED);
    record.syncPoint = 1;
    EXPECT_EQ(HarnessRaise(host.get(), &record), EVENT_RESULT_ACCEPTED);
    HarnessSetMemoryLow(host.get(), 1);
    // A low-memory state throttles even a sync point that was accepted a moment before.
    EXPECT_EQ(HarnessRaise(host.get(), &record), EVENT_RESULT_THROTTLED);
}

// ---------------------------------------------------------------------------------------------
// Closing

struct LeakCase {
    const char* name;
    const char* script;
    // Called once, then flushed, so everything it sent has been handled before the close counts
    // leaks.
    std::function<void(Harness*)> feed;
    uint32_t leakedBuffers;
    // Only checked when leakedBuffers is nonzero; 0 otherwise.
    uint32_t eventClass; // of the leaks, when there are any
    uint64_t leakedBytes;
};

class HarnessLeaks : public testing::TestWithParam<LeakCase> {};

TEST_P(HarnessLeaks, ReportWhatThePluginKeptAndNeverReleased)
{
    ScratchFolder folder;
    const LeakCase& leak = GetParam();
    Host host = Create(folder.ScriptedPlugin(TEST_PLUGIN_BINARY, "keeper", leak.script));
    ASSERT_TRUE(host);
    leak.feed(host.get());
    ASSERT_EQ(HarnessFlush(host.get(), WAIT_MS), HARNESS_OK);
    HarnessReport report{};
    report.size = sizeof report;
    ASSERT_EQ(HarnessClose(host.get(), WAIT_MS, &report), HARNESS_OK);
    EXPECT_EQ(report.leakedBuffers, leak.leakedBuffers);
    EXPECT_EQ(report.leakedBytes, leak.leakedBytes);
    // All leaks of one case are of a single class, so the report lists one class when anything
    // leaked and none otherwise.
    ASSERT_EQ(report.leakClasses, leak.leakedBuffers != 0 ? 1u : 0u);
    if (report.leakClasses == 1) {
        HarnessLeak byClass{};
        ASSERT_EQ(HarnessGetLeak(host.get(), 0, &byClass), HARNESS_OK);
        EXPECT_EQ(byClass.eventClass, leak.eventClass);
        EXPECT_EQ(byClass.buffers, leak.leakedBuffers);
    }
}

// Three deliveries of 5 bytes each, so 15 bytes are leaked when all three are retained.
void DeliverThree(Harness* harness)
{
    for (int i = 0; i < 3; ++i) {
        HarnessDeliver(harness, CLASS_INPUT, 0x800, "four", 5, 0);
    }
}

// Retaining without release leaks all that was fed; releasing at close, or not retaining, leaks
// nothing. The document case leaks its 6 bytes under EVENT_CLASS_CONFIG.
INSTANTIATE_TEST_SUITE_P(
    Cases, HarnessLeaks,
    testing::Values(
        LeakCase{"KeptWrites", "write 1\nmask 4 800\nretain 1\n", DeliverThree, 3, CLASS_INPUT, 15},
        LeakCase{"KeptWritesReleasedAtClose", "write 1\nmask 4 800\nretain 1\nrelease close\n",
                 DeliverThree, 0, 0, 0},
        LeakCase{"KeptDocument", "retain 1\n",
                 [](Harness* h) { HarnessSendConfig(h, "<Doc/>", 6); }, 1, EVENT_CLASS_CONFIG, 6},
        LeakCase{"NothingKept", "write 1\nmask 4 800\n", DeliverThree, 0, 0, 0}),
    CaseName());

struct SlowCase {
    const char* name;
    const char* script;
    uint32_t slow; // HARNESS_SLOW_* expected
};

class HarnessSlowSteps : public testing::TestWithParam<SlowCase> {};

// Each delay of 2600 ms passes the two seconds that mark a step as slow. The 20-second close gives
// every step time to finish.
TEST_P(HarnessSlowSteps, AreReportedAfterTwoSeconds)
{
    ScratchFolder folder;
    Host host = Create(folder.ScriptedPlugin(TEST_PLUGIN_BINARY, "slow", GetParam().script));
    ASSERT_TRUE(host);
    HarnessReport report{};
    report.size = sizeof report;
    ASSERT_EQ(HarnessClose(host.get(), 20000, &report), HARNESS_OK);
    EXPECT_EQ(report.slow, GetParam().slow);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HarnessSlowSteps,
    testing::Values(SlowCase{"Prompt", "worker 1\nreader 1\n", 0},
                    SlowCase{"Worker", "worker 1\nend_delay_ms 2600\n", HARNESS_SLOW_WORKER},
                    SlowCase{"Reader", "reader 1\nend_delay_ms 2600\n", HARNESS_SLOW_READER},
                    SlowCase{"Close", "close_delay_ms 2600\n", HARNESS_SLOW_CLOSE}),
    CaseName());

// The worker ends 1000 ms late, so a 50 ms close times out. Deliveries are refused from then on,
// and a second close waits for the end, after which the plugin's Unload is in the journal.
TEST(Harness, CloseThatTimesOutCanBeWaitedForAgain)
{
    ScratchFolder folder;
    Host host =
        Create(folder.ScriptedPlugin(TEST_PLUGIN_BINARY, "late", "worker 1\nend_delay_ms 1000\n"));
    ASSERT_TRUE(host);
    EXPECT_EQ(HarnessClose(host.get(), 50, nullptr), HARNESS_TIMED_OUT);
    EXPECT_EQ(HarnessDeliver(host.get(), CLASS_INPUT, 0, "x", 2, 0), EVENT_RESULT_REFUSED);
    EXPECT_EQ(HarnessClose(host.get(), 20000, nullptr), HARNESS_OK);
    EXPECT_NE(folder.Read("journal.log").find("late Unload"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Inspection

struct InspectCase {
    const char* name;
    // Builds the file to inspect inside the scratch folder, or returns a path outside it, and
    // returns the path.
    std::function<std::string(const ScratchFolder&)> file;
    int32_t result;
    uint32_t exports;
    // strstr finds "" in any text, so an empty string skips the check.
    const char* text; // part of the text, "" when none is expected
    bool scripted;    // the scripted answer below is expected
};

class HarnessInspection : public testing::TestWithParam<InspectCase> {};

// file.size is set before the call. The text is printed on failure, since it explains the result.
TEST_P(HarnessInspection, ReadsTheFileAndItsLoadAnswer)
{
    ScratchFolder folder;
    const InspectCase& inspection = GetParam();
    const std::string path = inspection.file(folder);
    HarnessPluginFile file{};
    file.size = sizeof file;
    EXPECT_EQ(HarnessInspect(path.c_str(), &file), inspection.result) << file.text;
    EXPECT_EQ(file.exports, inspection.exports);
    EXPECT_NE(std::strstr(file.text, inspection.text), nullptr) << file.text;
    if (inspection.scripted) {
        // The script's "id 123000", "mask 6 2000002" and "worker 1", read in hex, come back as the
        // load answer. The "raise load" line is counted in raisedInLoad.
        EXPECT_EQ(file.loadAnswer.id, 0x00123000u);
        EXPECT_EQ(file.loadAnswer.eventMasks[6], 0x02000002u);
        EXPECT_EQ(file.loadAnswer.workerThread, 1);
        EXPECT_EQ(file.loadAnswer.size, 64u);
        EXPECT_EQ(file.raisedInLoad, 1u);
    }
}

// Every export bit the tests expect from the full test plugin.
constexpr uint32_t ALL_EXPORTS = 0xFF;

// Writes a 64-byte ELF header for the other word size. Byte 4 is the ELF class (1 for 32-bit, 2
// for 64-bit), and byte 18 is the low byte of the machine field (3 for i386, 62 for x86-64).
std::string FakeElfOfTheOtherArchitecture(const ScratchFolder& folder)
{
    std::string header(64, '\0');
    header.replace(0, 4, "\177ELF");
    const bool hostIs32 = sizeof(void*) == 4;
    header[4] = hostIs32 ? 2 : 1;
    header[18] = hostIs32 ? 62 : 3;
    folder.Write("other.so", header);
    return (folder.Path() / "other.so").string();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HarnessInspection,
    testing::Values(
        InspectCase{"Loads",
                    [](const ScratchFolder& f) {
                        // Its load answer is the one the scripted check in the test expects.
                        return f.ScriptedPlugin(
                            TEST_PLUGIN_BINARY, "inspected",
                            "id 123000\nmask 6 2000002\nworker 1\nraise load class=8 text=x\n");
                    },
                    HARNESS_OK, ALL_EXPORTS, "", true},
        InspectCase{"LoadOnly", [](const ScratchFolder&) { return LOAD_ONLY_PLUGIN_BINARY; },
                    HARNESS_OK, HARNESS_EXPORT_LOAD, "", false},
        InspectCase{"NoLoad", [](const ScratchFolder&) { return NO_LOAD_PLUGIN_BINARY; },
                    HARNESS_NOT_LOADED, ALL_EXPORTS & ~HARNESS_EXPORT_LOAD, "exports no \"Load\"",
                    false},
        InspectCase{"LoadFails",
                    [](const ScratchFolder& f) {
                        // The load returns 3, so inspection reports the file as not loaded and
                        // quotes the value.
                        return f.ScriptedPlugin(TEST_PLUGIN_BINARY, "failing", "load_result 3\n");
                    },
                    HARNESS_NOT_LOADED, ALL_EXPORTS, "Load returned 3 with error 0", false},
        InspectCase{"NotElf",
                    [](const ScratchFolder& f) {
                        // Plain text with no ELF header; no export is found.
                        f.Write("text.so", "not a shared object, just text");
                        return (f.Path() / "text.so").string();
                    },
                    HARNESS_NOT_LOADED, 0, "no ELF header", false},
        InspectCase{"OtherArchitecture", FakeElfOfTheOtherArchitecture, HARNESS_WRONG_ARCH, 0,
                    sizeof(void*) == 4 ? "this is a 64-bit plugin (x86-64)"
                                       : "this is a 32-bit plugin (i386)",
                    false}),
    CaseName());

} // namespace
} // namespace harnesstest
