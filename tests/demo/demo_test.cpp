// The demo end to end: scripts/demo --batch runs the built core under the parent simulator with
// the four example plugins once, and the cases check what came of it, from the summary the
// parent prints and from the files the core and the plugins left. Also the plugin inspector.
#include "core/dvrcore_version.h"
#include "examples/plugins/demo_formats.h"
#include "tests/demo/command.h"
#include "tools/parent_sim/key_values.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;

/// The camera settings of the run: a long group of pictures at a high rate on the third stream
/// runs into the stream gate's budget (answer 4) within a few seconds.
constexpr const char* CAMERA_SETTINGS = R"(<?xml version="1.0"?>
<CameraSim>
  <Stream fps="25" bitrate="1000000" gop="25"/>
  <Stream fps="10" bitrate="128000" gop="7"/>
  <Stream fps="500" bitrate="400000" gop="800"/>
</CameraSim>
)";
constexpr uint32_t GOPS[] = {25, 7, 800};
constexpr uint32_t STREAM_COUNT = 3;
constexpr int MASK_COUNT = 9; // the routed class bits, as the inspector lists them
/// The gate lets 766 records follow a key frame; the 767th is refused with answer 4.
constexpr uint32_t GATE_BUDGET = 766;
/// The run stops once the third stream has made two trips past the budget.
constexpr uint64_t LONG_STREAM_FRAMES = 1700;
/// Left in the scratch folder before the run, as by an earlier run with other camera settings.
constexpr const char* STALE_STREAM = "0x00110009";
constexpr const char* STALE_LINE = "a line of an earlier run";

std::string StreamId(uint32_t index)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", DEMO_CAMERA_ID + index + 1);
    return text;
}

/// One line of a stream's index.csv: "sequence,timestamp_ms,segment,offset,length,key".
struct IndexLine {
    uint32_t sequence = 0;
    uint64_t timestampMs = 0;
    uint32_t segment = 0;
    uint32_t offset = 0;
    uint32_t length = 0;
    int key = 0;
    std::string text;
};

std::vector<IndexLine> ReadIndex(const fs::path& path)
{
    std::vector<IndexLine> lines;
    std::istringstream text(ReadFile(path));
    std::string line;
    std::getline(text, line); // the column names
    while (std::getline(text, line)) {
        IndexLine entry;
        entry.text = line;
        unsigned long long timestamp = 0;
        if (std::sscanf(line.c_str(), "%u,%llu,%u,%u,%u,%d", &entry.sequence, &timestamp,
                        &entry.segment, &entry.offset, &entry.length, &entry.key) == 6) {
            entry.timestampMs = timestamp;
            lines.push_back(entry);
        }
    }
    return lines;
}

class DemoRun : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char pattern[] = "/tmp/dvrcore-demo-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        scratch = pattern;
        fs::create_directories(scratch / "work");
        std::ofstream(scratch / "work" / "camera_sim.xml") << CAMERA_SETTINGS;
        // What an earlier run in the same folder could have left: a stream this run does not
        // have, log lines, a query's answer and summaries.
        fs::create_directories(scratch / "work" / "recordings" / STALE_STREAM);
        std::ofstream(scratch / "work" / "recordings" / STALE_STREAM / "segment-0001.bin")
            << "old frames";
        std::ofstream(scratch / "work" / "log_tap.log") << STALE_LINE << "\n";
        std::ofstream(scratch / "work" / "query_answer.csv") << STALE_LINE << "\n";
        for (const char* name : {"camera_sim.summary", "recorder.summary"}) {
            std::ofstream(scratch / "work" / name) << "stale.marker=1\n";
        }
        // Stopped by a condition, not a clock: the deadline only bounds a broken run.
        const std::string command = std::string(DEMO_SCRIPT) + " --batch --build " +
                                    DEMO_BUILD_DIR + " --scratch " + scratch.string() +
                                    " 120 -- --query-at 2 --until 'camera." + StreamId(2) +
                                    ".generated>=" + std::to_string(LONG_STREAM_FRAMES) + "' 2>" +
                                    (scratch / "parent_sim.stderr").string();
        run = RunCommand(command);
        summary = ParseKeyValues(run.output);
    }

    static void TearDownTestSuite()
    {
        if (::testing::UnitTest::GetInstance()->failed_test_count() == 0) {
            fs::remove_all(scratch);
        } else {
            std::printf("the demo run is kept in %s\n", scratch.c_str());
        }
    }

    static fs::path WorkDir() { return scratch / "work"; }
    static uint64_t Number(const std::string& key) { return NumberOf(summary, key); }

    static inline fs::path scratch;
    static inline CommandResult run;
    static inline KeyValues summary;
};

