/* camera_sim: a simulated camera that streams video frames into the core.
 *
 * Call order, as the core drives it:
 *   Load     keeps the event entry, reads camera_sim.xml from the working directory (defaults
 *            when it is missing) and asks for a worker thread. It subscribes to nothing.
 *   IOCTL(IOCTL_WORKER_THREAD)
 *            starts at once on the worker thread and runs until Close: it waits for Open, then
 *            sends each stream's frames on time and publishes its counters once a second.
 *   Open     logs the streams and starts them.
 *   IOCTL(IOCTL_IPC)
 *            a packet from the parent, on the core's I/O thread: DEMO_KIND_CAMERA_HOLD stops the
 *            streams, and the worker answers DEMO_KIND_CAMERA_HELD once no frame is under way.
 *   IOCTL(IOCTL_UPDATE_CONFIG)
 *            the core's documents; nothing here needs them.
 *   Close    stops the worker, waits until it has left its loop and writes camera_sim.summary.
 *   Unload   frees the frame buffers (the core has joined the worker by then).
 *
 * Each frame is an EVENT_CLASS_STREAM event whose dataType has EVENT_DATA_CORE, so the core's
 * stream gate applies to it: after the answers 3 (not admitted), 4 (too long since the last key
 * frame) and 5 (memory is short) the core drops the stream until it brings a key frame
 * (syncPoint 1), so the camera holds back every frame until its next key frame and counts them
 * all as dropped under that answer.
 */
#define _POSIX_C_SOURCE 200809L
#include "examples/plugins/demo_formats.h"
#include "plugins/parent_packet.h"
#include "plugins/plugin_abi.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define CAMERA_SETTINGS_FILE "camera_sim.xml"
#define CAMERA_SUMMARY_FILE  "camera_sim.summary"
#define CAMERA_STREAMS_MAX   8
#define CAMERA_KEY_WEIGHT    4u /* a key frame is this many times larger than the others */
#define NS_PER_SECOND        1000000000LL

/* One stream: its settings, its schedule and what became of its frames. */
typedef struct Stream {
    uint32_t id;      /* sourceId of its frames */
    uint32_t fps;     /* frames per second */
    uint32_t bitRate; /* bits per second, on average */
    uint32_t gop;     /* frames from one key frame to the next */
    uint32_t frameBytes;
    uint8_t* frame;  /* header + payload, reused for every frame; the core copies it */
    long long dueNs; /* monotonic time of the next frame */
    uint32_t sequence;
    int32_t dropAnswer; /* non-zero: holding back frames until the next key frame */
    uint64_t generated;
    uint64_t sent;
    uint64_t dropped[6]; /* frames lost per gate answer: indices 3, 4 and 5 */
    uint64_t gate[6];    /* of those, the ones the gate refused (the rest were held back) */
    uint64_t refused;    /* frames lost to any other answer (1: stopping, -1: no memory) */
} Stream;

static struct {
    EventEntry eventEntry;
    Stream streams[CAMERA_STREAMS_MAX];
    int streamCount;
    pthread_mutex_t mutex;
    pthread_cond_t wake; /* on CLOCK_MONOTONIC; signalled by Open, HOLD and Close */
    int opened;          /* guarded by mutex, like the four below */
    int held;
    int closed;
    int workerRunning;
    uint32_t holdWord; /* the parent's word, echoed in the HELD answer */
    /* Events the core queued (answer 0) from us, frames, log lines and counters alike: what the
     * core counts as raised by this plugin. Open's thread, then the worker's (after Open). */
    uint64_t raised;
} camera = {.mutex = PTHREAD_MUTEX_INITIALIZER};

static long long MonotonicNs(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * NS_PER_SECOND + now.tv_nsec;
}

static uint64_t WallClockMs(void)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return (uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u;
}

