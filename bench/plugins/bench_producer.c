/* Benchmark producer: raises events from its worker thread and from threads of its own.
 *
 * Call order: Load (reads bench.conf, maps bench.ctl, asks for a worker thread) -> IOCTL
 * (IOCTL_WORKER_THREAD) on the core's worker thread, which waits for the driver's `go`, starts
 * threads - 1 more producing threads and produces on its own thread too -> Open (counts itself
 * ready) -> Close (stops the threads, writes result-producer-0.txt) -> Unload.
 *
 * Each producing thread raises events with its own sourceId (the plugin id + thread index), a
 * payload of `payload` bytes and, when latency is recorded, the CLOCK_MONOTONIC time of the call in
 * the carried-unchanged bytes at offset 51. At full speed it stays at most `lead` events ahead of
 * the slowest consumer; with a `rate` it keeps an absolute schedule. With `requests` set it
 * broadcasts that many requests instead (sourceId 0) and the answering plugin raises the events.
 * With `preload` it raises every event from Load, before the core's dispatch loop has started (the
 * instruction count under callgrind).
 */
#define _GNU_SOURCE
#include "bench/plugins/bench_support.h"
#include "plugins/plugin_abi.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>

typedef struct ThreadResult {
    uint32_t accepted;
    uint32_t refused;
    uint64_t startNs;
    uint64_t endNs;
    uint64_t cpuNs;
    BenchThreadStats startStats;
    BenchThreadStats endStats;
} ThreadResult;

static EventEntry coreEntry;  /* saved at Load */
static BenchConfig config;    /* read at Load */
static BenchControl* control; /* mapped at Load; stays mapped for the process */
static int closing;           /* set by Close; read by the producing threads */
static ThreadResult results[BENCH_MAX_THREADS];
static uint64_t requestStartNs;

static int IsClosing(void)
{
    return __atomic_load_n(&closing, __ATOMIC_ACQUIRE) ||
           __atomic_load_n(&control->stop, __ATOMIC_ACQUIRE);
}

/* How many of the `raised` events are still ahead of the consumers. Events not yet delivered to
 * the slowest consumer count one each: their payloads are still to be read, and the lead keeps
 * them within a CPU's cache. With retaining consumers, events delivered but not yet released
 * count a quarter each: their payloads are read already and only wait to be freed, so a release
 * thread that releases in bursts after a nap does not stall the producer, while the memory they
 * hold stays bounded (four leads). */
static uint32_t Ahead(uint32_t raised)
{
    if (config.consumers == 0) {
        return 0;
    }
    uint32_t slowest = UINT32_MAX;
    for (uint32_t i = 0; i < config.consumers; ++i) {
        const uint32_t count = __atomic_load_n(&control->consumed[i], __ATOMIC_ACQUIRE);
        if (count < slowest) {
            slowest = count;
        }
    }
    int32_t ahead = (int32_t)(raised - slowest);
    if (config.retain != 0) {
        /* Each consumer releases every event, so releases count consumers times over. */
        const uint32_t released = __atomic_load_n(&control->released, __ATOMIC_ACQUIRE);
        const int32_t held = (int32_t)(raised - released / config.consumers) / 4;
        if (held > ahead) {
            ahead = held;
        }
    }
    return ahead > 0 ? (uint32_t)ahead : 0;
}

/* Waits while the events raised in all are more than `lead` ahead of the consumers, and then
 * until they are down to three quarters of it, so the thread goes on in batches instead of
 * waking for every event. */
static void WaitForConsumers(uint32_t pending)
{
    const uint32_t raised = __atomic_load_n(&control->produced, __ATOMIC_RELAXED) + pending;
    if (Ahead(raised) <= config.lead) {
        return;
    }
    unsigned spins = 0;
    const uint32_t resume = config.lead - config.lead / 4;
    while (!IsClosing()) {
        const uint32_t now = __atomic_load_n(&control->produced, __ATOMIC_RELAXED) + pending;
        if (Ahead(now) <= resume) {
            return;
        }
        BenchBackOff(&spins);
    }
}

static void Produce(uint32_t thread)
{
    uint32_t count = UINT32_MAX;
    if (config.events != 0) {
        count = config.events / config.threads + (thread < config.events % config.threads ? 1 : 0);
    }
    const uint64_t periodNs = config.rate > 0 ? (uint64_t)(1e9 * config.threads / config.rate) : 0;
    void* payload = NULL;
    if (config.payload != 0) {
        payload = malloc(config.payload);
        if (payload == NULL) {
            return;
        }
        for (uint32_t i = 0; i < config.payload; ++i) {
            ((uint8_t*)payload)[i] = (uint8_t)(i * 7u + thread);
        }
    }
    _EventParmsIn event;
    memset(&event, 0, sizeof(event));
    event.size = sizeof(event);
    event.version = 1;
    event.dataLength = config.payload;
    event.data = payload;
    event.sourceId = BENCH_PRODUCER_ID + thread;
    event.eventClass = config.eventClass;
    event.dataType = config.dataType;

    ThreadResult* result = &results[thread];
    /* Accepted events are published in batches; with a small lead (large payloads) at once, so
     * that several threads cannot each run a batch past the lead. */
    const uint32_t batch = config.lead != 0 && config.lead < 1024 ? 1 : 32;
    uint32_t pending = 0;
    BenchReadThreadStats(&result->startStats);
    result->startNs = BenchNow();
    const uint64_t cpuStart = BenchThreadCpu();
    for (uint32_t i = 0; i < count; ++i) {
        if (IsClosing()) {
            break;
        }
        /* Large payloads have a small lead: look at every event then, else at every 16th. */
        if (config.lead != 0 && (config.lead < 1024 || (i & 15) == 0)) {
            WaitForConsumers(pending);
        }
        if (periodNs != 0) {
            const uint64_t deadline = result->startNs + (uint64_t)i * periodNs;
            if (BenchNow() < deadline) {
                BenchSleepUntil(deadline);
            }
        }
        event.syncPoint = (uint8_t)(config.syncEvery != 0 && i % config.syncEvery == 0);
        if (config.histogram != 0) {
            /* Only when latency is recorded: the clock costs as much as a third of the entry. */
            const uint64_t stamp = BenchNow();
            memcpy((uint8_t*)&event + BENCH_STAMP_OFFSET_IN, &stamp, sizeof(stamp));
        }
        _EventParmsOut out = {sizeof(_EventParmsOut), 1, 0};
        coreEntry(&event, &out);
        if (out.result == EVENT_RESULT_ACCEPTED) {
            ++result->accepted;
            if (++pending == batch) {
                __atomic_fetch_add(&control->produced, pending, __ATOMIC_RELAXED);
                pending = 0;
            }
        } else {
            ++result->refused;
            __atomic_fetch_add(&control->refused, 1, __ATOMIC_RELAXED);
        }
    }
    __atomic_fetch_add(&control->produced, pending, __ATOMIC_RELAXED);
    result->endNs = BenchNow();
    result->cpuNs = BenchThreadCpu() - cpuStart;
    BenchReadThreadStats(&result->endStats);
    free(payload);
    __atomic_fetch_add(&control->producersDone, 1, __ATOMIC_RELEASE);
}

