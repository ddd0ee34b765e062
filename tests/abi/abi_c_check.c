/* Builds one plugin interface header as strict C11: ABI_HEADER names it, and it is the first
 * and only project header this file includes. Building the object is the check; the function
 * below makes sure the records and constants are usable from C as a plugin would use them. */
#include ABI_HEADER

int32_t AbiCheckUse(EventEntry entry);

int32_t AbiCheckUse(EventEntry entry)
{
    _EventParmsIn in = {0};
    _EventParmsOut out = {0};
    in.size = (uint32_t)sizeof(in);
    in.version = 1;
    in.sourceId = CORE_SOURCE_ID;
    in.eventClass = EVENT_CLASS_LOG;
    in.dataType = EVENT_DATA_CORE | EVENT_DATA_TEXT;
    in.level = LOG_LEVEL_WARNING;
    in.data = (void*)"check";
    in.dataLength = 6;
    out.size = (uint32_t)sizeof(out);
    out.version = 1;
    return entry != NULL ? entry(&in, &out) : out.result;
}
