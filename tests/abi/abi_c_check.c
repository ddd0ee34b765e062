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

/* The subscription macros are constant expressions in C and agree with the mask order of
 * _LoadParmsOut.eventMasks: class bit and mask index both ways, no index for unrouted bits. */
ABI_ASSERT(EVENT_MASK_CLASS_BIT(0) == 0x1u && EVENT_MASK_INDEX(0x1u) == 0, "class 0x1, mask 0");
ABI_ASSERT(EVENT_MASK_CLASS_BIT(1) == 0x2u && EVENT_MASK_INDEX(0x2u) == 1, "class 0x2, mask 1");
ABI_ASSERT(EVENT_MASK_CLASS_BIT(2) == 0x4u && EVENT_MASK_INDEX(0x4u) == 2, "class 0x4, mask 2");
ABI_ASSERT(EVENT_MASK_CLASS_BIT(3) == 0x8u && EVENT_MASK_INDEX(0x8u) == 3, "class 0x8, mask 3");
ABI_ASSERT(EVENT_MASK_CLASS_BIT(4) == 0x10u && EVENT_MASK_INDEX(0x10u) == 4, "class 0x10, mask 4");
ABI_ASSERT(EVENT_MASK_CLASS_BIT(5) == 0x20u && EVENT_MASK_INDEX(0x20u) == 5, "class 0x20, mask 5");
ABI_ASSERT(EVENT_MASK_CLASS_BIT(6) == 0x40u && EVENT_MASK_INDEX(0x40u) == 6, "class 0x40, mask 6");
ABI_ASSERT(EVENT_MASK_CLASS_BIT(7) == 0x80u && EVENT_MASK_INDEX(0x80u) == 7, "class 0x80, mask 7");
ABI_ASSERT(EVENT_MASK_CLASS_BIT(8) == 0x400u && EVENT_MASK_INDEX(0x400u) == 8,
           "class 0x400, mask 8");
ABI_ASSERT(EVENT_MASK_INDEX(0u) == -1 && EVENT_MASK_INDEX(0x100u) == -1 &&
               EVENT_MASK_INDEX(0x200u) == -1 && EVENT_MASK_INDEX(0x3800u) == -1,
           "unrouted class bits have no mask");
ABI_ASSERT(EVENT_MASK_INDEX(0x440u) == 6 && EVENT_MASK_INDEX(0x140u) == 6,
           "a class word: its lowest routed bit");
ABI_ASSERT(EVENT_DELIVERY_KEY(0x01000002) == 0x02000002u &&
               EVENT_BROADCAST_KEY(0x01000002) == 0x00800002u,
           "the folds of a core log line's dataType, also from a plain int");
