// The four example plugins, each tested with the harness for what it is there to show: the
// camera's streams and the gate, the recorder's retain and release and its query answers, the
// log tap's file, and the status responder's packets.
#include "dvrcore/harness.h"
#include "examples/plugins/demo_formats.h"
#include "tests/harness/scratch_folder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace harnesstest {
namespace {

// Ten seconds, the limit for every wait in this file; a wait that reaches it returns a negative
// index and the test fails instead of hanging.
constexpr uint32_t WAIT_MS = 10000;
// Both the record's sourceId and the frame header's streamId of what these tests send. The
// recorder names its folder and summary keys after it, as the "0x00990001" in the paths and keys
// below.
constexpr uint32_t STREAM_ID = 0x00990001;

// Frees the host through HarnessFree when the owning Host goes out of scope, including when an
// ASSERT returns from the test early.
struct HostDeleter {
    void operator()(Harness* harness) const { HarnessFree(harness); }
};
using Host = std::unique_ptr<Harness, HostDeleter>;

// Returns a null Host when HarnessCreate refuses, after recording a failure carrying the harness's
// error text; callers ASSERT_TRUE the host next.
Host Create(const char* path)
{
    char error[512];
    Host host(HarnessCreate(path, error, sizeof error));
    EXPECT_NE(host, nullptr) << error;
    return host;
}

// A negative index, such as a timed-out wait, records a failure and returns a zeroed record, so
// the checks that follow fail instead of reading an invalid index.
HarnessRaised Raised(Harness* harness, int32_t index)
{
    HarnessRaised raised{};
    EXPECT_GE(index, 0);
    if (index >= 0) {
        EXPECT_EQ(HarnessGetRaised(harness, static_cast<uint32_t>(index), &raised), HARNESS_OK);
    }
    return raised;
}

// Copies a T out of the kept payload at `offset`, or returns a zeroed T when the payload was not
// kept or is too short. For example, the recording answer's head sits at 0, and entry i at sizeof
// head + i * sizeof(DemoIndexEntry).
template <typename T> T PayloadAs(const HarnessRaised& raised, std::size_t offset = 0)
{
    T value{};
    // Copies the bytes instead of casting the pointer, so T need not be aligned within the payload
    // buffer.
    if (raised.payloadKept != 0 && raised.record.dataLength >= offset + sizeof value) {
        std::memcpy(&value, static_cast<const uint8_t*>(raised.record.data) + offset, sizeof value);
    }
    return value;
}

/// The packet at `index` of what the parent received, header and payload text.
struct Packet {
    DemoPacketHeader header{};
    // The whole length HarnessGetPacket reported, header included; tests compare it with
    // header.length.
    uint32_t length = 0;
    std::string payload;
};

// Leaves the Packet zeroed with an empty payload when the index is negative, the fetch fails, or
// the packet is shorter than a header. Otherwise it splits the packet into header and text.
Packet PacketAt(Harness* harness, int32_t index)
{
    Packet packet;
    const void* data = nullptr;
    EXPECT_GE(index, 0);
    if (index < 0 ||
        HarnessGetPacket(harness, static_cast<uint32_t>(index), &data, &packet.length) !=
            HARNESS_OK ||
        packet.length < sizeof packet.header) {
        return packet;
    }
    std::memcpy(&packet.header, data, sizeof packet.header);
    packet.payload.assign(static_cast<const char*>(data) + sizeof packet.header,
                          packet.length - sizeof packet.header);
    return packet;
}

/// One video frame as camera_sim builds it: header, then bytes with their checksum.
std::vector<uint8_t> Frame(uint32_t sequence, bool key, uint64_t timestampMs)
{
    // The payload length is 100 + sequence, so every frame differs in size. Byte i is i*7 +
    // sequence, cut to 8 bits. For sequence 3 that gives 103 bytes starting 3, 10, 17.
    std::vector<uint8_t> payload(100 + sequence);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<uint8_t>(i * 7 + sequence);
    }
    // The header's checksum covers only the payload bytes. The bad-checksum test breaks the frame
    // by flipping the last payload byte after this.
    DemoFrameHeader header{DEMO_FRAME_MAGIC,
                           STREAM_ID,
                           sequence,
                           key ? DEMO_FRAME_KEY : 0u,
                           timestampMs,
                           static_cast<uint32_t>(payload.size()),
                           DemoChecksum(payload.data(), static_cast<uint32_t>(payload.size()))};
    // The header is followed directly by the payload in one buffer, which is the layout the camera
    // test reads back with sizeof header as the payload offset.
    std::vector<uint8_t> frame(sizeof header + payload.size());
    std::memcpy(frame.data(), &header, sizeof header);
    std::memcpy(frame.data() + sizeof header, payload.data(), payload.size());
    return frame;
}

