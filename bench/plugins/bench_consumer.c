/* Benchmark consumer: accepts the benchmark's events by Write, reads each payload, counts, and
 * records the latency of each delivery.
 *
 * Call order: Load (reads bench.conf, takes its index from its file name, "consumer_07.so" being
 * consumer 7, and subscribes with the configured mask) -> Open (starts the release thread when it
 * retains, counts itself ready) -> Write on the dispatch thread, once per event -> Close (drains
 * and joins the release thread, writes result-consumer-<index>.txt) -> Unload.
 *
 * With `retain` it answers retain 1 and hands the buffer to its release thread, which gives it
 * back with an EVENT_CLASS_RELEASE event: the path of a plugin that keeps a frame for a while.
 * A consumer whose index is below `recorders` is a recorder: it retains every buffer without
 * reading it in Write, and its release thread is a writer that wakes every `write_pause_us`,
 * reads every byte of what has arrived (the write) and then releases it.
 *
 * The dispatch thread's figures over the measured window (its CPU, run-queue wait, page faults
 * and context switches) are taken by consumer 0. With `cpu_sample` the thread CPU inside Write and
 * inside the event entry's releases is sampled into the control block.
 */
#define _GNU_SOURCE
#include "bench/plugins/bench_support.h"
#include "plugins/plugin_abi.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>

#define RELEASE_RING_SIZE 65536u /* more than any lead the driver sets */

static EventEntry coreEntry;
static BenchConfig config;
static BenchControl* control;
static uint32_t consumerIndex;
static uint32_t id;
static uint32_t expected; /* deliveries that end the measured window */

/* Dispatch thread only, until Close. */
static uint32_t delivered;
static uint32_t checksum;
static uint64_t firstNs;
static uint64_t warmNs;
static uint64_t warmCpuNs;
static uint64_t lastNs;
static uint64_t lastCpuNs;
static uint64_t endCpuNs;
static uint64_t maxLatencyNs;
static BenchHistogram histogram;
static BenchThreadStats warmStats;
static BenchThreadStats lastStats;
static uint32_t sampleRandom = 0x2545F491u;
static int recorder;

typedef struct Retained {
    void* data;
    uint32_t length;
} Retained;

/* Buffers retained by Write (the dispatch thread) and released by the release thread. */
static Retained releaseRing[RELEASE_RING_SIZE];
static uint32_t ringHead; /* written by the dispatch thread */
static uint32_t ringTail; /* written by the release thread */
static int closing;
static int releaseStarted;
static pthread_t releaseThread;
static uint32_t writtenChecksum; /* the release thread's, read after it is joined */

/* Whether this call is one of the one in `cpu_sample` that are timed. */
static int Sampled(uint32_t* random)
{
    return config.cpuSample != 0 && BenchRandom(random) % config.cpuSample == 0;
}

static void Pause(uint32_t microseconds)
{
    struct timespec pause = {(time_t)(microseconds / 1000000u),
                             (long)(microseconds % 1000000u) * 1000L};
    nanosleep(&pause, NULL);
}

static void* ReleaseBuffers(void* argument)
{
    (void)argument;
    prctl(PR_SET_NAME, recorder ? "bench-writer" : "bench-release", 0, 0, 0);
    _EventParmsIn event;
    memset(&event, 0, sizeof(event));
    event.size = sizeof(event);
    event.version = 1;
    event.sourceId = id;
    event.eventClass = EVENT_CLASS_RELEASE;
    uint32_t random = 0x6C8E9CF5u + id;
    unsigned spins = 0;
    for (;;) {
        uint32_t tail = ringTail;
        const uint32_t head = __atomic_load_n(&ringHead, __ATOMIC_ACQUIRE);
        if (tail == head) {
            if (__atomic_load_n(&closing, __ATOMIC_ACQUIRE)) {
                return NULL;
            }
            if (recorder && config.writePauseUs != 0) {
                Pause(config.writePauseUs);
            } else {
                BenchBackOff(&spins);
            }
            continue;
        }
        spins = 0;
        if (recorder) {
            /* The write: every byte of the batch is read, then the pause the disk takes. */
            for (uint32_t i = tail; i != head; ++i) {
                const Retained* kept = &releaseRing[i % RELEASE_RING_SIZE];
                writtenChecksum += BenchTouch(kept->data, kept->length);
            }
            if (config.writePauseUs != 0) {
                Pause(config.writePauseUs);
            }
        }
        /* The ring's tail and the shared count of releases are published every 64 releases
         * and at the end of the batch: a locked add on the control block per release made the
         * benchmark's own bookkeeping a large part of a release's cost. */
        uint32_t unpublished = 0;
        for (; tail != head; ++tail) {
            event.data = releaseRing[tail % RELEASE_RING_SIZE].data;
            _EventParmsOut out = {sizeof(_EventParmsOut), 1, 0};
            if (Sampled(&random)) {
                const uint64_t cpu = BenchThreadCpu();
                coreEntry(&event, &out);
                __atomic_fetch_add(&control->releaseCpuNs,
                                   (BenchThreadCpu() - cpu) * config.cpuSample, __ATOMIC_RELAXED);
            } else {
                coreEntry(&event, &out);
            }
            if (++unpublished == 64) {
                __atomic_store_n(&ringTail, tail + 1, __ATOMIC_RELEASE);
                __atomic_fetch_add(&control->released, unpublished, __ATOMIC_RELAXED);
                unpublished = 0;
            }
        }
        __atomic_store_n(&ringTail, tail, __ATOMIC_RELEASE);
        if (unpublished != 0) {
            __atomic_fetch_add(&control->released, unpublished, __ATOMIC_RELAXED);
        }
    }
}

