/* recorder: writes the video frames it receives to segment files and answers time-range queries.
 *
 * Call order, as the core drives it:
 *   Load     keeps the event entry, subscribes to video frames (class EVENT_CLASS_STREAM) and to
 *            recording queries (DEMO_CLASS_RECORDING), and asks for a worker thread, writes and
 *            request broadcasts (asyncReader).
 *   IOCTL(IOCTL_WORKER_THREAD)
 *            starts at once and runs until Close: it takes the queued frames, checks them, writes
 *            them to recordings/<stream>/segment-NNNN.bin with an index, and gives each buffer
 *            back to the core with an EVENT_CLASS_RELEASE event.
 *   Open     says where it records, and lets the worker publish its counters from now on;
 *            the worker is already waiting for frames.
 *   Read     requestId 0, on the reader thread the core gives every asyncReader plugin: nothing
 *            to do here but return at Close. requestId non-zero, on a request thread: a query;
 *            the answer is raised from the same thread, in chunks, with the request's id.
 *   Write    one frame, on the dispatch loop: queued for the worker and kept (`retain` 1), never
 *            written to disk here, so that the dispatch loop never waits for the disk.
 *   Close    lets the worker finish every queued frame, then writes recorder.summary.
 *   Unload   frees the index (no request thread is left by then).
 *
 * Subscriptions: the core folds dataType before it matches a mask, and a mask must hold every
 * bit of the folded key. A frame's dataType EVENT_DATA_CORE | DEMO_DATA_VIDEO (0x1000100) is
 * delivered under its EVENT_DELIVERY_KEY, 0x2000100; the query's DEMO_DATA_QUERY reaches Read
 * under its EVENT_BROADCAST_KEY, 0x200.
 */
#define _POSIX_C_SOURCE 200809L
#include "examples/plugins/demo_formats.h"
#include "plugins/plugin_abi.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#define RECORDER_DIRECTORY       "recordings"
#define RECORDER_SUMMARY_FILE    "recorder.summary"
#define RECORDER_STREAMS_MAX     16
#define RECORDER_SEGMENT_SECONDS 10u /* a new segment starts at the first key frame after this */

/* A frame handed over by Write, waiting for the worker. */
typedef struct QueuedFrame {
    struct QueuedFrame* next;
    void* data; /* the core's buffer, kept with `retain` until the worker releases it */
    uint32_t length;
    uint32_t sourceId;
} QueuedFrame;

/* One recorded stream: its open segment and its index. */
typedef struct Recording {
    uint32_t id;
    FILE* segmentFile;
    FILE* indexFile;
    uint32_t segment; /* number of the open segment, from 1 */
    uint32_t segmentOffset;
    uint64_t segmentStartMs;
    uint64_t recorded;
    uint64_t bad;    /* frames whose header or checksum did not match */
    uint64_t failed; /* frames that could not be written */
    uint64_t bytes;
    DemoIndexEntry* entries; /* guarded by indexMutex: request threads read it */
    uint32_t entryCount;
    uint32_t entryCapacity;
} Recording;

static struct {
    EventEntry eventEntry;
    pthread_mutex_t mutex;
    pthread_cond_t wake; /* on CLOCK_MONOTONIC; frames queued, Open or Close */
    QueuedFrame* head;   /* guarded by mutex, like the six below */
    QueuedFrame* tail;
    int opened;
    int closed;
    int workerRunning;
    uint64_t writes;     /* frames handed over by Write */
    uint64_t writeCalls; /* every Write call, a frame or not: what the core counts as delivered */
    uint64_t notQueued;  /* frames refused for want of memory */
    pthread_mutex_t indexMutex;
    Recording recordings[RECORDER_STREAMS_MAX]; /* the worker's; ids and entries under indexMutex */
    int recordingCount;                         /* written under indexMutex */
    uint64_t queries;                           /* under indexMutex, like the one below */
    uint64_t answeredEntries;
} recorder = {.mutex = PTHREAD_MUTEX_INITIALIZER, .indexMutex = PTHREAD_MUTEX_INITIALIZER};

