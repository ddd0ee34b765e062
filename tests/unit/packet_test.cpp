// Parent packets: splitting the identification strings, addressing plugins by module number, and
// the parse loop over what the parent sends.
#include "ipc/packet.h"
#include "tests/unit/test_parts.h"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A length with every bit set asks SplitString to measure the data up to its first NUL.
constexpr std::size_t UP_TO_NUL = static_cast<std::size_t>(-1);

TEST(Packet, SplitStringKeepsEmptyPieces)
{
    struct SplitCase {
        const char* what;
        const char* data;
        std::size_t length;
        char separator;
        std::vector<std::string> pieces;
    };
    // A range with k separators gives k+1 pieces, and empty pieces are kept. Null data gives no
    // pieces at all, while length 0 gives one empty piece. "core\0" and "19.03" are separate
    // literals so the escape cannot take the digits after it as octal.
    const std::vector<SplitCase> cases = {
        {"null data", nullptr, 5, '\0', {}},
        {"null data, length from a NUL", nullptr, UP_TO_NUL, '\0', {}},
        {"empty range", "abc", 0, '\0', {""}},
        {"no separator", "abc", 3, '\0', {"abc"}},
        {"trailing separator", "a\0", 2, '\0', {"a", ""}},
        {"lone separator", "\0", 1, '\0', {"", ""}},
        {"two separators", "\0\0", 2, '\0', {"", "", ""}},
        {"name and version",
         "core\0"
         "19.03",
         10,
         '\0',
         {"core", "19.03"}},
        {"three strings", "a\0b\0c", 5, '\0', {"a", "b", "c"}},
        {"the range ends inside the data", "ab\0cd", 4, '\0', {"ab", "c"}},
        {"length up to the first NUL", "abc\0def", UP_TO_NUL, '\0', {"abc"}},
        {"empty text up to its NUL", "", UP_TO_NUL, '\0', {""}},
        {"another separator", "x,,y", UP_TO_NUL, ',', {"x", "", "y"}},
    };
    for (const SplitCase& split : cases) {
        SCOPED_TRACE(split.what);
        EXPECT_EQ(SplitString(split.data, split.length, split.separator), split.pieces);
    }
}

TEST(Packet, TargetNamesThePluginByModuleNumber)
{
    struct TargetCase {
        const char* what;
        uint32_t target;
        uint32_t pluginId;
        bool isForPlugin;
    };
    // The module number is the target's bits 20 to 31 against the id's bits 16 to 27. For example,
    // 0x04700000 >> 20 and (0x00470000 >> 16) & 0xFFF are both 0x047.
    const std::vector<TargetCase> cases = {
        {"same module", 0x04700000u, 0x00470000u, true},
        {"target bits 0 to 19 are not compared", 0x047FFFFFu, 0x00470000u, true},
        {"id bits 0 to 15 are not compared", 0x04700000u, 0x0047FFFFu, true},
        {"id bits 28 to 31 are not compared", 0x00600000u, 0xF0060000u, true},
        {"highest module number", 0xFFF00000u, 0x0FFF0000u, true},
        {"module 0", 0x000FFFFFu, 0x0000FFFFu, true},
        {"next module", 0x04800000u, 0x00470000u, false},
        {"target bit 31 differs", 0x80600000u, 0x00060000u, false},
        {"target bit 20 differs", 0x00700000u, 0x00060000u, false},
    };
    for (const TargetCase& target : cases) {
        SCOPED_TRACE(target.what);
        EXPECT_EQ(PacketIsForPlugin(target.target, target.pluginId), target.isForPlugin);
    }
}

/// One packet as the parent sends it: header and payload.
std::string Packet(uint32_t kind, const std::string& payload = "", uint32_t target = 0)
{
    // The length word counts the header as well as the payload.
    const PacketHeader header = {static_cast<uint32_t>(sizeof(PacketHeader) + payload.size()),
                                 target, kind, 0xDEADBEEFu};
    // These are the header's raw bytes in host order, as the parent writes them.
    std::string bytes(reinterpret_cast<const char*>(&header), sizeof(header));
    return bytes + payload;
}

/// The same packet with another length word.
std::string WithLength(std::string packet, uint32_t length)
{
    // Only the first four bytes, the length word, are overwritten, so a packet can claim a length
    // other than its real size.
    std::memcpy(&packet[0], &length, sizeof(length));
    return packet;
}

constexpr const char* BAD_LENGTH = "bad ipc packet length";