static void Log(int32_t level, const char* text)
{
    _EventParmsIn in;
    memset(&in, 0, sizeof in);
    in.size = sizeof in;
    in.version = 1;
    in.dataLength = (uint32_t)strlen(text) + 1;
    in.data = (void*)text; /* the core copies it */
    in.sourceId = DEMO_CAMERA_ID;
    in.eventClass = EVENT_CLASS_LOG;
    in.dataType = EVENT_DATA_TEXT;
    in.level = level;
    _EventParmsOut out = {sizeof out, 1, 0};
    camera.eventEntry(&in, &out);
    camera.raised += out.result == EVENT_RESULT_ACCEPTED; /* our lines are never level 0 */
}

/* ---- settings: <Stream fps="25" bitrate="2000000" gop="25"/> elements, in any root ---- */

/* Reads attribute `name` of the tag that runs from `tag` to `end`; 0 when absent or not a
 * number. A tiny reader for a file this plugin writes the rules of: no entities, no nesting. */
static unsigned long TagAttribute(const char* tag, const char* end, const char* name)
{
    const size_t nameLength = strlen(name);
    for (const char* at = tag + 1; at + nameLength + 2 < end; ++at) {
        const int startsWord = at[-1] == ' ' || at[-1] == '\t' || at[-1] == '\n' || at[-1] == '\r';
        if (startsWord && strncmp(at, name, nameLength) == 0 && at[nameLength] == '=' &&
            (at[nameLength + 1] == '"' || at[nameLength + 1] == '\'')) {
            return strtoul(at + nameLength + 2, NULL, 10);
        }
    }
    return 0;
}

static uint32_t Clamp(unsigned long value, uint32_t low, uint32_t high, uint32_t fallback)
{
    if (value == 0) {
        return fallback;
    }
    return value < low ? low : value > high ? high : (uint32_t)value;
}

static void AddStream(unsigned long fps, unsigned long bitRate, unsigned long gop)
{
    if (camera.streamCount == CAMERA_STREAMS_MAX) {
        return;
    }
    Stream* stream = &camera.streams[camera.streamCount];
    ++camera.streamCount;
    stream->id = DEMO_CAMERA_ID + (uint32_t)camera.streamCount;
    stream->fps = Clamp(fps, 1, 1000, 25);
    stream->bitRate = Clamp(bitRate, 8000, 100000000, 2000000);
    stream->gop = Clamp(gop, 1, 100000, stream->fps);
    /* The average frame size that gives the bit rate when every gop-th frame is larger. */
    const uint64_t bytesPerGop = (uint64_t)stream->bitRate / 8u * stream->gop / stream->fps;
    const uint64_t deltaBytes = bytesPerGop / (stream->gop + CAMERA_KEY_WEIGHT - 1u);
    stream->frameBytes = (uint32_t)(deltaBytes > 64u ? deltaBytes : 64u);
}

static void ReadSettings(void)
{
    char text[16384];
    size_t length = 0;
    FILE* file = fopen(CAMERA_SETTINGS_FILE, "r");
    if (file != NULL) {
        length = fread(text, 1, sizeof text - 1, file);
        fclose(file);
    }
    text[length] = 0;
    /* Blank out comments so that a commented-out stream stays out. */
    for (char* open = strstr(text, "<!--"); open != NULL; open = strstr(open, "<!--")) {
        char* close = strstr(open, "-->");
        char* end = close != NULL ? close + 3 : text + length;
        memset(open, ' ', (size_t)(end - open));
    }
    for (const char* tag = strstr(text, "<Stream"); tag != NULL; tag = strstr(tag + 1, "<Stream")) {
        const char* end = strchr(tag, '>');
        if (end == NULL) {
            break;
        }
        AddStream(TagAttribute(tag, end, "fps"), TagAttribute(tag, end, "bitrate"),
                  TagAttribute(tag, end, "gop"));
    }
    if (camera.streamCount == 0) {
        AddStream(25, 2000000, 25); /* the defaults: a main stream and a small second one */
        AddStream(10, 256000, 20);
    }
}

/* ---- counters: "camera.<stream>.<name>=<value>" lines, published and written at Close ---- */

