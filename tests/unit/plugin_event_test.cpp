// The event entry of a core without plugins: log printing, queueing and payload copies, the
// parent link, request checks, the stream gate and stopping.
#include "tests/unit/test_parts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Exercises the router's PluginEvent entry through a fixture that builds input records and raises
// them with an output result preset to a sentinel, so a test can tell a result the router left
// alone from one it wrote. Table-driven tests loop over cases under SCOPED_TRACE, comparing the
// log lines captured by TestParts and how much the router's queue grew during each call. Hooks on
// TestParts (duringWriteLog, beforeFree) run code in the middle of a call to check ordering. The
// sender's record must be read only once, and a waiter must be cleared before its payload is
// freed. Request-thread and stream-gate tests depend on the order of their calls: Enter before
// answers, PayloadFreed before the next answer with a payload, and stream steps that walk one
// stream's states in sequence.
constexpr int32_t PRESET_RESULT = 77;
// Any nonzero source other than CORE_SOURCE_ID; tests also use PLUGIN_ID + 1 as a second holder of
// one buffer.
constexpr uint32_t PLUGIN_ID = 0x00470000u;

class PluginEventTest : public ::testing::Test {
protected:
    // Only size, version and the three routing fields are set; the value-initialisation leaves
    // requestId and syncPoint at 0 and data null, so a record is a plain event unless a test sets
    // more.
    static _EventParmsIn MakeEvent(uint32_t sourceId, uint32_t eventClass, uint32_t dataType)
    {
        _EventParmsIn in{};
        in.size = sizeof(in);
        in.version = 1;
        in.sourceId = sourceId;
        in.eventClass = eventClass;
        in.dataType = dataType;
        return in;
    }

    // dataLength is passed separately so a test can give a length shorter than the buffer or a
    // buffer with no terminating NUL. The const_cast only fits the field's non-const type.
    static _EventParmsIn MakeLog(uint32_t sourceId, int32_t level, const char* text,
                                 uint32_t dataLength)
    {
        _EventParmsIn in = MakeEvent(sourceId, EVENT_CLASS_LOG, EVENT_DATA_CORE | EVENT_DATA_TEXT);
        in.level = level;
        in.data = const_cast<char*>(text);
        in.dataLength = dataLength;
        return in;
    }

    // syncPoint 1 opens a stream and 0 marks a continuation; the gate test shows that 2 does not
    // count as a sync point.
    static _EventParmsIn MakeStream(uint32_t sourceId, uint8_t syncPoint)
    {
        _EventParmsIn in = MakeEvent(sourceId, EVENT_CLASS_STREAM, EVENT_DATA_CORE);
        in.syncPoint = syncPoint;
        return in;
    }

    /// Raises one event and returns out->result, which starts as PRESET_RESULT.
    int32_t Raise(_EventParmsIn in)
    {
        _EventParmsOut out{};
        out.size = sizeof(out);
        out.version = 1;
        out.result = PRESET_RESULT;
        // Every test expects the call itself to return 0; refusals and throttling show up only in
        // out.result.
        EXPECT_EQ(parts.router.PluginEvent(&in, &out), 0);
        return out.result;
    }

    TestParts parts; // its destructor frees the payload copies left in the queue
};

