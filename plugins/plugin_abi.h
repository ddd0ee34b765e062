/* The plugin binary interface: the one header a plugin includes.
 *
 * Plain C11 and C++17. A plugin is a shared object that exports up to eight functions with C
 * linkage: "Load", "Unload", "Open", "Close", "Read", "Write", "Seek" and "IOCTL". Each takes an
 * input record and an output record and returns a signed 32-bit result, 0 for success.
 *
 * Every record begins with `size` and `version`. The core builds both records of every call on
 * its own stack, zero-filled, for that call only (what a plugin writes into its input record
 * reaches no other plugin); a plugin must not keep a pointer to either after returning. The core
 * fills `size` and `version` in every record it builds and checks neither in what it gets back. The
 * i386 layout is the contract; records with pointers are pinned there only.
 *
 * Life of a plugin, as the core drives it:
 *   1. Load, once, on the core's start thread. Failing it (result or `error` non-zero) ends the
 *      plugin's life: no other entry is called and the file is unmapped.
 *   2. IOCTL(IOCTL_WORKER_THREAD) on a thread of its own when `workerThread` is set, at once.
 *   3. From here on: IOCTL(IOCTL_IPC) on the core's I/O thread for packets from the parent, and
 *      Read on request threads for request broadcasts (when `asyncReader` is set).
 *   4. Open, once, after every plugin is loaded and the parent has identified itself.
 *   5. Read on a reader thread of its own when `asyncReader` is set.
 *   6. Write (when `acceptsWrite` is set) and IOCTL(IOCTL_UPDATE_CONFIG) from the dispatch loop.
 *   7. Close, once. The long-running Read and IOCTL(IOCTL_WORKER_THREAD) calls must return now:
 *      the core joins the reader thread, then the worker thread.
 *   8. Unload, once; then the file is unmapped (except for id 0x470000, which stays mapped).
 *
 * Missing entries: only "Load" is required. The core never calls through an entry a plugin does
 * not export; it skips that call instead, and the plugin stays loaded:
 *   - no "Open", "Close" or "Unload": the call is skipped as if it had succeeded;
 *   - no "IOCTL": no worker thread, no packets from the parent, no configuration documents;
 *   - no "Read": no reader thread and no request broadcasts, whatever `asyncReader` says;
 *   - no "Write": no routed events, whatever `acceptsWrite` says.
 * "Seek" is looked up and never called.
 */
#ifndef DVRCORE_PLUGINS_PLUGIN_ABI_H
#define DVRCORE_PLUGINS_PLUGIN_ABI_H

#include "events/event_abi.h"

#include <stddef.h>
#include <stdint.h>

/* The installed SDK names the architecture of the core it was installed from: its CMake package
 * and its pkg-config file define one of these macros. A plugin compiled for another architecture
 * would build and then fail to load, so the build stops here. The core's own tree defines
 * neither. */
#if defined(DVRCORE_PLUGIN_ARCH_I386) && !defined(__i386__)
#error "this SDK is for the i386 core: compile with -m32 (CMake: the SDK's toolchain-i386.cmake)"
#endif
#if defined(DVRCORE_PLUGIN_ARCH_X86_64) && (!defined(__x86_64__) || defined(__ILP32__))
#error "this SDK is for the x86-64 core: compile without -m32, or use the i386 build's SDK"
#endif

/* NOLINTBEGIN(bugprone-reserved-identifier) */

