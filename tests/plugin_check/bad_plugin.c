/* tests/plugin_check/bad_plugin.c: a plugin that breaks one rule the scripted test plugin keeps,
 * for dvrcore-plugin-check's tests. Each build picks its fault:
 *   BAD_EVENT_SIZE=<n>         the log line it raises in Open has `size` n
 *   BAD_CRASH_ON_EMPTY_CONFIG  it reads the first byte of every configuration document, also of
 *                              an empty one, which has no data
 */
#include "plugins/plugin_abi.h"

#include <string.h>

#ifndef BAD_EVENT_SIZE
#define BAD_EVENT_SIZE sizeof(_EventParmsIn)
#endif

static EventEntry eventEntry;
static volatile char firstByte;

PLUGIN_EXPORT int32_t Load(_LoadParmsIn* in, _LoadParmsOut* out)
{
    eventEntry = in->eventEntry;
    out->id = 0x00BAD000u;
    return 0;
}

PLUGIN_EXPORT int32_t Open(_OpenParmsIn* in, _OpenParmsOut* out)
{
    (void)in;
    (void)out;
    static const char text[] = "bad plugin opened";
    _EventParmsIn event;
    memset(&event, 0, sizeof event);
    event.size = BAD_EVENT_SIZE;
    event.version = 1;
    event.dataLength = sizeof text;
    event.data = (void*)text;
    event.sourceId = 0x00BAD000u;
    event.eventClass = EVENT_CLASS_LOG;
    event.dataType = EVENT_DATA_TEXT;
    event.level = LOG_LEVEL_INFO;
    _EventParmsOut answer = {sizeof answer, 1, 0};
    eventEntry(&event, &answer);
    return 0;
}

PLUGIN_EXPORT int32_t IOCTL(_IoctlParmsIn* in, _IoctlParmsOut* out)
{
    (void)out;
#ifdef BAD_CRASH_ON_EMPTY_CONFIG
    if (in->command == IOCTL_UPDATE_CONFIG) {
        firstByte = *(const char*)in->buffer.data;
    }
#else
    (void)in;
#endif
    return 0;
}