static int32_t Raise(uint32_t eventClass, uint32_t dataType, uint32_t requestId, void* data,
                     uint32_t length, int32_t level)
{
    _EventParmsIn in;
    memset(&in, 0, sizeof in);
    in.size = sizeof in;
    in.version = 1;
    in.dataLength = length;
    in.data = data;
    in.sourceId = DEMO_RECORDER_ID;
    in.requestId = requestId;
    in.eventClass = eventClass;
    in.dataType = dataType;
    in.level = level;
    _EventParmsOut out = {sizeof out, 1, 0};
    recorder.eventEntry(&in, &out);
    return out.result;
}

static void Log(int32_t level, const char* text)
{
    Raise(EVENT_CLASS_LOG, EVENT_DATA_TEXT, 0, (void*)text, (uint32_t)strlen(text) + 1, level);
}

/* ---- counters: "recorder.<name>=<value>" lines, published and written at Close ---- */

/* Appends one "recorder.<stream>.<name>=<value>" line, as far as it fits. */
static size_t AppendCounter(char* text, size_t size, size_t used, uint32_t streamId,
                            const char* name, uint64_t value)
{
    if (used < size) {
        used += (size_t)snprintf(text + used, size - used, "recorder.0x%08lX.%s=%llu\n",
                                 (unsigned long)streamId, name, (unsigned long long)value);
    }
    return used;
}

static size_t FormatCounters(char* text, size_t size)
{
    pthread_mutex_lock(&recorder.mutex);
    const unsigned long long writes = recorder.writes;
    const unsigned long long writeCalls = recorder.writeCalls;
    const unsigned long long notQueued = recorder.notQueued;
    pthread_mutex_unlock(&recorder.mutex);
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now); /* lets a reader turn counts into rates */
    const unsigned long long clockMs =
        (unsigned long long)now.tv_sec * 1000u + (unsigned long long)now.tv_nsec / 1000000u;
    pthread_mutex_lock(&recorder.indexMutex);
    size_t used = (size_t)snprintf(
        text, size,
        "recorder.clock_ms=%llu\nrecorder.writes=%llu\nrecorder.write_calls=%llu\n"
        "recorder.not_queued=%llu\nrecorder.queries=%llu\nrecorder.answered_entries=%llu\n",
        clockMs, writes, writeCalls, notQueued, (unsigned long long)recorder.queries,
        (unsigned long long)recorder.answeredEntries);
    for (int i = 0; i < recorder.recordingCount; ++i) {
        const Recording* r = &recorder.recordings[i];
        used = AppendCounter(text, size, used, r->id, "recorded", r->recorded);
        used = AppendCounter(text, size, used, r->id, "bad", r->bad);
        used = AppendCounter(text, size, used, r->id, "failed", r->failed);
        used = AppendCounter(text, size, used, r->id, "bytes", r->bytes);
        used = AppendCounter(text, size, used, r->id, "segments", r->segment);
    }
    pthread_mutex_unlock(&recorder.indexMutex);
    return used < size ? used : size - 1;
}

static void PublishCounters(void)
{
    char text[4096];
    const size_t length = FormatCounters(text, sizeof text);
    Raise(DEMO_CLASS_COUNTERS, DEMO_DATA_COUNTERS, 0, text, (uint32_t)length + 1, 0);
}

/* ---- recording, on the worker thread ---- */

static Recording* FindRecording(uint32_t id)
{
    for (int i = 0; i < recorder.recordingCount; ++i) {
        if (recorder.recordings[i].id == id) {
            return &recorder.recordings[i];
        }
    }
    if (recorder.recordingCount == RECORDER_STREAMS_MAX) {
        return NULL;
    }
    pthread_mutex_lock(&recorder.indexMutex);
    Recording* recording = &recorder.recordings[recorder.recordingCount++];
    memset(recording, 0, sizeof *recording);
    recording->id = id;
    pthread_mutex_unlock(&recorder.indexMutex);
    return recording;
}

