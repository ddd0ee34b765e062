// Subscription matching: the folds of dataType and the test against a plugin's masks.
#pragma once

#include "events/event_abi.h"

#include <cstdint>

/// Key of a queued event: bits 24 to 30 moved up one bit, bit 31 dropped, bit 24 cleared.
constexpr uint32_t DeliveryKey(uint32_t dataType)
{
    return (dataType & 0x00FFFFFFu) | ((dataType << 1) & 0xFE000000u);
}

/// Key of a request broadcast: the top byte moved down one bit onto bits 23 to 30.
constexpr uint32_t BroadcastKey(uint32_t dataType)
{
    return (dataType & 0x00FFFFFFu) | ((dataType >> 1) & 0x7F800000u);
}

/// The mask test of one event, prepared once and applied to each plugin's masks: whether, for
/// one of the routed class bits of the event's class, the mask of that bit holds every bit of
/// the key.
class MaskTest {
public:
    MaskTest(uint32_t eventClass, uint32_t deliveryKey) : key(deliveryKey)
    {
        static constexpr uint32_t classBits[EVENT_MASK_COUNT] = {0x1,  0x2,  0x4,  0x8,  0x10,
                                                                 0x20, 0x40, 0x80, 0x400};
        for (int index = 0; index < EVENT_MASK_COUNT; ++index) {
            if ((eventClass & classBits[index]) != 0) {
                indexes[count++] = static_cast<uint8_t>(index);
            }
        }
    }

    bool Matches(const uint32_t (&masks)[EVENT_MASK_COUNT]) const
    {
        for (int i = 0; i < count; ++i) {
            if ((key & masks[indexes[i]]) == key) {
                return true;
            }
        }
        return false;
    }

private:
    uint32_t key;
    int count = 0;
    uint8_t indexes[EVENT_MASK_COUNT] = {};
};