TEST_F(DemoRun, CoreAndParentEndCleanly)
{
    EXPECT_EQ(run.status, 0) << run.output << ReadFile(scratch / "parent_sim.stderr");
    EXPECT_EQ(summary["parent.core_exit_status"], "0");
    EXPECT_EQ(summary["parent.core_exit_signal"], "0");
    EXPECT_EQ(summary["parent.stop_reason"], "condition");
    EXPECT_EQ(summary["parent.held"], "1") << "camera_sim confirmed the hold before the stop";
    // The recorder gave back every buffer it kept, and no plugin entry reported a failure.
    const std::string console = ReadFile(WorkDir() / "console.log");
    EXPECT_NE(console.find("stopping core version"), std::string::npos) << console;
    EXPECT_EQ(console.find("leaked by plugin"), std::string::npos) << console;
    EXPECT_EQ(console.find(" returned "), std::string::npos) << console;
}

// A scratch folder used before holds only this run's output: the summary and the files it
// points to cannot mix two runs. The script says what it cleared.
TEST_F(DemoRun, AnEarlierRunsFilesAreClearedFirst)
{
    EXPECT_FALSE(fs::exists(WorkDir() / "recordings" / STALE_STREAM));
    EXPECT_EQ(ReadFile(WorkDir() / "log_tap.log").find(STALE_LINE), std::string::npos);
    EXPECT_EQ(ReadFile(WorkDir() / "query_answer.csv").find(STALE_LINE), std::string::npos);
    EXPECT_EQ(summary.count("stale.marker"), 0u);
    EXPECT_EQ(ReadFile(WorkDir() / "camera_sim.xml"), CAMERA_SETTINGS) << "the settings are kept";
    const std::string stderrText = ReadFile(scratch / "parent_sim.stderr");
    EXPECT_NE(stderrText.find("demo: cleared what an earlier run left in " + WorkDir().string() +
                              ": recordings log_tap.log camera_sim.summary recorder.summary "
                              "query_answer.csv\n"),
              std::string::npos)
        << stderrText;
}

TEST_F(DemoRun, EveryFrameIsRecordedOrDroppedWithAGateAnswer)
{
    ASSERT_EQ(Number("camera.streams"), STREAM_COUNT);
    for (uint32_t index = 0; index < STREAM_COUNT; ++index) {
        SCOPED_TRACE(StreamId(index));
        const std::string camera = "camera." + StreamId(index);
        const std::string recorder = "recorder." + StreamId(index);
        const uint64_t generated = Number(camera + ".generated");
        const uint64_t sent = Number(camera + ".sent");
        const uint64_t dropped = Number(camera + ".dropped.3") + Number(camera + ".dropped.4") +
                                 Number(camera + ".dropped.5");
        EXPECT_GT(sent, 0u);
        EXPECT_EQ(generated, sent + dropped + Number(camera + ".refused"));
        EXPECT_EQ(Number(camera + ".refused"), 0u) << "held before the stop, nothing refused";
        EXPECT_EQ(Number(recorder + ".recorded"), sent);
        EXPECT_EQ(Number(recorder + ".bad"), 0u);
        EXPECT_EQ(Number(recorder + ".failed"), 0u);
    }
    EXPECT_EQ(Number("recorder.not_queued"), 0u);
}

