// The plain-C packet header for plugins against the core's own packet definitions: the same
// layout, the same limits and kinds, and the same answer to "is this packet for that plugin".
#include "ipc/packet.h"
#include "ipc/parent_link.h"
#include "plugins/parent_packet.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

TEST(ParentPacket, HeaderHasTheCoresLayout)
{
    EXPECT_EQ(sizeof(ParentPacketHeader), sizeof(PacketHeader));
    EXPECT_EQ(offsetof(ParentPacketHeader, length), offsetof(PacketHeader, length));
    EXPECT_EQ(offsetof(ParentPacketHeader, target), offsetof(PacketHeader, target));
    EXPECT_EQ(offsetof(ParentPacketHeader, kind), offsetof(PacketHeader, kind));
    EXPECT_EQ(offsetof(ParentPacketHeader, word), offsetof(PacketHeader, word));
}

TEST(ParentPacket, LimitsAndKindsAreTheCores)
{
    EXPECT_EQ(PARENT_PACKET_HEADER_LENGTH, IPC_PACKET_MIN_LENGTH);
    EXPECT_EQ(PARENT_PACKET_MAX_LENGTH, IPC_BUFFER_SIZE);
    EXPECT_EQ(PARENT_PACKET_KIND_IDENTIFY, IPC_KIND_IDENTIFY);
    EXPECT_EQ(PARENT_PACKET_KIND_STOP, IPC_KIND_STOP);
}

// Every pair of a set of ids and targets that set, clear or straddle the bits that count.
TEST(ParentPacket, TargetMacrosAgreeWithTheCoresTest)
{
    const std::vector<uint32_t> words = {
        0x00000000u, 0xFFFFFFFFu, 0x00060000u, 0x00470000u, 0x0047FFFFu, 0x00480000u,
        0x0FFF0000u, 0xF0060000u, 0x80000000u, 0x00100000u, 0x00600000u, 0x04700000u,
        0x047FFFFFu, 0x04800000u, 0xFFF00000u, 0x000FFFFFu, 0x12300000u, 0x01230000u,
        0xF1235678u, 0x12345678u, 0x00008000u, 0x10000000u};
    for (const uint32_t id : words) {
        SCOPED_TRACE(testing::Message() << std::hex << "id 0x" << id);
        EXPECT_TRUE(PacketIsForPlugin(PARENT_PACKET_TARGET(id), id));
        EXPECT_EQ(PARENT_PACKET_TARGET(id) >> 20, PARENT_PACKET_MODULE(id));
        for (const uint32_t target : words) {
            SCOPED_TRACE(testing::Message() << std::hex << "target 0x" << target);
            EXPECT_EQ(PARENT_PACKET_IS_FOR_PLUGIN(target, id), PacketIsForPlugin(target, id));
        }
    }
}

// A plain int argument, as C code passes a literal, gives the same words as an unsigned one.
TEST(ParentPacket, MacrosTakeSignedArguments)
{
    const int id = 0x01230000;
    const int negative = -1;
    EXPECT_EQ(PARENT_PACKET_TARGET(id), 0x12300000u);
    EXPECT_EQ(PARENT_PACKET_TARGET(negative), 0xFFF00000u);
    EXPECT_EQ(PARENT_PACKET_MODULE(negative), 0xFFFu);
    EXPECT_TRUE(PARENT_PACKET_IS_FOR_PLUGIN(negative, 0x0FFF0000));
}

} // namespace
