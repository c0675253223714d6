/* Example plugin: prints the core's text events and broadcast documents to
 * standard error.
 *
 * What it shows a plugin author:
 * - the PluginDescriptor that Load fills: an id, one subscription mask and
 *   the writeEvents byte;
 * - how a subscription mask is formed: the core's texts carry category 0x040
 *   and code 0x01000002; the core matches the code's delivery pattern
 *   (low 24 bits, high 8 bits shifted left by one: 0x02000002) against
 *   categoryMasks[6], the mask of category 0x040;
 * - Write on the delivery thread, and IOCTL codes 2 and 3, through which
 *   every plugin receives broadcast events (the core's settings and status
 *   documents) whatever its masks;
 * - payloads are not NUL-terminated: use payloadLength.
 *
 * The plugin keeps no payload (keep words stay 0), so the core frees each
 * copy after delivery.
 */
#include <stdio.h>
#include <string.h>

#include "plugin/zovtar_plugin.h"

#define EXPORT __attribute__((visibility("default")))

#define LOGGER_ID 0x00010001u

/* [starting thread] Describe the plugin; 0 accepts the load. */
EXPORT int32_t Load(const void* request, void* reply) {
    const HostDescriptor* host = request;
    PluginDescriptor* d = reply; /* cleared by the core, size and version set */
    (void)host;                  /* we post nothing, so we need neither field */

    d->id = LOGGER_ID;
    d->categoryMasks[6] = zovtar_delivery_pattern(EVENT_CODE_CORE_TEXT); /* 0x02000002 */
    d->writeEvents = 1;
    return 0;
}

/* [starting thread] */
EXPORT int32_t Open(const void* request, void* reply) {
    (void)request;
    (void)reply;
    fprintf(stderr, "example_logger: open\n");
    return 0;
}

/* [delivery thread] One matching event. The payload is the core's copy,
 * valid until we return, since we leave the keep word at 0. */
EXPORT int32_t Write(const void* request, void* reply) {
    const WriteRequest* w = request;
    (void)reply;
    if (w->categories & EVENT_CATEGORY_6 && w->code == EVENT_CODE_CORE_TEXT)
        fprintf(stderr, "example_logger: core text: %.*s\n", (int)w->payloadLength,
                w->payload ? (const char*)w->payload : "");
    else
        fprintf(stderr, "example_logger: event from 0x%08X code 0x%08X, %u bytes\n", w->source,
                w->code, w->payloadLength);
    return 0;
}

/* [worker thread] code 1 (not asked for here); [delivery thread] codes 2
 * and 3: a broadcast event, e.g. one of the core's XML documents. */
EXPORT int32_t IOCTL(const void* request, void* reply) {
    const IoctlRequest* r = request;
    (void)reply;
    if (r->code != IOCTL_CODE_BROADCAST_OTHERS && r->code != IOCTL_CODE_BROADCAST_ALL) return 0;
    fprintf(stderr, "example_logger: document (IOCTL %u): %.*s\n", r->code, (int)r->payloadLength,
            r->payload ? (const char*)r->payload : "");
    return 0;
}

/* [stopping thread] */
EXPORT int32_t Close(const void* request, void* reply) {
    (void)request;
    (void)reply;
    fprintf(stderr, "example_logger: close\n");
    return 0;
}

/* [stopping thread] The last call before the library is released. */
EXPORT int32_t Unload(const void* request, void* reply) {
    (void)request;
    (void)reply;
    return 0;
}