// Raises the frame as a core video stream event from STREAM_ID and returns the gate's result.
// syncPoint marks key frames, and the gate only admits a stream once one has come, as frame 0 does
// in RecordFrames.
int32_t SendFrame(Harness* harness, const std::vector<uint8_t>& frame, bool key)
{
    _EventParmsIn record{};
    record.size = sizeof record;
    record.version = 1;
    record.dataLength = static_cast<uint32_t>(frame.size());
    // The record's data pointer is not const, hence the cast; the harness reads the frame through
    // it during the call.
    record.data = const_cast<uint8_t*>(frame.data());
    record.sourceId = STREAM_ID;
    record.eventClass = EVENT_CLASS_STREAM;
    record.dataType = EVENT_DATA_CORE | DEMO_DATA_VIDEO;
    record.syncPoint = key ? 1 : 0;
    return HarnessRaise(harness, &record);
}

// ---------------------------------------------------------------------------------------------
// recorder

constexpr uint32_t FRAMES = 20;
// Frame i is stamped 1000 + 40*i ms, so frame 5 is at 1200 and frame 9 at 1360.
constexpr uint64_t FIRST_TIMESTAMP_MS = 1000;
constexpr uint64_t FRAME_MS = 40;

/// Sends FRAMES frames, a key frame every fifth, and waits until the recorder has given every
/// buffer back.
void RecordFrames(Harness* harness)
{
    // Key frames are 0, 5, 10 and 15.
    for (uint32_t i = 0; i < FRAMES; ++i) {
        ASSERT_EQ(
            SendFrame(harness, Frame(i, i % 5 == 0, FIRST_TIMESTAMP_MS + i * FRAME_MS), i % 5 == 0),
            EVENT_RESULT_ACCEPTED);
    }
    // Each wait starts one past the previous release found, so the FRAMES waits count FRAMES
    // separate release records. Only then have all buffers come back.
    int32_t from = 0;
    for (uint32_t released = 0; released < FRAMES; ++released) {
        const int32_t index = HarnessWaitRaised(harness, HARNESS_RAISED_RELEASE, 0, 0,
                                                static_cast<uint32_t>(from), WAIT_MS);
        ASSERT_GE(index, 0) << "released " << released << " of " << FRAMES;
        // Each release must come from the recorder, not from the harness or another source.
        EXPECT_EQ(Raised(harness, index).record.sourceId, DEMO_RECORDER_ID);
        from = index + 1;
    }
}

TEST(Recorder, KeepsEveryFrameUntilWrittenThenReleasesIt)
{
    ScratchFolder folder;
    Host host = Create(RECORDER_PLUGIN);
    ASSERT_TRUE(host);
    RecordFrames(host.get());
    HarnessReport report{};
    report.size = sizeof report;
    // Close reports whether any buffer was kept without release and whether any shutdown step was
    // slow; both must be zero.
    ASSERT_EQ(HarnessClose(host.get(), WAIT_MS, &report), HARNESS_OK);
    EXPECT_EQ(report.leakedBuffers, 0u);
    EXPECT_EQ(report.slow, 0u);
    const std::string index = folder.Read("recordings/0x00990001/index.csv");
    // The index holds one line more than the frames sent.
    EXPECT_EQ(std::count(index.begin(), index.end(), '\n'), static_cast<long>(FRAMES + 1)) << index;
    // The summary counts frames whose checksum did not match; here none.
    EXPECT_NE(folder.Read("recorder.summary").find("recorder.0x00990001.bad=0"), std::string::npos);
}

TEST(Recorder, CountsAFrameWithAWrongChecksumAsBadAndStillReleasesIt)
{
    ScratchFolder folder;
    Host host = Create(RECORDER_PLUGIN);
    ASSERT_TRUE(host);
    std::vector<uint8_t> frame = Frame(0, true, FIRST_TIMESTAMP_MS);
    // Flips the last payload byte so the checksum no longer matches. The frame is still accepted,
    // must still be released, and is counted as bad=1.
    frame.back() ^= 0xFF;
    ASSERT_EQ(SendFrame(host.get(), frame, true), EVENT_RESULT_ACCEPTED);
    ASSERT_GE(HarnessWaitRaised(host.get(), HARNESS_RAISED_RELEASE, 0, 0, 0, WAIT_MS), 0);
    HarnessReport report{};
    report.size = sizeof report;
    ASSERT_EQ(HarnessClose(host.get(), WAIT_MS, &report), HARNESS_OK);
    EXPECT_EQ(report.leakedBuffers, 0u);
    EXPECT_NE(folder.Read("recorder.summary").find("recorder.0x00990001.bad=1"), std::string::npos);
}

