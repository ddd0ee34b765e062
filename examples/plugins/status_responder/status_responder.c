/* status_responder: answers the parent's questions about the running system.
 *
 * The parent (zorover) talks to a plugin through packets: the core hands each packet whose
 * target names this plugin's module number (bits 16 to 27 of its id, 0x014) to IOCTL with
 * IOCTL_IPC, and sends back to the parent whatever the plugin raises as EVENT_CLASS_TO_PARENT.
 *
 * Call order, as the core drives it:
 *   Load     subscribes to what it reports: the core's memory status documents (class
 *            EVENT_CLASS_STATUS, dataType 0x1000010, delivered under 0x2000010), the counters
 *            the other example plugins publish (DEMO_CLASS_COUNTERS) and the answers to its
 *            recording queries (DEMO_CLASS_RECORDING / DEMO_DATA_ANSWER).
 *   IOCTL(IOCTL_IPC)
 *            on the core's I/O thread, from the end of loading on, so possibly before Open:
 *            DEMO_KIND_STATUS_QUERY is answered at once with a DEMO_KIND_STATUS_REPLY;
 *            DEMO_KIND_RECORDING_QUERY becomes a request broadcast (sourceId 0), whose answers
 *            arrive later by Write.
 *   Open     notes that the core has opened its plugins; status replies say so from then on.
 *   IOCTL(IOCTL_UPDATE_CONFIG)
 *            the core's settings and plugin list; only counted.
 *   Write    on the dispatch loop: keeps the latest document and counters, gathers answers and
 *            sends the DEMO_KIND_RECORDING_REPLY once the last chunk is in. Nothing is retained:
 *            what is kept is copied.
 *   Close    nothing to stop: this plugin has no threads of its own.
 *
 * A packet for the parent is a malloc block holding the whole packet, header included; once
 * raised it belongs to the core, which frees it after sending (or at once when it cannot).
 */
#define _POSIX_C_SOURCE 200809L
#include "examples/plugins/demo_formats.h"
#include "plugins/parent_packet.h"
#include "plugins/plugin_abi.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define STATUS_SOURCES_MAX   8
#define STATUS_COUNTERS_MAX  4096
#define STATUS_DOCUMENT_MAX  512
#define STATUS_ERROR_INVALID 22 /* EINVAL, as the error word of a refused packet */

/* The latest counters one source published. */
typedef struct Counters {
    uint32_t sourceId;
    char text[STATUS_COUNTERS_MAX];
} Counters;

/* The recording query under way: the parent's word and the entries gathered so far. */
typedef struct PendingQuery {
    uint32_t requestId; /* 0: none */
    uint32_t word;
    DemoIndexEntry* entries;
    uint32_t count;
    uint32_t total;
    uint32_t sources;
} PendingQuery;

static struct {
    EventEntry eventEntry;
    pthread_mutex_t mutex; /* guards everything below: IOCTL and Write run on different threads */
    int opened;
    uint64_t writes;
    uint64_t statusQueries;
    uint64_t recordingQueries;
    uint64_t documents;
    uint64_t configurations;
    int throttling;
    char memoryDocument[STATUS_DOCUMENT_MAX];
    Counters counters[STATUS_SOURCES_MAX];
    int counterSources;
    uint32_t nextRequestId;
    PendingQuery query;
} status = {.mutex = PTHREAD_MUTEX_INITIALIZER, .nextRequestId = 1};

static int32_t Raise(_EventParmsIn* in)
{
    in->size = sizeof *in;
    in->version = 1;
    _EventParmsOut out = {sizeof out, 1, 0};
    status.eventEntry(in, &out);
    return out.result;
}

/* Sends one packet to the parent; `payload` is copied into the malloc'd packet. */
static void SendToParent(uint32_t kind, uint32_t word, const void* payload, size_t length)
{
    ParentPacketHeader* packet = malloc(sizeof *packet + length);
    if (packet == NULL) {
        return;
    }
    packet->length = (uint32_t)(sizeof *packet + length);
    packet->target = PARENT_PACKET_TARGET(DEMO_STATUS_ID);
    packet->kind = kind;
    packet->word = word;
    if (length > 0) {
        memcpy(packet + 1, payload, length);
    }
    _EventParmsIn in;
    memset(&in, 0, sizeof in);
    in.dataLength = packet->length;
    in.data = packet;
    in.sourceId = DEMO_STATUS_ID;
    in.eventClass = EVENT_CLASS_TO_PARENT;
    Raise(&in); /* the packet is the core's now, whatever the result */
}

