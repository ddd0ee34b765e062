/* What the benchmark plugins and the limit programs share: the run settings, the control block
 * the driver and the plugins map, the clock, the latency histogram and the payload read.
 *
 * Plain C11. The driver (bench/driver.py) writes "bench.conf" into the core's working directory
 * and creates "bench.ctl", a BenchControl it maps too. Each plugin reads both at Load and writes
 * "result-<role>-<index>.txt" at Close. Nothing here is known to the core.
 */
#ifndef DVRCORE_BENCH_PLUGINS_BENCH_SUPPORT_H
#define DVRCORE_BENCH_PLUGINS_BENCH_SUPPORT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BENCH_CONFIG_FILE   "bench.conf"
#define BENCH_CONTROL_FILE  "bench.ctl"
#define BENCH_MAX_CONSUMERS 32
#define BENCH_MAX_THREADS   16
#define BENCH_MAX_CAMERAS   1024
#define BENCH_CONTROL_MAGIC 0x48434E42u /* "BNCH" */

/* Plugin identifiers: module numbers 0xB00 to 0xB03, consumers told apart by the low bits. */
#define BENCH_PRODUCER_ID 0x0B000000u /* its producing threads use sourceId id + thread index */
#define BENCH_CONSUMER_ID 0x0B010000u /* + consumer index */
#define BENCH_ANSWERER_ID 0x0B020000u
#define BENCH_CAMERAS_ID  0x0B030000u /* its camera threads use sourceId id + camera index */

/* The shared control block, in "bench.ctl" (4096 bytes). Every word is written by one side and
 * read by the other with atomic loads and stores; bench/driver.py mirrors the offsets. */
typedef struct BenchControl {
    uint32_t magic;         /*  0: BENCH_CONTROL_MAGIC, written by the driver */
    uint32_t go;            /*  4: driver: 1 = producers start */
    uint32_t stop;          /*  8: driver: 1 = producers stop (rate-limited runs without a count) */
    uint32_t readyCount;    /* 12: plugins: one increment per plugin opened */
    uint32_t producersDone; /* 16: producing threads that have finished */
    uint32_t produced;      /* 20: events accepted by the core, updated in small batches */
    uint32_t refused;       /* 24: events the core refused */
    uint32_t released;      /* 28: releases raised by retaining consumers */
    uint32_t answered;      /* 32: answers raised by the answering plugin */
    uint32_t dispatching;   /* 36: 1 once a configuration document arrived: the loop runs */
    uint32_t reserved[6];   /* 40 */
    uint32_t consumed[BENCH_MAX_CONSUMERS]; /* 64: events delivered to each consumer */
    /* With `cpu_sample` set: thread CPU spent inside the core's entry points, estimated from one
     * call in `cpu_sample` (each sample counts that many times). */
    uint64_t entryCpuNs;   /* 192: inside the event entry, raising events */
    uint64_t writeCpuNs;   /* 200: inside the consumers' Write, which runs on the dispatch thread */
    uint64_t releaseCpuNs; /* 208: inside the event entry, releasing retained buffers */
} BenchControl;

/* Run settings, from "bench.conf": one "key value" per line, '#' starts a comment. */
typedef struct BenchConfig {
    uint32_t events;       /* events to raise in all, 0 = until `stop` */
    uint32_t warmup;       /* events delivered before the measured window opens */
    uint32_t payload;      /* payload bytes per event */
    uint32_t threads;      /* producing threads: the worker thread and threads - 1 of its own */
    double rate;           /* events per second over all threads, 0 = full speed */
    uint32_t lead;         /* most events raised ahead of the slowest consumer, 0 = unbounded */
    uint32_t consumers;    /* consumers loaded (for the lead) */
    uint32_t eventClass;   /* of the raised events */
    uint32_t dataType;     /* of the raised events */
    uint32_t syncEvery;    /* syncPoint 1 on every n-th record of a thread, 0 = never */
    uint32_t maskIndex;    /* consumers: which of the nine masks to set */
    uint32_t mask;         /* consumers: that mask */
    uint32_t retain;       /* consumers: answer retain 1 and release on a thread of their own */
    uint32_t touch;        /* consumers: 1 = read every payload byte (as 32-bit words) */
    uint32_t histogram;    /* consumers: 1 = record the latency of every delivery */
    uint32_t requests;     /* > 0: the producer broadcasts this many requests instead */
    uint32_t answers;      /* answers the answering plugin raises per request */
    uint32_t goPollUs;     /* how often the producer looks for `go`, in microseconds */
    uint32_t preload;      /* 1: the producer raises all `events` from Load, before dispatch */
    uint32_t cameras;      /* camera threads of bench_cameras */
    double fps;            /* frames per second of each camera */
    uint32_t frames;       /* frames each camera raises */
    uint32_t recorders;    /* consumers below this index record: retain, read on a writer thread */
    uint32_t writePauseUs; /* recorders: the writer's pause per batch (the disk write) */
    uint32_t cpuSample;    /* > 0: time one call in this many into the core (entryCpuNs, ...) */
} BenchConfig;