PLUGIN_EXPORT int32_t Load(_LoadParmsIn* in, _LoadParmsOut* out)
{
    coreEntry = in->eventEntry;
    BenchReadConfig(&config);
    control = BenchMapControl();
    if (control == NULL) {
        out->error = 1;
        return 1;
    }
    consumerIndex = BenchFileIndex((void*)Load);
    if (consumerIndex >= BENCH_MAX_CONSUMERS) {
        out->error = 2;
        return 1;
    }
    id = BENCH_CONSUMER_ID + consumerIndex;
    recorder = consumerIndex < config.recorders;
    sampleRandom += consumerIndex;
    expected = config.requests != 0 ? config.requests * config.answers : config.events;
    out->id = id;
    out->eventMasks[config.maskIndex] = config.mask;
    out->acceptsWrite = 1;
    return 0;
}

PLUGIN_EXPORT int32_t Unload(_UnloadParmsIn* in, _UnloadParmsOut* out)
{
    (void)in;
    (void)out;
    return 0;
}

PLUGIN_EXPORT int32_t Open(_OpenParmsIn* in, _OpenParmsOut* out)
{
    (void)in;
    (void)out;
    if ((config.retain != 0 || recorder) &&
        pthread_create(&releaseThread, NULL, ReleaseBuffers, NULL) == 0) {
        releaseStarted = 1;
    }
    __atomic_fetch_add(&control->readyCount, 1, __ATOMIC_RELEASE);
    return 0;
}

static int32_t Deliver(_WriteParmsIn* in, _WriteParmsOut* out)
{
    /* The clock is read only where a figure needs it: with the histogram on, and at the edges of
     * the measured window. Fan-out cases then measure the core's calls, not this plugin's clock. */
    const uint32_t count = ++delivered;
    if (config.histogram != 0) {
        const uint64_t now = BenchNow();
        uint64_t stamp;
        memcpy(&stamp, (const uint8_t*)in + BENCH_STAMP_OFFSET_OUT, sizeof(stamp));
        if (count > config.warmup && now >= stamp) {
            const uint64_t latency = now - stamp;
            BenchHistRecord(&histogram, latency);
            if (latency > maxLatencyNs) {
                maxLatencyNs = latency;
            }
        }
    }
    if (config.touch != 0 && !recorder && in->data != NULL) {
        checksum += BenchTouch(in->data, in->dataLength);
    }
    if (count == 1) {
        firstNs = BenchNow();
    }
    if (count == (config.warmup != 0 ? config.warmup : 1)) {
        warmNs = BenchNow();
        warmCpuNs = BenchThreadCpu();
        if (consumerIndex == 0) {
            BenchReadThreadStats(&warmStats);
        }
    }
    if (count == expected) {
        lastNs = BenchNow();
        lastCpuNs = BenchThreadCpu();
        if (consumerIndex == 0) {
            BenchReadThreadStats(&lastStats);
        }
    }
    if ((config.retain != 0 || recorder) && releaseStarted && in->data != NULL) {
        const uint32_t head = ringHead;
        unsigned spins = 0;
        while (head - __atomic_load_n(&ringTail, __ATOMIC_ACQUIRE) >= RELEASE_RING_SIZE) {
            BenchBackOff(&spins);
        }
        releaseRing[head % RELEASE_RING_SIZE].data = in->data;
        releaseRing[head % RELEASE_RING_SIZE].length = in->dataLength;
        __atomic_store_n(&ringHead, head + 1, __ATOMIC_RELEASE);
        out->retain = 1;
    }
    __atomic_store_n(&control->consumed[consumerIndex], count, __ATOMIC_RELEASE);
    return 0;
}

PLUGIN_EXPORT int32_t Write(_WriteParmsIn* in, _WriteParmsOut* out)
{
    if (Sampled(&sampleRandom)) {
        const uint64_t cpu = BenchThreadCpu();
        const int32_t result = Deliver(in, out);
        __atomic_fetch_add(&control->writeCpuNs, (BenchThreadCpu() - cpu) * config.cpuSample,
                           __ATOMIC_RELAXED);
        return result;
    }
    return Deliver(in, out);
}

PLUGIN_EXPORT int32_t Close(_CloseParmsIn* in, _CloseParmsOut* out)
{
    (void)in;
    (void)out;
    endCpuNs = BenchThreadCpu(); /* the start thread, which ran the dispatch loop */
    __atomic_store_n(&closing, 1, __ATOMIC_RELEASE);
    if (releaseStarted) {
        pthread_join(releaseThread, NULL);
    }
    FILE* file = BenchOpenResult("consumer", consumerIndex);
    if (file == NULL) {
        return 0;
    }
    fprintf(file, "delivered %u\nexpected %u\nwarmup %u\n", delivered, expected, config.warmup);
    fprintf(file, "first_ns %llu\nwarm_ns %llu\nlast_ns %llu\n", (unsigned long long)firstNs,
            (unsigned long long)warmNs, (unsigned long long)lastNs);
    fprintf(file, "warm_cpu_ns %llu\nlast_cpu_ns %llu\nend_cpu_ns %llu\n",
            (unsigned long long)warmCpuNs, (unsigned long long)lastCpuNs,
            (unsigned long long)endCpuNs);
    fprintf(file, "max_latency_ns %llu\nchecksum %u\n", (unsigned long long)maxLatencyNs,
            checksum + writtenChecksum);
    if (consumerIndex == 0 && lastStats.runNs != 0) {
        BenchWriteThreadStats(file, "dispatch", &warmStats, &lastStats);
    }
    BenchHistWrite(&histogram, file);
    fclose(file);
    return 0;
}
