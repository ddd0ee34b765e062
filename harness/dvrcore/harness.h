/* dvrcore/harness.h: unit tests of one plugin, run in the core's own parts.
 *
 * Plain C11 and C++17. A test creates a host around one plugin file and drives it the way the
 * core does, with the core's own code: the plugin host loads the file (dlopen, Load, the worker
 * thread), opens it and starts its reader thread; the event router takes everything the plugin
 * raises and runs a dispatch loop that delivers by Write and IOCTL(IOCTL_UPDATE_CONFIG); the
 * parent link reads packets from a stand-in parent on a socket pair and hands them to
 * IOCTL(IOCTL_IPC) on an I/O thread of its own, and sends the plugin's packets back to it.
 * Closing runs the core's stop sequence and reports what the plugin kept and never gave back.
 *
 *   Harness* harness = HarnessCreate("build/my_plugin.so", error, sizeof error);
 *   HarnessDeliver(harness, EVENT_CLASS_LOG, EVENT_DATA_TEXT, "hello", 6, 0);
 *   int32_t found = HarnessWaitRaised(harness, HARNESS_RAISED_EVENT, MY_CLASS, 0, 0, 2000);
 *   HarnessReport report;
 *   HarnessClose(harness, 10000, &report);   (report.leakedBuffers: buffers never released)
 *   HarnessFree(harness);
 *
 * Everything the harness collects is kept until HarnessFree: what the plugin raised (each record
 * as it passed it to its event entry, with the core's answer), the log as the core would print
 * it, and the packets the stand-in parent received. Each list only grows; a test reads it by
 * index, and each wait looks from a given index on. Up to 8 hosts may exist at a time, each with
 * a plugin file of its own (a file's static data is shared by every host that loads it).
 *
 * Link with dvrcore::harness (CMake) or `pkg-config --cflags --libs dvrcore-harness`. The library
 * has the architecture of the core it was built with, like the plugins it loads.
 */
#ifndef DVRCORE_HARNESS_H
#define DVRCORE_HARNESS_H

#include "plugins/plugin_abi.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HARNESS_API __attribute__((visibility("default")))

/* Results of the harness's own calls (the core's answers to events are EVENT_RESULT_*). */
#define HARNESS_OK         0
#define HARNESS_ERROR      (-100) /* a null argument, an index past the end, or the host closed */
#define HARNESS_TIMED_OUT  (-101) /* the wait ended before what it waited for came */
#define HARNESS_NOT_LOADED (-102) /* HarnessInspect: the file cannot be loaded; see `text` */
#define HARNESS_WRONG_ARCH (-103) /* HarnessInspect: the file is for another architecture */

/* A host: one plugin in the core's parts. Opaque. */
typedef struct Harness Harness;

/* ---- the file, before a host is made ---- */

/* HarnessPluginFile.exports: the entries the file exports. */
#define HARNESS_EXPORT_LOAD   0x01u
#define HARNESS_EXPORT_UNLOAD 0x02u
#define HARNESS_EXPORT_OPEN   0x04u
#define HARNESS_EXPORT_CLOSE  0x08u
#define HARNESS_EXPORT_READ   0x10u
#define HARNESS_EXPORT_WRITE  0x20u
#define HARNESS_EXPORT_SEEK   0x40u
#define HARNESS_EXPORT_IOCTL  0x80u

/* What HarnessInspect learnt of a plugin file. Built by the caller with `size` set. */
typedef struct HarnessPluginFile {
    uint32_t size;            /* sizeof(HarnessPluginFile) */
    uint32_t elfClass;        /* 32 or 64; 0 when the file is no ELF file */
    uint32_t machine;         /* ELF e_machine: 3 for i386, 62 for x86-64 */
    uint32_t hostClass;       /* 32 or 64: what this process loads */
    uint32_t exports;         /* HARNESS_EXPORT_* */
    int32_t loadResult;       /* what Load returned */
    _LoadParmsOut loadAnswer; /* Load's answer, all 64 bytes as the plugin left them */
    uint32_t raisedInLoad;    /* events the plugin raised during Load */
    char text[512];           /* why the file cannot be loaded; "" when it can */
} HarnessPluginFile;

/* Reads the file's ELF header and, when it matches this process, loads it the way the core does
 * (dlopen with RTLD_NOW, Load with a zero-filled answer) in a child process, so that neither its
 * static data nor a crash reaches the caller; the child ends without calling Unload. Returns
 * HARNESS_OK when Load succeeded, HARNESS_WRONG_ARCH, or HARNESS_NOT_LOADED (the loader refused
 * the file, it has no Load, Load failed or crashed, or took longer than 10 seconds). */