#ifdef __cplusplus
extern "C" {
#endif

/* IOCTL commands (_IoctlParmsIn.command). */
#define IOCTL_WORKER_THREAD 1u /* the plugin's worker thread; no data; nothing read back */
#define IOCTL_UPDATE_CONFIG 2u /* a configuration document; result, `error`, `retain` read back */
#define IOCTL_IPC           4u /* a packet from the parent, valid during the call only */

/* Identifiers with a meaning to the plugin host. Bits 16 to 27 of an id are its module number,
 * by which the parent addresses packets to the plugin. */
#define PLUGIN_ID_FIRST    0x00060000u /* placed first in the plugin list */
#define PLUGIN_ID_RESIDENT 0x00470000u /* never unmapped */

/* Load input. `context` is opaque to the plugin; `eventEntry` is how it raises events. */
typedef struct _LoadParmsIn {
    uint32_t size;         /*  0: 16 */
    uint32_t version;      /*  4: 3 */
    void* context;         /*  8: the core, opaque */
    EventEntry eventEntry; /* 12: callable from any thread from now on */
} _LoadParmsIn;

/* Load output. Built by the core with `size` 64, `version` 1, the rest zero; the plugin fills
 * it. After a successful Load the core keeps all 64 bytes for the plugin's life. */
typedef struct _LoadParmsOut {
    uint32_t size;          /*  0: 64 */
    uint32_t version;       /*  4: 1 */
    uint32_t id;            /*  8: the plugin's identifier, unique among loaded plugins */
    uint32_t eventMasks[9]; /* 12: per routed class bit 0x1,0x2,0x4,0x8,0x10,0x20,0x40,0x80,0x400:
                             *     an event matches when its folded dataType has no bit outside
                             *     the mask; mask 5 (class 0x20) also orders the plugins at close */
    uint32_t reserved1;     /* 48: not read */
    uint8_t workerThread;   /* 52: non-zero: IOCTL(IOCTL_WORKER_THREAD) on a thread of its own */
    uint8_t reserved2;      /* 53: not read */
    uint8_t asyncReader;    /* 54: non-zero: Read on a reader thread, and request broadcasts */
    uint8_t acceptsWrite;   /* 55: non-zero: matching events are delivered by Write */
    uint32_t reserved3;     /* 56: not read */
    int32_t error;          /* 60: non-zero fails the load even when Load returned 0 */
} _LoadParmsOut;

/* Unload. The core reads the result and `error`. */
typedef struct _UnloadParmsIn {
    uint32_t size;    /* 0: 8 */
    uint32_t version; /* 4: 1 */
} _UnloadParmsIn;

typedef struct _UnloadParmsOut {
    uint32_t size;    /* 0: 12 */
    uint32_t version; /* 4: 1 */
    int32_t error;    /* 8: plugin's error word, 0 when none */
} _UnloadParmsOut;

/* Open. The core keeps the result as the plugin's open code; nothing else is read. */
typedef struct _OpenParmsIn {
    uint32_t size;        /*  0: 20 */
    uint32_t version;     /*  4: 1 */
    uint32_t reserved[3]; /*  8: 0 */
} _OpenParmsIn;

typedef struct _OpenParmsOut {
    uint32_t size;        /*  0: 16 */
    uint32_t version;     /*  4: 1 */
    uint32_t reserved[2]; /*  8: 0, not read */
} _OpenParmsOut;

/* Close. The core reads the result and `error`. */
typedef struct _CloseParmsIn {
    uint32_t size;     /* 0: 12 */
    uint32_t version;  /* 4: 1 */
    uint32_t reserved; /* 8: 0 */
} _CloseParmsIn;

typedef struct _CloseParmsOut {
    uint32_t size;    /* 0: 12 */
    uint32_t version; /* 4: 1 */
    int32_t error;    /* 8: plugin's error word, 0 when none */
} _CloseParmsOut;

/* Read: on the reader thread (no data) and on request threads (the request). `data` is a
 * private copy owned by the core and freed when Read returns. Nothing is read back. */
typedef struct _ReadParmsIn {
    uint32_t size;        /*  0: 28 */
    uint32_t version;     /*  4: 1 */
    uint32_t reserved1;   /*  8: 0 */
    uint8_t async;        /* 12: 1 */
    uint8_t reserved2[3]; /* 13: 0 */
    uint32_t dataLength;  /* 16: request length; 0 on the reader thread */
    void* data;           /* 20: request copy, valid during the call; null on the reader thread */
    uint32_t requestId;   /* 24: the request; 0 on the reader thread */
} _ReadParmsIn;

typedef struct _ReadParmsOut {
    uint32_t size;        /*  0: 20 */
    uint32_t version;     /*  4: 1 */
    uint32_t reserved[3]; /*  8: 0, not read */
} _ReadParmsOut;

/* Write: one routed event. From `dataLength` on, the record is bytes 8 to 183 of the event as its
 * sender built it (dataType unfolded), except that `data` is the core's copy of the payload,
 * valid until the call returns unless the plugin answers `retain`. */
typedef struct _WriteParmsIn {
    uint32_t size;          /*   0: 192 */
    uint32_t version;       /*   4: 1 */
    uint32_t reserved1;     /*   8: 0 */
    uint8_t async;          /*  12: 0 */
    uint8_t reserved2[3];   /*  13: 0, no meaning */
    uint32_t dataLength;    /*  16 */
    void* data;             /*  20: the core's buffer, shared by every receiver: read only */
    uint32_t sourceId;      /*  24 */
    uint32_t requestId;     /*  28 */
    uint32_t eventClass;    /*  32 */
    uint32_t dataType;      /*  36: as the sender wrote it */
    uint8_t reserved3[8];   /*  40 */
    int32_t level;          /*  48 */
    uint8_t reserved4[6];   /*  52 */
    uint8_t syncPoint;      /*  58 */
    uint8_t reserved5[133]; /*  59 */
} _WriteParmsIn;

/* Write answer. The core reads the result, `error` and `retain`. Non-zero `retain` keeps the
 * buffer alive until the plugin gives it back with an EVENT_CLASS_RELEASE event naming `data`
 * and the plugin's own id as `sourceId`. */
typedef struct _WriteParmsOut {
    uint32_t size;        /*  0: 24 */
    uint32_t version;     /*  4: 1 */
    uint32_t reserved[2]; /*  8: 0, not read */
    int32_t error;        /* 16: plugin's error word */
    uint32_t retain;      /* 20: non-zero: the plugin keeps the buffer */
} _WriteParmsOut;

/* A buffer inside the IOCTL records: `size` 16 when one is described, 8 when none is (then the
 * last two words are 0). */
typedef struct _BufferParms {
    uint32_t size;       /*  0: 16 or 8 */
    uint32_t version;    /*  4: 1 */
    uint32_t dataLength; /*  8 */
    void* data;          /* 12: owned by the core */
} _BufferParms;

/* IOCTL. For IOCTL_UPDATE_CONFIG the buffer is the document (kept past the call with `retain`);
 * for IOCTL_IPC it is the whole packet, header included, valid during the call only. */
typedef struct _IoctlParmsIn {
    uint32_t size;       /*  0: 28 */
    uint32_t version;    /*  4: 1 */
    uint32_t command;    /*  8: IOCTL_* */
    _BufferParms buffer; /* 12 */
} _IoctlParmsIn;

/* IOCTL answer. The core reads the result and `error`, and `retain` after IOCTL_UPDATE_CONFIG. */
typedef struct _IoctlParmsOut {
    uint32_t size;          /*  0: 28 */
    uint32_t version;       /*  4: 1 */
    uint32_t command;       /*  8: as in the input */
    int32_t error;          /* 12: plugin's error word */
    uint32_t retain;        /* 16: non-zero: the plugin keeps the buffer (IOCTL_UPDATE_CONFIG) */
    uint32_t bufferSize;    /* 20: 8 */
    uint32_t bufferVersion; /* 24: 1 */
} _IoctlParmsOut;

/* The shape of every exported entry. */
typedef int32_t (*PluginEntry)(void* in, void* out);

/* Prototypes a plugin implements (all but Load optional; see above). The core itself defines
 * DVRCORE_HOST and sees none of them. */
#ifndef DVRCORE_HOST
PLUGIN_EXPORT int32_t Load(_LoadParmsIn* in, _LoadParmsOut* out);
PLUGIN_EXPORT int32_t Unload(_UnloadParmsIn* in, _UnloadParmsOut* out);
PLUGIN_EXPORT int32_t Open(_OpenParmsIn* in, _OpenParmsOut* out);
PLUGIN_EXPORT int32_t Close(_CloseParmsIn* in, _CloseParmsOut* out);
PLUGIN_EXPORT int32_t Read(_ReadParmsIn* in, _ReadParmsOut* out);
PLUGIN_EXPORT int32_t Write(_WriteParmsIn* in, _WriteParmsOut* out);
PLUGIN_EXPORT int32_t IOCTL(_IoctlParmsIn* in, _IoctlParmsOut* out);
#endif

ABI_ASSERT(sizeof(_LoadParmsOut) == 64, "_LoadParmsOut is 64 bytes");
ABI_ASSERT(offsetof(_LoadParmsOut, id) == 8, "_LoadParmsOut.id at 8");
ABI_ASSERT(offsetof(_LoadParmsOut, eventMasks) == 12, "_LoadParmsOut.eventMasks at 12");
ABI_ASSERT(offsetof(_LoadParmsOut, workerThread) == 52, "_LoadParmsOut.workerThread at 52");
ABI_ASSERT(offsetof(_LoadParmsOut, asyncReader) == 54, "_LoadParmsOut.asyncReader at 54");
ABI_ASSERT(offsetof(_LoadParmsOut, acceptsWrite) == 55, "_LoadParmsOut.acceptsWrite at 55");
ABI_ASSERT(offsetof(_LoadParmsOut, error) == 60, "_LoadParmsOut.error at 60");
ABI_ASSERT(sizeof(_UnloadParmsIn) == 8, "_UnloadParmsIn is 8 bytes");
ABI_ASSERT(sizeof(_UnloadParmsOut) == 12, "_UnloadParmsOut is 12 bytes");
ABI_ASSERT(offsetof(_UnloadParmsOut, error) == 8, "_UnloadParmsOut.error at 8");
ABI_ASSERT(sizeof(_OpenParmsIn) == 20, "_OpenParmsIn is 20 bytes");
ABI_ASSERT(sizeof(_OpenParmsOut) == 16, "_OpenParmsOut is 16 bytes");
ABI_ASSERT(sizeof(_CloseParmsIn) == 12, "_CloseParmsIn is 12 bytes");
ABI_ASSERT(sizeof(_CloseParmsOut) == 12, "_CloseParmsOut is 12 bytes");
ABI_ASSERT(offsetof(_CloseParmsOut, error) == 8, "_CloseParmsOut.error at 8");
ABI_ASSERT(sizeof(_ReadParmsOut) == 20, "_ReadParmsOut is 20 bytes");
ABI_ASSERT(sizeof(_WriteParmsOut) == 24, "_WriteParmsOut is 24 bytes");
ABI_ASSERT(offsetof(_WriteParmsOut, error) == 16, "_WriteParmsOut.error at 16");
ABI_ASSERT(offsetof(_WriteParmsOut, retain) == 20, "_WriteParmsOut.retain at 20");
ABI_ASSERT(sizeof(_IoctlParmsOut) == 28, "_IoctlParmsOut is 28 bytes");
ABI_ASSERT(offsetof(_IoctlParmsOut, command) == 8, "_IoctlParmsOut.command at 8");
ABI_ASSERT(offsetof(_IoctlParmsOut, error) == 12, "_IoctlParmsOut.error at 12");
ABI_ASSERT(offsetof(_IoctlParmsOut, retain) == 16, "_IoctlParmsOut.retain at 16");
ABI_ASSERT(offsetof(_IoctlParmsOut, bufferSize) == 20, "_IoctlParmsOut buffer header at 20");
/* Write carries the event's bytes from dataLength on, unchanged, on every target. */
ABI_ASSERT(sizeof(_WriteParmsIn) - offsetof(_WriteParmsIn, dataLength) ==
               sizeof(_EventParmsIn) - offsetof(_EventParmsIn, dataLength),
           "_WriteParmsIn carries the whole event body");
ABI_ASSERT(offsetof(_WriteParmsIn, syncPoint) - offsetof(_WriteParmsIn, dataLength) ==
               offsetof(_EventParmsIn, syncPoint) - offsetof(_EventParmsIn, dataLength),
           "_WriteParmsIn.syncPoint where the event has it");
#if UINTPTR_MAX == 0xFFFFFFFFu
ABI_ASSERT(sizeof(_LoadParmsIn) == 16, "_LoadParmsIn is 16 bytes on i386");
ABI_ASSERT(offsetof(_LoadParmsIn, context) == 8, "_LoadParmsIn.context at 8");
ABI_ASSERT(offsetof(_LoadParmsIn, eventEntry) == 12, "_LoadParmsIn.eventEntry at 12");
ABI_ASSERT(sizeof(_ReadParmsIn) == 28, "_ReadParmsIn is 28 bytes on i386");
ABI_ASSERT(offsetof(_ReadParmsIn, async) == 12, "_ReadParmsIn.async at 12");
ABI_ASSERT(offsetof(_ReadParmsIn, dataLength) == 16, "_ReadParmsIn.dataLength at 16");
ABI_ASSERT(offsetof(_ReadParmsIn, data) == 20, "_ReadParmsIn.data at 20");
ABI_ASSERT(offsetof(_ReadParmsIn, requestId) == 24, "_ReadParmsIn.requestId at 24");
ABI_ASSERT(sizeof(_WriteParmsIn) == 192, "_WriteParmsIn is 192 bytes on i386");
ABI_ASSERT(offsetof(_WriteParmsIn, async) == 12, "_WriteParmsIn.async at 12");
ABI_ASSERT(offsetof(_WriteParmsIn, dataLength) == 16, "_WriteParmsIn.dataLength at 16");
ABI_ASSERT(offsetof(_WriteParmsIn, data) == 20, "_WriteParmsIn.data at 20");
ABI_ASSERT(offsetof(_WriteParmsIn, sourceId) == 24, "_WriteParmsIn.sourceId at 24");
ABI_ASSERT(offsetof(_WriteParmsIn, requestId) == 28, "_WriteParmsIn.requestId at 28");
ABI_ASSERT(offsetof(_WriteParmsIn, eventClass) == 32, "_WriteParmsIn.eventClass at 32");
ABI_ASSERT(offsetof(_WriteParmsIn, dataType) == 36, "_WriteParmsIn.dataType at 36");
ABI_ASSERT(offsetof(_WriteParmsIn, level) == 48, "_WriteParmsIn.level at 48");
ABI_ASSERT(offsetof(_WriteParmsIn, syncPoint) == 58, "_WriteParmsIn.syncPoint at 58");
ABI_ASSERT(sizeof(_BufferParms) == 16, "_BufferParms is 16 bytes on i386");
ABI_ASSERT(offsetof(_BufferParms, data) == 12, "_BufferParms.data at 12");
ABI_ASSERT(sizeof(_IoctlParmsIn) == 28, "_IoctlParmsIn is 28 bytes on i386");
ABI_ASSERT(offsetof(_IoctlParmsIn, command) == 8, "_IoctlParmsIn.command at 8");
ABI_ASSERT(offsetof(_IoctlParmsIn, buffer) == 12, "_IoctlParmsIn.buffer at 12");
#endif

#ifdef __cplusplus
}
#endif

/* NOLINTEND(bugprone-reserved-identifier) */

#endif /* DVRCORE_PLUGINS_PLUGIN_ABI_H */
