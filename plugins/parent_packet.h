/* Packets between the parent service and the plugins: the header every packet begins with, and
 * the target word by which the parent addresses one plugin.
 *
 * Plain C11 and C++17, <stdint.h> and <stddef.h> only, for plugins that talk to the parent.
 * The parent and the core exchange packets over a SOCK_SEQPACKET socket, every word in host
 * byte order. A packet is this 16-byte header followed by `length - 16` bytes of payload.
 *
 * From the parent: kinds PARENT_PACKET_KIND_IDENTIFY and PARENT_PACKET_KIND_STOP are the core's
 * own; any other packet goes to the first plugin in the plugin list whose module number (bits
 * 16 to 27 of its id) equals bits 20 to 31 of `target`, through IOCTL(IOCTL_IPC) on the core's
 * I/O thread: `buffer.data` holds the whole packet, header included, during the call only.
 *
 * To the parent: the plugin mallocs the whole packet, header included, and raises it as an
 * event of class EVENT_CLASS_TO_PARENT with `data` and `dataLength`; the buffer is the core's
 * from that call on. A plugin addresses its own packets with PARENT_PACKET_TARGET(its id).
 */
#ifndef DVRCORE_PLUGINS_PARENT_PACKET_H
#define DVRCORE_PLUGINS_PARENT_PACKET_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define PARENT_PACKET_ASSERT(cond, text) static_assert(cond, text)
extern "C" {
#else
#define PARENT_PACKET_ASSERT(cond, text) _Static_assert(cond, text)
#endif

/* The header of every packet, both ways. */
typedef struct ParentPacketHeader {
    uint32_t length; /*  0: the whole packet, header included: 16 to PARENT_PACKET_MAX_LENGTH */
    uint32_t target; /*  4: bits 20 to 31: the module number of the plugin addressed */
    uint32_t kind;   /*  8: PARENT_PACKET_KIND_*, or a kind the plugin and the parent agree on */
    uint32_t word;   /* 12: not read by the core: free for the plugin and the parent */
} ParentPacketHeader;

#define PARENT_PACKET_HEADER_LENGTH 16u
/* The largest packet, header included, either way. The core discards a packet from the parent
 * whose length word is outside 16 to 65,536, with everything buffered behind it. */
#define PARENT_PACKET_MAX_LENGTH 65536u

/* Kinds the core acts on itself; no plugin sees them. */
#define PARENT_PACKET_KIND_IDENTIFY 7u /* payload: the parent's file name, NUL, its version */
#define PARENT_PACKET_KIND_STOP     8u /* stop the core; target and payload do not matter */

/* The macros mask before they shift, so a plain int argument is safe too. */
/* The module number of a plugin id: bits 16 to 27. */
#define PARENT_PACKET_MODULE(pluginId) (((pluginId)&0x0FFF0000u) >> 16)
/* The target word that addresses the plugin `pluginId`: its module number in bits 20 to 31. */
#define PARENT_PACKET_TARGET(pluginId) (((pluginId)&0x0FFF0000u) << 4)
/* Non-zero when a packet with `target` is addressed to the plugin `pluginId`: bits 20 to 31 of
 * the target against bits 16 to 27 of the id, nothing else. */
#define PARENT_PACKET_IS_FOR_PLUGIN(target, pluginId)                                              \
    (PARENT_PACKET_TARGET(pluginId) == ((target)&0xFFF00000u))

PARENT_PACKET_ASSERT(sizeof(ParentPacketHeader) == PARENT_PACKET_HEADER_LENGTH,
                     "ParentPacketHeader is 16 bytes");
PARENT_PACKET_ASSERT(offsetof(ParentPacketHeader, target) == 4, "ParentPacketHeader.target at 4");
PARENT_PACKET_ASSERT(offsetof(ParentPacketHeader, kind) == 8, "ParentPacketHeader.kind at 8");
PARENT_PACKET_ASSERT(offsetof(ParentPacketHeader, word) == 12, "ParentPacketHeader.word at 12");

#ifdef __cplusplus
}
#endif

#endif /* DVRCORE_PLUGINS_PARENT_PACKET_H */
