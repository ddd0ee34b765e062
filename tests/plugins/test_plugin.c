/* tests/plugins/test_plugin.c: configurable plugin for the loader, thread and dispatch tests.
 *
 * One binary plays many plugins: the tests copy it under different names, and each copy reads
 * "<stem>.script" (see plugin_script.h) from the working directory and journals every call to
 * "journal.log" there (see journal.h). Variants built from this file:
 *   TEST_PLUGIN_EXPORT_LOAD=0    exports everything but "Load"
 *   TEST_PLUGIN_EXPORT_OTHERS=0  exports "Load" alone
 */
#define _GNU_SOURCE
#include "plugins/plugin_abi.h"
#include "tests/plugins/journal.h"
#include "tests/plugins/plugin_script.h"

#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#ifndef TEST_PLUGIN_EXPORT_LOAD
#define TEST_PLUGIN_EXPORT_LOAD 1
#endif
#ifndef TEST_PLUGIN_EXPORT_OTHERS
#define TEST_PLUGIN_EXPORT_OTHERS 1
#endif

#define RETAINED_MAX 256

/* Everything one copy knows. Each copy is its own mapping, so each has its own state. */
static struct {
    pthread_once_t once;
    char path[4096];
    char stem[SCRIPT_NAME_MAX];
    PluginScript script;
    EventEntry eventEntry; /* saved at Load */
    pthread_mutex_t mutex;
    pthread_cond_t closedCondition;
    int closed;                   /* guarded by mutex */
    void* retained[RETAINED_MAX]; /* guarded by mutex */
    int retainedCount;            /* guarded by mutex */
} plugin = {
    .once = PTHREAD_ONCE_INIT,
    .mutex = PTHREAD_MUTEX_INITIALIZER,
    .closedCondition = PTHREAD_COND_INITIALIZER,
};

/* Finds this copy's own file, names the journal after its stem and reads its script. */
static void StartUp(void)
{
    Dl_info info;
    memset(&info, 0, sizeof info);
    if (dladdr((void*)&StartUp, &info) != 0 && info.dli_fname != NULL) {
        ScriptCopyText(plugin.path, sizeof plugin.path, info.dli_fname);
    }
    const char* slash = strrchr(plugin.path, '/');
    ScriptCopyText(plugin.stem, sizeof plugin.stem, slash != NULL ? slash + 1 : plugin.path);
    /* The stem drops the last extension, unless the name is nothing but that (".so"). */
    char* dot = strrchr(plugin.stem, '.');
    if (dot != NULL && dot != plugin.stem) {
        *dot = 0;
    }
    JournalSetStem(plugin.stem);

    ScriptDefaults(&plugin.script, plugin.stem);
    char scriptPath[SCRIPT_NAME_MAX + 16];
    snprintf(scriptPath, sizeof scriptPath, "%s.script", plugin.stem);
    ScriptLoadFile(&plugin.script, scriptPath);
    for (int i = 0; i < plugin.script.errorCount; ++i) {
        Journal("script-error %s", plugin.script.errors[i]);
    }
}

static void EnsureStarted(void)
{
    pthread_once(&plugin.once, StartUp);
}

/* Takes one firing of an action; 0 when it has none left. */
static int TakeFiring(ScriptAction* action)
{
    pthread_mutex_lock(&plugin.mutex);
    const int fires = action->timesLeft > 0;
    if (fires) {
        --action->timesLeft;
    }
    pthread_mutex_unlock(&plugin.mutex);
    return fires;
}

static void Raise(const ScriptAction* action, uint32_t servedRequestId)
{
    _EventParmsIn in;
    memset(&in, 0, sizeof in);
    in.size = sizeof in;
    in.version = 1;
    in.sourceId = action->hasSource ? action->sourceId : plugin.script.id;
    in.requestId = action->hasRequest ? action->requestId : servedRequestId;
    in.eventClass = action->eventClass;
    in.dataType = action->dataType;
    in.level = action->level;
    in.syncPoint = action->syncPoint;
    if (action->hasText) {
        in.dataLength = (uint32_t)strlen(action->text) + 1;
    }
    if (action->hasLength) {
        in.dataLength = action->dataLength;
    }
    /* A packet for the parent becomes the core's: it must be a malloc block of its own. */
    void* owned = NULL;
    if (action->hasText || action->hasLength) {
        if (action->eventClass == EVENT_CLASS_TO_PARENT) {
            owned = calloc(1, in.dataLength + 1);
            if (owned != NULL && action->hasText) {
                memcpy(owned, action->text, strlen(action->text));
            }
            in.data = owned;
        } else if (action->hasText) {
            in.data = (void*)action->text;
        }
    }
    _EventParmsOut out = {sizeof out, 1, -99};
    if (plugin.eventEntry == NULL) {
        free(owned);
        Journal("raised %s tid=%ld no-entry", ScriptMomentName(action->moment), JournalThreadId());
        return;
    }
    const int32_t returned = plugin.eventEntry(&in, &out);
    Journal("raised %s tid=%ld class=0x%X ret=%d result=%d", ScriptMomentName(action->moment),
            JournalThreadId(), (unsigned)action->eventClass, (int)returned, (int)out.result);
}

