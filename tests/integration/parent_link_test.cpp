// The real binary with a parent on the other end of its socket: identification, how packets are
// cut, checked and routed to plugins, packets from plugins to the parent, the stop packet and the
// loss of the parent.
#include "tests/integration/core_process.h"
#include "tests/integration/core_steps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <sys/socket.h>

namespace coretest {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t KIND_STOP = 8;
/// Any kind the core does not handle itself.
constexpr uint32_t KIND_FOR_PLUGIN = 5;

/// Target of module 0x123, the module of the plugin "ipc" (id 0x1230000) in most tests.
constexpr uint32_t IPC_TARGET = 0x12300000u;
constexpr uint32_t FENCE_WORD = 0xFE7CE;
constexpr uint32_t MAX_PACKET = 65536;

const std::string DISCONNECTED = "zorover ipc pipe disconnected";
const std::string SLEEPING = "sleeping for one minute to allow active watchdogs to expire...";

const std::string LIBRARY = R"(<Library Name="zorover" Filename="zorover-test" Version="1.2.3" />)";

StartOptions WithParent()
{
    StartOptions options;
    options.withParent = true;
    return options;
}

/// Starts the core with a parent and waits until it runs, `stem` being a plugin that opens.
testing::AssertionResult StartWithParent(CoreProcess& core, const std::string& stem,
                                         const StartOptions& options = WithParent())
{
    core.Start(options);
    const auto identified = IdentifyUntilOpened(core, stem);
    if (!identified) {
        return identified;
    }
    if (!core.WaitForOutput(STARTED)) {
        return testing::AssertionFailure() << "the core did not start\n" << core.Diagnostics();
    }
    return testing::AssertionSuccess();
}

/// Sends a packet for module 0x123 and waits until its plugin has it. The I/O thread acts on
/// packets in the order they arrive, so whatever the parent sent before has been dealt with.
testing::AssertionResult Fence(CoreProcess& core)
{
    if (!core.SendPacket(BuildPacket(IPC_TARGET, KIND_FOR_PLUGIN, FENCE_WORD))) {
        return testing::AssertionFailure() << "cannot send the fence\n" << core.Diagnostics();
    }
    if (!core.WaitForJournal("cmd=4 len=16 target=0x12300000 kind=5 word=0xFE7CE")) {
        return testing::AssertionFailure() << "the fence never arrived\n" << core.Diagnostics();
    }
    return testing::AssertionSuccess();
}

/// Stops the core with the stop packet and expects status 0.
testing::AssertionResult StopWithPacket(CoreProcess& core)
{
    if (!core.SendPacket(BuildPacket(0, KIND_STOP, 0))) {
        return testing::AssertionFailure() << "cannot send the stop\n" << core.Diagnostics();
    }
    const auto status = core.WaitExit();
    if (!status || DescribeStatus(*status) != "exit 0") {
        return testing::AssertionFailure()
               << "the core ended with " << (status ? DescribeStatus(*status) : "nothing") << "\n"
               << core.Diagnostics();
    }
    return testing::AssertionSuccess();
}

/// The packets plugins were given with IOCTL_IPC, as "<stem> <word>", in order.
std::vector<std::string> Deliveries(const CoreProcess& core)
{
    std::vector<std::string> deliveries;
    for (const auto& entry : core.Journal()) {
        if (entry.call == "IOCTL" && entry.Field("cmd") == "4") {
            deliveries.push_back(entry.stem + " " + entry.Field("word"));
        }
    }
    return deliveries;
}

/// Console lines whose text is `text`.
std::vector<LogLine> LinesOf(const CoreProcess& core, const std::string& text)
{
    std::vector<LogLine> found;
    for (const auto& line : core.LogLines()) {
        if (line.text == text) {
            found.push_back(line);
        }
    }
    return found;
}

/// The texts of the console lines between the start and the stop line, but for the resource
/// monitor's, which depend on the machine.
std::vector<std::string> TextsWhileRunning(const CoreProcess& core)
{
    std::vector<std::string> texts;
    bool running = false;
    for (const auto& line : core.LogLines()) {
        if (line.text == STOPPING) {
            break;
        }
        const bool fromMonitor = line.text.rfind("available system memory ", 0) == 0 ||
                                 line.text.rfind("system time changed ", 0) == 0;
        if (running && !fromMonitor) {
            texts.push_back(line.text);
        }
        running = running || line.text == STARTED;
    }
    return texts;
}

/// `packet` with its length word replaced (BuildPacket takes 0 there as "header plus payload").
std::vector<uint8_t> WithLengthWord(std::vector<uint8_t> packet, uint32_t length)
{
    std::memcpy(packet.data(), &length, sizeof length);
    return packet;
}

std::vector<uint8_t> Concatenate(const std::vector<std::vector<uint8_t>>& packets)
{
    std::vector<uint8_t> datagram;
    for (const auto& packet : packets) {
        datagram.insert(datagram.end(), packet.begin(), packet.end());
    }
    return datagram;
}

// ---------------------------------------------------------------------------------------------
// Identification

struct IdentificationCase {
    const char* name;
    std::string payload;
    bool namesLibrary; ///< the status report holds LIBRARY; otherwise no "Library" element
};

CORETEST_PRINT_AS_NAME(IdentificationCase);
class Identification : public testing::TestWithParam<IdentificationCase> {};

// Sent while the core waits: the report names the parent only when a version string came too.
TEST_P(Identification, StatusReportNamesTheParentOnlyWithAVersion)
{
    CoreProcess core;
    core.AddPlugin("ipc.so", "id 0x1230000\n");
    core.Start(WithParent());
    ASSERT_TRUE(IdentifyUntilOpened(core, "ipc",
                                    BuildPacket(0, KIND_IDENTIFICATION, 0, GetParam().payload)));
    ASSERT_TRUE(core.WaitForOutput(STARTED)) << core.Diagnostics();
    const std::string report = core.ReadWorkFile("plugins.xml");
    if (GetParam().namesLibrary) {
        EXPECT_NE(report.find(LIBRARY), std::string::npos) << report;
    } else {
        EXPECT_EQ(report.find("<Library"), std::string::npos) << report;
    }
}

INSTANTIATE_TEST_SUITE_P(
    ParentLink, Identification,
    testing::Values(IdentificationCase{"FileAndVersion", IDENTITY, true},
                    IdentificationCase{"TrailingSeparator", IDENTITY + std::string(1, '\0'), true},
                    IdentificationCase{"FurtherStringsIgnored",
                                       IDENTITY + std::string("\0extra\0more", 11), true},
                    IdentificationCase{"FileNameOnly", "zorover-test", false},
                    IdentificationCase{"EmptyVersion", std::string("zorover-test\0", 13), false}),
    CaseName());

// Sent once, before the core is ready. Whether the I/O thread reads it before the wait begins
// (the core keeps the strings but not the wake-up, and sits out the ten seconds: the one case
// here that may take them) or during the wait, the report names the parent.
TEST(ParentLink, IdentificationBeforeTheWaitIsStillNamed)
{
    CoreProcess core;
    core.AddPlugin("ipc.so", "id 0x1230000\n");
    core.Start(WithParent());
    ASSERT_TRUE(core.SendPacket(BuildPacket(0, KIND_IDENTIFICATION, 0, IDENTITY)));
    ASSERT_TRUE(core.WaitForOutput(STARTED)) << core.Diagnostics();
    EXPECT_NE(core.ReadWorkFile("plugins.xml").find(LIBRARY), std::string::npos)
        << core.ReadWorkFile("plugins.xml");
    EXPECT_TRUE(StopWithPacket(core));
}

// An identification and a packet for a plugin in one datagram, during the wait: both count.
TEST(ParentLink, IdentificationAndPluginPacketInOneDatagram)
{
    CoreProcess core;
    core.AddPlugin("ipc.so", "id 0x1230000\n");
    core.Start(WithParent());
    ASSERT_TRUE(IdentifyUntilOpened(
        core, "ipc",
        Concatenate({BuildPacket(0, KIND_IDENTIFICATION, 0, IDENTITY),
                     BuildPacket(IPC_TARGET, KIND_FOR_PLUGIN, 0x77, "after")})));
    ASSERT_TRUE(core.WaitForOutput(STARTED)) << core.Diagnostics();
    EXPECT_NE(core.ReadWorkFile("plugins.xml").find(LIBRARY), std::string::npos)
        << core.ReadWorkFile("plugins.xml");
    ASSERT_TRUE(core.WaitForJournal("word=0x77")) << core.Diagnostics();
    const auto deliveries = Deliveries(core);
    ASSERT_FALSE(deliveries.empty()) << core.Diagnostics();
    for (const auto& delivery : deliveries) {
        EXPECT_EQ(delivery, "ipc 0x77");
    }
}

// ---------------------------------------------------------------------------------------------
// Packets from the parent

// A packet goes to the plugin whose module number (id bits 16 to 27) is in target bits 20 to 31;
// the plugin sends it straight back through the core.
TEST(ParentLink, PacketReachesItsPluginAndTheAnswerReachesTheParent)
{
    CoreProcess core;
    core.AddPlugin("other.so", "id 0x4560000\nreply_ipc 1\n");
    core.AddPlugin("ipc.so", "id 0x1230000\nreply_ipc 1\n");
    ASSERT_TRUE(StartWithParent(core, "ipc"));

    const auto packet = BuildPacket(0x12300000u | 0xABCDu, 5, 0x5A5A, "ping");
    ASSERT_TRUE(core.SendPacket(packet));
    const auto answer = core.ReceivePacket();
    ASSERT_TRUE(answer) << core.Diagnostics();
    EXPECT_EQ(*answer, packet);
    ASSERT_TRUE(core.WaitForJournal("cmd=4")) << core.Diagnostics();
    int delivered = 0;
    for (const auto& entry : core.Journal()) {
        if (entry.call == "IOCTL" && entry.Field("cmd") == "4") {
            ++delivered;
            EXPECT_EQ(entry.stem, "ipc") << entry.line;
            EXPECT_EQ(entry.Field("len"), "20");
            EXPECT_EQ(entry.Field("target"), "0x1230ABCD");
            EXPECT_EQ(entry.Field("kind"), "5");
            EXPECT_EQ(entry.Field("word"), "0x5A5A");
        }
    }
    EXPECT_EQ(delivered, 1) << core.Diagnostics();
}

// Every packet of a datagram is acted on, in order, a stop at the end included.
TEST(ParentLink, EveryPacketOfADatagramIsActedOnInOrder)
{
    CoreProcess core;
    core.AddPlugin("ipc.so", "id 0x1230000\n");
    ASSERT_TRUE(StartWithParent(core, "ipc"));

    ASSERT_TRUE(core.SendPacket(
        Concatenate({BuildPacket(IPC_TARGET, KIND_FOR_PLUGIN, 1, "one"),
                     BuildPacket(IPC_TARGET, KIND_FOR_PLUGIN, 2), BuildPacket(0, KIND_STOP, 0)})));
    const auto status = core.WaitExit();
    ASSERT_TRUE(status) << core.Diagnostics();
    EXPECT_EQ(DescribeStatus(*status), "exit 0");
    EXPECT_EQ(Deliveries(core), (std::vector<std::string>{"ipc 0x1", "ipc 0x2"}))
        << core.Diagnostics();
}

struct CutCase {
    const char* name;
    uint32_t length;    ///< the whole packet
    uint32_t firstPart; ///< bytes in the first datagram; 0: the packet in one datagram
};

CORETEST_PRINT_AS_NAME(CutCase);
class PacketCuts : public testing::TestWithParam<CutCase> {};

// However the parent cuts it, a packet reaches its plugin once, whole and unchanged (the plugin
// echoes what it was given), up to the largest length the core takes.
TEST_P(PacketCuts, PacketIsDeliveredOnceAndIntact)
{
    const CutCase& cut = GetParam();
    CoreProcess core;
    core.AddPlugin("ipc.so", "id 0x1230000\nreply_ipc 1\n");
    ASSERT_TRUE(StartWithParent(core, "ipc"));

    std::string payload(cut.length - 16, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<char>(i * 7 + i / 251);
    }
    const auto packet = BuildPacket(IPC_TARGET | 0x4321u, KIND_FOR_PLUGIN, 0xC07, payload);
    if (cut.firstPart == 0) {
        ASSERT_TRUE(core.SendPacket(packet));
    } else {
        ASSERT_TRUE(core.SendPacket({packet.begin(), packet.begin() + cut.firstPart}));
        ASSERT_TRUE(core.SendPacket({packet.begin() + cut.firstPart, packet.end()}));
    }
    ASSERT_TRUE(Fence(core));

    EXPECT_EQ(Deliveries(core), (std::vector<std::string>{"ipc 0xC07", "ipc 0xFE7CE"}))
        << core.Diagnostics();
    for (const auto& entry : core.Journal()) {
        if (entry.call == "IOCTL" && entry.Field("word") == "0xC07") {
            EXPECT_EQ(entry.Field("len"), std::to_string(cut.length)) << entry.line;
        }
    }
    const auto echo = core.ReceivePacket();
    ASSERT_TRUE(echo) << core.Diagnostics();
    EXPECT_TRUE(*echo == packet) << "echo of " << echo->size() << " bytes differs";
}

INSTANTIATE_TEST_SUITE_P(ParentLink, PacketCuts,
                         testing::Values(CutCase{"LargestWhole", MAX_PACKET, 0},
                                         CutCase{"TenBytesThenTheRest", 40, 10},
                                         CutCase{"HeaderThenPayload", 40, 16},
                                         CutCase{"HeaderAndOneByteThenTheRest", 40, 17},
                                         CutCase{"LargestAfterTenBytes", MAX_PACKET, 10}),
                         CaseName());

struct BadLengthCase {
    const char* name;
    uint32_t length;
};

CORETEST_PRINT_AS_NAME(BadLengthCase);
class BadLength : public testing::TestWithParam<BadLengthCase> {};

// A length word outside 16 to 65,536 is logged once as a warning and discards what is buffered,
// the rest of its datagram included; the link goes on with the next datagram.
TEST_P(BadLength, IsLoggedAndTheLinkGoesOn)
{
    CoreProcess core;
    core.AddPlugin("ipc.so", "id 0x1230000\n");
    ASSERT_TRUE(StartWithParent(core, "ipc"));

    ASSERT_TRUE(core.SendPacket(Concatenate(
        {WithLengthWord(BuildPacket(IPC_TARGET, KIND_FOR_PLUGIN, 0xBAD), GetParam().length),
         BuildPacket(IPC_TARGET, KIND_FOR_PLUGIN, 0xD15C)})));
    ASSERT_TRUE(Fence(core));
    ASSERT_TRUE(StopWithPacket(core)); // the whole output is in

    const auto lines = LinesOf(core, "bad ipc packet length");
    ASSERT_EQ(lines.size(), 1u) << core.Diagnostics();
    EXPECT_EQ(lines[0].colour, 3) << "a warning is yellow";
    EXPECT_EQ(lines[0].name, "core  ");
    EXPECT_EQ(Deliveries(core), (std::vector<std::string>{"ipc 0xFE7CE"})) << core.Diagnostics();
}

INSTANTIATE_TEST_SUITE_P(ParentLink, BadLength,
                         testing::Values(BadLengthCase{"Zero", 0}, BadLengthCase{"BelowHeader", 15},
                                         BadLengthCase{"AboveLargest", MAX_PACKET + 1}),
                         CaseName());

// Target bits 20 to 31 name a module; the first plugin in load order with that module (id bits
// 16 to 27) takes the packet, and nothing else of target or id counts. A packet nobody claims is
// dropped without a word, and an identification without payload is a packet like any other.
TEST(ParentLink, PacketGoesToTheFirstPluginOfItsModuleOnly)
{
    CoreProcess core;
    core.AddPlugin("a.so", "id 0x1230000\n");
    core.AddPlugin("b.so", "id 0xF1235678\n"); // module 0x123 as well, loaded after "a"
    core.AddPlugin("c.so", "id 0x4560000\n");
    ASSERT_TRUE(StartWithParent(core, "c"));
    ASSERT_LT(IndexOf(core.Journal(), "a", "Load"), IndexOf(core.Journal(), "b", "Load"));

    // Packet n carries the word n.
    const std::vector<std::pair<uint32_t, uint32_t>> packets{
        {0x12300000u, KIND_FOR_PLUGIN},     // module 0x123: "a", not "b"
        {0x123FFFFFu, KIND_FOR_PLUGIN},     // bits 0 to 19 do not count: "a"
        {0x45612345u, KIND_FOR_PLUGIN},     // module 0x456: "c"
        {0x01230000u, KIND_FOR_PLUGIN},     // module 0x012: nobody's
        {0x45700000u, KIND_FOR_PLUGIN},     // module 0x457: nobody's
        {0xF1235678u, KIND_FOR_PLUGIN},     // "b"'s id, but module 0xF12: nobody's
        {0x45600000u, KIND_IDENTIFICATION}, // an identification without payload: "c"
    };
    for (std::size_t i = 0; i < packets.size(); ++i) {
        ASSERT_TRUE(core.SendPacket(
            BuildPacket(packets[i].first, packets[i].second, static_cast<uint32_t>(i + 1))));
    }
    ASSERT_TRUE(Fence(core));
    ASSERT_TRUE(StopWithPacket(core)); // the whole output is in

    EXPECT_EQ(Deliveries(core),
              (std::vector<std::string>{"a 0x1", "a 0x2", "c 0x3", "c 0x7", "a 0xFE7CE"}))
        << core.Diagnostics();
    EXPECT_TRUE(TextsWhileRunning(core).empty()) << core.Diagnostics();
}

// The first plugin of the module exports no IOCTL: the packet is dropped, not handed to the
// next plugin of the module, and the core carries on.
TEST(ParentLink, PacketForAPluginWithoutIoctlIsDropped)
{
    CoreProcess core;
    core.AddPlugin("a.so", "id 0x1230000\n", PluginFolder::Plugins, PluginBinary::LoadOnly);
    core.AddPlugin("b.so", "id 0x11230000\n"); // module 0x123 as well
    core.AddPlugin("c.so", "id 0x4560000\n");
    ASSERT_TRUE(StartWithParent(core, "c"));
    ASSERT_NE(core.ReadWorkFile("plugins.xml").find(R"(Filename="a.so")"), std::string::npos)
        << "the plugin without IOCTL is loaded\n"
        << core.Diagnostics();

    ASSERT_TRUE(core.SendPacket(BuildPacket(IPC_TARGET, KIND_FOR_PLUGIN, 0xA)));
    ASSERT_TRUE(core.SendPacket(BuildPacket(0x45600000u, KIND_FOR_PLUGIN, 0xF)));
    ASSERT_TRUE(core.WaitForJournal("cmd=4 len=16 target=0x45600000")) << core.Diagnostics();

    EXPECT_EQ(Deliveries(core), (std::vector<std::string>{"c 0xF"})) << core.Diagnostics();
    EXPECT_TRUE(StopWithPacket(core));
}

// ---------------------------------------------------------------------------------------------
// Packets to the parent

struct ToParentCase {
    const char* name;
    /// The core's send buffer as the parent sets it before handing the socket over; 0: as is.
    int sendBufferBytes;
    std::string script;
    std::vector<std::string> received; ///< after the echo of the trigger, each with its NUL
};

std::string RaiseTexts(int count)
{
    std::string script;
    for (int i = 0; i < count; ++i) {
        script += "raise ioctl_ipc class=2000 text=packet-" + std::to_string(i) + "\n";
    }
    return script;
}

std::vector<std::string> NumberedTexts(int count)
{
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) {
        texts.push_back("packet-" + std::to_string(i) + std::string(1, '\0'));
    }
    return texts;
}