/* Reads BENCH_CONFIG_FILE from the working directory; unknown keys are ignored. */
void BenchReadConfig(BenchConfig* config);

/* Maps BENCH_CONTROL_FILE; null (and a line on stderr) when it cannot. */
BenchControl* BenchMapControl(void);

/* CLOCK_MONOTONIC and the calling thread's CPU time, in nanoseconds. */
uint64_t BenchNow(void);
uint64_t BenchThreadCpu(void);

/* Sleeps until `deadline` (CLOCK_MONOTONIC ns). */
void BenchSleepUntil(uint64_t deadline);
/* Short pause used while a producer is too far ahead. */
void BenchBackOff(unsigned* spins);

/* The index in the plugin's own file name: the digits right before ".so" ("consumer_07.so": 7),
 * 0 when there are none. `anchor` is any function of the plugin. */
uint32_t BenchFileIndex(void* anchor);

/* Reads every byte of a payload (16 bytes at a time with SSE2) and returns a checksum. */
uint32_t BenchTouch(const void* data, uint32_t length);

/* Latency histogram: 64 buckets per power of two (about 1.6 % wide) up to 2^40 ns. */
#define BENCH_HIST_SUB     64
#define BENCH_HIST_BUCKETS (BENCH_HIST_SUB + 35 * BENCH_HIST_SUB)
typedef struct BenchHistogram {
    uint32_t counts[BENCH_HIST_BUCKETS];
} BenchHistogram;
void BenchHistRecord(BenchHistogram* histogram, uint64_t nanoseconds);
/* Writes "hist <lower bound ns> <count>" lines for the buckets in use. */
void BenchHistWrite(const BenchHistogram* histogram, FILE* file);

/* One camera's frame sizes: a fixed group of pictures of 25 to 50 frames, a key frame of 150 to
 * 300 kB at its start, 10 to 40 kB for the others; pseudo-random, the same for the same camera
 * index. The key frames of different cameras are spread over the group: camera i starts at
 * i / cameras of its group, with a key frame (a stream starts at a sync point) that is followed
 * by the next one after the rest of that group. */
#define BENCH_KEY_FRAME_MIN  150000u
#define BENCH_KEY_FRAME_MAX  300000u
#define BENCH_FRAME_MIN      10000u
#define BENCH_FRAME_MAX      40000u
#define BENCH_GROUP_MIN      25u
#define BENCH_GROUP_MAX      50u
#define BENCH_FRAME_SIZE_MAX BENCH_KEY_FRAME_MAX
typedef struct BenchCamera {
    uint32_t random;   /* xorshift state */
    uint32_t group;    /* frames from one key frame to the next */
    uint32_t untilKey; /* frames until the next key frame; 0: this one is */
    uint32_t phase;    /* frames the first group is short by */
} BenchCamera;
void BenchCameraInit(BenchCamera* camera, uint32_t index, uint32_t cameras);
/* The next frame's size; *key is set to 1 for a key frame, 0 otherwise. */
uint32_t BenchCameraNext(BenchCamera* camera, int* key);

/* A small pseudo-random generator (xorshift32); `state` must not be 0. */
uint32_t BenchRandom(uint32_t* state);

/* The calling thread's scheduling figures: CPU and run-queue wait from schedstat, minor faults
 * and context switches from getrusage. */
typedef struct BenchThreadStats {
    uint64_t runNs;       /* on a CPU */
    uint64_t waitNs;      /* runnable but waiting for a CPU */
    uint64_t minorFaults; /* page faults served without I/O: a page mapped on first touch */
    uint64_t voluntary;   /* context switches while waiting (sleep, futex) */
    uint64_t involuntary; /* preemptions */
} BenchThreadStats;
void BenchReadThreadStats(BenchThreadStats* stats);
/* Writes "<prefix>_run_ns", "<prefix>_wait_ns", ... lines of `end` - `start`. */
void BenchWriteThreadStats(FILE* file, const char* prefix, const BenchThreadStats* start,
                           const BenchThreadStats* end);

/* Opens "result-<role>-<index>.txt" in the working directory for writing. */
FILE* BenchOpenResult(const char* role, uint32_t index);

/* Raise a timestamp into / read it from the bytes the core carries unchanged
 * (_EventParmsIn offset 51, arriving at _WriteParmsIn offset 59). */
#define BENCH_STAMP_OFFSET_IN  51
#define BENCH_STAMP_OFFSET_OUT 59

#ifdef __cplusplus
}
#endif

#endif /* DVRCORE_BENCH_PLUGINS_BENCH_SUPPORT_H */