TEST_F(PluginEventTest, LogEventsArePrintedAndQueuedByLevel)
{
    // result is PRESET_RESULT where the router must leave out.result untouched, as for a
    // print-only level 0 line; printedText is checked only when printed is true.
    struct LogCase {
        const char* what;
        _EventParmsIn event;
        int32_t result;
        bool printed;
        const char* printedText;
        bool queued;
    };
    static const char hello[] = "hello";
    // No NUL anywhere: with dataLength 5 the printed text is exactly "hello", so the text is
    // bounded by dataLength and not by a terminator.
    static const char unterminated[] = {'h', 'e', 'l', 'l', 'o', 'X', 'Y', 'Z'};
    // With dataLength 5 the text stops at the NUL after two bytes, giving "ab" rather than five
    // bytes.
    static const char earlyNul[] = {'a', 'b', '\0', 'c', 'd'};
    _EventParmsIn notText = MakeLog(CORE_SOURCE_ID, 0, hello, sizeof(hello));
    // Log class but XML instead of text: the record is queued like any event and not printed.
    notText.dataType = EVENT_DATA_CORE | EVENT_DATA_XML;
    _EventParmsIn notLogClass = MakeLog(CORE_SOURCE_ID, 0, hello, sizeof(hello));
    notLogClass.eventClass = 0x8;
    _EventParmsIn logBesideOtherBits = MakeLog(PLUGIN_ID, 0, hello, sizeof(hello));
    // The log bit still counts when other class bits are set, so this one behaves like a level 0
    // log line.
    logBesideOtherBits.eventClass = EVENT_CLASS_LOG | 0x8;

    // Level 0 is printed and not queued, leaving the preset result. Positive and negative levels
    // are printed and queued with result 0, and source 0 is neither printed nor queued.
    const std::vector<LogCase> cases = {
        {"level 0 is printed only", MakeLog(CORE_SOURCE_ID, 0, hello, sizeof(hello)), PRESET_RESULT,
         true, "hello", false},
        {"level 50 is printed and queued", MakeLog(CORE_SOURCE_ID, 50, hello, sizeof(hello)), 0,
         true, "hello", true},
        {"a plugin's level 25 line", MakeLog(PLUGIN_ID, 25, hello, sizeof(hello)), 0, true, "hello",
         true},
        {"a negative level is routed", MakeLog(PLUGIN_ID, -1, hello, sizeof(hello)), 0, true,
         "hello", true},
        {"source 0 is a request, not a log line", MakeLog(0, 50, hello, sizeof(hello)), 0, false,
         "", false},
        {"an unterminated buffer prints its dataLength bytes",
         MakeLog(PLUGIN_ID, 0, unterminated, 5), PRESET_RESULT, true, "hello", false},
        {"a NUL inside the buffer ends the text", MakeLog(PLUGIN_ID, 0, earlyNul, 5), PRESET_RESULT,
         true, "ab", false},
        {"log class without the text bit is not printed", notText, 0, false, "", true},
        {"text bit without the log class is not printed", notLogClass, 0, false, "", true},
        {"the log bit among others", logBesideOtherBits, PRESET_RESULT, true, "hello", false},
    };
    // The queue is never drained between cases, so each case compares against the size taken just
    // before its own call.
    for (const LogCase& log : cases) {
        SCOPED_TRACE(log.what);
        parts.logLines.clear();
        const std::size_t queuedBefore = parts.router.Queued().size();
        EXPECT_EQ(Raise(log.event), log.result);
        if (log.printed) {
            ASSERT_EQ(parts.logLines.size(), 1u);
            EXPECT_EQ(parts.logLines[0].text, log.printedText);
            // The sink receives the level and source unchanged, including -1.
            EXPECT_EQ(parts.logLines[0].level, log.event.level);
            EXPECT_EQ(parts.logLines[0].sourceId, log.event.sourceId);
        } else {
            EXPECT_TRUE(parts.logLines.empty());
        }
        EXPECT_EQ(parts.router.Queued().size(), queuedBefore + (log.queued ? 1 : 0));
    }
}

TEST_F(PluginEventTest, LogEventWithoutDataGivesTheSinkNoText)
{
    // Null data at level 50 still reaches the sink, as a line flagged isNull rather than as empty
    // text, and is queued (result 0).
    _EventParmsIn in = MakeLog(PLUGIN_ID, 50, nullptr, 0);
    EXPECT_EQ(Raise(in), 0);
    ASSERT_EQ(parts.logLines.size(), 1u);
    EXPECT_TRUE(parts.logLines[0].isNull);
}