/// A received packet as text, cut to 64 bytes and its size when longer, for readable failures.
std::string Shortened(const std::vector<uint8_t>& packet)
{
    if (packet.size() <= 64) {
        return {packet.begin(), packet.end()};
    }
    return std::string(packet.begin(), packet.begin() + 64) + "... (" +
           std::to_string(packet.size()) + " bytes)";
}

CORETEST_PRINT_AS_NAME(ToParentCase);
class ToParent : public testing::TestWithParam<ToParentCase> {};

// A plugin answers one packet with several of its own; the parent gets each whole, in the order
// raised. One the socket refuses (larger than its send buffer) is lost alone.
TEST_P(ToParent, PacketsArriveInOrder)
{
    const ToParentCase& param = GetParam();
    CoreProcess core;
    core.AddPlugin("ipc.so", "id 0x1230000\nreply_ipc 1\n" + param.script);
    StartOptions options = WithParent();
    if (param.sendBufferBytes > 0) {
        const int bytes = param.sendBufferBytes;
        options.beforeExec = [&core, bytes] {
            return setsockopt(core.ParentDescriptorInCore(), SOL_SOCKET, SO_SNDBUF, &bytes,
                              sizeof bytes) == 0;
        };
    }
    ASSERT_TRUE(StartWithParent(core, "ipc", options));

    const auto trigger = BuildPacket(IPC_TARGET, KIND_FOR_PLUGIN, 0x7);
    ASSERT_TRUE(core.SendPacket(trigger));
    const auto echo = core.ReceivePacket();
    ASSERT_TRUE(echo) << core.Diagnostics();
    EXPECT_EQ(*echo, trigger);
    for (const auto& expected : param.received) {
        const auto packet = core.ReceivePacket();
        ASSERT_TRUE(packet) << "waiting for " << expected.c_str() << "\n" << core.Diagnostics();
        EXPECT_EQ(Shortened(*packet), expected);
    }
    // Every packet was taken for sending: a lost one was lost on the socket.
    for (const auto& entry : core.Journal()) {
        if (entry.call == "raised" && entry.Field("class") == "0x2000") {
            EXPECT_EQ(entry.Field("result"), "0") << entry.line;
        }
    }
    ASSERT_TRUE(StopWithPacket(core));
    // The core has closed its end: whatever else it sent is readable at once.
    const auto extra = core.ReceivePacket(0ms);
    EXPECT_FALSE(extra) << "one more packet of " << extra->size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(
    ParentLink, ToParent,
    testing::Values(ToParentCase{"TwentyInARow", 0, RaiseTexts(20), NumberedTexts(20)},
                    ToParentCase{"RefusedOneDoesNotStopTheOthers",
                                 4096,
                                 "raise ioctl_ipc class=2000 text=before\n"
                                 "raise ioctl_ipc class=2000 len=65536 text=too-large\n"
                                 "raise ioctl_ipc class=2000 text=after-1\n"
                                 "raise ioctl_ipc class=2000 text=after-2\n",
                                 {std::string("before\0", 7), std::string("after-1\0", 8),
                                  std::string("after-2\0", 8)}}),
    CaseName());

// ---------------------------------------------------------------------------------------------
// Stop and loss of the parent

struct StopCase {
    const char* name;
    std::vector<uint8_t> packet;
};

CORETEST_PRINT_AS_NAME(StopCase);
class StopPacket : public testing::TestWithParam<StopCase> {};

// Kind 8 stops the core whatever its target or length: status 0, no pause as after a lost
// parent, and no plugin sees the packet.
TEST_P(StopPacket, StopsTheCoreAtOnce)
{
    CoreProcess core;
    core.AddPlugin("ipc.so", "id 0x1230000\n");
    ASSERT_TRUE(StartWithParent(core, "ipc"));

    ASSERT_TRUE(core.SendPacket(GetParam().packet));
    const auto status = core.WaitExit();
    ASSERT_TRUE(status) << core.Diagnostics();
    EXPECT_EQ(DescribeStatus(*status), "exit 0");
    EXPECT_FALSE(core.FindLogLine(STOPPING) == std::nullopt) << core.Diagnostics();
    EXPECT_EQ(core.Output().find("sleeping for one minute"), std::string::npos)
        << core.Diagnostics();
    EXPECT_TRUE(Deliveries(core).empty()) << core.Diagnostics();
}

INSTANTIATE_TEST_SUITE_P(
    ParentLink, StopPacket,
    testing::Values(StopCase{"HeaderOnly", BuildPacket(0, KIND_STOP, 0)},
                    StopCase{"TargetNamesAPlugin", BuildPacket(IPC_TARGET, KIND_STOP, 0x1)},
                    StopCase{"WithPayload", BuildPacket(IPC_TARGET, KIND_STOP, 0x1, "payload")}),
    CaseName());

struct PauseCase {
    const char* name;
    const char* binary;
    Milliseconds exitWithin;
};

CORETEST_PRINT_AS_NAME(PauseCase);
class LostParent : public testing::TestWithParam<PauseCase> {};

// Losing the parent is an error that stops the core after a pause, before the plugins are
// closed: a minute in the product (the one test that sits it out), a few seconds in the test
// build. A packet a plugin raises after the loss is refused. The status is still 0.
TEST_P(LostParent, StopsTheCoreAfterTheWatchdogPause)
{
    CoreProcess core(GetParam().binary);
    core.AddPlugin("ipc.so", "id 0x1230000\nraise close class=2000 text=late\n");
    ASSERT_TRUE(StartWithParent(core, "ipc"));

    core.CloseParent();
    ASSERT_TRUE(core.WaitForOutput(STOPPING)) << core.Diagnostics();
    // The pause follows this line: a core that closes its plugins now has not paused.
    EXPECT_EQ(IndexOf(core.Journal(), "ipc", "Close"), -1) << core.Diagnostics();
    const auto status = core.WaitExit(GetParam().exitWithin);
    ASSERT_TRUE(status) << core.Diagnostics();
    EXPECT_EQ(DescribeStatus(*status), "exit 0");

    std::vector<std::string> errors;
    for (const auto& line : core.LogLines()) {
        if (line.colour == 1) {
            EXPECT_EQ(line.name, "core  ") << line.text;
            errors.push_back(line.text);
        }
    }
    EXPECT_EQ(errors, (std::vector<std::string>{DISCONNECTED, SLEEPING})) << core.Diagnostics();
    EXPECT_TRUE(core.WaitForJournal("raised close tid=")) << core.Diagnostics();
    for (const auto& entry : core.Journal()) {
        if (entry.call == "raised" && !entry.words.empty() && entry.words[0] == "close") {
            EXPECT_EQ(entry.Field("result"), "1") << entry.line;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ParentLink, LostParent,
                         testing::Values(PauseCase{"ProductMinute", DVRCORE_BINARY, 90s},
                                         PauseCase{"TestBuildPause", SHORT_PAUSE_BINARY,
                                                   DEFAULT_WAIT}),
                         CaseName());

enum class FirstCause { Unknown, StopPacket, Signal, ParentExit };

struct StopOrderCase {
    const char* name;
    FirstCause first;
    bool busyInWrite; ///< the dispatch loop is in a slow Write when the parent acts
};

CORETEST_PRINT_AS_NAME(StopOrderCase);
class StopThenParentExit : public testing::TestWithParam<StopOrderCase> {};

// The first cause of a stop decides it. A stop asked for by packet or signal, then the parent's
// exit, is an orderly stop: no pause and no line announcing one, whether the dispatch loop is
// idle or busy meanwhile. Such a core is the product binary, whose pause of a minute would hold
// it past the wait. The parent's exit first still pauses, whatever follows; that core is the test
// build, which pauses for seconds.
TEST_P(StopThenParentExit, OnlyALossThatComesFirstPauses)
{
    const StopOrderCase& param = GetParam();
    const bool pauses = param.first == FirstCause::ParentExit;
    CoreProcess core(pauses ? SHORT_PAUSE_BINARY : DVRCORE_BINARY);
    // With busyInWrite, the plugin's Write of the event it raises to itself takes 3 s.
    core.AddPlugin("ipc.so", param.busyInWrite ? "id 0x1230000\nwrite 1\nmask 3 0xFFFFFFFF\n"
                                                 "raise open class=0x8 type=0x100 text=slow\n"
                                                 "await write 3000 never-written\n"
                                               : "id 0x1230000\n");
    ASSERT_TRUE(StartWithParent(core, "ipc"));
    if (param.busyInWrite) {
        ASSERT_TRUE(core.WaitForJournal("ipc Write")) << core.Diagnostics();
    }

    switch (param.first) {
    case FirstCause::StopPacket:
        // One stream: the core reads the stop before the end of the link.
        ASSERT_TRUE(core.SendPacket(BuildPacket(0, KIND_STOP, 0)));
        core.CloseParent();
        break;
    case FirstCause::Signal:
        core.Signal(SIGTERM);
        ASSERT_TRUE(core.WaitForOutput(STOPPING)) << core.Diagnostics();
        core.CloseParent();
        break;
    case FirstCause::ParentExit:
        core.CloseParent();
        ASSERT_TRUE(core.WaitForOutput(DISCONNECTED)) << core.Diagnostics();
        core.Signal(SIGTERM);
        break;
    case FirstCause::Unknown:
        break;
    }
    const auto status = core.WaitExit();
    ASSERT_TRUE(status) << "the core did not stop\n" << core.Diagnostics();
    EXPECT_EQ(DescribeStatus(*status), "exit 0") << core.Diagnostics();
    EXPECT_EQ(LinesOf(core, SLEEPING).size(), pauses ? 1u : 0u) << core.Diagnostics();
    if (pauses) {
        // The pause is announced before the stop begins.
        const auto texts = TextsOf(core.LogLines());
        const auto sleeping = std::find(texts.begin(), texts.end(), SLEEPING);
        EXPECT_LT(sleeping, std::find(texts.begin(), texts.end(), STOPPING)) << core.Diagnostics();
    }
    EXPECT_NE(IndexOf(core.Journal(), "ipc", "Unload"), -1) << core.Diagnostics();
}

INSTANTIATE_TEST_SUITE_P(
    ParentLink, StopThenParentExit,
    testing::Values(StopOrderCase{"StopPacketWhileIdle", FirstCause::StopPacket, false},
                    StopOrderCase{"StopPacketWhileWriting", FirstCause::StopPacket, true},
                    StopOrderCase{"SignalWhileIdle", FirstCause::Signal, false},
                    StopOrderCase{"ParentExitWhileIdle", FirstCause::ParentExit, false},
                    StopOrderCase{"ParentExitWhileWriting", FirstCause::ParentExit, true}),
    CaseName());

} // namespace
} // namespace coretest