TEST_F(DemoRun, SegmentFilesHoldEveryRecordedFrameIntact)
{
    for (uint32_t index = 0; index < STREAM_COUNT; ++index) {
        SCOPED_TRACE(StreamId(index));
        const fs::path folder = WorkDir() / "recordings" / StreamId(index);
        const std::vector<IndexLine> lines = ReadIndex(folder / "index.csv");
        ASSERT_EQ(lines.size(), Number("camera." + StreamId(index) + ".sent"));
        std::map<uint32_t, std::string> segments;
        std::map<uint32_t, uint64_t> segmentBytes;
        int64_t previous = -1;
        for (const IndexLine& line : lines) {
            if (segments.count(line.segment) == 0) {
                char name[32];
                std::snprintf(name, sizeof name, "segment-%04u.bin", line.segment);
                segments[line.segment] = ReadFile(folder / name);
            }
            const std::string& segment = segments[line.segment];
            ASSERT_EQ(line.offset, segmentBytes[line.segment]) << line.text;
            ASSERT_LE(uint64_t{line.offset} + line.length, segment.size()) << line.text;
            segmentBytes[line.segment] += line.length;
            DemoFrameHeader header{};
            ASSERT_GE(line.length, sizeof header);
            std::memcpy(&header, segment.data() + line.offset, sizeof header);
            EXPECT_EQ(header.magic, DEMO_FRAME_MAGIC);
            EXPECT_EQ(header.streamId, DEMO_CAMERA_ID + index + 1);
            EXPECT_EQ(header.sequence, line.sequence);
            EXPECT_EQ(header.timestampMs, line.timestampMs);
            EXPECT_EQ(header.payloadLength + sizeof header, line.length);
            EXPECT_EQ(header.checksum, DemoChecksum(segment.data() + line.offset + sizeof header,
                                                    header.payloadLength))
                << "frame " << line.sequence;
            const bool isKey = line.sequence % GOPS[index] == 0;
            EXPECT_EQ((header.flags & DEMO_FRAME_KEY) != 0, isKey) << line.text;
            EXPECT_EQ(line.key != 0, isKey) << line.text;
            EXPECT_GT(int64_t{line.sequence}, previous) << "in order, each once";
            previous = line.sequence;
        }
        for (const auto& [number, bytes] : segmentBytes) {
            EXPECT_EQ(bytes, segments[number].size()) << "segment " << number << " is all frames";
        }
    }
}

TEST_F(DemoRun, GateDropsALongStreamFromItsBudgetToItsNextKeyFrame)
{
    // Streams whose key frames come more often than the budget lose nothing; the third loses
    // exactly the frames from the 767th after each key frame up to the next key frame.
    for (uint32_t index = 0; index < STREAM_COUNT; ++index) {
        SCOPED_TRACE(StreamId(index));
        const std::string camera = "camera." + StreamId(index);
        EXPECT_EQ(Number(camera + ".dropped.3"), 0u);
        EXPECT_EQ(Number(camera + ".dropped.5"), 0u) << "no memory throttling in this run";
        const uint64_t generated = Number(camera + ".generated");
        std::set<uint32_t> expected;
        for (uint32_t sequence = 0; sequence < generated; ++sequence) {
            if (sequence % GOPS[index] <= GATE_BUDGET) {
                expected.insert(sequence);
            }
        }
        std::set<uint32_t> recorded;
        for (const IndexLine& line :
             ReadIndex(WorkDir() / "recordings" / StreamId(index) / "index.csv")) {
            recorded.insert(line.sequence);
        }
        EXPECT_EQ(recorded, expected);
        EXPECT_EQ(Number(camera + ".dropped.4"), generated - expected.size());
    }
    EXPECT_GE(Number("camera." + StreamId(2) + ".generated"), LONG_STREAM_FRAMES);
    EXPECT_GT(Number("camera." + StreamId(2) + ".dropped.4"), 0u);
}

// The core's own counters, read from its status socket once the plugins had closed, against
// what the plugins counted: every event the camera had accepted (its streams' frames count for
// it, not as other), every Write call the recorder took, and the gate's refusals by answer, one
// per trip of the long stream past its budget.
TEST_F(DemoRun, CoresCountersAgreeWithThePlugins)
{
    ASSERT_EQ(summary["core.counters"], "final") << run.output;
    EXPECT_EQ(summary["core.state"], "stopped");
    EXPECT_EQ(summary["core.agrees"], "1");
    EXPECT_EQ(summary["core.camera_sim.agrees"], "1");
    EXPECT_EQ(summary["core.recorder.agrees"], "1");

    uint64_t sent = 0;
    for (uint32_t index = 0; index < STREAM_COUNT; ++index) {
        sent += Number("camera." + StreamId(index) + ".sent");
    }
    EXPECT_EQ(Number("core.camera_sim.raised"), Number("camera.raised"));
    EXPECT_GE(Number("core.camera_sim.raised"), sent) << "the frames are the camera's";
    EXPECT_EQ(Number("core.recorder.delivered"), Number("recorder.write_calls"));
    EXPECT_EQ(Number("core.recorder.delivered"), sent) << "each frame sent, one Write";

    const struct {
        int answer;
        const char* name;
    } gateAnswers[] = {{3, "not_admitted"}, {4, "budget_exceeded"}, {5, "throttled"}};
    for (const auto& gate : gateAnswers) {
        SCOPED_TRACE(gate.name);
        uint64_t refusedByGate = 0; // as the camera was told
        uint64_t trips = 0;         // as the gate's budget makes them: the 767th frame of a group
        for (uint32_t index = 0; index < STREAM_COUNT; ++index) {
            const std::string camera = "camera." + StreamId(index);
            refusedByGate += Number(camera + ".gate." + std::to_string(gate.answer));
            EXPECT_LE(Number(camera + ".gate." + std::to_string(gate.answer)),
                      Number(camera + ".dropped." + std::to_string(gate.answer)));
            if (gate.answer == 4 && GOPS[index] > GATE_BUDGET + 1) {
                const uint64_t generated = Number(camera + ".generated");
                trips += (generated + GOPS[index] - GATE_BUDGET - 2) / GOPS[index];
            }
        }
        EXPECT_EQ(Number(std::string("core.camera_sim.") + gate.name), refusedByGate);
        EXPECT_EQ(Number(std::string("core.camera_sim.") + gate.name), trips);
        EXPECT_EQ(Number(std::string("core.other.") + gate.name), 0u);
    }
    EXPECT_GE(Number("core.camera_sim.budget_exceeded"), 2u) << "two trips past the budget";
}

