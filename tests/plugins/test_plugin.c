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
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifndef TEST_PLUGIN_EXPORT_LOAD
#define TEST_PLUGIN_EXPORT_LOAD 1
#endif
#ifndef TEST_PLUGIN_EXPORT_OTHERS
#define TEST_PLUGIN_EXPORT_OTHERS 1
#endif

#define RETAINED_MAX 256

/* Present only when a leak checker is loaded into the process. */
extern void __lsan_ignore_object(const void* p) __attribute__((weak));

/* What an action may need to know about the call it runs in. */
typedef struct MomentContext {
    uint32_t requestId;  /* the request being served (moment request), else 0 */
    void* data;          /* the buffer being delivered (write, config) or read (request), or null */
    uint32_t dataLength; /* its length */
} MomentContext;

static const MomentContext NO_CONTEXT = {0, NULL, 0};

/* Everything one copy knows. Each copy is its own mapping, so each has its own state. */
static struct {
    pthread_once_t once;
    char path[4096];
    char stem[SCRIPT_NAME_MAX];
    PluginScript script;
    EventEntry eventEntry; /* saved at Load */
    pthread_mutex_t mutex;
    pthread_cond_t closedCondition;
    int closed;                            /* guarded by mutex */
    void* retained[RETAINED_MAX];          /* guarded by mutex */
    uint32_t retainedLength[RETAINED_MAX]; /* guarded by mutex */
    int retainedCount;                     /* guarded by mutex */
    int retainWritesLeft;                  /* guarded by mutex */
    pthread_t ownThread;
    int ownThreadStarted; /* start thread only */
    pid_t child;          /* start thread only; 0 when none runs */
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
    plugin.retainWritesLeft = plugin.script.retainWrites;
}

static void EnsureStarted(void)
{
    pthread_once(&plugin.once, StartUp);
}

/* Takes one firing of an action; 0 when it has none left or still skips this occurrence. */
static int TakeFiring(ScriptAction* action)
{
    pthread_mutex_lock(&plugin.mutex);
    int fires = 0;
    if (action->skipLeft > 0) {
        --action->skipLeft;
    } else if (action->timesLeft > 0) {
        --action->timesLeft;
        fires = 1;
    }
    pthread_mutex_unlock(&plugin.mutex);
    return fires;
}

static long MonotonicMs(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long)now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