HARNESS_API int32_t HarnessInspect(const char* path, HarnessPluginFile* file);

/* ---- the host ---- */

/* Loads the plugin (Load, and its worker thread when it asks for one), starts the I/O thread
 * and the dispatch loop, opens it (Open) and starts its reader thread when it asks for one. On
 * failure returns null with the core's reason in `error` (may be null). */
HARNESS_API Harness* HarnessCreate(const char* path, char* error, size_t errorSize);

/* The plugin's identifier, and the result of its Open (the open code). */
HARNESS_API uint32_t HarnessPluginId(Harness* harness);
HARNESS_API int32_t HarnessOpenCode(Harness* harness);
/* The source of HarnessDeliver's events and of the core's own lines: CORE_SOURCE_ID. */
#define HARNESS_SOURCE_ID CORE_SOURCE_ID

/* Memory is short (non-zero) or not: the stream gate throttles gated streams, as in the core. */
HARNESS_API void HarnessSetMemoryLow(Harness* harness, int32_t low);

/* Raises an event into the core as another plugin would: the router copies the payload and
 * queues the record, and the dispatch loop delivers it by Write to the plugin when its masks
 * match (by IOCTL_UPDATE_CONFIG for EVENT_CLASS_CONFIG). sourceId 0 makes it a request
 * broadcast, which reaches the plugin's Read on a request thread. Returns the core's answer
 * (EVENT_RESULT_*), e.g. a stream gate's refusal. */
HARNESS_API int32_t HarnessRaise(Harness* harness, const _EventParmsIn* event);
/* HarnessRaise of an event of HARNESS_SOURCE_ID with this class, dataType, payload and sync
 * point. */
HARNESS_API int32_t HarnessDeliver(Harness* harness, uint32_t eventClass, uint32_t dataType,
                                   const void* data, uint32_t length, uint8_t syncPoint);
/* A request broadcast (sourceId 0) and its cancellation. */
HARNESS_API int32_t HarnessRequest(Harness* harness, uint32_t eventClass, uint32_t dataType,
                                   uint32_t requestId, const void* data, uint32_t length);
HARNESS_API int32_t HarnessCancel(Harness* harness, uint32_t requestId);
/* A configuration document, published the way the core publishes its own: an event of
 * EVENT_CLASS_CONFIG with dataType EVENT_DATA_CORE | EVENT_DATA_XML, delivered by
 * IOCTL(IOCTL_UPDATE_CONFIG). */
HARNESS_API int32_t HarnessSendConfig(Harness* harness, const char* document, uint32_t length);

/* Sends bytes from the stand-in parent to the core's parent link as one packet, header included;
 * the link parses them as it parses the parent's (kind 8 stops the core) and hands a packet for
 * the plugin to IOCTL(IOCTL_IPC) on its I/O thread. */
HARNESS_API int32_t HarnessSendPacket(Harness* harness, const void* packet, uint32_t length);
/* HarnessSendPacket of a packet addressed to the plugin's module number: the 16-byte header
 * {length, target, kind, word}, then the payload. */
HARNESS_API int32_t HarnessSendToPlugin(Harness* harness, uint32_t kind, uint32_t word,
                                        const void* payload, uint32_t length);

/* Waits until every packet sent and every event raised so far (by the test or by the plugin)
 * has been handed to the plugin and its call has returned. */
HARNESS_API int32_t HarnessFlush(Harness* harness, uint32_t timeoutMs);

/* ---- what the plugin raised ---- */

/* HarnessRaised.kind, from the record's class and source. */
#define HARNESS_RAISED_EVENT   1u /* a queued event (refused or not) other than a log line */
#define HARNESS_RAISED_LOG     2u /* EVENT_CLASS_LOG with EVENT_DATA_TEXT */
#define HARNESS_RAISED_PACKET  3u /* EVENT_CLASS_TO_PARENT */
#define HARNESS_RAISED_RELEASE 4u /* EVENT_CLASS_RELEASE */
#define HARNESS_RAISED_REQUEST 5u /* sourceId 0: a request broadcast */
#define HARNESS_RAISED_CANCEL  6u /* EVENT_CLASS_CANCEL with sourceId 0 */

/* One call of the plugin's event entry. Payloads are copied up to 64 MiB in all. */
typedef struct HarnessRaised {
    uint32_t kind;        /* HARNESS_RAISED_* */
    int32_t returned;     /* what the event entry returned */
    int32_t result;       /* _EventParmsOut.result as the core left it */
    uint32_t outSize;     /* _EventParmsOut.size as the plugin built it */
    uint32_t outVersion;  /* and its version */
    uint32_t thread;      /* the raising thread's system id */
    uint32_t payloadKept; /* 1: record.data is the harness's copy of all dataLength bytes */
    _EventParmsIn record; /* as raised; data is the harness's copy when payloadKept, else the
                           * pointer the plugin passed (a release's buffer; never to be read) */
} HarnessRaised;