TEST_F(DemoRun, RecorderAnswersTheTimeRangeRequestFromItsIndex)
{
    ASSERT_EQ(summary["request.answered"], "1");
    const uint64_t entries = Number("request.entries");
    EXPECT_GT(entries, 0u);
    EXPECT_EQ(Number("request.in_range"), entries);
    EXPECT_EQ(Number("request.total"), entries);
    EXPECT_EQ(Number("request.sources"), 1u) << "one recorder answered";
    EXPECT_EQ(Number("recorder.queries"), 1u);
    EXPECT_EQ(Number("recorder.answered_entries"), entries);

    std::map<std::string, std::set<std::string>> index; // stream -> its index lines
    for (uint32_t stream = 0; stream < STREAM_COUNT; ++stream) {
        for (const IndexLine& line :
             ReadIndex(WorkDir() / "recordings" / StreamId(stream) / "index.csv")) {
            index[StreamId(stream)].insert(line.text);
        }
    }
    std::istringstream answer(ReadFile(summary["request.file"]));
    std::string line;
    std::getline(answer, line); // the column names
    uint64_t checked = 0;
    while (std::getline(answer, line)) {
        const std::size_t comma = line.find(',');
        ASSERT_NE(comma, std::string::npos);
        EXPECT_EQ(index[line.substr(0, comma)].count(line.substr(comma + 1)), 1u)
            << line << " is a recorded frame";
        ++checked;
    }
    EXPECT_EQ(checked, entries);
}