/* The status reply: this plugin's counters, the memory state, then every source's counters. */
static void AnswerStatus(uint32_t word)
{
    static char text[STATUS_COUNTERS_MAX * (STATUS_SOURCES_MAX + 1)]; /* under the mutex */
    pthread_mutex_lock(&status.mutex);
    ++status.statusQueries;
    size_t used = (size_t)snprintf(
        text, sizeof text,
        "status.opened=%d\nstatus.writes=%llu\nstatus.status_queries=%llu\n"
        "status.recording_queries=%llu\nstatus.documents=%llu\nstatus.configurations=%llu\n"
        "status.throttling=%d\nstatus.memory_document=%s\n",
        status.opened, (unsigned long long)status.writes, (unsigned long long)status.statusQueries,
        (unsigned long long)status.recordingQueries, (unsigned long long)status.documents,
        (unsigned long long)status.configurations, status.throttling, status.memoryDocument);
    for (int i = 0; i < status.counterSources && used < sizeof text; ++i) {
        used += (size_t)snprintf(text + used, sizeof text - used, "%s", status.counters[i].text);
    }
    if (used >= sizeof text) {
        used = sizeof text - 1;
    }
    /* The copy into the packet happens under the lock; the call into the core does not. */
    ParentPacketHeader* packet = malloc(sizeof *packet + used);
    if (packet != NULL) {
        memcpy(packet + 1, text, used);
    }
    pthread_mutex_unlock(&status.mutex);
    if (packet == NULL) {
        return;
    }
    packet->length = (uint32_t)(sizeof *packet + used);
    packet->target = PARENT_PACKET_TARGET(DEMO_STATUS_ID);
    packet->kind = DEMO_KIND_STATUS_REPLY;
    packet->word = word;
    _EventParmsIn in;
    memset(&in, 0, sizeof in);
    in.dataLength = packet->length;
    in.data = packet;
    in.sourceId = DEMO_STATUS_ID;
    in.eventClass = EVENT_CLASS_TO_PARENT;
    Raise(&in);
}

/* Broadcasts the parent's query to every plugin whose masks take it; the answers come by Write. */
static int32_t StartRecordingQuery(uint32_t word, const uint8_t* payload, uint32_t length)
{
    DemoRecordingQuery query;
    if (length != sizeof query) {
        return -1;
    }
    memcpy(&query, payload, sizeof query);
    if (query.magic != DEMO_QUERY_MAGIC) {
        return -1;
    }
    pthread_mutex_lock(&status.mutex);
    ++status.recordingQueries;
    const uint32_t previous = status.query.requestId;
    free(status.query.entries);
    memset(&status.query, 0, sizeof status.query);
    status.query.requestId = status.nextRequestId++;
    status.query.word = word;
    const uint32_t requestId = status.query.requestId;
    pthread_mutex_unlock(&status.mutex);

    _EventParmsIn in;
    if (previous != 0) {
        /* One query at a time: a new one cancels the one still under way. */
        memset(&in, 0, sizeof in);
        in.requestId = previous;
        in.eventClass = EVENT_CLASS_CANCEL;
        Raise(&in);
    }
    memset(&in, 0, sizeof in);
    in.dataLength = sizeof query;
    in.data = &query; /* each receiver gets its own copy */
    in.sourceId = 0;  /* 0 makes it a request broadcast */
    in.requestId = requestId;
    in.eventClass = DEMO_CLASS_RECORDING;
    in.dataType = DEMO_DATA_QUERY;
    Raise(&in);
    return 0;
}

/* One chunk of an answer. Called with the mutex held; returns the reply to send, if complete. */
static DemoRecordingReply* GatherAnswer(const _WriteParmsIn* in, size_t* replyLength,
                                        uint32_t* word)
{
    DemoRecordingAnswer answer;
    if (status.query.requestId == 0 || in->requestId != status.query.requestId ||
        in->dataLength < sizeof answer) {
        return NULL;
    }
    memcpy(&answer, in->data, sizeof answer);
    if (answer.magic != DEMO_ANSWER_MAGIC ||
        in->dataLength != sizeof answer + answer.count * sizeof(DemoIndexEntry)) {
        return NULL;
    }
    PendingQuery* query = &status.query;
    if (answer.count > 0 && query->count + answer.count <= DEMO_REPLY_ENTRIES_MAX) {
        DemoIndexEntry* grown =
            realloc(query->entries, (query->count + answer.count) * sizeof *grown);
        if (grown != NULL) {
            memcpy(grown + query->count, (const uint8_t*)in->data + sizeof answer,
                   answer.count * sizeof *grown);
            query->entries = grown;
            query->count += answer.count;
        }
    }
    if ((answer.flags & DEMO_ANSWER_LAST) == 0) {
        return NULL;
    }
    query->total += answer.total;
    ++query->sources;
    *replyLength = sizeof(DemoRecordingReply) + query->count * sizeof(DemoIndexEntry);
    DemoRecordingReply* reply = malloc(*replyLength);
    if (reply != NULL) {
        reply->requestId = query->requestId;
        reply->total = query->total;
        reply->count = query->count;
        reply->sources = query->sources;
        if (query->count > 0) {
            memcpy(reply + 1, query->entries, query->count * sizeof(DemoIndexEntry));
        }
    }
    *word = query->word;
    free(query->entries);
    memset(query, 0, sizeof *query);
    return reply;
}

