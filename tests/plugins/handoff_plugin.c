/* tests/plugins/handoff_plugin.c: a plugin that gives buffers back from a thread of its own while
 * the core is still inside the Write that delivered them.
 *
 * Its worker thread raises `events` events to itself (class 0x2, a 64-byte payload numbered in
 * order). Write checks each payload, hands the buffer to the plugin's own thread and spins until
 * that thread has taken it, then returns, answering `retain` 1 for every `keep_every`-th event
 * (0: never) and 0 otherwise. The own thread raises EVENT_CLASS_RELEASE for each buffer at once
 * (twice when `release_twice` is 1), racing the end of the call and of the delivery in the core.
 * A buffer the core frees twice shows as a crash, or as a sanitizer report; one freed early shows
 * as a bad payload in a later check.
 *
 * With `frames` 1 the events are video frames instead: gated stream records (class 0x1, dataType
 * bit 24, a sync point every 25), raised `gap_us` apart on average (0: at once), each gap drawn
 * at random between none and twice that, as frames from many cameras come; with `lull_ms` the
 * last LULL_TAIL of them come after a pause that long, as from a camera after a quiet time.
 *
 * Script "<stem>.script" in the working directory, one "<key> <number>" per line: id (hex),
 * events, keep_every, release_twice, frames, gap_us, lull_ms. At Close it journals one line:
 *   "<stem> handoff writes=<n> bad=<n> out-of-order=<n> refused=<n>"
 * and when every event has arrived it writes "<stem> handoff done" to standard error.
 */
#define _GNU_SOURCE
#include "plugins/plugin_abi.h"
#include "tests/plugins/journal.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define PAYLOAD_BYTES         64
#define HANDOFF_CLASS         0x2u
#define FRAME_CLASS           0x1u        /* EVENT_CLASS_STREAM */
#define FRAME_TYPE            0x01000000u /* EVENT_DATA_CORE: under the stream gate */
#define FRAMES_PER_SYNC_POINT 25u
#define LULL_TAIL             3u

static struct {
    char stem[256];
    uint32_t id;
    uint32_t events;
    uint32_t keepEvery;
    int releaseTwice;
    int frames;
    uint32_t gapUs;
    uint32_t lullMs;
    EventEntry eventEntry;
    atomic_int closing;
    _Atomic(void*) mailbox; /* Write -> own thread; null when empty */
    atomic_uint writes;
    atomic_uint bad;
    atomic_uint outOfOrder;
    atomic_uint refused;
    uint32_t expected; /* dispatch thread only: the next payload number */
    pthread_t ownThread;
    int ownThreadStarted;
} plugin = {.id = 0x7100000u, .events = 1000};

static void ReadScript(void)
{
    Dl_info info;
    memset(&info, 0, sizeof info);
    const char* path = "";
    if (dladdr((void*)&ReadScript, &info) != 0 && info.dli_fname != NULL) {
        path = info.dli_fname;
    }
    const char* slash = strrchr(path, '/');
    snprintf(plugin.stem, sizeof plugin.stem, "%s", slash != NULL ? slash + 1 : path);
    char* dot = strrchr(plugin.stem, '.');
    if (dot != NULL && dot != plugin.stem) {
        *dot = 0;
    }
    JournalSetStem(plugin.stem);
    char scriptPath[300];
    snprintf(scriptPath, sizeof scriptPath, "%s.script", plugin.stem);
    FILE* script = fopen(scriptPath, "re");
    if (script == NULL) {
        return;
    }
    char key[64];
    unsigned long value = 0;
    while (fscanf(script, "%63s %li", key, (long*)&value) == 2) {
        if (strcmp(key, "id") == 0) {
            plugin.id = (uint32_t)value;
        } else if (strcmp(key, "events") == 0) {
            plugin.events = (uint32_t)value;
        } else if (strcmp(key, "keep_every") == 0) {
            plugin.keepEvery = (uint32_t)value;
        } else if (strcmp(key, "release_twice") == 0) {
            plugin.releaseTwice = value != 0;
        } else if (strcmp(key, "frames") == 0) {
            plugin.frames = value != 0;
        } else if (strcmp(key, "gap_us") == 0) {
            plugin.gapUs = (uint32_t)value;
        } else if (strcmp(key, "lull_ms") == 0) {
            plugin.lullMs = (uint32_t)value;
        }
    }
    fclose(script);
}

static uint32_t EventClass(void)
{
    return plugin.frames ? FRAME_CLASS : HANDOFF_CLASS;
}

static uint64_t NowNs(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
}

static int32_t Release(void* data)
{
    _EventParmsIn in;
    memset(&in, 0, sizeof in);
    in.size = sizeof in;
    in.version = 1;
    in.data = data;
    in.sourceId = plugin.id;
    in.eventClass = EVENT_CLASS_RELEASE;
    _EventParmsOut out = {sizeof out, 1, -99};
    plugin.eventEntry(&in, &out);
    return out.result;
}

static void* OwnThreadMain(void* unused)
{
    (void)unused;
    while (!atomic_load(&plugin.closing)) {
        void* data = atomic_exchange(&plugin.mailbox, NULL);
        if (data == NULL) {
            sched_yield();
            continue;
        }
        for (int round = 0; round < (plugin.releaseTwice ? 2 : 1); ++round) {
            Release(data);
        }
    }
    return NULL;
}

