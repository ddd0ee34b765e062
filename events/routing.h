// Subscription matching: the folds of dataType and the test against a plugin's masks.
#pragma once

#include "events/event_abi.h"

#include <cstdint>

/// Key of a queued event, matched for Write: EVENT_DELIVERY_KEY.
constexpr uint32_t DeliveryKey(uint32_t dataType)
{
    return EVENT_DELIVERY_KEY(dataType);
}

/// Key of a request broadcast, matched for Read: EVENT_BROADCAST_KEY.
constexpr uint32_t BroadcastKey(uint32_t dataType)
{
    return EVENT_BROADCAST_KEY(dataType);
}

/// The mask test of one event, prepared once and applied to each plugin's masks: whether, for
/// one of the routed class bits of the event's class, the mask of that bit holds every bit of
/// the key.
class MaskTest {
public:
    MaskTest(uint32_t eventClass, uint32_t deliveryKey) : key(deliveryKey)
    {
        static constexpr uint32_t classBits[EVENT_MASK_COUNT] = {
            EVENT_MASK_CLASS_BIT(0), EVENT_MASK_CLASS_BIT(1), EVENT_MASK_CLASS_BIT(2),
            EVENT_MASK_CLASS_BIT(3), EVENT_MASK_CLASS_BIT(4), EVENT_MASK_CLASS_BIT(5),
            EVENT_MASK_CLASS_BIT(6), EVENT_MASK_CLASS_BIT(7), EVENT_MASK_CLASS_BIT(8)};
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