PLUGIN_EXPORT int32_t Load(_LoadParmsIn* in, _LoadParmsOut* out)
{
    status.eventEntry = in->eventEntry;
    out->id = DEMO_STATUS_ID;
    out->eventMasks[EVENT_MASK_INDEX(EVENT_CLASS_STATUS)] =
        EVENT_DELIVERY_KEY(EVENT_DATA_CORE | EVENT_DATA_XML); /* mask 2: 0x2000010 */
    out->eventMasks[EVENT_MASK_INDEX(DEMO_CLASS_RECORDING)] =
        EVENT_DELIVERY_KEY(DEMO_DATA_ANSWER); /* mask 3: 0x400 */
    out->eventMasks[EVENT_MASK_INDEX(DEMO_CLASS_COUNTERS)] =
        EVENT_DELIVERY_KEY(DEMO_DATA_COUNTERS); /* mask 4: 0x800 */
    out->acceptsWrite = 1;
    return 0;
}

PLUGIN_EXPORT int32_t Open(_OpenParmsIn* in, _OpenParmsOut* out)
{
    (void)in;
    (void)out;
    pthread_mutex_lock(&status.mutex);
    status.opened = 1; /* the parent learns from this that the core has started its plugins */
    pthread_mutex_unlock(&status.mutex);
    return 0;
}

PLUGIN_EXPORT int32_t IOCTL(_IoctlParmsIn* in, _IoctlParmsOut* out)
{
    if (in->command == IOCTL_UPDATE_CONFIG) {
        pthread_mutex_lock(&status.mutex);
        ++status.configurations;
        pthread_mutex_unlock(&status.mutex);
        return 0;
    }
    if (in->command != IOCTL_IPC) {
        return 0;
    }
    /* The packet is valid during this call only. */
    ParentPacketHeader header;
    if (in->buffer.dataLength < sizeof header) {
        out->error = STATUS_ERROR_INVALID;
        return -1;
    }
    memcpy(&header, in->buffer.data, sizeof header);
    const uint8_t* payload = (const uint8_t*)in->buffer.data + sizeof header;
    const uint32_t payloadLength = in->buffer.dataLength - (uint32_t)sizeof header;
    int32_t result = -1;
    if (header.kind == DEMO_KIND_STATUS_QUERY) {
        AnswerStatus(header.word);
        result = 0;
    } else if (header.kind == DEMO_KIND_RECORDING_QUERY) {
        result = StartRecordingQuery(header.word, payload, payloadLength);
    }
    if (result != 0) {
        out->error = STATUS_ERROR_INVALID; /* the core logs it at level 0 */
    }
    return result;
}

PLUGIN_EXPORT int32_t Write(_WriteParmsIn* in, _WriteParmsOut* out)
{
    (void)out;
    DemoRecordingReply* reply = NULL;
    size_t replyLength = 0;
    uint32_t word = 0;
    pthread_mutex_lock(&status.mutex);
    ++status.writes;
    if (in->data != NULL) {
        if ((in->eventClass & EVENT_CLASS_STATUS) != 0 && (in->dataType & EVENT_DATA_XML) != 0) {
            /* <Vorn><Memory ID="..." Throttling="0" Time="..."/></Vorn>, printed on one line. */
            const size_t length =
                in->dataLength < STATUS_DOCUMENT_MAX - 1 ? in->dataLength : STATUS_DOCUMENT_MAX - 1;
            memcpy(status.memoryDocument, in->data, length);
            status.memoryDocument[length] = 0;
            const char* throttling = strstr(status.memoryDocument, "Throttling=\"");
            status.throttling = throttling != NULL && throttling[12] == '1';
            ++status.documents;
        } else if ((in->eventClass & DEMO_CLASS_RECORDING) != 0 &&
                   (in->dataType & DEMO_DATA_ANSWER) != 0) {
            reply = GatherAnswer(in, &replyLength, &word);
        } else if ((in->eventClass & DEMO_CLASS_COUNTERS) != 0 &&
                   (in->dataType & DEMO_DATA_COUNTERS) != 0) {
            int slot = 0;
            while (slot < status.counterSources && status.counters[slot].sourceId != in->sourceId) {
                ++slot;
            }
            if (slot < STATUS_SOURCES_MAX) {
                status.counterSources += slot == status.counterSources;
                Counters* counters = &status.counters[slot];
                const size_t length = strnlen(in->data, in->dataLength);
                const size_t kept =
                    length < STATUS_COUNTERS_MAX - 1 ? length : STATUS_COUNTERS_MAX - 1;
                counters->sourceId = in->sourceId;
                memcpy(counters->text, in->data, kept);
                counters->text[kept] = 0;
            }
        }
    }
    pthread_mutex_unlock(&status.mutex);
    if (reply != NULL) {
        SendToParent(DEMO_KIND_RECORDING_REPLY, word, reply, replyLength);
        free(reply);
    }
    return 0;
}

PLUGIN_EXPORT int32_t Close(_CloseParmsIn* in, _CloseParmsOut* out)
{
    (void)in;
    (void)out;
    return 0;
}

PLUGIN_EXPORT int32_t Unload(_UnloadParmsIn* in, _UnloadParmsOut* out)
{
    (void)in;
    (void)out;
    pthread_mutex_lock(&status.mutex);
    free(status.query.entries);
    memset(&status.query, 0, sizeof status.query);
    pthread_mutex_unlock(&status.mutex);
    return 0;
}
