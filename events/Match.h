// Subscription match between an event's categories and code and a plugin's masks.
//
// The rule is the plugin header's own (zovtar_delivery_pattern and the rest),
// so plugins and the core decide alike.
#pragma once

#include <stdint.h>

#include "plugin/zovtar_plugin.h"

inline uint32_t DeliveryPattern(uint32_t code) { return zovtar_delivery_pattern(code); }
inline uint32_t RequestPattern(uint32_t code) { return zovtar_request_pattern(code); }
inline bool MatchesMasks(uint32_t categories, uint32_t pattern, const uint32_t* masks) {
    return zovtar_masks_take(categories, pattern, masks) != 0;
}