/* Opens the next segment file of a stream (and its index file, the first time). */
static int StartSegment(Recording* recording, uint64_t timestampMs)
{
    char path[128];
    if (recording->segmentFile != NULL) {
        fclose(recording->segmentFile);
        recording->segmentFile = NULL;
    }
    snprintf(path, sizeof path, RECORDER_DIRECTORY "/0x%08lX", (unsigned long)recording->id);
    mkdir(RECORDER_DIRECTORY, 0777);
    mkdir(path, 0777);
    if (recording->indexFile == NULL) {
        snprintf(path, sizeof path, RECORDER_DIRECTORY "/0x%08lX/index.csv",
                 (unsigned long)recording->id);
        recording->indexFile = fopen(path, "w");
        if (recording->indexFile == NULL) {
            return 0;
        }
        fputs("sequence,timestamp_ms,segment,offset,length,key\n", recording->indexFile);
    }
    ++recording->segment;
    snprintf(path, sizeof path, RECORDER_DIRECTORY "/0x%08lX/segment-%04u.bin",
             (unsigned long)recording->id, recording->segment);
    recording->segmentFile = fopen(path, "wb");
    recording->segmentOffset = 0;
    recording->segmentStartMs = timestampMs;
    return recording->segmentFile != NULL;
}

static void AppendEntry(Recording* recording, const DemoIndexEntry* entry)
{
    pthread_mutex_lock(&recorder.indexMutex);
    if (recording->entryCount == recording->entryCapacity) {
        const uint32_t capacity =
            recording->entryCapacity == 0 ? 1024 : recording->entryCapacity * 2;
        DemoIndexEntry* grown = realloc(recording->entries, capacity * sizeof *grown);
        if (grown == NULL) {
            pthread_mutex_unlock(&recorder.indexMutex);
            return; /* the frame is on disk and in index.csv; queries just will not see it */
        }
        recording->entries = grown;
        recording->entryCapacity = capacity;
    }
    recording->entries[recording->entryCount++] = *entry;
    pthread_mutex_unlock(&recorder.indexMutex);
}

static void RecordFrame(const QueuedFrame* frame)
{
    Recording* recording = FindRecording(frame->sourceId);
    if (recording == NULL) {
        return;
    }
    DemoFrameHeader header;
    memcpy(&header, frame->data, sizeof header);
    const uint8_t* payload = (const uint8_t*)frame->data + sizeof header;
    if (header.magic != DEMO_FRAME_MAGIC || header.streamId != frame->sourceId ||
        header.payloadLength != frame->length - sizeof header ||
        header.checksum != DemoChecksum(payload, header.payloadLength)) {
        ++recording->bad;
        return;
    }
    const int isKey = (header.flags & DEMO_FRAME_KEY) != 0;
    const int segmentFull =
        isKey && header.timestampMs - recording->segmentStartMs >= RECORDER_SEGMENT_SECONDS * 1000u;
    if ((recording->segmentFile == NULL || segmentFull) &&
        !StartSegment(recording, header.timestampMs)) {
        ++recording->failed;
        return;
    }
    if (fwrite(frame->data, 1, frame->length, recording->segmentFile) != frame->length) {
        ++recording->failed;
        return;
    }
    const DemoIndexEntry entry = {header.streamId,    header.sequence,          header.timestampMs,
                                  recording->segment, recording->segmentOffset, frame->length,
                                  header.flags};
    fprintf(recording->indexFile, "%u,%llu,%u,%u,%u,%d\n", entry.sequence,
            (unsigned long long)entry.timestampMs, entry.segment, entry.offset, entry.length,
            isKey);
    AppendEntry(recording, &entry);
    recording->segmentOffset += frame->length;
    ++recording->recorded;
    recording->bytes += frame->length;
}

static int32_t RunWorker(void)
{
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    pthread_mutex_lock(&recorder.mutex);
    recorder.workerRunning = 1;
    for (;;) {
        while (recorder.head == NULL && !recorder.closed) {
            if (!recorder.opened) {
                pthread_cond_wait(&recorder.wake, &recorder.mutex); /* no counters before Open */
            } else if (pthread_cond_timedwait(&recorder.wake, &recorder.mutex, &next) ==
                       ETIMEDOUT) {
                break;
            }
        }
        QueuedFrame* frames = recorder.head;
        recorder.head = recorder.tail = NULL;
        const int closing = recorder.closed;
        const int opened = recorder.opened;
        pthread_mutex_unlock(&recorder.mutex);

        /* Disk and core calls happen without the lock, so Write never waits for them. */
        while (frames != NULL) {
            QueuedFrame* frame = frames;
            frames = frame->next;
            RecordFrame(frame);
            /* The buffer goes back to the core: it frees it once no other plugin holds it. */
            Raise(EVENT_CLASS_RELEASE, 0, 0, frame->data, 0, 0);
            free(frame);
        }
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        /* Nothing is raised before Open: while the core starts, any event ends its wait for
         * the parent's identification early (plugins.xml would miss the parent). */
        if (opened && (now.tv_sec > next.tv_sec ||
                       (now.tv_sec == next.tv_sec && now.tv_nsec >= next.tv_nsec))) {
            PublishCounters();
            next.tv_sec = now.tv_sec + 1;
            next.tv_nsec = now.tv_nsec;
        }
        pthread_mutex_lock(&recorder.mutex);
        /* Close comes after the dispatch loop has ended: no Write can queue more after it. */
        if (closing && recorder.head == NULL) {
            break;
        }
    }
    recorder.workerRunning = 0;
    pthread_cond_broadcast(&recorder.wake);
    pthread_mutex_unlock(&recorder.mutex);
    return 0;
}

