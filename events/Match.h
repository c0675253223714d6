// Subscription match between an event's categories and code and a plugin's masks.
#pragma once

#include <stdint.h>

#include "plugin/zovtar_plugin.h"

// Pattern of `code` for delivery: the high byte moves up one bit (bit 31 is lost).
constexpr uint32_t DeliveryPattern(uint32_t code) {
    return (code & 0x00FFFFFFu) | ((code & 0xFF000000u) << 1);
}

// Pattern of `code` for request events: the high byte moves down one bit.
constexpr uint32_t RequestPattern(uint32_t code) {
    return (code & 0x00FFFFFFu) | ((code & 0xFF000000u) >> 1);
}

// True when a mask selected by one of the event's nine category bits holds
// every bit of the pattern.
constexpr bool MatchesMasks(uint32_t categories, uint32_t pattern, const uint32_t* masks) {
    constexpr uint32_t kCategoryBits[PLUGIN_CATEGORY_MASKS] = {
        0x001, 0x002, 0x004, 0x008, 0x010, 0x020, 0x040, 0x080, 0x400};
    for (int i = 0; i < PLUGIN_CATEGORY_MASKS; ++i)
        if ((categories & kCategoryBits[i]) && (pattern & masks[i]) == pattern) return true;
    return false;
}

static_assert(DeliveryPattern(0x01000010u) == 0x02000010u);
static_assert(RequestPattern(0x01000010u) == 0x00800010u);
