/* Benchmark cameras: the traffic of a recording server, one gated video stream per camera thread.
 *
 * Call order: Load (reads bench.conf, maps bench.ctl, asks for a worker thread) -> IOCTL
 * (IOCTL_WORKER_THREAD) on the core's worker thread, which waits for the driver's `go`, starts
 * `cameras` camera threads on a common schedule and waits for them -> Open (counts itself ready)
 * -> Close (stops the threads, writes result-producer-0.txt) -> Unload.
 *
 * Camera i raises `frames` frames at `fps` frames a second on an absolute schedule, its start
 * i / cameras of a frame period after the common start so that the cameras' frames are spread
 * over the period. Each frame is an event with sourceId BENCH_CAMERAS_ID + i, the class and
 * dataType of bench.conf (a gated stream: class 0x1, dataType with bit 24), syncPoint 1 on key
 * frames, the sizes of BenchCameraNext, and the CLOCK_MONOTONIC time of the call in the carried
 * bytes. A refused frame is counted (control->refused, and per camera) and the camera goes on.
 * A camera thread that has raised its frames stays until Close, so that the driver's reading of
 * the process's threads still finds it.
 */
#define _GNU_SOURCE
#include "bench/plugins/bench_support.h"
#include "plugins/plugin_abi.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>

typedef struct CameraResult {
    uint32_t raised;
    uint32_t accepted;
    uint32_t refused;
    uint32_t keyFrames;
    uint32_t late; /* frames raised more than a frame period after their time */
    uint64_t maxLateNs;
    uint64_t bytes;
    uint64_t cpuNs;
} CameraResult;

static EventEntry coreEntry;  /* saved at Load */
static BenchConfig config;    /* read at Load */
static BenchControl* control; /* mapped at Load; stays mapped for the process */
static int closing;           /* set by Close */
static uint64_t startNs;      /* the common start of the schedule, set before the threads start */
static pthread_mutex_t finishedMutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t finishedCondition = PTHREAD_COND_INITIALIZER;
static pthread_cond_t closingCondition = PTHREAD_COND_INITIALIZER; /* with finishedMutex */
static uint32_t finished; /* camera threads that have raised their frames; under finishedMutex */
static uint8_t* source;   /* frame contents, read by every camera (the core copies them) */
static CameraResult results[BENCH_MAX_CAMERAS];

static int IsClosing(void)
{
    return __atomic_load_n(&closing, __ATOMIC_ACQUIRE) ||
           __atomic_load_n(&control->stop, __ATOMIC_ACQUIRE);
}

static void Sleep(uint64_t nanoseconds)
{
    struct timespec pause = {(time_t)(nanoseconds / 1000000000u),
                             (long)(nanoseconds % 1000000000u)};
    nanosleep(&pause, NULL);
}

static void* CameraThread(void* argument)
{
    const uint32_t index = (uint32_t)(uintptr_t)argument;
    prctl(PR_SET_NAME, "bench-camera", 0, 0, 0);
    CameraResult* result = &results[index];
    BenchCamera camera;
    BenchCameraInit(&camera, index, config.cameras);
    uint32_t random = 0x1B873593u + index;

    _EventParmsIn event;
    memset(&event, 0, sizeof(event));
    event.size = sizeof(event);
    event.version = 1;
    event.data = source;
    event.sourceId = BENCH_CAMERAS_ID + index;
    event.eventClass = config.eventClass;
    event.dataType = config.dataType;

    const uint64_t periodNs = (uint64_t)(1e9 / config.fps);
    const uint64_t first = startNs + (uint64_t)index * periodNs / config.cameras;
    const uint64_t cpuStart = BenchThreadCpu();
    for (uint32_t frame = 0; frame < config.frames && !IsClosing(); ++frame) {
        const uint64_t deadline = first + (uint64_t)frame * periodNs;
        if (BenchNow() < deadline) {
            BenchSleepUntil(deadline);
        }
        const uint64_t woke = BenchNow();
        if (woke > deadline && woke - deadline > result->maxLateNs) {
            result->maxLateNs = woke - deadline;
        }
        if (woke > deadline + periodNs) {
            ++result->late;
        }
        int key = 0;
        event.dataLength = BenchCameraNext(&camera, &key);
        event.syncPoint = (uint8_t)key;
        const uint64_t stamp = BenchNow();
        memcpy((uint8_t*)&event + BENCH_STAMP_OFFSET_IN, &stamp, sizeof(stamp));
        _EventParmsOut out = {sizeof(_EventParmsOut), 1, 0};
        if (config.cpuSample != 0 && BenchRandom(&random) % config.cpuSample == 0) {
            const uint64_t cpu = BenchThreadCpu();
            coreEntry(&event, &out);
            __atomic_fetch_add(&control->entryCpuNs, (BenchThreadCpu() - cpu) * config.cpuSample,
                               __ATOMIC_RELAXED);
        } else {
            coreEntry(&event, &out);
        }
        ++result->raised;
        result->keyFrames += (uint32_t)key;
        if (out.result == EVENT_RESULT_ACCEPTED) {
            ++result->accepted;
            result->bytes += event.dataLength;
            __atomic_fetch_add(&control->produced, 1, __ATOMIC_RELAXED);
        } else {
            ++result->refused;
            __atomic_fetch_add(&control->refused, 1, __ATOMIC_RELAXED);
        }
    }
    result->cpuNs = BenchThreadCpu() - cpuStart;
    pthread_mutex_lock(&finishedMutex);
    ++finished;
    pthread_cond_signal(&finishedCondition);
    while (!__atomic_load_n(&closing, __ATOMIC_ACQUIRE)) {
        pthread_cond_wait(&closingCondition, &finishedMutex);
    }
    pthread_mutex_unlock(&finishedMutex);
    return NULL;
}

