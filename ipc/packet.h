// Packets exchanged with the parent service over the inherited socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

/// Header of every packet; words in host byte order.
struct PacketHeader {
    uint32_t length; ///< whole packet, header included: IPC_PACKET_MIN_LENGTH to 65,536
    uint32_t target; ///< bits 20 to 31: module number of the addressed plugin
    uint32_t kind;   ///< IPC_KIND_STOP, IPC_KIND_IDENTIFY, or anything for a plugin
    uint32_t word;   ///< not interpreted
};
static_assert(sizeof(PacketHeader) == 16, "packet header is 16 bytes");

constexpr uint32_t IPC_PACKET_MIN_LENGTH = sizeof(PacketHeader);
constexpr uint32_t IPC_KIND_IDENTIFY = 7;
constexpr uint32_t IPC_KIND_STOP = 8;

/// Reads the header at the start of `bytes` (at least 16 of them).
inline PacketHeader ReadPacketHeader(const uint8_t* bytes)
{
    PacketHeader header;
    std::memcpy(&header, bytes, sizeof(header));
    return header;
}

/// Whether a packet's target names the plugin: bits 20 to 31 of the target against bits 16 to
/// 27 of the plugin's identifier.
inline bool PacketIsForPlugin(uint32_t target, uint32_t pluginId)
{
    return (((pluginId << 4) ^ target) & 0xFFF00000u) == 0;
}

/// Splits `length` bytes at `separator`, empty pieces included (n separators give n + 1
/// pieces). Null data gives no pieces; a length of (size_t)-1 means up to the first NUL.
std::vector<std::string> SplitString(const char* data, std::size_t length, char separator);