HARNESS_API uint32_t HarnessRaisedCount(Harness* harness);
HARNESS_API int32_t HarnessGetRaised(Harness* harness, uint32_t index, HarnessRaised* raised);
/* Waits until a record at `from` or later has this kind (0: any), a class sharing a bit with
 * `eventClass` (0: any) and this request id (0: any); returns its index or HARNESS_TIMED_OUT. */
HARNESS_API int32_t HarnessWaitRaised(Harness* harness, uint32_t kind, uint32_t eventClass,
                                      uint32_t requestId, uint32_t from, uint32_t timeoutMs);

/* ---- the log, as the core prints it: the plugin's lines and the core's own ---- */

typedef struct HarnessLogLine {
    uint32_t sourceId; /* CORE_SOURCE_ID for the core's own lines */
    int32_t level;
    const char* text; /* valid until HarnessFree; "" when the event carried none */
} HarnessLogLine;

HARNESS_API uint32_t HarnessLogCount(Harness* harness);
HARNESS_API int32_t HarnessGetLog(Harness* harness, uint32_t index, HarnessLogLine* line);
/* Waits until a line at `from` or later contains `text`; returns its index or HARNESS_TIMED_OUT. */
HARNESS_API int32_t HarnessWaitLog(Harness* harness, const char* text, uint32_t from,
                                   uint32_t timeoutMs);

/* ---- packets the stand-in parent received ---- */

HARNESS_API uint32_t HarnessPacketCount(Harness* harness);
/* The packet as it arrived, header included; `data` is valid until HarnessFree. */
HARNESS_API int32_t HarnessGetPacket(Harness* harness, uint32_t index, const void** data,
                                     uint32_t* length);
/* Waits until a packet at `from` or later has header word `kind` (0: any); returns its index or
 * HARNESS_TIMED_OUT. */
HARNESS_API int32_t HarnessWaitPacket(Harness* harness, uint32_t kind, uint32_t from,
                                      uint32_t timeoutMs);

/* ---- closing ---- */

/* How long each step of the stop may take before it counts as slow. */
#define HARNESS_STOP_STEP_SECONDS 2

/* HarnessReport.slow: the steps of the stop that took longer than HARNESS_STOP_STEP_SECONDS. */
#define HARNESS_SLOW_CLOSE    0x01u /* Close */
#define HARNESS_SLOW_IO       0x02u /* IOCTL(IOCTL_IPC), which holds the I/O thread */
#define HARNESS_SLOW_REQUESTS 0x04u /* Read on request threads */
#define HARNESS_SLOW_READER   0x08u /* the reader thread's Read, after Close */
#define HARNESS_SLOW_WORKER   0x10u /* the worker thread's IOCTL, after Close */
#define HARNESS_SLOW_UNLOAD   0x20u /* Unload */

typedef struct HarnessReport {
    uint32_t size;          /* sizeof(HarnessReport), set by the caller */
    uint32_t slow;          /* HARNESS_SLOW_* */
    uint32_t leakedBuffers; /* buffers the plugin kept with `retain` and never released */
    uint32_t leakClasses;   /* entries of HarnessGetLeak */
    uint64_t leakedBytes;
} HarnessReport;

/* Leaked buffers of one event class (EVENT_CLASS_CONFIG for documents kept from IOCTL). */
typedef struct HarnessLeak {
    uint32_t eventClass;
    uint32_t buffers;
    uint64_t bytes;
} HarnessLeak;

/* Runs the core's stop sequence: the dispatch loop ends (events raised from now on are refused),
 * Close, the I/O thread ends, request threads return, the reader and worker threads are joined,
 * Unload, and the file is unmapped. Waits at most `timeoutMs`; then returns HARNESS_TIMED_OUT
 * with what is known so far, and the sequence goes on (a later call may wait again). The report
 * (may be null) is complete once the call returns HARNESS_OK; leaked buffers are freed then. */
HARNESS_API int32_t HarnessClose(Harness* harness, uint32_t timeoutMs, HarnessReport* report);
HARNESS_API int32_t HarnessGetLeak(Harness* harness, uint32_t index, HarnessLeak* leak);

/* Closes the host when still open, waiting as long as that takes, and frees it with everything
 * it collected. After a close that timed out, a program that cannot wait any longer ends without
 * it: the plugin's threads may still use the host. */
HARNESS_API void HarnessFree(Harness* harness);

#ifdef __cplusplus
}
#endif

#endif /* DVRCORE_HARNESS_H */
