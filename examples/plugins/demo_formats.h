/* The formats the example plugins and the parent simulator agree on.
 *
 * Plain C11 and C++17: <stdint.h> and the SDK's plugins/parent_packet.h only. None of this is
 * known to the core: it routes these events by the class bits and dataType bits below like any
 * others, and passes the packets on without looking past their 16-byte header. A plugin of your
 * own defines its own formats the same way: a class bit, a dataType bit per kind of payload, and
 * little records that begin with a magic word.
 *
 *   camera_sim       --EVENT_CLASS_STREAM / DEMO_DATA_VIDEO (a frame)--------> recorder
 *   status_responder --DEMO_CLASS_RECORDING / DEMO_DATA_QUERY (request)------> recorder
 *   recorder         --DEMO_CLASS_RECORDING / DEMO_DATA_ANSWER (answers)-----> status_responder
 *   camera_sim, recorder --DEMO_CLASS_COUNTERS / DEMO_DATA_COUNTERS (1/s)----> status_responder
 *   core             --EVENT_CLASS_STATUS / EVENT_DATA_XML (memory status)---> status_responder
 *   core, plugins    --EVENT_CLASS_LOG / EVENT_DATA_TEXT (level > 0)---------> log_tap
 *   zorover (parent) <--packets--> status_responder, camera_sim
 */
#ifndef DVRCORE_EXAMPLES_DEMO_FORMATS_H
#define DVRCORE_EXAMPLES_DEMO_FORMATS_H

#include "plugins/parent_packet.h"

#include <stdint.h>

#ifdef __cplusplus
#define DEMO_ASSERT(cond, text) static_assert(cond, text)
#else
#define DEMO_ASSERT(cond, text) _Static_assert(cond, text)
#endif

/* Plugin identifiers. Bits 16 to 27 are the module number by which the parent addresses packets,
 * so each plugin has a module number of its own: 0x011 to 0x014. */
#define DEMO_CAMERA_ID   0x00110000u /* its streams are DEMO_CAMERA_ID + 1, + 2, ... */
#define DEMO_RECORDER_ID 0x00120000u
#define DEMO_LOG_TAP_ID  0x00130000u
#define DEMO_STATUS_ID   0x00140000u

/* Event classes of our own (routed bits the core gives no meaning). */
#define DEMO_CLASS_RECORDING 0x0008u /* mask word 3: recording queries and their answers */
#define DEMO_CLASS_COUNTERS  0x0010u /* mask word 4: counters the plugins publish each second */

/* dataType bits of our own. */
#define DEMO_DATA_VIDEO    0x00000100u /* DemoFrameHeader + payload; sent with EVENT_DATA_CORE */
#define DEMO_DATA_QUERY    0x00000200u /* DemoRecordingQuery, a request broadcast */
#define DEMO_DATA_ANSWER   0x00000400u /* DemoRecordingAnswer + DemoIndexEntry[count] */
#define DEMO_DATA_COUNTERS 0x00000800u /* text: "key=value\n" lines */

/* One video frame: this header, then `payloadLength` bytes. */
#define DEMO_FRAME_MAGIC 0x314D5246u /* "FRM1" */
#define DEMO_FRAME_KEY   0x1u        /* flags: a key frame (sent with syncPoint 1) */
typedef struct DemoFrameHeader {
    uint32_t magic;         /*  0: DEMO_FRAME_MAGIC */
    uint32_t streamId;      /*  4: the stream's sourceId */
    uint32_t sequence;      /*  8: 0, 1, 2, ... for every frame the stream generates */
    uint32_t flags;         /* 12: DEMO_FRAME_KEY */
    uint64_t timestampMs;   /* 16: wall clock at generation, ms since 1970 */
    uint32_t payloadLength; /* 24: bytes after the header */
    uint32_t checksum;      /* 28: DemoChecksum() of those bytes */
} DemoFrameHeader;
DEMO_ASSERT(sizeof(DemoFrameHeader) == 32, "DemoFrameHeader is 32 bytes");

/* A time-range query (payload of the request broadcast and of DEMO_KIND_RECORDING_QUERY). */
#define DEMO_QUERY_MAGIC 0x31595251u /* "QRY1" */
typedef struct DemoRecordingQuery {
    uint32_t magic;    /*  0: DEMO_QUERY_MAGIC */
    uint32_t streamId; /*  4: one stream, or 0 for every stream */
    uint64_t fromMs;   /*  8: first timestamp wanted, inclusive */
    uint64_t toMs;     /* 16: last timestamp wanted, inclusive */
} DemoRecordingQuery;
DEMO_ASSERT(sizeof(DemoRecordingQuery) == 24, "DemoRecordingQuery is 24 bytes");