/* ---- queries, on request threads ---- */

/* Counts the index entries the query asks for and, when `found` is given, copies them there.
 * Called with indexMutex held. */
static uint32_t CollectEntries(const DemoRecordingQuery* query, DemoIndexEntry* found)
{
    uint32_t count = 0;
    for (int i = 0; i < recorder.recordingCount; ++i) {
        const Recording* r = &recorder.recordings[i];
        if (query->streamId != 0 && query->streamId != r->id) {
            continue;
        }
        for (uint32_t e = 0; e < r->entryCount; ++e) {
            const uint64_t t = r->entries[e].timestampMs;
            if (t >= query->fromMs && t <= query->toMs) {
                if (found != NULL) {
                    found[count] = r->entries[e];
                }
                ++count;
            }
        }
    }
    return count;
}

static void AnswerQuery(const DemoRecordingQuery* query, uint32_t requestId)
{
    /* Copy the matching entries under the lock, raise them without it. */
    pthread_mutex_lock(&recorder.indexMutex);
    ++recorder.queries;
    uint32_t total = CollectEntries(query, NULL);
    DemoIndexEntry* found = total > 0 ? malloc(total * sizeof *found) : NULL;
    if (found != NULL) {
        CollectEntries(query, found);
    } else {
        total = 0; /* nothing found, or no memory for it: an empty answer */
    }
    recorder.answeredEntries += total;
    pthread_mutex_unlock(&recorder.indexMutex);

    /* One chunk per event; the core lets the next one in once the previous one is consumed. */
    uint8_t chunk[sizeof(DemoRecordingAnswer) + DEMO_ANSWER_CHUNK * sizeof(DemoIndexEntry)];
    uint32_t sent = 0;
    do {
        const uint32_t count = total - sent < DEMO_ANSWER_CHUNK ? total - sent : DEMO_ANSWER_CHUNK;
        DemoRecordingAnswer answer = {DEMO_ANSWER_MAGIC, 0, total, count};
        if (sent + count == total) {
            answer.flags = DEMO_ANSWER_LAST;
        }
        memcpy(chunk, &answer, sizeof answer);
        if (count > 0) {
            memcpy(chunk + sizeof answer, found + sent, count * sizeof *found);
        }
        const uint32_t length = (uint32_t)(sizeof answer + count * sizeof *found);
        if (Raise(DEMO_CLASS_RECORDING, DEMO_DATA_ANSWER, requestId, chunk, length, 0) !=
            EVENT_RESULT_ACCEPTED) {
            break; /* the request was cancelled or the core is stopping */
        }
        sent += count;
    } while (sent < total);
    free(found);
}

PLUGIN_EXPORT int32_t Read(_ReadParmsIn* in, _ReadParmsOut* out)
{
    (void)out;
    if (in->requestId == 0) {
        /* The reader thread: this plugin has no use for it, but must give it back at Close. */
        pthread_mutex_lock(&recorder.mutex);
        while (!recorder.closed) {
            pthread_cond_wait(&recorder.wake, &recorder.mutex);
        }
        pthread_mutex_unlock(&recorder.mutex);
        return 0;
    }
    DemoRecordingQuery query;
    if (in->data == NULL || in->dataLength != sizeof query) {
        return -1;
    }
    memcpy(&query, in->data, sizeof query); /* the core frees its copy when Read returns */
    if (query.magic != DEMO_QUERY_MAGIC) {
        return -1;
    }
    AnswerQuery(&query, in->requestId);
    return 0;
}