TEST_F(PluginEventTest, QueuedRecordCarriesACopyOfThePayload)
{
    char payload[] = "payload bytes";
    // Class 0x8 with data type 0x10 matches no special handling, so the record is only copied and
    // queued. The reserved fields get distinct byte patterns so that a field landing in the wrong
    // slot would show.
    _EventParmsIn in = MakeEvent(PLUGIN_ID, 0x8, 0x10);
    in.data = payload;
    in.dataLength = sizeof(payload);
    in.level = 12345;
    std::memset(in.reserved1, 0xA1, sizeof(in.reserved1));
    std::memset(in.reserved2, 0xA2, sizeof(in.reserved2));
    in.syncPoint = 7;
    std::memset(in.reserved3, 0xA3, sizeof(in.reserved3));

    EXPECT_EQ(Raise(in), 0);
    // Both strings are 13 characters plus NUL, so this overwrites the sender's buffer in place;
    // the check below still sees the old bytes, proving the queue holds its own copy.
    std::strcpy(payload, "changed after");

    const std::vector<_EventParmsIn> queued = parts.router.Queued();
    ASSERT_EQ(queued.size(), 1u);
    const _EventParmsIn& record = queued[0];
    ASSERT_NE(record.data, nullptr);
    EXPECT_NE(record.data, static_cast<void*>(payload));
    EXPECT_EQ(record.dataLength, sizeof(payload));
    EXPECT_EQ(std::memcmp(record.data, "payload bytes", sizeof(payload)), 0);
    // Everything else travels as the sender wrote it.
    _EventParmsIn expected = in;
    // Only the data pointer may differ from what the sender wrote; every other field is compared
    // one by one.
    expected.data = record.data;
    EXPECT_EQ(record.size, expected.size);
    EXPECT_EQ(record.version, expected.version);
    EXPECT_EQ(record.sourceId, expected.sourceId);
    EXPECT_EQ(record.requestId, expected.requestId);
    EXPECT_EQ(record.eventClass, expected.eventClass);
    EXPECT_EQ(record.dataType, expected.dataType);
    EXPECT_EQ(record.level, expected.level);
    EXPECT_EQ(record.syncPoint, expected.syncPoint);
    EXPECT_EQ(std::memcmp(record.reserved1, expected.reserved1, sizeof(expected.reserved1)), 0);
    EXPECT_EQ(std::memcmp(record.reserved2, expected.reserved2, sizeof(expected.reserved2)), 0);
    EXPECT_EQ(std::memcmp(record.reserved3, expected.reserved3, sizeof(expected.reserved3)), 0);
}

// The sender's record is read once: a plugin thread that reuses its record while the core is still
// in the call (here, while the log line is being printed) changes nothing that was queued.
TEST_F(PluginEventTest, SenderChangingItsRecordDuringTheCallChangesNothingQueued)
{
    char text[] = "the line as raised";
    _EventParmsIn in = MakeLog(PLUGIN_ID, 25, text, sizeof(text));
    // Runs while the sink prints the line and rewrites every field the router could read again;
    // the queued record must still show log class, level 25 and the full text.
    parts.duringWriteLog = [&in] {
        in.dataLength = 3;
        in.eventClass = 0x8;
        in.level = 99;
        in.data = nullptr;
    };
    // Braced initialisation fills the first three members in declaration order, matching what
    // Raise sets up.
    _EventParmsOut out{sizeof(out), 1, PRESET_RESULT};
    EXPECT_EQ(parts.router.PluginEvent(&in, &out), 0);
    EXPECT_EQ(out.result, 0);

    const std::vector<_EventParmsIn> queued = parts.router.Queued();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].eventClass, EVENT_CLASS_LOG);
    EXPECT_EQ(queued[0].level, 25);
    ASSERT_EQ(queued[0].dataLength, sizeof(text));
    ASSERT_NE(queued[0].data, nullptr);
    EXPECT_EQ(std::memcmp(queued[0].data, "the line as raised", sizeof(text)), 0);
}

// Null records at the event entry: -1, and nothing read, written or queued.
TEST_F(PluginEventTest, NullRecordsAtTheEntryAreRefused)
{
    _EventParmsIn in = MakeEvent(PLUGIN_ID, 0x8, 0);
    _EventParmsOut out{sizeof(out), 1, PRESET_RESULT};
    // Entry is reached with null records here, which Raise never does; each call gives -1 and
    // out.result keeps the sentinel.
    EXPECT_EQ(TestParts::Entry(nullptr, &out), -1);
    EXPECT_EQ(out.result, PRESET_RESULT);
    EXPECT_EQ(TestParts::Entry(&in, nullptr), -1);
    EXPECT_EQ(TestParts::Entry(nullptr, nullptr), -1);
    EXPECT_TRUE(parts.router.Queued().empty());
}