TEST(Recorder, AnswersATimeRangeQueryOnTheRequestsThread)
{
    ScratchFolder folder;
    Host host = Create(RECORDER_PLUGIN);
    ASSERT_TRUE(host);
    RecordFrames(host.get());
    // Frames 5 to 9.
    const DemoRecordingQuery query{DEMO_QUERY_MAGIC, STREAM_ID, FIRST_TIMESTAMP_MS + 5 * FRAME_MS,
                                   FIRST_TIMESTAMP_MS + 9 * FRAME_MS};
    // Request id 77 is how the answer is found below, by class and id.
    ASSERT_EQ(
        HarnessRequest(host.get(), DEMO_CLASS_RECORDING, DEMO_DATA_QUERY, 77, &query, sizeof query),
        EVENT_RESULT_ACCEPTED);
    const HarnessRaised answer =
        Raised(host.get(), HarnessWaitRaised(host.get(), HARNESS_RAISED_EVENT, DEMO_CLASS_RECORDING,
                                             77, 0, WAIT_MS));
    EXPECT_EQ(answer.result, EVENT_RESULT_ACCEPTED);
    EXPECT_EQ(answer.record.dataType, DEMO_DATA_ANSWER);
    const auto head = PayloadAs<DemoRecordingAnswer>(answer);
    EXPECT_EQ(head.magic, DEMO_ANSWER_MAGIC);
    // One answer holds the whole result: it is flagged last, and its total and count are both 5.
    EXPECT_EQ(head.flags, DEMO_ANSWER_LAST);
    EXPECT_EQ(head.total, 5u);
    ASSERT_EQ(head.count, 5u);
    // The answer is exactly the head plus five entries, with nothing after them.
    ASSERT_EQ(answer.record.dataLength, sizeof head + 5 * sizeof(DemoIndexEntry));
    for (uint32_t i = 0; i < 5; ++i) {
        const auto entry =
            PayloadAs<DemoIndexEntry>(answer, sizeof head + i * sizeof(DemoIndexEntry));
        // Entries come in sequence order, 5 to 9.
        EXPECT_EQ(entry.sequence, 5 + i);
        EXPECT_EQ(entry.streamId, STREAM_ID);
    }
}

// ---------------------------------------------------------------------------------------------
// status_responder

TEST(StatusResponder, AnswersTheStatusQueryWithTheParentsWordAndTheMemoryState)
{
    ScratchFolder folder;
    Host host = Create(STATUS_RESPONDER_PLUGIN);
    ASSERT_TRUE(host);
    // A core XML status document whose Memory element sets Throttling="1"; the reply must report
    // that state.
    const std::string document = "<Vorn><Memory ID=\"1\" Throttling=\"1\" Time=\"0\"/></Vorn>";
    ASSERT_EQ(HarnessDeliver(host.get(), EVENT_CLASS_STATUS, EVENT_DATA_CORE | EVENT_DATA_XML,
                             document.data(), static_cast<uint32_t>(document.size()), 0),
              EVENT_RESULT_ACCEPTED);
    // The flush makes sure the responder has taken the document before the query arrives,
    // otherwise the reply could miss the throttling line.
    ASSERT_EQ(HarnessFlush(host.get(), WAIT_MS), HARNESS_OK);
    // The word 0x5150 sent with the query must come back unchanged in the reply header.
    ASSERT_EQ(HarnessSendToPlugin(host.get(), DEMO_KIND_STATUS_QUERY, 0x5150, nullptr, 0),
              HARNESS_OK);
    const Packet reply =
        PacketAt(host.get(), HarnessWaitPacket(host.get(), DEMO_KIND_STATUS_REPLY, 0, WAIT_MS));
    EXPECT_EQ(reply.header.length, reply.length);
    EXPECT_EQ(reply.header.target, DEMO_PACKET_TARGET(DEMO_STATUS_ID));
    EXPECT_EQ(reply.header.word, 0x5150u);
    // The payload is text made of key=value lines, each ending in a newline.
    EXPECT_NE(reply.payload.find("status.opened=1\n"), std::string::npos) << reply.payload;
    EXPECT_NE(reply.payload.find("status.throttling=1\n"), std::string::npos) << reply.payload;
}