#if TEST_PLUGIN_EXPORT_OTHERS
static void ReleaseRetained(ScriptMoment moment)
{
    void* buffers[RETAINED_MAX];
    pthread_mutex_lock(&plugin.mutex);
    const int count = plugin.retainedCount;
    memcpy(buffers, plugin.retained, sizeof(void*) * (size_t)count);
    plugin.retainedCount = 0;
    pthread_mutex_unlock(&plugin.mutex);

    int accepted = 0;
    for (int i = 0; i < count && plugin.eventEntry != NULL; ++i) {
        _EventParmsIn in;
        memset(&in, 0, sizeof in);
        in.size = sizeof in;
        in.version = 1;
        in.data = buffers[i];
        in.sourceId = plugin.script.id;
        in.eventClass = EVENT_CLASS_RELEASE;
        _EventParmsOut out = {sizeof out, 1, -99};
        plugin.eventEntry(&in, &out);
        accepted += out.result == 0;
    }
    Journal("released %s tid=%ld count=%d accepted=%d", ScriptMomentName(moment), JournalThreadId(),
            count, accepted);
}

static void Retain(void* data)
{
    pthread_mutex_lock(&plugin.mutex);
    if (plugin.retainedCount < RETAINED_MAX) {
        plugin.retained[plugin.retainedCount++] = data;
    }
    pthread_mutex_unlock(&plugin.mutex);
}
#endif

static int JournalContains(const char* text)
{
    FILE* file = fopen(JOURNAL_FILE_NAME, "re");
    if (file == NULL) {
        return 0;
    }
    size_t capacity = 64 * 1024;
    size_t length = 0;
    char* content = malloc(capacity);
    while (content != NULL) {
        length += fread(content + length, 1, capacity - 1 - length, file);
        if (length < capacity - 1) {
            break;
        }
        capacity *= 2;
        char* larger = realloc(content, capacity);
        if (larger == NULL) {
            break;
        }
        content = larger;
    }
    fclose(file);
    int found = 0;
    if (content != NULL) {
        content[length] = 0;
        found = strstr(content, text) != NULL;
    }
    free(content);
    return found;
}

static long MonotonicMs(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long)now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

/* Waits, woken by changes in the working directory, until the journal holds the text. */
static void Await(const ScriptAction* action)
{
    const long deadline = MonotonicMs() + action->timeoutMs;
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch >= 0) {
        inotify_add_watch(watch, ".", IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO);
    }
    int found = JournalContains(action->text);
    while (!found && watch >= 0) {
        const long left = deadline - MonotonicMs();
        if (left <= 0) {
            break;
        }
        struct pollfd fd = {watch, POLLIN, 0};
        poll(&fd, 1, (int)left);
        char events[4096];
        while (read(watch, events, sizeof events) > 0) {
        }
        found = JournalContains(action->text);
    }
    if (watch >= 0) {
        close(watch);
    }
    Journal("awaited %s tid=%ld %s text=%s", ScriptMomentName(action->moment), JournalThreadId(),
            found ? "found" : "timeout", action->text);
}

/* Runs every action scripted for `moment` that has firings left. */
static void RunActions(ScriptMoment moment, uint32_t servedRequestId)
{
    for (int i = 0; i < plugin.script.actionCount; ++i) {
        ScriptAction* action = &plugin.script.actions[i];
        if (action->moment != moment || !TakeFiring(action)) {
            continue;
        }
        if (action->kind == ACTION_RAISE) {
            Raise(action, servedRequestId);
        } else if (action->kind == ACTION_AWAIT) {
            Await(action);
        }
#if TEST_PLUGIN_EXPORT_OTHERS
        else {
            ReleaseRetained(moment);
        }
#endif
    }
}

#if TEST_PLUGIN_EXPORT_LOAD
PLUGIN_EXPORT int32_t Load(_LoadParmsIn* in, _LoadParmsOut* out)
{
    EnsureStarted();
    plugin.eventEntry = in->eventEntry;
    Journal("Load tid=%ld in=%u/%u out=%u/%u entry=%d", JournalThreadId(), (unsigned)in->size,
            (unsigned)in->version, (unsigned)out->size, (unsigned)out->version,
            in->eventEntry != NULL);
    const PluginScript* script = &plugin.script;
    out->id = script->id;
    memcpy(out->eventMasks, script->masks, sizeof out->eventMasks);
    out->workerThread = (uint8_t)script->worker;
    out->asyncReader = (uint8_t)script->reader;
    out->acceptsWrite = (uint8_t)script->acceptsWrite;
    out->error = script->loadError;
    RunActions(MOMENT_LOAD, 0);
    return script->loadResult;
}
#endif