TEST_F(PluginEventTest, EmptyPayloadIsQueuedWithoutData)
{
    struct EmptyCase {
        const char* what;
        bool hasData;
        uint32_t dataLength;
    };
    // Either half of a payload missing means no payload: the record is still queued, with null
    // data and length 0, so no reader sees a length without a buffer.
    const std::vector<EmptyCase> cases = {
        {"data without length", true, 0},
        {"length without data", false, 16},
        {"neither", false, 0},
    };
    // Sixteen bytes, so the length-16 case would stay in bounds if the length were used.
    char payload[16] = "x";
    for (const EmptyCase& empty : cases) {
        SCOPED_TRACE(empty.what);
        _EventParmsIn in = MakeEvent(PLUGIN_ID, 0x8, 0);
        in.data = empty.hasData ? payload : nullptr;
        in.dataLength = empty.dataLength;
        const std::size_t queuedBefore = parts.router.Queued().size();
        EXPECT_EQ(Raise(in), 0);
        const std::vector<_EventParmsIn> queued = parts.router.Queued();
        ASSERT_EQ(queued.size(), queuedBefore + 1);
        EXPECT_EQ(queued.back().data, nullptr);
        EXPECT_EQ(queued.back().dataLength, 0u);
    }
}

TEST_F(PluginEventTest, PacketForTheParentWithoutALinkIsFreedAndRefused)
{
    // The core owns the buffer from the call on; a leak or a double free shows under ASan.
    void* packet = std::malloc(32);
    ASSERT_NE(packet, nullptr);
    std::memset(packet, 0, 32);
    // The whole class word equal to EVENT_CLASS_TO_PARENT routes to the parent; TestParts has no
    // parent link, so the packet is freed and REFUSED comes back.
    _EventParmsIn in = MakeEvent(PLUGIN_ID, EVENT_CLASS_TO_PARENT, 0);
    in.data = packet;
    in.dataLength = 32;
    EXPECT_EQ(Raise(in), EVENT_RESULT_REFUSED);
    EXPECT_TRUE(parts.router.Queued().empty());
}

TEST_F(PluginEventTest, SpecialClassesCountOnlyAsTheWholeWord)
{
    struct ClassCase {
        const char* what;
        uint32_t sourceId;
        uint32_t eventClass;
    };
    // Parent and release only match the exact class word, and cancel only from source 0. Each of
    // these is therefore an ordinary event: queued with a copied payload and result 0, and the
    // stack buffer is never handed to a free.
    const std::vector<ClassCase> cases = {
        {"parent bit among others", PLUGIN_ID, EVENT_CLASS_TO_PARENT | 0x1},
        {"release bit among others", PLUGIN_ID, EVENT_CLASS_RELEASE | 0x8},
        {"cancel from a plugin source", PLUGIN_ID, EVENT_CLASS_CANCEL},
        {"unrouted bits only", PLUGIN_ID, 0x4000},
    };
    for (const ClassCase& special : cases) {
        SCOPED_TRACE(special.what);
        char payload[] = "data";
        _EventParmsIn in = MakeEvent(special.sourceId, special.eventClass, 0);
        in.data = payload;
        in.dataLength = sizeof(payload);
        const std::size_t queuedBefore = parts.router.Queued().size();
        EXPECT_EQ(Raise(in), 0);
        const std::vector<_EventParmsIn> queued = parts.router.Queued();
        ASSERT_EQ(queued.size(), queuedBefore + 1);
        EXPECT_NE(queued.back().data, static_cast<void*>(payload));
    }
}