TEST(StatusResponder, PassesTheRecordingQueryOnAsARequestBroadcast)
{
    ScratchFolder folder;
    Host host = Create(STATUS_RESPONDER_PLUGIN);
    ASSERT_TRUE(host);
    // Stream 0, from 10 to 20 ms; the responder must pass the query on unchanged as a recording
    // request.
    const DemoRecordingQuery query{DEMO_QUERY_MAGIC, 0, 10, 20};
    ASSERT_EQ(HarnessSendToPlugin(host.get(), DEMO_KIND_RECORDING_QUERY, 1, &query, sizeof query),
              HARNESS_OK);
    const HarnessRaised request =
        Raised(host.get(), HarnessWaitRaised(host.get(), HARNESS_RAISED_REQUEST,
                                             DEMO_CLASS_RECORDING, 0, 0, WAIT_MS));
    // The request forwarded by the responder carries a nonzero request id.
    EXPECT_NE(request.record.requestId, 0u);
    EXPECT_EQ(request.record.dataType, DEMO_DATA_QUERY);
    EXPECT_EQ(PayloadAs<DemoRecordingQuery>(request).toMs, 20u);
}

TEST(StatusResponder, RefusesAMalformedQueryWithItsErrorWord)
{
    ScratchFolder folder;
    Host host = Create(STATUS_RESPONDER_PLUGIN);
    ASSERT_TRUE(host);
    // A five-byte body, shorter than a query, makes the responder's ioctl fail; its log line
    // carries -1 and the error word 22.
    ASSERT_EQ(HarnessSendToPlugin(host.get(), DEMO_KIND_RECORDING_QUERY, 1, "short", 5),
              HARNESS_OK);
    EXPECT_GE(HarnessWaitLog(host.get(), "status_responder.so ipc ioctl returned -1 error 22", 0,
                             WAIT_MS),
              0);
    // After the flush, a zero-timeout wait proves the malformed query raised no request at all.
    ASSERT_EQ(HarnessFlush(host.get(), WAIT_MS), HARNESS_OK);
    EXPECT_EQ(HarnessWaitRaised(host.get(), HARNESS_RAISED_REQUEST, 0, 0, 0, 0), HARNESS_TIMED_OUT);
}

// ---------------------------------------------------------------------------------------------
// camera_sim

constexpr uint32_t CAMERA_GOP = 10;

// SetUp writes the camera's settings before creating the host: one stream at 200 frames a second
// with a key frame every CAMERA_GOP frames.
class CameraSim : public testing::Test {
protected:
    void SetUp() override
    {
        // Must come before Create, since the camera reads camera_sim.xml from the scratch folder.
        folder.Write("camera_sim.xml", "<CameraSim><Stream fps=\"200\" bitrate=\"400000\" gop=\"" +
                                           std::to_string(CAMERA_GOP) + "\"/></CameraSim>");
        host = Create(CAMERA_SIM_PLUGIN);
    }

    /// Index of the next frame at `from` or later.
    int32_t NextFrame(uint32_t from)
    {
        return HarnessWaitRaised(host.get(), HARNESS_RAISED_EVENT, EVENT_CLASS_STREAM, 0, from,
                                 WAIT_MS);
    }

    // Declared before host, so the host is freed first and the folder still exists while the
    // plugin shuts down.
    ScratchFolder folder;
    Host host;
};

TEST_F(CameraSim, SendsCheckedFramesWithASyncPointOnEveryKeyFrame)
{
    ASSERT_TRUE(host);
    uint32_t from = 0;
    // With a GOP of 10, 25 consecutive frames span at least two key frames, so both values of
    // syncPoint are checked.
    for (int frames = 0; frames < 25; ++frames) {
        const int32_t index = NextFrame(from);
        const HarnessRaised frame = Raised(host.get(), index);
        ASSERT_EQ(frame.payloadKept, 1u);
        const auto header = PayloadAs<DemoFrameHeader>(frame);
        EXPECT_EQ(frame.record.sourceId, DEMO_CAMERA_ID + 1);
        EXPECT_EQ(header.streamId, DEMO_CAMERA_ID + 1);
        EXPECT_EQ(frame.record.dataType, EVENT_DATA_CORE | DEMO_DATA_VIDEO);
        // syncPoint is set exactly when the sequence is a multiple of CAMERA_GOP, for example
        // sequences 0, 10 and 20.
        EXPECT_EQ(frame.record.syncPoint, header.sequence % CAMERA_GOP == 0 ? 1 : 0);
        // Recomputes the checksum over the payload that follows the header and compares it with
        // the one the camera wrote.
        EXPECT_EQ(header.checksum,
                  DemoChecksum(static_cast<const uint8_t*>(frame.record.data) + sizeof header,
                               header.payloadLength));
        EXPECT_EQ(frame.result, EVENT_RESULT_ACCEPTED);
        from = static_cast<uint32_t>(index) + 1;
    }
}