/* Appends one "camera.<stream>.<name>=<value>" line, as far as it fits. */
static size_t AppendCounter(char* text, size_t size, size_t used, uint32_t streamId,
                            const char* name, uint64_t value)
{
    if (used < size) {
        used += (size_t)snprintf(text + used, size - used, "camera.0x%08lX.%s=%llu\n",
                                 (unsigned long)streamId, name, (unsigned long long)value);
    }
    return used;
}

static size_t FormatCounters(char* text, size_t size)
{
    size_t used = (size_t)snprintf(text, size, "camera.streams=%d\ncamera.raised=%llu\n",
                                   camera.streamCount, (unsigned long long)camera.raised);
    for (int i = 0; i < camera.streamCount; ++i) {
        const Stream* s = &camera.streams[i];
        used = AppendCounter(text, size, used, s->id, "fps", s->fps);
        used = AppendCounter(text, size, used, s->id, "gop", s->gop);
        used = AppendCounter(text, size, used, s->id, "generated", s->generated);
        used = AppendCounter(text, size, used, s->id, "sent", s->sent);
        used = AppendCounter(text, size, used, s->id, "dropped.3", s->dropped[3]);
        used = AppendCounter(text, size, used, s->id, "dropped.4", s->dropped[4]);
        used = AppendCounter(text, size, used, s->id, "dropped.5", s->dropped[5]);
        used = AppendCounter(text, size, used, s->id, "gate.3", s->gate[3]);
        used = AppendCounter(text, size, used, s->id, "gate.4", s->gate[4]);
        used = AppendCounter(text, size, used, s->id, "gate.5", s->gate[5]);
        used = AppendCounter(text, size, used, s->id, "refused", s->refused);
    }
    return used < size ? used : size - 1;
}

static void PublishCounters(void)
{
    char text[4096];
    _EventParmsIn in;
    memset(&in, 0, sizeof in);
    in.size = sizeof in;
    in.version = 1;
    in.dataLength = (uint32_t)FormatCounters(text, sizeof text) + 1;
    in.data = text;
    in.sourceId = DEMO_CAMERA_ID;
    in.eventClass = DEMO_CLASS_COUNTERS;
    in.dataType = DEMO_DATA_COUNTERS;
    _EventParmsOut out = {sizeof out, 1, 0};
    camera.eventEntry(&in, &out);
    camera.raised += out.result == EVENT_RESULT_ACCEPTED;
}

/* Answers the parent's HOLD. The packet is a malloc block that belongs to the core once raised. */
static void SendHeld(uint32_t word)
{
    char text[4096];
    const size_t length = FormatCounters(text, sizeof text);
    ParentPacketHeader* packet = malloc(sizeof *packet + length);
    if (packet == NULL) {
        return;
    }
    packet->length = (uint32_t)(sizeof *packet + length);
    packet->target = PARENT_PACKET_TARGET(DEMO_CAMERA_ID);
    packet->kind = DEMO_KIND_CAMERA_HELD;
    packet->word = word;
    memcpy(packet + 1, text, length);
    _EventParmsIn in;
    memset(&in, 0, sizeof in);
    in.size = sizeof in;
    in.version = 1;
    in.dataLength = packet->length;
    in.data = packet;
    in.sourceId = DEMO_CAMERA_ID;
    in.eventClass = EVENT_CLASS_TO_PARENT;
    _EventParmsOut out = {sizeof out, 1, 0};
    camera.eventEntry(&in, &out); /* the core frees the packet, sent or not */
}

/* ---- frames ---- */

/* Fills the payload with bytes that depend on the stream and the sequence number. */
static void FillPayload(uint8_t* payload, uint32_t length, uint32_t streamId, uint32_t sequence)
{
    uint32_t state = (streamId * 2654435761u) ^ (sequence * 2246822519u) ^ 0x9E3779B9u;
    for (uint32_t i = 0; i < length; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        payload[i] = (uint8_t)state;
    }
}

/* Generates the stream's next frame and offers it to the core, unless the stream is waiting
 * for a key frame. Runs on the worker thread without the lock: only the worker touches frames
 * and counters while the streams run. */
