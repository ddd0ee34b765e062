/* Event records: the one record every event travels in, and its answer.
 *
 * Plain C11 and C++17. Plugins fill _EventParmsIn for the events they raise and pass it, with an
 * _EventParmsOut, to the event entry they were given at load (see plugins/plugin_abi.h). The core
 * builds the same record for its own log lines and documents. The i386 layout is the contract:
 * little-endian, 32-bit words, 4-byte pointers. On other targets pointers take their natural
 * width and only the pointer-free records are pinned.
 */
#ifndef DVRCORE_EVENTS_EVENT_ABI_H
#define DVRCORE_EVENTS_EVENT_ABI_H

#include <stddef.h>
#include <stdint.h>

/* NOLINTBEGIN(bugprone-reserved-identifier) */

#ifdef __cplusplus
#define ABI_ASSERT(cond, text) static_assert(cond, text)
#define PLUGIN_EXPORT          extern "C" __attribute__((visibility("default")))
extern "C" {
#else
#define ABI_ASSERT(cond, text) _Static_assert(cond, text)
#define PLUGIN_EXPORT          __attribute__((visibility("default")))
#endif

/* Source identifier of everything the core raises itself (log lines, documents), and the core's
 * identity as a holder of event buffers. No plugin may load with it. */
#define CORE_SOURCE_ID 0x80000000u

/* eventClass. The nine routed bits select one subscription mask each (eventMasks[0..8]). */
#define EVENT_CLASS_STREAM 0x0001u /* mask 0; gated when dataType has EVENT_DATA_CORE */
#define EVENT_CLASS_STATUS 0x0004u /* mask 2; the core's memory status document */
#define EVENT_CLASS_LOG    0x0040u /* mask 6; printed first when dataType has EVENT_DATA_TEXT */
#define EVENT_CLASS_CONFIG 0x0100u /* IOCTL_UPDATE_CONFIG to every plugin but the source */
/* The next three count only when they are the whole word; inside a larger word the other bits
 * route the event. EVENT_CLASS_CANCEL also needs sourceId 0. */
#define EVENT_CLASS_RELEASE   0x0200u /* give back a buffer kept with `retain` */
#define EVENT_CLASS_CANCEL    0x1000u /* cancel request `requestId` */
#define EVENT_CLASS_TO_PARENT 0x2000u /* `data`: a malloc'd packet for the parent, the core's */
/* All routed bits, in mask order: 0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40, 0x80, 0x400. */
#define EVENT_CLASS_ROUTED_BITS 0x04FFu
#define EVENT_MASK_COUNT        9

/* dataType bits the core sets or tests. Every bit takes part in subscription matching. */
#define EVENT_DATA_TEXT 0x00000002u /* NUL-terminated text line */
#define EVENT_DATA_XML  0x00000010u /* XML document text, no NUL counted in dataLength */
#define EVENT_DATA_CORE 0x01000000u /* set in every event the core builds; gates stream records */

/* Subscription matching. An event reaches a plugin when, for one routed bit of its eventClass,
 * the plugin's mask of that bit holds every bit of the event's key, (key & mask) == key. The
 * key is the dataType folded: under EVENT_DELIVERY_KEY for queued events, delivered by Write,
 * and under EVENT_BROADCAST_KEY for request broadcasts, which reach Read. The folds mask the
 * top bits before they shift them, so a plain int argument is safe too. */

/* Delivery key: bits 24 to 30 move up one bit, bit 31 is dropped, bit 24 cleared. */
#define EVENT_DELIVERY_KEY(dataType) (((dataType)&0x00FFFFFFu) | (((dataType)&0x7F000000u) << 1))
/* Broadcast key: the top byte moves down one bit onto bits 23 to 30. */
#define EVENT_BROADCAST_KEY(dataType) (((dataType)&0x00FFFFFFu) | (((dataType)&0xFF000000u) >> 1))
/* The class bit of mask `index` (0 to 8): 0x1 << index up to 0x80, then 0x400. */
#define EVENT_MASK_CLASS_BIT(index) ((index) < 8 ? 1u << (index) : 0x400u)
/* The mask index (0 to 8) of the lowest routed bit of `eventClass`, -1 when it has none; for a
 * single class bit, the index of its mask. Evaluates its argument more than once. */
#define EVENT_MASK_INDEX(eventClass)                                                               \
    (((eventClass)&0x001u)   ? 0                                                                   \
     : ((eventClass)&0x002u) ? 1                                                                   \
     : ((eventClass)&0x004u) ? 2                                                                   \
     : ((eventClass)&0x008u) ? 3                                                                   \
     : ((eventClass)&0x010u) ? 4                                                                   \
     : ((eventClass)&0x020u) ? 5                                                                   \
     : ((eventClass)&0x040u) ? 6                                                                   \
     : ((eventClass)&0x080u) ? 7                                                                   \
     : ((eventClass)&0x400u) ? 8                                                                   \
                             : -1)

/* Log levels used by the core. Plugins may use any level; 0 is printed but never routed. */
#define LOG_LEVEL_DETAIL  0
#define LOG_LEVEL_INFO    25
#define LOG_LEVEL_WARNING 50
#define LOG_LEVEL_ERROR   100

/* _EventParmsOut.result, written by the core. */
#define EVENT_RESULT_ACCEPTED        0 /* queued, handed to the parent link, or carried out */
#define EVENT_RESULT_REFUSED         1 /* stopping, no parent link, cancelled or not a request thread */
#define EVENT_RESULT_NOT_ADMITTED    3 /* stream gate: no sync point since the stream was dropped */
#define EVENT_RESULT_BUDGET_EXCEEDED 4 /* stream gate: 766 records followed the last sync point */
#define EVENT_RESULT_THROTTLED       5 /* stream gate: memory is short; the stream is dropped */
#define EVENT_RESULT_NO_MEMORY       (-1) /* the core could not copy the payload */

/* Records after the last sync point that a gated stream may send before it is dropped. */
#define EVENT_STREAM_BUDGET 766u

/* One event. Built by its sender on its own stack; the core reads it only during the call and
 * copies what it keeps (the record by value, the payload into a buffer of its own). Bytes the
 * core does not name are carried unchanged to the receiving plugins. */
typedef struct _EventParmsIn {
    uint32_t size;          /*   0: 184 */
    uint32_t version;       /*   4: 1 */
    uint32_t dataLength;    /*   8: bytes at `data`; 0 when none */
    void* data;             /*  12: payload, owned by the sender (see EVENT_CLASS_TO_PARENT) */
    uint32_t sourceId;      /*  16: plugin or stream id; CORE_SOURCE_ID; 0 for requests */
    uint32_t requestId;     /*  20: request the event answers or names; 0 for none */
    uint32_t eventClass;    /*  24: EVENT_CLASS_* bits */
    uint32_t dataType;      /*  28: matched against the subscription masks */
    uint8_t reserved1[8];   /*  32: carried unchanged */
    int32_t level;          /*  40: log level of a log event; carried otherwise */
    uint8_t reserved2[6];   /*  44: carried unchanged */
    uint8_t syncPoint;      /*  50: 1 = a gated stream may start or resume here */
    uint8_t reserved3[133]; /* 51: carried unchanged */
} _EventParmsIn;

/* Answer to one event. Built by the sender; the core writes `result` only. */
typedef struct _EventParmsOut {
    uint32_t size;    /* 0: 12 */
    uint32_t version; /* 4: 1 */
    int32_t result;   /* 8: EVENT_RESULT_* */
} _EventParmsOut;

/* The event entry: handed to each plugin in _LoadParmsIn.eventEntry. Callable from any thread
 * from the start of Load on, also from inside any call the core makes into the plugin. */
typedef int32_t (*EventEntry)(_EventParmsIn* in, _EventParmsOut* out);

ABI_ASSERT(sizeof(_EventParmsOut) == 12, "_EventParmsOut is 12 bytes");
ABI_ASSERT(offsetof(_EventParmsOut, result) == 8, "_EventParmsOut.result at 8");
#if UINTPTR_MAX == 0xFFFFFFFFu
ABI_ASSERT(sizeof(_EventParmsIn) == 184, "_EventParmsIn is 184 bytes on i386");
ABI_ASSERT(offsetof(_EventParmsIn, dataLength) == 8, "_EventParmsIn.dataLength at 8");
ABI_ASSERT(offsetof(_EventParmsIn, data) == 12, "_EventParmsIn.data at 12");
ABI_ASSERT(offsetof(_EventParmsIn, sourceId) == 16, "_EventParmsIn.sourceId at 16");
ABI_ASSERT(offsetof(_EventParmsIn, requestId) == 20, "_EventParmsIn.requestId at 20");
ABI_ASSERT(offsetof(_EventParmsIn, eventClass) == 24, "_EventParmsIn.eventClass at 24");
ABI_ASSERT(offsetof(_EventParmsIn, dataType) == 28, "_EventParmsIn.dataType at 28");
ABI_ASSERT(offsetof(_EventParmsIn, level) == 40, "_EventParmsIn.level at 40");
ABI_ASSERT(offsetof(_EventParmsIn, syncPoint) == 50, "_EventParmsIn.syncPoint at 50");
#endif

#ifdef __cplusplus
}
#endif

/* NOLINTEND(bugprone-reserved-identifier) */

#endif /* DVRCORE_EVENTS_EVENT_ABI_H */
