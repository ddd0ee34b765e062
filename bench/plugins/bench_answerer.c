/* Benchmark answerer: answers request broadcasts from the request threads the core starts.
 *
 * Call order: Load (reads bench.conf, asks for a reader and subscribes to the broadcast key of
 * the configured class and dataType) -> Read on request threads whenever the producer broadcasts
 * a request, possibly before Open -> Open -> Read on the reader thread (waits for Close) ->
 * Close -> Unload.
 *
 * Each request thread raises `answers` events with the request's id, a payload of `payload` bytes
 * and a timestamp, one after another from that thread: the core lets each through only once the
 * previous payload of the thread has been freed, so one request is a chain of round trips.
 */
#define _GNU_SOURCE
#include "bench/plugins/bench_support.h"
#include "plugins/plugin_abi.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

static EventEntry coreEntry;
static BenchConfig config;
static BenchControl* control;
static int closing;

static void Answer(uint32_t requestId)
{
    void* payload = NULL;
    if (config.payload != 0) {
        payload = malloc(config.payload);
        if (payload == NULL) {
            return;
        }
        memset(payload, 0x5A, config.payload);
    }
    _EventParmsIn event;
    memset(&event, 0, sizeof(event));
    event.size = sizeof(event);
    event.version = 1;
    event.dataLength = config.payload;
    event.data = payload;
    event.sourceId = BENCH_ANSWERER_ID;
    event.requestId = requestId;
    event.eventClass = config.eventClass;
    event.dataType = config.dataType;
    for (uint32_t i = 0; i < config.answers; ++i) {
        if (__atomic_load_n(&closing, __ATOMIC_ACQUIRE)) {
            break;
        }
        const uint64_t stamp = BenchNow();
        memcpy((uint8_t*)&event + BENCH_STAMP_OFFSET_IN, &stamp, sizeof(stamp));
        _EventParmsOut out = {sizeof(_EventParmsOut), 1, 0};
        coreEntry(&event, &out);
        if (out.result != EVENT_RESULT_ACCEPTED) {
            __atomic_fetch_add(&control->refused, 1, __ATOMIC_RELAXED);
            break; /* cancelled, or the core is stopping */
        }
        __atomic_fetch_add(&control->answered, 1, __ATOMIC_RELAXED);
    }
    free(payload);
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
    const int maskIndex = EVENT_MASK_INDEX(config.eventClass); /* its lowest routed bit */
    out->id = BENCH_ANSWERER_ID;
    out->eventMasks[maskIndex >= 0 ? maskIndex : 3] = EVENT_BROADCAST_KEY(config.dataType);
    out->asyncReader = 1;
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
    return 0;
}

PLUGIN_EXPORT int32_t Read(_ReadParmsIn* in, _ReadParmsOut* out)
{
    (void)out;
    if (in->requestId != 0) {
        Answer(in->requestId);
        return 0;
    }
    /* The reader thread: nothing to read; return once closed, as the core joins it. */
    while (!__atomic_load_n(&closing, __ATOMIC_ACQUIRE)) {
        struct timespec pause = {0, 10000000};
        nanosleep(&pause, NULL);
    }
    return 0;
}