static void SendFrame(Stream* stream)
{
    const uint32_t sequence = stream->sequence++;
    const int isKey = sequence % stream->gop == 0;
    ++stream->generated;
    if (stream->dropAnswer != 0 && !isKey) {
        if (stream->dropAnswer >= 3 && stream->dropAnswer <= 5) {
            ++stream->dropped[stream->dropAnswer];
        } else {
            ++stream->refused;
        }
        return;
    }
    const uint32_t payloadLength = stream->frameBytes * (isKey ? CAMERA_KEY_WEIGHT : 1u);
    DemoFrameHeader* header = (DemoFrameHeader*)stream->frame;
    uint8_t* payload = stream->frame + sizeof *header;
    FillPayload(payload, payloadLength, stream->id, sequence);
    header->magic = DEMO_FRAME_MAGIC;
    header->streamId = stream->id;
    header->sequence = sequence;
    header->flags = isKey ? DEMO_FRAME_KEY : 0u;
    header->timestampMs = WallClockMs();
    header->payloadLength = payloadLength;
    header->checksum = DemoChecksum(payload, payloadLength);

    _EventParmsIn in;
    memset(&in, 0, sizeof in);
    in.size = sizeof in;
    in.version = 1;
    in.dataLength = (uint32_t)sizeof *header + payloadLength;
    in.data = stream->frame;
    in.sourceId = stream->id;
    in.eventClass = EVENT_CLASS_STREAM;
    in.dataType = EVENT_DATA_CORE | DEMO_DATA_VIDEO;
    in.syncPoint = isKey ? 1 : 0;
    _EventParmsOut out = {sizeof out, 1, 0};
    camera.eventEntry(&in, &out);

    stream->dropAnswer = out.result;
    if (out.result == EVENT_RESULT_ACCEPTED) {
        ++stream->sent;
        ++camera.raised;
    } else if (out.result >= EVENT_RESULT_NOT_ADMITTED && out.result <= EVENT_RESULT_THROTTLED) {
        ++stream->dropped[out.result];
        ++stream->gate[out.result];
    } else {
        ++stream->refused;
    }
}

static int32_t RunWorker(void)
{
    pthread_mutex_lock(&camera.mutex);
    camera.workerRunning = 1;
    while (!camera.opened && !camera.closed) {
        pthread_cond_wait(&camera.wake, &camera.mutex);
    }
    const long long start = MonotonicNs();
    for (int i = 0; i < camera.streamCount; ++i) {
        camera.streams[i].dueNs = start;
    }
    long long countersDueNs = start + NS_PER_SECOND;
    int heldAnswered = 0;
    while (!camera.closed) {
        if (camera.held) {
            if (!heldAnswered) {
                heldAnswered = 1;
                const uint32_t word = camera.holdWord;
                pthread_mutex_unlock(&camera.mutex);
                SendHeld(word);
                pthread_mutex_lock(&camera.mutex);
            } else {
                pthread_cond_wait(&camera.wake, &camera.mutex);
            }
            continue;
        }
        Stream* next = &camera.streams[0];
        for (int i = 1; i < camera.streamCount; ++i) {
            if (camera.streams[i].dueNs < next->dueNs) {
                next = &camera.streams[i];
            }
        }
        const long long now = MonotonicNs();
        const long long wakeNs = next->dueNs < countersDueNs ? next->dueNs : countersDueNs;
        if (wakeNs > now) {
            const struct timespec until = {(time_t)(wakeNs / NS_PER_SECOND),
                                           (long)(wakeNs % NS_PER_SECOND)};
            pthread_cond_timedwait(&camera.wake, &camera.mutex, &until);
            continue;
        }
        /* Never call the core with the lock held: Close and HOLD must get through. */
        pthread_mutex_unlock(&camera.mutex);
        if (countersDueNs <= now) {
            PublishCounters();
            countersDueNs += NS_PER_SECOND;
        } else {
            SendFrame(next);
            next->dueNs += NS_PER_SECOND / next->fps;
            if (now - next->dueNs > NS_PER_SECOND) {
                next->dueNs = now; /* more than a second behind: skip ahead, do not burst */
            }
        }
        pthread_mutex_lock(&camera.mutex);
    }
    camera.workerRunning = 0;
    pthread_cond_broadcast(&camera.wake);
    pthread_mutex_unlock(&camera.mutex);
    return 0;
}