PLUGIN_EXPORT int32_t Write(_WriteParmsIn* in, _WriteParmsOut* out)
{
    const int isFrame = (in->eventClass & EVENT_CLASS_STREAM) != 0 &&
                        (in->dataType & DEMO_DATA_VIDEO) != 0 && in->data != NULL &&
                        in->dataLength >= sizeof(DemoFrameHeader);
    QueuedFrame* frame = isFrame ? malloc(sizeof *frame) : NULL;
    pthread_mutex_lock(&recorder.mutex);
    ++recorder.writeCalls;
    if (!isFrame) {
        pthread_mutex_unlock(&recorder.mutex);
        return 0;
    }
    ++recorder.writes;
    if (frame == NULL) {
        ++recorder.notQueued;
        pthread_mutex_unlock(&recorder.mutex);
        return 0; /* `retain` stays 0: the core keeps ownership */
    }
    frame->next = NULL;
    frame->data = in->data;
    frame->length = in->dataLength;
    frame->sourceId = in->sourceId;
    if (recorder.tail != NULL) {
        recorder.tail->next = frame;
    } else {
        recorder.head = frame;
    }
    recorder.tail = frame;
    pthread_cond_broadcast(&recorder.wake);
    pthread_mutex_unlock(&recorder.mutex);
    out->retain = 1; /* the buffer stays valid until the worker releases it */
    return 0;
}

PLUGIN_EXPORT int32_t Load(_LoadParmsIn* in, _LoadParmsOut* out)
{
    recorder.eventEntry = in->eventEntry;
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&recorder.wake, &attributes);
    pthread_condattr_destroy(&attributes);

    out->id = DEMO_RECORDER_ID;
    out->eventMasks[EVENT_MASK_INDEX(EVENT_CLASS_STREAM)] =
        EVENT_DELIVERY_KEY(EVENT_DATA_CORE | DEMO_DATA_VIDEO); /* mask 0: 0x2000100 */
    out->eventMasks[EVENT_MASK_INDEX(DEMO_CLASS_RECORDING)] =
        EVENT_BROADCAST_KEY(DEMO_DATA_QUERY); /* mask 3: 0x200 */
    out->workerThread = 1;
    out->asyncReader = 1;
    out->acceptsWrite = 1;
    return 0;
}

PLUGIN_EXPORT int32_t Open(_OpenParmsIn* in, _OpenParmsOut* out)
{
    (void)in;
    (void)out;
    Log(LOG_LEVEL_INFO, "recording into " RECORDER_DIRECTORY "/<stream>/");
    pthread_mutex_lock(&recorder.mutex);
    recorder.opened = 1;
    pthread_cond_broadcast(&recorder.wake);
    pthread_mutex_unlock(&recorder.mutex);
    return 0;
}

PLUGIN_EXPORT int32_t IOCTL(_IoctlParmsIn* in, _IoctlParmsOut* out)
{
    (void)out;
    if (in->command == IOCTL_WORKER_THREAD) {
        return RunWorker();
    }
    return 0;
}

PLUGIN_EXPORT int32_t Close(_CloseParmsIn* in, _CloseParmsOut* out)
{
    (void)in;
    (void)out;
    pthread_mutex_lock(&recorder.mutex);
    recorder.closed = 1;
    pthread_cond_broadcast(&recorder.wake);
    while (recorder.workerRunning) {
        pthread_cond_wait(&recorder.wake, &recorder.mutex);
    }
    pthread_mutex_unlock(&recorder.mutex);

    for (int i = 0; i < recorder.recordingCount; ++i) {
        Recording* r = &recorder.recordings[i];
        if (r->segmentFile != NULL) {
            fclose(r->segmentFile);
            r->segmentFile = NULL;
        }
        if (r->indexFile != NULL) {
            fclose(r->indexFile);
            r->indexFile = NULL;
        }
    }
    char text[4096];
    const size_t length = FormatCounters(text, sizeof text);
    FILE* file = fopen(RECORDER_SUMMARY_FILE, "w");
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
    for (int i = 0; i < recorder.recordingCount; ++i) {
        free(recorder.recordings[i].entries);
        recorder.recordings[i].entries = NULL;
    }
    pthread_cond_destroy(&recorder.wake);
    return 0;
}