TEST_F(PluginEventTest, ReleaseFreesOnlyWhenTheLastHolderLetsGo)
{
    void* buffer = std::malloc(8);
    ASSERT_NE(buffer, nullptr);
    // Two holders on one buffer; Count reports the holds left.
    parts.router.Holders().Add(buffer, PLUGIN_ID);
    parts.router.Holders().Add(buffer, PLUGIN_ID + 1);

    _EventParmsIn release = MakeEvent(0x12345678u, EVENT_CLASS_RELEASE, 0);
    release.data = buffer;
    // Source 0x12345678 is neither holder, so the release leaves both holds in place and returns
    // 0.
    EXPECT_EQ(Raise(release), 0); // a holder it is not: nothing happens
    EXPECT_EQ(parts.router.Holders().Count(), 2u);

    release.sourceId = PLUGIN_ID;
    EXPECT_EQ(Raise(release), 0);
    EXPECT_EQ(Raise(release), 0); // the second release of one holder does nothing
    EXPECT_EQ(parts.router.Holders().Count(), 1u);

    release.sourceId = PLUGIN_ID + 1;
    // A release is never queued, whether it frees the buffer or not.
    EXPECT_EQ(Raise(release), 0); // the last hold: freed here (a leak would show under ASan)
    EXPECT_EQ(parts.router.Holders().Count(), 0u);
    EXPECT_TRUE(parts.router.Queued().empty());
}

TEST_F(PluginEventTest, RequestAnswerFromAnotherThreadIsRefused)
{
    char payload[] = "answer";
    // A nonzero requestId marks an answer, and this thread never called Enter, so the answer is
    // refused with or without a payload and nothing is queued.
    _EventParmsIn in = MakeEvent(PLUGIN_ID, 0x8, 0);
    in.requestId = 9;
    in.data = payload;
    in.dataLength = sizeof(payload);
    EXPECT_EQ(Raise(in), EVENT_RESULT_REFUSED);
    in.data = nullptr;
    in.dataLength = 0;
    EXPECT_EQ(Raise(in), EVENT_RESULT_REFUSED);
    EXPECT_TRUE(parts.router.Queued().empty());
}

TEST_F(PluginEventTest, RequestThreadAnswersUntilCancelled)
{
    // Register this thread as a request thread, as a request thread does before Read.
    RequestThreads& requests = parts.router.Requests();
    requests.Enter();
    char payload[] = "answer";
    _EventParmsIn answer = MakeEvent(PLUGIN_ID, 0x8, 0);
    answer.requestId = 9;
    answer.data = payload;
    answer.dataLength = sizeof(payload);

    // The first answer is accepted, and its queued copy becomes this thread's pending payload.
    EXPECT_EQ(Raise(answer), 0);
    std::vector<_EventParmsIn> queued = parts.router.Queued();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].requestId, 9u);
    EXPECT_EQ(requests.PendingPayload(), queued[0].data); // one payload in flight
    requests.PayloadFreed(queued[0].data);                // as if the dispatch loop had freed it

    // Cancel from source 0 ends request 9 only: later answers to 9 are refused while 10 is still
    // accepted. Neither the cancel nor the broadcast below is queued, so the final 3 are the three
    // accepted answers.
    _EventParmsIn cancel = MakeEvent(0, EVENT_CLASS_CANCEL, 0);
    cancel.requestId = 9;
    EXPECT_EQ(Raise(cancel), 0);
    EXPECT_EQ(Raise(answer), EVENT_RESULT_REFUSED);
    _EventParmsIn otherRequest = answer;
    otherRequest.requestId = 10;
    EXPECT_EQ(Raise(otherRequest), 0);
    // Frees the answer to request 10 first; otherwise the next answer with a payload would wait on
    // it, and this single thread would never return.
    requests.PayloadFreed(requests.PendingPayload());

    // A new broadcast with the same identifier makes it usable again (no plugin receives it).
    _EventParmsIn broadcast = MakeEvent(0, 0x8, 0);
    broadcast.requestId = 9;
    EXPECT_EQ(Raise(broadcast), 0);
    EXPECT_EQ(Raise(answer), 0);
    EXPECT_EQ(parts.router.Queued().size(), 3u);
}

