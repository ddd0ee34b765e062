/* log_tap: keeps the log lines routed through the core in a file, log_tap.log.
 *
 * The core prints its log on the console only when its standard output is a terminal (and
 * level-100 lines to syslog); under a service manager the console is gone. Every log line of a
 * level above 0, the core's own and the plugins', is also an event of class EVENT_CLASS_LOG, so
 * a plugin that subscribes to that class keeps them all. Level-0 lines are printed only, never
 * routed: they never reach this file.
 *
 * Call order, as the core drives it:
 *   Load     subscribes to log lines: the core's lines carry dataType EVENT_DATA_CORE |
 *            EVENT_DATA_TEXT (0x1000002), which the core folds to the key 0x2000002 before it
 *            matches the mask of class bit 0x40; the plugins' lines (EVENT_DATA_TEXT, key 0x2)
 *            match the same mask.
 *   Open     opens log_tap.log for appending; a failure becomes the plugin's open code, which
 *            plugins.xml shows.
 *   Write    one line per call, on the dispatch loop, written through at once. Lines raised
 *            before Open wait in the core's queue and arrive after it.
 *   Close    closes the file.
 */
#define _POSIX_C_SOURCE 200809L
#include "examples/plugins/demo_formats.h"
#include "plugins/plugin_abi.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#define LOG_TAP_FILE "log_tap.log"

static struct {
    pthread_mutex_t mutex;
    FILE* file; /* guarded by mutex: Write and Close come from different calls */
} tap = {.mutex = PTHREAD_MUTEX_INITIALIZER};

PLUGIN_EXPORT int32_t Load(_LoadParmsIn* in, _LoadParmsOut* out)
{
    (void)in;
    out->id = DEMO_LOG_TAP_ID;
    out->eventMasks[EVENT_MASK_INDEX(EVENT_CLASS_LOG)] =
        EVENT_DELIVERY_KEY(EVENT_DATA_CORE | EVENT_DATA_TEXT); /* mask 6: 0x2000002 */
    out->acceptsWrite = 1;
    return 0;
}

PLUGIN_EXPORT int32_t Open(_OpenParmsIn* in, _OpenParmsOut* out)
{
    (void)in;
    (void)out;
    FILE* file = fopen(LOG_TAP_FILE, "a");
    if (file == NULL) {
        return errno != 0 ? errno : -1;
    }
    pthread_mutex_lock(&tap.mutex);
    tap.file = file;
    pthread_mutex_unlock(&tap.mutex);
    return 0;
}

PLUGIN_EXPORT int32_t Write(_WriteParmsIn* in, _WriteParmsOut* out)
{
    (void)out;
    if ((in->eventClass & EVENT_CLASS_LOG) == 0 || (in->dataType & EVENT_DATA_TEXT) == 0 ||
        in->data == NULL || in->dataLength == 0) {
        return 0;
    }
    /* A plugin's text need not end in a NUL: never read past dataLength. */
    const char* text = in->data;
    const size_t length = strnlen(text, in->dataLength);

    const time_t now = time(NULL);
    struct tm utc;
    gmtime_r(&now, &utc);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &utc);
    char source[16];
    if (in->sourceId == CORE_SOURCE_ID) {
        snprintf(source, sizeof source, "core");
    } else {
        snprintf(source, sizeof source, "0x%08lX", (unsigned long)in->sourceId);
    }

    pthread_mutex_lock(&tap.mutex);
    if (tap.file != NULL) {
        fprintf(tap.file, "%s %3d %-10s %.*s\n", stamp, (int)in->level, source, (int)length, text);
        fflush(tap.file);
    }
    pthread_mutex_unlock(&tap.mutex);
    return 0;
}

PLUGIN_EXPORT int32_t Close(_CloseParmsIn* in, _CloseParmsOut* out)
{
    (void)in;
    (void)out;
    pthread_mutex_lock(&tap.mutex);
    if (tap.file != NULL) {
        fclose(tap.file);
        tap.file = NULL;
    }
    pthread_mutex_unlock(&tap.mutex);
    return 0;
}