TEST(PacketStream, ActsOnEveryCompletePacket)
{
    struct StreamCase {
        const char* what;
        std::vector<std::string> receives;
        std::vector<uint32_t> bytesLeft; // receiveLength after each receive
        bool stopRequested;
        std::string parentFileName;
        std::string parentVersion;
        std::vector<std::string> logLines;
    };
    // The NUL is added as a char because a literal with an embedded NUL would end the std::string
    // at it.
    const std::string nameAndVersion = std::string("dvrsvc") + '\0' + "2.1";
    const std::string identify = Packet(IPC_KIND_IDENTIFY, nameAndVersion);
    const std::string stop = Packet(IPC_KIND_STOP);
    // Header and payload fill IPC_BUFFER_SIZE exactly, the longest length accepted; the "one byte
    // too long" case is rejected.
    const std::string largest =
        Packet(3, std::string(IPC_BUFFER_SIZE - sizeof(PacketHeader), 'p'), 0x04700000u);
    // clang-format off
    const std::vector<StreamCase> cases = {
        {"stop request", {stop}, {0}, true, "", "", {}},
        {"stop request with target and word set", {Packet(IPC_KIND_STOP, "", 0xFFFFFFFFu)}, {0},
         true, "", "", {}},
        {"identification", {identify}, {0}, false, "dvrsvc", "2.1", {}},
        {"identification with a final NUL", {Packet(IPC_KIND_IDENTIFY, nameAndVersion + '\0')},
         {0}, false, "dvrsvc", "2.1", {}},
        {"a single text changes the file name only", {identify, Packet(IPC_KIND_IDENTIFY, "other")},
         {0, 0}, false, "other", "2.1", {}},
        {"identification without payload goes to a plugin", {Packet(IPC_KIND_IDENTIFY)}, {0},
         false, "", "", {}},
        {"two packets in one receive", {identify + stop}, {0}, true, "dvrsvc", "2.1", {}},
        {"a packet over two receives", {stop.substr(0, 10), stop.substr(10)}, {10, 0},
         true, "", "", {}},
        {"a payload over two receives", {identify.substr(0, 20), identify.substr(20)}, {20, 0},
         false, "dvrsvc", "2.1", {}},
        {"a packet and a half", {identify + stop.substr(0, 4), stop.substr(4)}, {4, 0},
         true, "dvrsvc", "2.1", {}},
        {"a packet for no plugin is dropped silently", {Packet(3, "data", 0x04700000u) + stop},
         {0}, true, "", "", {}},
        {"the largest packet", {largest, stop}, {0, 0}, true, "", "", {}},
        {"one byte too long, seen at its header", {WithLength(Packet(3), IPC_BUFFER_SIZE + 1)},
         {0}, false, "", "", {BAD_LENGTH}},
        {"shorter than its header, and what follows is lost", {WithLength(stop, 8) + stop}, {0},
         false, "", "", {BAD_LENGTH}},
        {"a zero length", {WithLength(stop, 0)}, {0}, false, "", "", {BAD_LENGTH}},
        {"a length with every bit set", {WithLength(stop, 0xFFFFFFFFu)}, {0},
         false, "", "", {BAD_LENGTH}},
    };
    // clang-format on
    for (const StreamCase& stream : cases) {
        SCOPED_TRACE(stream.what);
        TestParts parts;
        // Each receive is paired with the number of bytes expected to stay buffered after it.
        ASSERT_EQ(stream.receives.size(), stream.bytesLeft.size());
        for (std::size_t index = 0; index < stream.receives.size(); ++index) {
            SCOPED_TRACE("receive " + std::to_string(index + 1));
            const std::string& bytes = stream.receives[index];
            // Each receive must fit beside what is already buffered, and every case here keeps to
            // that.
            ASSERT_LE(parts.parent.Buffered() + bytes.size(), IPC_BUFFER_SIZE);
            parts.parent.Receive(bytes.data(), bytes.size());
            // What stays buffered is the tail of an incomplete packet: after the first 10 bytes of
            // a stop, 10 wait for the rest.
            EXPECT_EQ(parts.parent.Buffered(), stream.bytesLeft[index]);
        }
        EXPECT_EQ(parts.router.StopRequested(), stream.stopRequested);
        // Identity stays empty unless an identification packet with a payload was handled.
        EXPECT_EQ(parts.parent.Identity(),
                  std::make_pair(stream.parentFileName, stream.parentVersion));
        std::vector<std::string> lines;
        for (const TestParts::LogLine& line : parts.logLines) {
            lines.push_back(line.text);
        }
        EXPECT_EQ(lines, stream.logLines);
    }
}

TEST(PacketStream, IncompletePacketStaysAtTheStartOfTheBuffer)
{
    TestParts parts;
    const std::string stop = Packet(IPC_KIND_STOP);
    const std::string identify = Packet(IPC_KIND_IDENTIFY, "dvrsvc");
    // A complete stop followed by the first 12 bytes of the next packet.
    const std::string bytes = stop + identify.substr(0, 12);
    parts.parent.Receive(bytes.data(), bytes.size());
    // The stop is handled and only the partial packet's 12 bytes remain.
    ASSERT_EQ(parts.parent.Buffered(), 12u);
    // They have moved to the start of the buffer, so the next receive appends the rest of the
    // packet to them.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(parts.parent.Buffer()), 12),
              identify.substr(0, 12));
}

TEST(PacketStream, LostParentStopsTheCore)
{
    struct LossCase {
        const char* what;
        boost::system::error_code error;
        std::size_t bytes;
    };
    // In the receive-error case the byte count is non-zero, which shows the error alone decides.
    const std::vector<LossCase> cases = {
        {"end of stream", {}, 0},
        {"receive error", boost::asio::error::connection_reset, 16},
    };
    for (const LossCase& loss : cases) {
        SCOPED_TRACE(loss.what);
        TestParts parts;
        // An empty error with zero bytes is the end of the stream.
        parts.parent.OnRead(loss.error, loss.bytes);
        ASSERT_EQ(parts.logLines.size(), 2u);
        EXPECT_EQ(parts.logLines[0].text, "zorover ipc pipe disconnected");
        EXPECT_EQ(parts.logLines[1].text,
                  "sleeping for one minute to allow active watchdogs to expire...");
        for (const TestParts::LogLine& line : parts.logLines) {
            // Both lines are logged at level 100.
            EXPECT_EQ(line.level, 100);
        }
        // Losing the parent requests a stop and marks it as begun by that loss.
        EXPECT_TRUE(parts.router.StopRequested());
        EXPECT_TRUE(parts.router.StopBeganWithParentLoss());
        EXPECT_FALSE(parts.parent.IsOpen());
        EXPECT_EQ(parts.parent.Buffered(), 0u); // nothing was added
    }
}

} // namespace