TEST_F(PluginEventTest, RequestThreadGivesUpWaitingOnceDispatchHasEnded)
{
    RequestThreads& requests = parts.router.Requests();
    requests.Enter();
    char payload[] = "answer";
    _EventParmsIn answer = MakeEvent(PLUGIN_ID, 0x8, 0);
    answer.requestId = 9;
    answer.data = payload;
    answer.dataLength = sizeof(payload);
    EXPECT_EQ(Raise(answer), 0);

    // The previous payload is still pending and nothing will free it any more: no waiting.
    parts.router.Requests().EndDispatch();
    // A payload is still pending and dispatch has ended, so the answer is refused instead of
    // waiting forever.
    EXPECT_EQ(Raise(answer), EVENT_RESULT_REFUSED);
    // Without a payload there is nothing to wait for.
    _EventParmsIn empty = answer;
    empty.data = nullptr;
    empty.dataLength = 0;
    EXPECT_EQ(Raise(empty), 0);
    EXPECT_EQ(parts.router.Queued().size(), 2u);
    // Neither the refused answer nor the empty one replaced the pending payload; the count of 2 is
    // the first answer plus the empty one.
    EXPECT_EQ(requests.PendingPayload(), parts.router.Queued()[0].data);
}

// A request thread waits while its previous answer's payload is in flight. Freeing that payload
// clears the wait before the buffer goes back: once it has, malloc may hand the same address to
// another request thread's answer, whose wait this one must not end.
TEST_F(PluginEventTest, WaitersAreClearedBeforeTheirPayloadIsFreed)
{
    RequestThreads& requests = parts.router.Requests();
    requests.Enter();
    void* payload = std::malloc(16);
    ASSERT_NE(payload, nullptr);
    void* waiter = nullptr;
    // The payload is admitted directly, without the router's copy, so FreePayload can be checked
    // on an address the test controls.
    ASSERT_EQ(requests.AdmitAnswer(9, payload, waiter), EVENT_RESULT_ACCEPTED);
    ASSERT_EQ(requests.PendingPayload(), payload);
    int frees = 0;
    // beforeFree runs inside FreePayload just before the buffer is released; seeing PendingPayload
    // already changed there proves the wait was cleared first.
    parts.router.beforeFree = [&](void* data) {
        ++frees;
        EXPECT_NE(requests.PendingPayload(), data) << "a waiter still names the buffer being freed";
    };
    parts.router.FreePayload(payload);
    EXPECT_EQ(frees, 1);
    EXPECT_EQ(requests.PendingPayload(), nullptr);
}

TEST_F(PluginEventTest, GatedStreamPassesTheStreamGate)
{
    struct Step {
        const char* what;
        uint8_t syncPoint;
        bool memoryLow;
        int count;
        int32_t result;
    };
    // One stream from PLUGIN_ID, so the steps must stay in this order. From a sync point, 766
    // continuations pass and the 767th gets BUDGET_EXCEEDED, after which the stream is dropped
    // until the next sync point. Low memory throttles the first record, continuation or sync
    // point, and continuations stay NOT_ADMITTED until a sync point arrives with memory back.
    const std::vector<Step> steps = {
        {"unadmitted continuation", 0, false, 1, EVENT_RESULT_NOT_ADMITTED},
        {"sync point value other than 1", 2, false, 1, EVENT_RESULT_NOT_ADMITTED},
        {"sync point", 1, false, 1, EVENT_RESULT_ACCEPTED},
        {"766 continuations", 0, false, 766, EVENT_RESULT_ACCEPTED},
        {"the 767th", 0, false, 1, EVENT_RESULT_BUDGET_EXCEEDED},
        {"dropped", 0, false, 1, EVENT_RESULT_NOT_ADMITTED},
        {"sync point again", 1, false, 1, EVENT_RESULT_ACCEPTED},
        {"continuation while memory is low", 0, true, 1, EVENT_RESULT_THROTTLED},
        {"dropped by the throttle", 0, true, 1, EVENT_RESULT_NOT_ADMITTED},
        {"sync point while memory is low", 1, true, 1, EVENT_RESULT_THROTTLED},
        {"not admitted once memory is ok", 0, false, 1, EVENT_RESULT_NOT_ADMITTED},
        {"admitted from the next sync point", 1, false, 1, EVENT_RESULT_ACCEPTED},
    };
    // Sums only accepted steps: 1 + 766 + 1 + 1 gives 769 queued at the end.
    std::size_t accepted = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        parts.router.SetMemoryLow(step.memoryLow);
        for (int index = 0; index < step.count; ++index) {
            // ASSERT stops at the first wrong result, so a broken budget reports one record number
            // instead of hundreds of failures.
            ASSERT_EQ(Raise(MakeStream(PLUGIN_ID, step.syncPoint)), step.result)
                << "record " << index + 1;
        }
        if (step.result == EVENT_RESULT_ACCEPTED) {
            accepted += static_cast<std::size_t>(step.count);
        }
        EXPECT_EQ(parts.router.Queued().size(), accepted); // refused records are not queued
    }
}

