/* Builds plugins/parent_packet.h as strict C11, included alone and first, and uses it the way
 * a plugin answering the parent does: a malloc'd packet addressed with its own id. */
#include "plugins/parent_packet.h"

#include <stdlib.h>
#include <string.h>

void* ParentPacketCheckBuild(uint32_t pluginId, uint32_t kind, const void* payload,
                             uint32_t length);

void* ParentPacketCheckBuild(uint32_t pluginId, uint32_t kind, const void* payload, uint32_t length)
{
    ParentPacketHeader header;
    unsigned char* packet;
    if (length > PARENT_PACKET_MAX_LENGTH - PARENT_PACKET_HEADER_LENGTH) {
        return NULL;
    }
    packet = malloc(PARENT_PACKET_HEADER_LENGTH + length);
    if (packet == NULL) {
        return NULL;
    }
    header.length = PARENT_PACKET_HEADER_LENGTH + length;
    header.target = PARENT_PACKET_TARGET(pluginId);
    header.kind = kind;
    header.word = 0;
    memcpy(packet, &header, sizeof header);
    if (length > 0) {
        memcpy(packet + sizeof header, payload, length);
    }
    return packet;
}

/* The macros are constant expressions in C, with int and unsigned arguments alike. */
PARENT_PACKET_ASSERT(PARENT_PACKET_TARGET(0x01230000) == 0x12300000u, "target of module 0x123");
PARENT_PACKET_ASSERT(PARENT_PACKET_MODULE(0xF1235678u) == 0x123u, "module of an id");
PARENT_PACKET_ASSERT(PARENT_PACKET_IS_FOR_PLUGIN(0x123FFFFFu, 0x0123FFFF), "low bits ignored");
PARENT_PACKET_ASSERT(!PARENT_PACKET_IS_FOR_PLUGIN(0x12400000u, 0x01230000u), "next module");