TEST_F(DemoRun, LogTapKeepsRoutedLinesAndNoDetailLines)
{
    const std::string log = ReadFile(WorkDir() / "log_tap.log");
    // The version written out, not DVRCORE_VERSION_TEXT: the one check that the text generated
    // from project() is the release's as written, "03" included.
    EXPECT_NE(log.find("core       successfully started core version 19.03.6.152839"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("0x00110000 stream 0x00110001: 25 fps"), std::string::npos)
        << "a plugin's own line, raised at level 25";
    EXPECT_EQ(log.find("Core: Loaded plugin"), std::string::npos) << "level 0 is never routed";
    // The console saw the level-0 lines as well, in colour, through the pseudo-terminal.
    const std::string console = ReadFile(WorkDir() / "console.log");
    EXPECT_NE(console.find("core  \x1b[0m Core: Loaded plugin: recorder.so"), std::string::npos)
        << console;
}

TEST_F(DemoRun, ParentReceivesStatusReplies)
{
    EXPECT_GE(Number("parent.status_replies"), 1u);
    EXPECT_LE(Number("parent.status_replies"), Number("parent.status_queries"));
    EXPECT_EQ(Number("parent.other_packets"), 0u);
    EXPECT_EQ(summary["status.opened"], "1");
    EXPECT_GE(Number("status.documents"), 1u) << "the memory status document at the first tick";
    EXPECT_EQ(summary["status.throttling"], "0");
    EXPECT_NE(summary["status.memory_document"].find("<Memory ID=\"-2147483648\" Throttling=\"0\""),
              std::string::npos)
        << summary["status.memory_document"];
    EXPECT_EQ(Number("status.configurations"), 2u) << "plugins.xml and the settings";
}

TEST_F(DemoRun, PluginsXmlNamesEveryPluginAndTheParent)
{
    const std::string xml = ReadFile(WorkDir() / "plugins.xml");
    const struct {
        const char* fileName;
        uint32_t id;
    } plugins[] = {{"camera_sim.so", DEMO_CAMERA_ID},
                   {"log_tap.so", DEMO_LOG_TAP_ID},
                   {"recorder.so", DEMO_RECORDER_ID},
                   {"status_responder.so", DEMO_STATUS_ID}};
    for (const auto& plugin : plugins) {
        const std::string element = "<Plugin ID=\"" + std::to_string(plugin.id) + "\" Filename=\"" +
                                    plugin.fileName + "\" Opened=\"1\" OpenCode=\"0\"";
        EXPECT_NE(xml.find(element), std::string::npos) << element << " in\n" << xml;
    }
    const char* parent =
        "<Library Name=\"zorover\" Filename=\"zorover\" Version=\"" DVRCORE_RELEASE_TEXT "-sim\"";
    EXPECT_NE(xml.find(parent), std::string::npos) << xml;
}

/// One example plugin as the inspector should describe it.
struct InspectCase {
    const char* binary;
    const char* id;
    std::array<uint32_t, MASK_COUNT> masks;
    int workerThread;
    int asyncReader;
    int acceptsWrite;
    const char* exports;
};

TEST(PluginInspect, PrintsIdentifierMasksFlagsAndExports)
{
    const InspectCase cases[] = {
        {CAMERA_SIM_PLUGIN,
         "0x00110000 (module 0x011)",
         {},
         1,
         0,
         0,
         "Load Unload Open Close IOCTL"},
        {RECORDER_PLUGIN,
         "0x00120000 (module 0x012)",
         {0x02000100, 0, 0, 0x200, 0, 0, 0, 0, 0},
         1,
         1,
         1,
         "Load Unload Open Close Read Write IOCTL"},
        {LOG_TAP_PLUGIN,
         "0x00130000 (module 0x013)",
         {0, 0, 0, 0, 0, 0, 0x02000002, 0, 0},
         0,
         0,
         1,
         "Load Open Close Write"},
        {STATUS_RESPONDER_PLUGIN,
         "0x00140000 (module 0x014)",
         {0, 0, 0x02000010, 0x400, 0x800, 0, 0, 0, 0},
         0,
         0,
         1,
         "Load Unload Open Close Write IOCTL"},
    };
    const uint32_t classBits[MASK_COUNT] = {0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40, 0x80, 0x400};
    for (const InspectCase& plugin : cases) {
        SCOPED_TRACE(plugin.binary);
        const CommandResult result = RunCommand(std::string(PLUGIN_INSPECT) + " " + plugin.binary);
        EXPECT_EQ(result.status, 0) << result.output;
        const std::string& out = result.output;
        EXPECT_NE(out.find(std::string("\nid            ") + plugin.id + "\n"), std::string::npos)
            << out;
        for (int i = 0; i < MASK_COUNT; ++i) {
            char line[64];
            std::snprintf(line, sizeof line, "\nmask 0x%04X   0x%08X\n", classBits[i],
                          plugin.masks[i]);
            EXPECT_NE(out.find(line), std::string::npos) << line << " in\n" << out;
        }
        EXPECT_NE(out.find("\nworkerThread  " + std::to_string(plugin.workerThread) + "\n"),
                  std::string::npos);
        EXPECT_NE(out.find("\nasyncReader   " + std::to_string(plugin.asyncReader) + "\n"),
                  std::string::npos);
        EXPECT_NE(out.find("\nacceptsWrite  " + std::to_string(plugin.acceptsWrite) + "\n"),
                  std::string::npos);
        EXPECT_NE(out.find(std::string("\nexports       ") + plugin.exports + "\n"),
                  std::string::npos)
            << out;
    }
}

TEST(PluginInspect, PrintsTheLoadersOwnTextForAFileItRefuses)
{
    char pattern[] = "/tmp/dvrcore-inspect-test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path file = fs::path(pattern) / "not_a_plugin.so";
    std::ofstream(file) << "not an ELF file\n";
    // What the dynamic loader says about this file, asked directly.
    ASSERT_EQ(dlopen(file.c_str(), RTLD_NOW), nullptr);
    const std::string loaderText = dlerror();

    const CommandResult result =
        RunCommand(std::string(PLUGIN_INSPECT) + " " + file.string() + " 2>/dev/null");
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find("refused       " + loaderText + "\n"), std::string::npos)
        << result.output;
    fs::remove_all(pattern);
}

} // namespace