TEST_F(PluginEventTest, OnlyStreamRecordsFromTheCoreBitAreGated)
{
    struct GateCase {
        const char* what;
        uint32_t eventClass;
        uint32_t dataType;
        bool gated;
    };
    // A record is gated only when its class has the stream bit and its data type has
    // EVENT_DATA_CORE (bit 24); other bits beside them do not matter.
    const std::vector<GateCase> cases = {
        {"stream class with bit 24", EVENT_CLASS_STREAM, EVENT_DATA_CORE, true},
        {"stream bit among others", EVENT_CLASS_STREAM | 0x40, EVENT_DATA_CORE | 0x10, true},
        {"stream class without bit 24", EVENT_CLASS_STREAM, 0x10, false},
        {"stream class with bit 25 only", EVENT_CLASS_STREAM, 0x02000000u, false},
        {"bit 24 without the stream class", 0x2, EVENT_DATA_CORE, false},
    };
    uint32_t sourceId = 0x00500000u;
    for (const GateCase& gate : cases) {
        SCOPED_TRACE(gate.what);
        // A fresh source per case (0x00500001 to 0x00500005) keeps one case's stream state out of
        // the next.
        _EventParmsIn in = MakeEvent(++sourceId, gate.eventClass, gate.dataType);
        in.syncPoint = 0; // a continuation from a stream never admitted
        EXPECT_EQ(Raise(in), gate.gated ? EVENT_RESULT_NOT_ADMITTED : EVENT_RESULT_ACCEPTED);
        // Memory being short never touches ungated records either.
        parts.router.SetMemoryLow(true);
        // A gated continuation from a stream never admitted stays NOT_ADMITTED rather than
        // THROTTLED, and ungated records are still accepted.
        EXPECT_EQ(Raise(in), gate.gated ? EVENT_RESULT_NOT_ADMITTED : EVENT_RESULT_ACCEPTED);
        parts.router.SetMemoryLow(false);
    }
}

TEST_F(PluginEventTest, StoppingRefusesQueuedEvents)
{
    static const char hello[] = "hello";
    // Stopping is requested before any case, so each record meets a stopping router.
    parts.router.RequestStop();
    struct StopCase {
        const char* what;
        _EventParmsIn event;
        int32_t result;
        bool printed;
    };
    _EventParmsIn withData = MakeEvent(PLUGIN_ID, 0x8, 0);
    withData.data = const_cast<char*>(hello);
    withData.dataLength = sizeof(hello);
    _EventParmsIn cancel = MakeEvent(0, EVENT_CLASS_CANCEL, 0);
    cancel.requestId = 4;
    // Anything that would be queued is refused, while a level 50 log is still printed first. A
    // level 0 log, a cancel and a broadcast are never queued and keep their usual results.
    const std::vector<StopCase> cases = {
        {"level 0 log is still printed only", MakeLog(PLUGIN_ID, 0, hello, sizeof(hello)),
         PRESET_RESULT, true},
        {"level 50 log is printed, then refused", MakeLog(PLUGIN_ID, 50, hello, sizeof(hello)),
         EVENT_RESULT_REFUSED, true},
        {"plain event", withData, EVENT_RESULT_REFUSED, false},
        {"stream sync point", MakeStream(PLUGIN_ID, 1), EVENT_RESULT_REFUSED, false},
        {"cancel is still carried out", cancel, 0, false},
        {"broadcast is still carried out", MakeEvent(0, 0x8, 0), 0, false},
    };
    for (const StopCase& stop : cases) {
        SCOPED_TRACE(stop.what);
        parts.logLines.clear();
        EXPECT_EQ(Raise(stop.event), stop.result);
        EXPECT_EQ(parts.logLines.size(), stop.printed ? 1u : 0u);
    }
    // No case queued anything, including the refused ones.
    EXPECT_TRUE(parts.router.Queued().empty());
}

} // namespace