static void* ProducingThread(void* argument)
{
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    Produce((uint32_t)(uintptr_t)argument);
    return NULL;
}

static void BroadcastRequests(void)
{
    _EventParmsIn event;
    memset(&event, 0, sizeof(event));
    event.size = sizeof(event);
    event.version = 1;
    event.sourceId = 0; /* a request broadcast */
    event.eventClass = config.eventClass;
    event.dataType = config.dataType;
    requestStartNs = BenchNow();
    for (uint32_t request = 1; request <= config.requests; ++request) {
        event.requestId = request;
        _EventParmsOut out = {sizeof(_EventParmsOut), 1, 0};
        coreEntry(&event, &out);
    }
    __atomic_fetch_add(&control->producersDone, 1, __ATOMIC_RELEASE);
}

static void RunWorker(void)
{
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    while (!__atomic_load_n(&control->go, __ATOMIC_ACQUIRE)) {
        if (IsClosing()) {
            return;
        }
        const uint64_t pauseNs = (uint64_t)config.goPollUs * 1000u;
        struct timespec pause = {(time_t)(pauseNs / 1000000000u), (long)(pauseNs % 1000000000u)};
        nanosleep(&pause, NULL);
    }
    if (config.requests != 0) {
        BroadcastRequests();
        return;
    }
    pthread_t threads[BENCH_MAX_THREADS];
    uint32_t started = 1;
    for (uint32_t thread = 1; thread < config.threads; ++thread) {
        if (pthread_create(&threads[thread], NULL, ProducingThread, (void*)(uintptr_t)thread) !=
            0) {
            break;
        }
        ++started;
    }
    Produce(0);
    for (uint32_t thread = 1; thread < started; ++thread) {
        pthread_join(threads[thread], NULL);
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
    out->id = BENCH_PRODUCER_ID;
    if (config.preload != 0) {
        /* Everything queued before the dispatch loop starts, so it drains them in one batch
         * without polling in between: the instruction count then depends on the events alone. */
        config.threads = 1;
        config.lead = 0;
        config.rate = 0;
        Produce(0);
        return 0;
    }
    out->workerThread = 1;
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
    __atomic_fetch_add(&control->readyCount, 1, __ATOMIC_RELEASE);
    return 0;
}

PLUGIN_EXPORT int32_t Close(_CloseParmsIn* in, _CloseParmsOut* out)
{
    (void)in;
    (void)out;
    __atomic_store_n(&closing, 1, __ATOMIC_RELEASE);
    /* The worker thread is joined by the core after Close; the results it fills are final once
     * producersDone counts it, which the driver waited for before stopping the core. */
    FILE* file = BenchOpenResult("producer", 0);
    if (file == NULL) {
        return 0;
    }
    fprintf(file, "threads %u\n", config.threads);
    fprintf(file, "request_start_ns %llu\n", (unsigned long long)requestStartNs);
    for (uint32_t thread = 0; thread < config.threads; ++thread) {
        const ThreadResult* result = &results[thread];
        const BenchThreadStats* start = &result->startStats;
        const BenchThreadStats* end = &result->endStats;
        fprintf(file,
                "thread %u accepted %u refused %u start_ns %llu end_ns %llu cpu_ns %llu"
                " wait_ns %llu minflt %llu nvcsw %llu nivcsw %llu\n",
                thread, result->accepted, result->refused, (unsigned long long)result->startNs,
                (unsigned long long)result->endNs, (unsigned long long)result->cpuNs,
                (unsigned long long)(end->waitNs - start->waitNs),
                (unsigned long long)(end->minorFaults - start->minorFaults),
                (unsigned long long)(end->voluntary - start->voluntary),
                (unsigned long long)(end->involuntary - start->involuntary));
    }
    fclose(file);
    return 0;
}

PLUGIN_EXPORT int32_t IOCTL(_IoctlParmsIn* in, _IoctlParmsOut* out)
{
    (void)out;
    if (in->command == IOCTL_WORKER_THREAD) {
        RunWorker();
    } else if (in->command == IOCTL_UPDATE_CONFIG) {
        /* Configuration documents come through the dispatch loop: it is running. */
        __atomic_store_n(&control->dispatching, 1, __ATOMIC_RELEASE);
    }
    return 0;
}