static void SleepMs(int32_t milliseconds)
{
    struct timespec delay = {milliseconds / 1000, (long)(milliseconds % 1000) * 1000000L};
    while (milliseconds > 0 && nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
}

/* The bytes of the record the core does not name, in order: reserved1, reserved2, reserved3. */
static void FillUnnamedBytes(_EventParmsIn* in, uint8_t first)
{
    uint8_t value = first;
    for (size_t i = 0; i < sizeof in->reserved1; ++i) {
        in->reserved1[i] = value++;
    }
    for (size_t i = 0; i < sizeof in->reserved2; ++i) {
        in->reserved2[i] = value++;
    }
    for (size_t i = 0; i < sizeof in->reserved3; ++i) {
        in->reserved3[i] = value++;
    }
}

/* " tag=<tag>" for a tagged action, else "". */
static const char* TagText(const ScriptAction* action, char* out, size_t outSize)
{
    out[0] = 0;
    if (action->hasTag) {
        snprintf(out, outSize, " tag=%s", action->tag);
    }
    return out;
}

static void Raise(const ScriptAction* action, uint32_t servedRequestId)
{
    char tag[SCRIPT_TAG_MAX + 8];
    TagText(action, tag, sizeof tag);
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
    if (action->hasFill) {
        FillUnnamedBytes(&in, action->fill);
    }
    if (action->hasText) {
        in.dataLength = (uint32_t)strlen(action->text) + 1;
    }
    if (action->hasLength) {
        in.dataLength = action->dataLength;
    }
    /* A packet for the parent becomes the core's: it must be a malloc block of its own. */
    void* owned = NULL;
    void* exact = NULL;
    if (action->exact) {
        /* Exactly dataLength bytes and not one more: no NUL unless the length takes it in. */
        const size_t textLength = strlen(action->text);
        in.dataLength = action->hasLength ? action->dataLength : (uint32_t)textLength;
        exact = malloc(in.dataLength > 0 ? in.dataLength : 1);
        if (exact != NULL) {
            memset(exact, '.', in.dataLength);
            memcpy(exact, action->text, textLength < in.dataLength ? textLength : in.dataLength);
        }
        in.data = exact;
    } else if (action->hasText || action->hasLength) {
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
        free(exact);
        Journal("raised %s%s tid=%ld no-entry", ScriptMomentName(action->moment), tag,
                JournalThreadId());
        return;
    }
    if (action->hasTag) {
        Journal("raising %s%s tid=%ld", ScriptMomentName(action->moment), tag, JournalThreadId());
    }
    int32_t returned = 0;
    int tries = 0;
    const long deadline = MonotonicMs() + 20000;
    for (;;) {
        out.result = -99;
        returned = plugin.eventEntry(&in, &out);
        ++tries;
        if (!action->hasUntil || out.result == action->until || MonotonicMs() >= deadline) {
            break;
        }
        SleepMs(1);
    }
    free(exact);
    char triesText[32] = "";
    if (action->hasUntil) {
        snprintf(triesText, sizeof triesText, " tries=%d", tries);
    }
    Journal("raised %s%s tid=%ld class=0x%X ret=%d result=%d buffer=%p%s",
            ScriptMomentName(action->moment), tag, JournalThreadId(), (unsigned)action->eventClass,
            (int)returned, (int)out.result, in.data, triesText);
}

#if TEST_PLUGIN_EXPORT_OTHERS
/* Gives one buffer back to the core; returns the result. */
static int32_t ReleaseBuffer(void* data)
{
    _EventParmsIn in;
    memset(&in, 0, sizeof in);
    in.size = sizeof in;
    in.version = 1;
    in.data = data;
    in.sourceId = plugin.script.id;
    in.eventClass = EVENT_CLASS_RELEASE;
    _EventParmsOut out = {sizeof out, 1, -99};
    plugin.eventEntry(&in, &out);
    return out.result;
}

static void ReleaseRetained(const ScriptAction* action)
{
    void* buffers[RETAINED_MAX];
    pthread_mutex_lock(&plugin.mutex);
    const int count = plugin.retainedCount;
    memcpy(buffers, plugin.retained, sizeof(void*) * (size_t)count);
    plugin.retainedCount = 0;
    pthread_mutex_unlock(&plugin.mutex);

    /* Written before the first release, so a line that can only follow the release (a freed
     * buffer lets something go on) is sure to come after it in the journal. */
    Journal("releasing %s tid=%ld count=%d", ScriptMomentName(action->moment), JournalThreadId(),
            count);
    int sent = 0;
    int accepted = 0;
    for (int i = 0; i < count && plugin.eventEntry != NULL; ++i) {
        for (int round = 0; round < (action->twice ? 2 : 1); ++round) {
            ++sent;
            accepted += ReleaseBuffer(buffers[i]) == 0;
        }
    }
    Journal("released %s tid=%ld count=%d sent=%d accepted=%d", ScriptMomentName(action->moment),
            JournalThreadId(), count, sent, accepted);
}

static void ReleaseDelivered(const ScriptAction* action, const MomentContext* context)
{
    const int32_t result = plugin.eventEntry != NULL ? ReleaseBuffer(context->data) : -98;
    Journal("released-delivered %s tid=%ld data=%p result=%d", ScriptMomentName(action->moment),
            JournalThreadId(), context->data, (int)result);
}

static void Retain(void* data, uint32_t length)
{
    pthread_mutex_lock(&plugin.mutex);
    if (plugin.retainedCount < RETAINED_MAX) {
        plugin.retainedLength[plugin.retainedCount] = length;
        plugin.retained[plugin.retainedCount++] = data;
    }
    pthread_mutex_unlock(&plugin.mutex);
}

/* Reads every retained buffer: a buffer the core freed too early shows up here (garbage, or a
 * use-after-free report under a sanitizer). */
static void PeekRetained(const ScriptAction* action)
{
    void* buffers[RETAINED_MAX];
    uint32_t lengths[RETAINED_MAX];
    pthread_mutex_lock(&plugin.mutex);
    const int count = plugin.retainedCount;
    memcpy(buffers, plugin.retained, sizeof(void*) * (size_t)count);
    memcpy(lengths, plugin.retainedLength, sizeof(uint32_t) * (size_t)count);
    pthread_mutex_unlock(&plugin.mutex);
    if (count == 0) {
        Journal("peeked %s tid=%ld count=0", ScriptMomentName(action->moment), JournalThreadId());
    }
    for (int i = 0; i < count; ++i) {
        char text[2048];
        Journal("peeked %s tid=%ld index=%d data=%p len=%u text=%s",
                ScriptMomentName(action->moment), JournalThreadId(), i, buffers[i],
                (unsigned)lengths[i], JournalEscape(text, sizeof text, buffers[i], lengths[i]));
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

/* Tells the test that a moment has come, on standard error: a stream the test reads as the core
 * writes it, so it cannot miss the line the way it can miss a change of a file. */
static void Note(const ScriptAction* action, const MomentContext* context)
{
    char payload[2048] = "";
    char line[4096];
    int length = 0;
    if (context->data != NULL) {
        JournalEscape(payload, sizeof payload, context->data, context->dataLength);
        length =
            snprintf(line, sizeof line, "%s %s payload=%s\n", plugin.stem, action->text, payload);
    } else {
        length = snprintf(line, sizeof line, "%s %s\n", plugin.stem, action->text);
    }
    if (length > (int)sizeof line - 1) {
        length = (int)sizeof line - 1;
        line[length - 1] = '\n';
    }
    ssize_t ignored = write(STDERR_FILENO, line, (size_t)length);
    (void)ignored;
    Journal("noted %s tid=%ld text=%s", ScriptMomentName(action->moment), JournalThreadId(),
            action->text);
}

/* Signals 1 to 31 of a set as a mask, bit n-1 for signal n, as /proc shows them. */
static unsigned BlockedMask(const sigset_t* set)
{
    unsigned mask = 0;
    for (int signalNumber = 1; signalNumber <= 31; ++signalNumber) {
        if (sigismember(set, signalNumber) == 1) {
            mask |= 1u << (signalNumber - 1);
        }
    }
    return mask;
}

/* What the calling thread has of the process's signals: its blocked ones, and whether the stop
 * signals' handlers restart the calls they interrupt. */
static void JournalSignals(const ScriptAction* action)
{
    sigset_t blocked;
    sigemptyset(&blocked);
    pthread_sigmask(SIG_BLOCK, NULL, &blocked);
    int restart = 1;
    const int stopSignals[] = {SIGINT, SIGTERM, SIGQUIT};
    for (size_t i = 0; i < sizeof stopSignals / sizeof stopSignals[0]; ++i) {
        struct sigaction current;
        memset(&current, 0, sizeof current);
        restart &=
            sigaction(stopSignals[i], NULL, &current) == 0 && (current.sa_flags & SA_RESTART) != 0;
    }
    Journal("signals %s tid=%ld blocked=0x%08X restart=%d", ScriptMomentName(action->moment),
            JournalThreadId(), BlockedMask(&blocked), restart);
}

/* Deeper than any stack; volatile, so the compiler cannot see that the recursion never ends. */
static volatile int overflowLimit = 0x7FFFFFFF;
/* Where the segv crash writes. */
static int* volatile nowhere = NULL;

/* Recurses until the stack runs out; the frame is large and live so that it does so soon. */
static int Overflow(int depth)
{
    volatile char frame[4096];
    frame[0] = (char)depth;
    if (depth >= overflowLimit) {
        return frame[0];
    }
    return Overflow(depth + 1) + frame[0];
}

/* Brings the process down the way the action says. */
static void Crash(const ScriptAction* action)
{
    Journal("crashing %s tid=%ld", ScriptMomentName(action->moment), JournalThreadId());
    switch (action->crash) {
    case CRASH_SEGV:
        *nowhere = 1;
        break;
    case CRASH_ABORT:
        abort();
    case CRASH_STACK:
        Overflow(0);
        break;
    }
}

/* Runs every action scripted for `moment` that has firings left. */
static void RunActions(ScriptMoment moment, const MomentContext* context)
{
    for (int i = 0; i < plugin.script.actionCount; ++i) {
        ScriptAction* action = &plugin.script.actions[i];
        if (action->moment != moment || !TakeFiring(action)) {
            continue;
        }
        switch (action->kind) {
        case ACTION_RAISE:
            for (int32_t round = 0; round < (action->repeat > 0 ? action->repeat : 1); ++round) {
                Raise(action, context->requestId);
            }
            break;
        case ACTION_AWAIT:
            Await(action);
            break;
        case ACTION_NOTE:
            Note(action, context);
            break;
        case ACTION_SIGNALS:
            JournalSignals(action);
            break;
        case ACTION_STALL:
            SleepMs(action->timeoutMs);
            break;
        case ACTION_CRASH:
            Crash(action);
            break;
#if TEST_PLUGIN_EXPORT_OTHERS
        case ACTION_RELEASE:
            ReleaseRetained(action);
            break;
        case ACTION_RELEASE_DELIVERED:
            ReleaseDelivered(action, context);
            break;
        case ACTION_PEEK:
            PeekRetained(action);
            break;
        case ACTION_HOLD:
            WaitUntilClosed();
            SleepMs(action->timeoutMs);
            Journal("held %s tid=%ld", ScriptMomentName(moment), JournalThreadId());
            break;
#endif
        default:
            break;
        }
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
    RunActions(MOMENT_LOAD, &NO_CONTEXT);
    return script->loadResult;
}
#endif

#if TEST_PLUGIN_EXPORT_OTHERS
/* The blocked signals 1 to 31 of a process, from the "SigBlk:" line of its /proc status. */
static unsigned ProcessBlockedMask(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
    FILE* status = fopen(path, "re");
    unsigned long long mask = 0;
    if (status != NULL) {
        char line[256];
        while (fgets(line, sizeof line, status) != NULL) {
            if (sscanf(line, "SigBlk: %llx", &mask) == 1) {
                break;
            }
        }
        fclose(status);
    }
    return (unsigned)(mask & 0x7FFFFFFFu);
}

/* A helper process, as a plugin may run one: it keeps the signal mask of the thread that starts
 * it. */
static void StartChild(void)
{
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", "exec sleep 600", (char*)NULL);
        _exit(127);
    }
    if (pid < 0) {
        Journal("child-failed");
        return;
    }
    plugin.child = pid;
    Journal("child-started pid=%d blocked=0x%08X", (int)pid, ProcessBlockedMask(pid));
}

/* Stops the helper with SIGTERM, as a plugin does in Close, and waits for it at most 5 s. */
static void StopChild(void)
{
    if (plugin.child <= 0) {
        return;
    }
    kill(plugin.child, SIGTERM);
    const long deadline = MonotonicMs() + 5000;
    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(plugin.child, &status, WNOHANG)) == 0 && MonotonicMs() < deadline) {
        SleepMs(10);
    }
    if (ended == plugin.child && WIFSIGNALED(status)) {
        Journal("child-ended signal=%d", WTERMSIG(status));
    } else if (ended == plugin.child) {
        Journal("child-ended exit=%d", WEXITSTATUS(status));
    } else {
        Journal("child-running");
        kill(plugin.child, SIGKILL);
        waitpid(plugin.child, &status, 0);
    }
    plugin.child = 0;
}

static void* OwnThreadMain(void* unused)
{
    (void)unused;
    Journal("thread-start tid=%ld", JournalThreadId());
    RunActions(MOMENT_THREAD, &NO_CONTEXT);
    Journal("thread-end tid=%ld", JournalThreadId());
    return NULL;
}

PLUGIN_EXPORT int32_t Open(_OpenParmsIn* in, _OpenParmsOut* out)
{
    EnsureStarted();
    Journal("Open tid=%ld in=%u/%u out=%u/%u", JournalThreadId(), (unsigned)in->size,
            (unsigned)in->version, (unsigned)out->size, (unsigned)out->version);
    RunActions(MOMENT_OPEN, &NO_CONTEXT);
    if (plugin.script.child && plugin.child == 0) {
        StartChild();
    }
    if (plugin.script.ownThread && !plugin.ownThreadStarted) {
        plugin.ownThreadStarted = pthread_create(&plugin.ownThread, NULL, OwnThreadMain, NULL) == 0;
        if (!plugin.ownThreadStarted) {
            Journal("thread-failed");
        }
    }
    return plugin.script.openResult;
}

PLUGIN_EXPORT int32_t Close(_CloseParmsIn* in, _CloseParmsOut* out)
{
    EnsureStarted();
    Journal("Close tid=%ld in=%u/%u out=%u/%u", JournalThreadId(), (unsigned)in->size,
            (unsigned)in->version, (unsigned)out->size, (unsigned)out->version);
    RunActions(MOMENT_CLOSE, &NO_CONTEXT);
    StopChild();
    pthread_mutex_lock(&plugin.mutex);
    plugin.closed = 1;
    pthread_cond_broadcast(&plugin.closedCondition);
    pthread_mutex_unlock(&plugin.mutex);
    if (plugin.ownThreadStarted) {
        pthread_join(plugin.ownThread, NULL);
        plugin.ownThreadStarted = 0;
    }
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
    RunActions(MOMENT_UNLOAD, &NO_CONTEXT);
    /* The core never frees what a plugin keeps and does not give back: tell a leak checker that
     * these blocks are kept on purpose, before this copy's memory (and so the last pointer to
     * them) is unmapped. */
    pthread_mutex_lock(&plugin.mutex);
    for (int i = 0; i < plugin.retainedCount && __lsan_ignore_object != NULL; ++i) {
        __lsan_ignore_object(plugin.retained[i]);
    }
    pthread_mutex_unlock(&plugin.mutex);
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
    /* req first, so "<stem> Read req=<n> " names one request's call. */
    Journal("Read req=%u tid=%ld in=%u/%u out=%u/%u async=%u len=%u data=%p text=%s",
            (unsigned)in->requestId, JournalThreadId(), (unsigned)in->size, (unsigned)in->version,
            (unsigned)out->size, (unsigned)out->version, (unsigned)in->async,
            (unsigned)in->dataLength, in->data,
            JournalEscape(text, sizeof text, in->data, in->dataLength));
    if (in->requestId == 0 && in->data == NULL) {
        Journal("reader-start tid=%ld", JournalThreadId());
        RunActions(MOMENT_READER, &NO_CONTEXT);
        WaitUntilClosed();
        Journal("reader-end tid=%ld", JournalThreadId());
        return 0;
    }
    const MomentContext context = {in->requestId, in->data, in->dataLength};
    RunActions(MOMENT_REQUEST, &context);
    return 0;
}

/* " reserved=<hex>" with the bytes of the routed event the core does not name (offsets 40 to
 * 47, 52 to 57 and 59 to 191 on i386), or "" when they are all zero. */
static const char* UnnamedBytesText(const _WriteParmsIn* in, char* text, size_t textSize)
{
    uint8_t bytes[sizeof in->reserved3 + sizeof in->reserved4 + sizeof in->reserved5];
    memcpy(bytes, in->reserved3, sizeof in->reserved3);
    memcpy(bytes + sizeof in->reserved3, in->reserved4, sizeof in->reserved4);
    memcpy(bytes + sizeof in->reserved3 + sizeof in->reserved4, in->reserved5,
           sizeof in->reserved5);
    int any = 0;
    for (size_t i = 0; i < sizeof bytes; ++i) {
        any |= bytes[i] != 0;
    }
    if (!any) {
        return "";
    }
    size_t used = (size_t)snprintf(text, textSize, " reserved=");
    for (size_t i = 0; i < sizeof bytes && used + 3 <= textSize; ++i) {
        used += (size_t)snprintf(text + used, textSize - used, "%02X", bytes[i]);
    }
    return text;
}

PLUGIN_EXPORT int32_t Write(_WriteParmsIn* in, _WriteParmsOut* out)
{
    EnsureStarted();
    char text[4096] = "";
    char unnamed[16 + 2 * 160];
    if ((in->dataType & (EVENT_DATA_TEXT | EVENT_DATA_XML)) != 0 || plugin.script.showPayload) {
        JournalEscape(text, sizeof text, in->data, in->dataLength);
    }
    Journal("Write tid=%ld in=%u/%u out=%u/%u class=0x%X type=0x%X source=0x%X req=%u len=%u "
            "level=%d sync=%u data=%p%s text=%s",
            JournalThreadId(), (unsigned)in->size, (unsigned)in->version, (unsigned)out->size,
            (unsigned)out->version, (unsigned)in->eventClass, (unsigned)in->dataType,
            (unsigned)in->sourceId, (unsigned)in->requestId, (unsigned)in->dataLength,
            (int)in->level, (unsigned)in->syncPoint, in->data,
            UnnamedBytesText(in, unnamed, sizeof unnamed), text);
    const MomentContext context = {0, in->data, in->dataLength};
    RunActions(MOMENT_WRITE, &context);
    int keep = 0;
    if (in->data != NULL) {
        pthread_mutex_lock(&plugin.mutex);
        if (plugin.script.retain) {
            keep = 1;
        } else if (plugin.retainWritesLeft > 0) {
            --plugin.retainWritesLeft;
            keep = 1;
        }
        pthread_mutex_unlock(&plugin.mutex);
    }
    if (keep) {
        Retain(in->data, in->dataLength);
        out->retain = 1;
        Journal("kept write tid=%ld data=%p", JournalThreadId(), in->data);
    }
    if (plugin.script.scribble) {
        memset(in, 0xEE, sizeof *in); /* a careless plugin: the record is its own to spoil */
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
        RunActions(MOMENT_WORKER, &NO_CONTEXT);
        WaitUntilClosed();
        Journal("worker-end tid=%ld", JournalThreadId());
        return 0;
    case IOCTL_UPDATE_CONFIG: {
        char text[6144];
        Journal("IOCTL tid=%ld in=%u/%u out=%u/%u cmd=2 len=%u text=%s", JournalThreadId(),
                (unsigned)in->size, (unsigned)in->version, (unsigned)out->size,
                (unsigned)out->version, (unsigned)length,
                JournalEscape(text, sizeof text, data, length));
        const MomentContext context = {0, in->buffer.data, length};
        RunActions(MOMENT_CONFIG, &context);
        if (plugin.script.retain && data != NULL) {
            Retain(in->buffer.data, length);
            out->retain = 1;
            Journal("kept config tid=%ld data=%p", JournalThreadId(), in->buffer.data);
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
        RunActions(MOMENT_IOCTL_IPC, &NO_CONTEXT);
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