static void RunWorker(void)
{
    while (!__atomic_load_n(&control->go, __ATOMIC_ACQUIRE)) {
        if (IsClosing()) {
            return;
        }
        Sleep((uint64_t)config.goPollUs * 1000u);
    }
    /* Far enough ahead that every thread has started before its first frame is due. */
    startNs = BenchNow() + 50000000u;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 256u * 1024u);
    pthread_t threads[BENCH_MAX_CAMERAS];
    uint32_t started = 0;
    for (uint32_t camera = 0; camera < config.cameras; ++camera) {
        if (pthread_create(&threads[camera], &attributes, CameraThread, (void*)(uintptr_t)camera) !=
            0) {
            break;
        }
        ++started;
    }
    pthread_attr_destroy(&attributes);
    /* Woken by the last camera to finish (a poll here would cost the run CPU of its own), or
     * every 100 ms to look for Close. */
    pthread_mutex_lock(&finishedMutex);
    while (finished < started && !IsClosing()) {
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += 100000000L;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_nsec -= 1000000000L;
            ++until.tv_sec;
        }
        pthread_cond_timedwait(&finishedCondition, &finishedMutex, &until);
    }
    pthread_mutex_unlock(&finishedMutex);
    __atomic_fetch_add(&control->producersDone, 1, __ATOMIC_RELEASE);
    for (uint32_t camera = 0; camera < started; ++camera) {
        pthread_join(threads[camera], NULL);
    }
}

PLUGIN_EXPORT int32_t Load(_LoadParmsIn* in, _LoadParmsOut* out)
{
    coreEntry = in->eventEntry;
    BenchReadConfig(&config);
    control = BenchMapControl();
    source = malloc(BENCH_FRAME_SIZE_MAX);
    if (control == NULL || source == NULL || config.cameras == 0) {
        out->error = 1;
        return 1;
    }
    for (uint32_t i = 0; i < BENCH_FRAME_SIZE_MAX; ++i) {
        source[i] = (uint8_t)(i * 7u);
    }
    out->id = BENCH_CAMERAS_ID;
    out->workerThread = 1;
    return 0;
}

PLUGIN_EXPORT int32_t Unload(_UnloadParmsIn* in, _UnloadParmsOut* out)
{
    (void)in;
    (void)out;
    free(source);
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
    pthread_mutex_lock(&finishedMutex);
    __atomic_store_n(&closing, 1, __ATOMIC_RELEASE);
    pthread_cond_broadcast(&closingCondition);
    pthread_mutex_unlock(&finishedMutex);
    /* The camera threads are joined by the worker thread, which the core joins after Close; the
     * results they fill are final once they have counted themselves finished, which the driver
     * waited for before stopping the core. */
    FILE* file = BenchOpenResult("producer", 0);
    if (file == NULL) {
        return 0;
    }
    fprintf(file, "cameras %u\nfps %g\nframes %u\n", config.cameras, config.fps, config.frames);
    for (uint32_t camera = 0; camera < config.cameras; ++camera) {
        const CameraResult* result = &results[camera];
        fprintf(file,
                "thread %u raised %u accepted %u refused %u key_frames %u late %u max_late_ns %llu"
                " bytes %llu cpu_ns %llu\n",
                camera, result->raised, result->accepted, result->refused, result->keyFrames,
                result->late, (unsigned long long)result->maxLateNs,
                (unsigned long long)result->bytes, (unsigned long long)result->cpuNs);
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
