// Subscription match between an event's categories and code and a plugin's masks, and which
// entry of a plugin the bus calls for an event.
//
// The rule is the plugin header's own (zovtar_delivery_pattern and the rest),
// so plugins and the core decide alike. Free of the framework: the plugin
// test harness decides with these same functions.
#pragma once

#include <stdint.h>
#include <string.h>

#include "plugin/zovtar_plugin.h"

inline uint32_t DeliveryPattern(uint32_t code) { return zovtar_delivery_pattern(code); }
inline uint32_t RequestPattern(uint32_t code) { return zovtar_request_pattern(code); }
inline bool MatchesMasks(uint32_t categories, uint32_t pattern, const uint32_t* masks) {
    return zovtar_masks_take(categories, pattern, masks) != 0;
}

// Stream data: category 0 with the stream bit in the code; the stream gate
// decides its posts.
inline bool IsStreamData(uint32_t categories, uint32_t code) {
    return (categories & EVENT_CATEGORY_0) && (code & EVENT_CODE_STREAM);
}

// What the delivery thread calls in one plugin for one queued event.
enum class DeliveryCall {
    kNone,             // Nothing: the event is not for this plugin.
    kWrite,            // Write, for an event its masks take.
    kBroadcastOthers,  // IOCTL code 2: EVENT_BROADCAST_OTHERS, from another plugin.
    kBroadcastAll,     // IOCTL code 3: EVENT_BROADCAST_ALL.
};

// The call for the event (`source`, `categories`, `code`) in the plugin that
// `descriptor` describes. A broadcast reaches a plugin whatever its masks; a
// plugin's own EVENT_BROADCAST_OTHERS is matched as any other event.
inline DeliveryCall ChooseDelivery(uint32_t source, uint32_t categories, uint32_t code,
                                   const PluginDescriptor& descriptor) {
    if ((categories & EVENT_BROADCAST_OTHERS) && descriptor.id != source)
        return DeliveryCall::kBroadcastOthers;
    if (categories & EVENT_BROADCAST_ALL) return DeliveryCall::kBroadcastAll;
    if (descriptor.writeEvents &&
        MatchesMasks(categories, DeliveryPattern(code), descriptor.categoryMasks))
        return DeliveryCall::kWrite;
    return DeliveryCall::kNone;
}

// True when the plugin `descriptor` describes gets a Read for the request
// event (`categories`, `code`).
inline bool TakesRequest(uint32_t categories, uint32_t code, const PluginDescriptor& descriptor) {
    return descriptor.readEvents &&
           MatchesMasks(categories, RequestPattern(code), descriptor.categoryMasks);
}

// Fills `request` as the Write request that hands `event` to a plugin, the
// way the delivery thread makes it (the core's, the harness's and the
// benchmarks' delivery alike): every byte written, padding zero.
inline void FillWriteRequest(WriteRequest* request, const PluginEvent& event) {
    memset(request, 0, sizeof *request);
    request->size = sizeof(WriteRequest);
    request->version = WRITE_REQUEST_VERSION;
    request->payloadLength = event.payloadLength;
    request->payload = event.payload;
    request->source = event.source;
    request->requestId = event.requestId;
    request->categories = event.categories;
    request->code = event.code;
    memcpy(request->params, event.params, sizeof request->params);
}

inline WriteRequest WriteRequestFor(const PluginEvent& event) {
    WriteRequest request;
    FillWriteRequest(&request, event);
    return request;
}