#if TEST_PLUGIN_EXPORT_OTHERS
static void SleepMs(int32_t milliseconds)
{
    struct timespec delay = {milliseconds / 1000, (long)(milliseconds % 1000) * 1000000L};
    while (milliseconds > 0 && nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
}

/* Blocks the calling plugin thread until Close, then lingers as scripted: a core that does not
 * wait for the thread shows up as an end line after Unload. */
static void WaitUntilClosed(void)
{
    pthread_mutex_lock(&plugin.mutex);
    while (!plugin.closed) {
        pthread_cond_wait(&plugin.closedCondition, &plugin.mutex);
    }
    pthread_mutex_unlock(&plugin.mutex);
    SleepMs(plugin.script.endDelayMs);
}

PLUGIN_EXPORT int32_t Open(_OpenParmsIn* in, _OpenParmsOut* out)
{
    EnsureStarted();
    Journal("Open tid=%ld in=%u/%u out=%u/%u", JournalThreadId(), (unsigned)in->size,
            (unsigned)in->version, (unsigned)out->size, (unsigned)out->version);
    RunActions(MOMENT_OPEN, 0);
    return plugin.script.openResult;
}

PLUGIN_EXPORT int32_t Close(_CloseParmsIn* in, _CloseParmsOut* out)
{
    EnsureStarted();
    Journal("Close tid=%ld in=%u/%u out=%u/%u", JournalThreadId(), (unsigned)in->size,
            (unsigned)in->version, (unsigned)out->size, (unsigned)out->version);
    RunActions(MOMENT_CLOSE, 0);
    pthread_mutex_lock(&plugin.mutex);
    plugin.closed = 1;
    pthread_cond_broadcast(&plugin.closedCondition);
    pthread_mutex_unlock(&plugin.mutex);
    SleepMs(plugin.script.closeDelayMs);
    out->error = plugin.script.closeError;
    return plugin.script.closeResult;
}

/* Whether /proc/self/maps holds a mapping of a file with this name. */
static int IsMapped(const char* fileName)
{
    FILE* maps = fopen("/proc/self/maps", "re");
    if (maps == NULL) {
        return -1;
    }
    char line[4096 + 256];
    int found = 0;
    while (!found && fgets(line, sizeof line, maps) != NULL) {
        line[strcspn(line, "\n")] = 0;
        const char* name = strrchr(line, '/');
        found = name != NULL && strcmp(name + 1, fileName) == 0;
    }
    fclose(maps);
    return found;
}

PLUGIN_EXPORT int32_t Unload(_UnloadParmsIn* in, _UnloadParmsOut* out)
{
    EnsureStarted();
    Journal("Unload tid=%ld in=%u/%u out=%u/%u", JournalThreadId(), (unsigned)in->size,
            (unsigned)in->version, (unsigned)out->size, (unsigned)out->version);
    RunActions(MOMENT_UNLOAD, 0);
    for (int i = 0; i < plugin.script.checkCount; ++i) {
        const int mapped = IsMapped(plugin.script.checkMapped[i]);
        Journal("mapped %s %s", plugin.script.checkMapped[i],
                mapped > 0 ? "yes" : (mapped == 0 ? "no" : "unknown"));
    }
    out->error = plugin.script.unloadError;
    return plugin.script.unloadResult;
}

PLUGIN_EXPORT int32_t Read(_ReadParmsIn* in, _ReadParmsOut* out)
{
    EnsureStarted();
    char text[2048];
    Journal("Read tid=%ld in=%u/%u out=%u/%u async=%u req=%u len=%u text=%s", JournalThreadId(),
            (unsigned)in->size, (unsigned)in->version, (unsigned)out->size, (unsigned)out->version,
            (unsigned)in->async, (unsigned)in->requestId, (unsigned)in->dataLength,
            JournalEscape(text, sizeof text, in->data, in->dataLength));
    if (in->requestId == 0 && in->data == NULL) {
        Journal("reader-start tid=%ld", JournalThreadId());
        RunActions(MOMENT_READER, 0);
        WaitUntilClosed();
        Journal("reader-end tid=%ld", JournalThreadId());
        return 0;
    }
    RunActions(MOMENT_REQUEST, in->requestId);
    return 0;
}

PLUGIN_EXPORT int32_t Write(_WriteParmsIn* in, _WriteParmsOut* out)
{
    EnsureStarted();
    char text[4096] = "";
    if ((in->dataType & (EVENT_DATA_TEXT | EVENT_DATA_XML)) != 0) {
        JournalEscape(text, sizeof text, in->data, in->dataLength);
    }
    Journal("Write tid=%ld in=%u/%u out=%u/%u class=0x%X type=0x%X source=0x%X req=%u len=%u "
            "level=%d sync=%u text=%s",
            JournalThreadId(), (unsigned)in->size, (unsigned)in->version, (unsigned)out->size,
            (unsigned)out->version, (unsigned)in->eventClass, (unsigned)in->dataType,
            (unsigned)in->sourceId, (unsigned)in->requestId, (unsigned)in->dataLength,
            (int)in->level, (unsigned)in->syncPoint, text);
    RunActions(MOMENT_WRITE, 0);
    if (plugin.script.retain && in->data != NULL) {
        Retain(in->data);
        out->retain = 1;
    }
    out->error = plugin.script.writeError;
    return plugin.script.writeResult;
}

/* Sends the packet back to the parent in a buffer of its own, which the core takes over. */
static void ReplyToParent(const void* packet, uint32_t length)
{
    void* copy = malloc(length > 0 ? length : 1);
    if (copy == NULL) {
        return;
    }
    memcpy(copy, packet, length);
    _EventParmsIn in;
    memset(&in, 0, sizeof in);
    in.size = sizeof in;
    in.version = 1;
    in.dataLength = length;
    in.data = copy;
    in.sourceId = plugin.script.id;
    in.eventClass = EVENT_CLASS_TO_PARENT;
    _EventParmsOut out = {sizeof out, 1, -99};
    const int32_t returned = plugin.eventEntry != NULL ? plugin.eventEntry(&in, &out) : -98;
    if (plugin.eventEntry == NULL) {
        free(copy);
    }
    Journal("raised ioctl_ipc-reply tid=%ld class=0x%X ret=%d result=%d", JournalThreadId(),
            (unsigned)EVENT_CLASS_TO_PARENT, (int)returned, (int)out.result);
}

PLUGIN_EXPORT int32_t IOCTL(_IoctlParmsIn* in, _IoctlParmsOut* out)
{
    EnsureStarted();
    const uint32_t length = in->buffer.size >= sizeof(_BufferParms) ? in->buffer.dataLength : 0;
    const void* data = in->buffer.size >= sizeof(_BufferParms) ? in->buffer.data : NULL;
    switch (in->command) {
    case IOCTL_WORKER_THREAD:
        Journal("worker-start tid=%ld in=%u/%u out=%u/%u buffer=%u/%u", JournalThreadId(),
                (unsigned)in->size, (unsigned)in->version, (unsigned)out->size,
                (unsigned)out->version, (unsigned)in->buffer.size, (unsigned)in->buffer.version);
        RunActions(MOMENT_WORKER, 0);
        WaitUntilClosed();
        Journal("worker-end tid=%ld", JournalThreadId());
        return 0;
    case IOCTL_UPDATE_CONFIG: {
        char text[6144];
        Journal("IOCTL tid=%ld in=%u/%u out=%u/%u cmd=2 len=%u text=%s", JournalThreadId(),
                (unsigned)in->size, (unsigned)in->version, (unsigned)out->size,
                (unsigned)out->version, (unsigned)length,
                JournalEscape(text, sizeof text, data, length));
        RunActions(MOMENT_CONFIG, 0);
        if (plugin.script.retain && data != NULL) {
            Retain(in->buffer.data);
            out->retain = 1;
        }
        break;
    }
    case IOCTL_IPC: {
        uint32_t words[4] = {0, 0, 0, 0};
        if (data != NULL) {
            memcpy(words, data, length < sizeof words ? length : sizeof words);
        }
        Journal("IOCTL tid=%ld in=%u/%u out=%u/%u cmd=4 len=%u target=0x%X kind=%u word=0x%X",
                JournalThreadId(), (unsigned)in->size, (unsigned)in->version, (unsigned)out->size,
                (unsigned)out->version, (unsigned)length, (unsigned)words[1], (unsigned)words[2],
                (unsigned)words[3]);
        if (plugin.script.replyIpc && data != NULL) {
            ReplyToParent(data, length);
        }
        RunActions(MOMENT_IOCTL_IPC, 0);
        break;
    }
    default:
        Journal("IOCTL tid=%ld cmd=%u len=%u", JournalThreadId(), (unsigned)in->command,
                (unsigned)length);
        break;
    }
    out->error = plugin.script.ioctlError;
    return plugin.script.ioctlResult;
}

/* Present so that "Seek" is exported like the other optional entries; the core never calls it. */
PLUGIN_EXPORT int32_t Seek(void* in, void* out)
{
    (void)in;
    (void)out;
    EnsureStarted();
    Journal("Seek tid=%ld", JournalThreadId());
    return 0;
}
#endif