TEST_F(CameraSim, AfterTheGateThrottlesItResumesOnlyAtAKeyFrame)
{
    ASSERT_TRUE(host);
    // Waits for the first frame, so the stream has started before memory is marked low.
    ASSERT_GE(NextFrame(0), 0);
    HarnessSetMemoryLow(host.get(), 1);
    uint32_t from = 0;
    int32_t index = 0;
    // Skips frames until the gate answers one with THROTTLED.
    do {
        index = NextFrame(from);
        ASSERT_GE(index, 0);
        from = static_cast<uint32_t>(index) + 1;
    } while (Raised(host.get(), index).result != EVENT_RESULT_THROTTLED);
    HarnessSetMemoryLow(host.get(), 0);
    // Every frame after the refusal is held back until a key frame; that one is accepted.
    index = NextFrame(from);
    const HarnessRaised resumed = Raised(host.get(), index);
    EXPECT_EQ(resumed.record.syncPoint, 1);
    // The resumed frame is a key frame by its header too: its sequence is a multiple of 10.
    EXPECT_EQ(PayloadAs<DemoFrameHeader>(resumed).sequence % CAMERA_GOP, 0u);
}

TEST_F(CameraSim, AnswersHoldWithItsCountersOnceStopped)
{
    ASSERT_TRUE(host);
    ASSERT_GE(NextFrame(0), 0);
    // The word 33 sent with the hold must come back in the held reply.
    ASSERT_EQ(HarnessSendToPlugin(host.get(), DEMO_KIND_CAMERA_HOLD, 33, nullptr, 0), HARNESS_OK);
    const Packet held =
        PacketAt(host.get(), HarnessWaitPacket(host.get(), DEMO_KIND_CAMERA_HELD, 0, WAIT_MS));
    EXPECT_EQ(held.header.word, 33u);
    EXPECT_EQ(held.header.length, held.length);
    EXPECT_NE(held.payload.find("camera.streams=1\n"), std::string::npos) << held.payload;
    // Held: the answer followed the last frame, and no frame follows it (at 200 frames a second
    // a tenth of a second would bring 20).
    const uint32_t count = HarnessRaisedCount(host.get());
    EXPECT_EQ(
        HarnessWaitRaised(host.get(), HARNESS_RAISED_EVENT, EVENT_CLASS_STREAM, 0, count, 100),
        HARNESS_TIMED_OUT);
}

// ---------------------------------------------------------------------------------------------
// log_tap

TEST(LogTap, KeepsRoutedLinesOfEverySourceButNotLevelZero)
{
    ScratchFolder folder;
    Host host = Create(LOG_TAP_PLUGIN);
    ASSERT_TRUE(host);
    // Raises a log record with NUL-terminated text, which is why its length is strlen + 1, and
    // returns the harness result.
    const auto line = [&](uint32_t source, uint32_t dataType, int32_t level, const char* text) {
        _EventParmsIn record{};
        record.size = sizeof record;
        record.version = 1;
        record.dataLength = static_cast<uint32_t>(std::strlen(text) + 1);
        record.data = const_cast<char*>(text);
        record.sourceId = source;
        record.eventClass = EVENT_CLASS_LOG;
        record.dataType = dataType;
        record.level = level;
        return HarnessRaise(host.get(), &record);
    };
    EXPECT_EQ(line(CORE_SOURCE_ID, EVENT_DATA_CORE | EVENT_DATA_TEXT, 25, "the core says hi"),
              EVENT_RESULT_ACCEPTED);
    EXPECT_EQ(line(0x00990000, EVENT_DATA_TEXT, 50, "a plugin warns"), EVENT_RESULT_ACCEPTED);
    // Its result is not checked; only its absence from the file matters.
    line(CORE_SOURCE_ID, EVENT_DATA_CORE | EVENT_DATA_TEXT, 0, "a detail, printed only");
    // The flush, then the close, makes sure every line has been written to log_tap.log before it
    // is read.
    ASSERT_EQ(HarnessFlush(host.get(), WAIT_MS), HARNESS_OK);
    ASSERT_EQ(HarnessClose(host.get(), WAIT_MS, nullptr), HARNESS_OK);
    const std::string log = folder.Read("log_tap.log");
    // Each kept line holds the level, the source (the core as "core", others as a padded hex id),
    // and the text.
    EXPECT_NE(log.find(" 25 core       the core says hi\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" 50 0x00990000 a plugin warns\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("a detail"), std::string::npos) << log;
}

} // namespace
} // namespace harnesstest