PLUGIN_EXPORT int32_t Load(_LoadParmsIn* in, _LoadParmsOut* out)
{
    ReadScript();
    plugin.eventEntry = in->eventEntry;
    out->id = plugin.id;
    out->eventMasks[0] = 0xFFFFFFFFu; /* class 0x1 (frames), whatever the type */
    out->eventMasks[1] = 0xFFFFFFFFu; /* class 0x2, whatever the type */
    out->workerThread = 1;
    out->acceptsWrite = 1;
    return 0;
}

PLUGIN_EXPORT int32_t Open(_OpenParmsIn* in, _OpenParmsOut* out)
{
    (void)in;
    (void)out;
    plugin.ownThreadStarted = pthread_create(&plugin.ownThread, NULL, OwnThreadMain, NULL) == 0;
    return 0;
}

PLUGIN_EXPORT int32_t Close(_CloseParmsIn* in, _CloseParmsOut* out)
{
    (void)in;
    (void)out;
    atomic_store(&plugin.closing, 1);
    if (plugin.ownThreadStarted) {
        pthread_join(plugin.ownThread, NULL);
    }
    Journal("handoff writes=%u bad=%u out-of-order=%u refused=%u", atomic_load(&plugin.writes),
            atomic_load(&plugin.bad), atomic_load(&plugin.outOfOrder),
            atomic_load(&plugin.refused));
    return 0;
}

PLUGIN_EXPORT int32_t Unload(_UnloadParmsIn* in, _UnloadParmsOut* out)
{
    (void)in;
    (void)out;
    return 0;
}

PLUGIN_EXPORT int32_t IOCTL(_IoctlParmsIn* in, _IoctlParmsOut* out)
{
    (void)out;
    if (in->command != IOCTL_WORKER_THREAD) {
        return 0;
    }
    /* The worker raises every event, then waits for Close. */
    uint8_t payload[PAYLOAD_BYTES];
    uint32_t random = 12345u;
    uint64_t due = NowNs();
    int retry = 0;
    for (uint32_t number = 0; number < plugin.events && !atomic_load(&plugin.closing);) {
        if (plugin.lullMs != 0 && !retry && number + LULL_TAIL == plugin.events) {
            usleep(plugin.lullMs * 1000u);
            due = NowNs();
        }
        if (plugin.gapUs != 0 && !retry) {
            random = random * 1103515245u + 12345u;
            due += (uint64_t)((random >> 8) % (2u * plugin.gapUs * 1000u + 1u));
            while (NowNs() < due) {
                /* spin: the gaps are shorter than a sleep's own delay */
            }
        }
        memset(payload, (int)(number & 0xFF), sizeof payload);
        memcpy(payload, &number, sizeof number);
        _EventParmsIn event;
        memset(&event, 0, sizeof event);
        event.size = sizeof event;
        event.version = 1;
        event.dataLength = sizeof payload;
        event.data = payload;
        event.sourceId = plugin.id;
        event.eventClass = EventClass();
        if (plugin.frames) {
            event.dataType = FRAME_TYPE;
            /* A frame raised again after a refusal starts the stream over. */
            event.syncPoint = number % FRAMES_PER_SYNC_POINT == 0 || retry ? 1 : 0;
        }
        _EventParmsOut result = {sizeof result, 1, -99};
        plugin.eventEntry(&event, &result);
        retry = result.result != 0;
        if (result.result == 0) {
            ++number;
        } else {
            atomic_fetch_add(&plugin.refused, 1);
            usleep(1000); /* the core is starting or stopping */
        }
    }
    while (!atomic_load(&plugin.closing)) {
        usleep(10000);
    }
    return 0;
}

PLUGIN_EXPORT int32_t Write(_WriteParmsIn* in, _WriteParmsOut* out)
{
    if (in->eventClass != EventClass() || in->sourceId != plugin.id || in->data == NULL) {
        return 0;
    }
    uint32_t number = 0;
    memcpy(&number, in->data, sizeof number);
    const uint8_t* bytes = in->data;
    int intact = in->dataLength == PAYLOAD_BYTES;
    for (uint32_t i = sizeof number; intact && i < PAYLOAD_BYTES; ++i) {
        intact = bytes[i] == (uint8_t)(number & 0xFF);
    }
    if (!intact) {
        atomic_fetch_add(&plugin.bad, 1);
    } else if (number != plugin.expected) {
        atomic_fetch_add(&plugin.outOfOrder, 1);
    }
    plugin.expected = number + 1;
    out->retain = plugin.keepEvery != 0 && number % plugin.keepEvery == 0;

    /* Hand the buffer over and wait until it is taken: the release then runs while this call
     * returns. */
    atomic_store(&plugin.mailbox, in->data);
    for (unsigned spins = 0; atomic_load(&plugin.mailbox) != NULL && plugin.ownThreadStarted &&
                             !atomic_load(&plugin.closing);
         ++spins) {
        if (spins >= 1000) {
            sched_yield(); /* the other thread is not running: let it */
        }
    }
    if (atomic_fetch_add(&plugin.writes, 1) + 1 == plugin.events) {
        char line[300];
        const int length = snprintf(line, sizeof line, "%s handoff done\n", plugin.stem);
        ssize_t ignored = write(STDERR_FILENO, line, (size_t)length);
        (void)ignored;
    }
    return 0;
}