PLUGIN_EXPORT int32_t Load(_LoadParmsIn* in, _LoadParmsOut* out)
{
    camera.eventEntry = in->eventEntry;
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&camera.wake, &attributes);
    pthread_condattr_destroy(&attributes);

    ReadSettings();
    for (int i = 0; i < camera.streamCount; ++i) {
        Stream* stream = &camera.streams[i];
        stream->frame = malloc(sizeof(DemoFrameHeader) + stream->frameBytes * CAMERA_KEY_WEIGHT);
        if (stream->frame == NULL) {
            /* A failed Load ends the plugin's life: no other entry, Unload included, is called. */
            for (int j = 0; j < i; ++j) {
                free(camera.streams[j].frame);
            }
            out->error = 12; /* ENOMEM */
            return -1;
        }
    }
    out->id = DEMO_CAMERA_ID;
    out->workerThread = 1;
    return 0;
}

PLUGIN_EXPORT int32_t Open(_OpenParmsIn* in, _OpenParmsOut* out)
{
    (void)in;
    (void)out;
    /* Logged here, not in Load: the core names a source only once its Load has returned. */
    for (int i = 0; i < camera.streamCount; ++i) {
        const Stream* s = &camera.streams[i];
        char text[128];
        snprintf(text, sizeof text, "stream 0x%08lX: %u fps, %u bit/s, key frame every %u",
                 (unsigned long)s->id, s->fps, s->bitRate, s->gop);
        Log(LOG_LEVEL_INFO, text);
    }
    pthread_mutex_lock(&camera.mutex);
    camera.opened = 1;
    pthread_cond_broadcast(&camera.wake);
    pthread_mutex_unlock(&camera.mutex);
    return 0;
}

PLUGIN_EXPORT int32_t IOCTL(_IoctlParmsIn* in, _IoctlParmsOut* out)
{
    (void)out;
    if (in->command == IOCTL_WORKER_THREAD) {
        return RunWorker();
    }
    if (in->command == IOCTL_IPC && in->buffer.dataLength >= sizeof(ParentPacketHeader)) {
        /* The packet lives in the core's receive buffer for this call only: copy what is kept. */
        ParentPacketHeader header;
        memcpy(&header, in->buffer.data, sizeof header);
        if (header.kind != DEMO_KIND_CAMERA_HOLD) {
            return -1;
        }
        pthread_mutex_lock(&camera.mutex);
        camera.held = 1;
        camera.holdWord = header.word;
        pthread_cond_broadcast(&camera.wake);
        pthread_mutex_unlock(&camera.mutex);
    }
    return 0;
}

PLUGIN_EXPORT int32_t Close(_CloseParmsIn* in, _CloseParmsOut* out)
{
    (void)in;
    (void)out;
    pthread_mutex_lock(&camera.mutex);
    camera.closed = 1;
    pthread_cond_broadcast(&camera.wake);
    /* The worker is between two frames within one frame's time; its counters are final then. */
    while (camera.workerRunning) {
        pthread_cond_wait(&camera.wake, &camera.mutex);
    }
    pthread_mutex_unlock(&camera.mutex);

    char text[4096];
    const size_t length = FormatCounters(text, sizeof text);
    FILE* file = fopen(CAMERA_SUMMARY_FILE, "w");
    if (file != NULL) {
        fwrite(text, 1, length, file);
        fclose(file);
    }
    return 0;
}

PLUGIN_EXPORT int32_t Unload(_UnloadParmsIn* in, _UnloadParmsOut* out)
{
    (void)in;
    (void)out;
    for (int i = 0; i < camera.streamCount; ++i) {
        free(camera.streams[i].frame);
        camera.streams[i].frame = NULL;
    }
    pthread_cond_destroy(&camera.wake);
    return 0;
}