/* One recorded frame, as the recorder's index holds it. */
typedef struct DemoIndexEntry {
    uint32_t streamId;    /*  0 */
    uint32_t sequence;    /*  4 */
    uint64_t timestampMs; /*  8 */
    uint32_t segment;     /* 16: number of the segment file, from 1 */
    uint32_t offset;      /* 20: of the frame's header in that file */
    uint32_t length;      /* 24: of the frame, header included */
    uint32_t flags;       /* 28: DEMO_FRAME_KEY */
} DemoIndexEntry;
DEMO_ASSERT(sizeof(DemoIndexEntry) == 32, "DemoIndexEntry is 32 bytes");

/* One chunk of the recorder's answer to a query; `count` entries follow. The last chunk has
 * DEMO_ANSWER_LAST (a query that matches nothing gets one empty last chunk). */
#define DEMO_ANSWER_MAGIC 0x31534E41u /* "ANS1" */
#define DEMO_ANSWER_LAST  0x1u
#define DEMO_ANSWER_CHUNK 64u /* entries per chunk */
typedef struct DemoRecordingAnswer {
    uint32_t magic; /*  0: DEMO_ANSWER_MAGIC */
    uint32_t flags; /*  4: DEMO_ANSWER_LAST */
    uint32_t total; /*  8: entries in all chunks of the answer */
    uint32_t count; /* 12: entries in this chunk */
} DemoRecordingAnswer;
DEMO_ASSERT(sizeof(DemoRecordingAnswer) == 16, "DemoRecordingAnswer is 16 bytes");

/* Packets between the parent and the plugins: the header and the target formula are the SDK's
 * (plugins/parent_packet.h); the demo's older names for them stay as aliases. Kinds 7 and 8 are
 * the core's own (identification, stop); these are ours. `word` carries the parent's sequence
 * number, echoed in the answer. */
typedef ParentPacketHeader DemoPacketHeader;
#define DEMO_PACKET_TARGET(id) PARENT_PACKET_TARGET(id)
#define DEMO_PACKET_MAX        PARENT_PACKET_MAX_LENGTH

#define DEMO_KIND_STATUS_QUERY    0x101u /* to status_responder; no payload */
#define DEMO_KIND_STATUS_REPLY    0x102u /* from status_responder; counter text */
#define DEMO_KIND_RECORDING_QUERY 0x103u /* to status_responder; DemoRecordingQuery */
#define DEMO_KIND_RECORDING_REPLY 0x104u /* from status_responder; DemoRecordingReply + entries */
#define DEMO_KIND_CAMERA_HOLD     0x105u /* to camera_sim: stop generating frames; no payload */
#define DEMO_KIND_CAMERA_HELD     0x106u /* from camera_sim once it has stopped; counter text */

/* Payload of DEMO_KIND_RECORDING_REPLY: `count` DemoIndexEntry follow (at most what fits in one
 * packet of PARENT_PACKET_MAX_LENGTH bytes; `total` says how many the recorder found). */
typedef struct DemoRecordingReply {
    uint32_t requestId; /*  0: the core-wide request identifier the query travelled under */
    uint32_t total;     /*  4 */
    uint32_t count;     /*  8 */
    uint32_t sources;   /* 12: plugins that answered */
} DemoRecordingReply;
DEMO_ASSERT(sizeof(DemoRecordingReply) == 16, "DemoRecordingReply is 16 bytes");

#define DEMO_REPLY_ENTRIES_MAX                                                                     \
    ((PARENT_PACKET_MAX_LENGTH - sizeof(ParentPacketHeader) - sizeof(DemoRecordingReply)) /        \
     sizeof(DemoIndexEntry))

/* The frame checksum: 32-bit FNV-1a. */
static inline uint32_t DemoChecksum(const void* data, uint32_t length)
{
#ifdef __cplusplus
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
#else
    const uint8_t* bytes = data;
#endif
    uint32_t hash = 2166136261u;
    for (uint32_t i = 0; i < length; ++i) {
        hash = (hash ^ bytes[i]) * 16777619u;
    }
    return hash;
}

#endif /* DVRCORE_EXAMPLES_DEMO_FORMATS_H */
