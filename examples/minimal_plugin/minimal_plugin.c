/* minimal_plugin: the smallest useful plugin, built against the installed SDK alone.
 *
 * Call order, as the core drives it:
 *   Load    keeps the event entry and answers who it is: its id (module number 0x015) and one
 *           subscription, the core's own log lines (class EVENT_CLASS_LOG; the core folds their
 *           dataType 0x1000002 to the key 0x2000002, which the mask must hold), delivered by
 *           Write because acceptsWrite is set.
 *   Open    says hello through the core's log.
 *   Write   counts the lines; it returns at once and keeps nothing (`retain` stays 0).
 *   Close   reports the count. The core stops routing before it closes the plugins, so this
 *           line is raised at level 0: printed on the console, never routed.
 * Unload, Read, IOCTL and Seek are not exported: the core skips what a plugin leaves out.
 */
#include "plugins/plugin_abi.h"

#include <stdio.h>
#include <string.h>

#define MINIMAL_PLUGIN_ID 0x00150000u

static EventEntry eventEntry; /* saved at Load; callable from any thread */
static unsigned long lines;   /* Write runs on the dispatch loop only */

static void Log(int32_t level, const char* text)
{
    _EventParmsIn in;
    memset(&in, 0, sizeof in);
    in.size = sizeof in;
    in.version = 1;
    in.dataLength = (uint32_t)strlen(text) + 1;
    in.data = (void*)text; /* the core copies what it keeps */
    in.sourceId = MINIMAL_PLUGIN_ID;
    in.eventClass = EVENT_CLASS_LOG;
    in.dataType = EVENT_DATA_TEXT;
    in.level = level;
    _EventParmsOut out = {sizeof out, 1, 0};
    eventEntry(&in, &out);
}

PLUGIN_EXPORT int32_t Load(_LoadParmsIn* in, _LoadParmsOut* out)
{
    eventEntry = in->eventEntry;
    out->id = MINIMAL_PLUGIN_ID;
    /* The core's log lines: mask 6 (class bit 0x40) holds their delivery key, 0x2000002. */
    out->eventMasks[EVENT_MASK_INDEX(EVENT_CLASS_LOG)] =
        EVENT_DELIVERY_KEY(EVENT_DATA_CORE | EVENT_DATA_TEXT);
    out->acceptsWrite = 1;
    return 0;
}

PLUGIN_EXPORT int32_t Open(_OpenParmsIn* in, _OpenParmsOut* out)
{
    (void)in;
    (void)out;
    Log(LOG_LEVEL_INFO, "hello from minimal_plugin");
    return 0;
}

PLUGIN_EXPORT int32_t Write(_WriteParmsIn* in, _WriteParmsOut* out)
{
    (void)out;
    if (in->sourceId == CORE_SOURCE_ID) {
        ++lines;
    }
    return 0;
}

PLUGIN_EXPORT int32_t Close(_CloseParmsIn* in, _CloseParmsOut* out)
{
    (void)in;
    (void)out;
    char text[64];
    snprintf(text, sizeof text, "minimal_plugin saw %lu core log line(s)", lines);
    Log(LOG_LEVEL_DETAIL, text);
    return 0;
}
