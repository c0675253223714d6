/* Example plugin: prints the core's texts and documents to standard error,
 * one line each.
 *
 * What it shows a plugin author:
 * - the PluginDescriptor that Load fills: an id, subscription masks and the
 *   writeEvents byte;
 * - how a subscription mask is formed: the core's texts carry category 0x040
 *   and code EVENT_CODE_CORE_TEXT (0x01000002); the core compares the code's
 *   delivery pattern (zovtar_delivery_pattern: the high byte moved up one
 *   bit, 0x02000002) with categoryMasks[6], the mask of category 0x040. The
 *   memory document comes the same way in category 0x004 (mask 2);
 * - Write on the delivery thread, and IOCTL codes 2 and 3, through which
 *   every plugin receives the broadcasts (the core's status and settings
 *   documents) whatever its masks;
 * - payloads are not NUL-terminated: use payloadLength.
 *
 * The plugin keeps no payload (keep words stay 0), so the core frees each
 * copy after delivery.
 */
#include <stdio.h>

#include "plugin/zovtar_plugin.h"

#define LOGGER_ID 0x00010001u

/* [starting thread] Describe the plugin; 0 accepts the load. */
ZOVTAR_ENTRY(Load) {
    PluginDescriptor* d = (PluginDescriptor*)reply; /* cleared, size and version set */
    (void)request; /* we post nothing, so we need nothing of the HostDescriptor */
    d->id = LOGGER_ID;
    d->categoryMasks[2] = zovtar_delivery_pattern(EVENT_CODE_CORE_DOCUMENT); /* 0x02000010 */
    d->categoryMasks[6] = zovtar_delivery_pattern(EVENT_CODE_CORE_TEXT);     /* 0x02000002 */
    d->writeEvents = 1;
    return 0;
}

/* [starting thread] */
ZOVTAR_ENTRY(Open) {
    (void)request;
    (void)reply;
    zovtar_log(LOG_INFO, "open");
    return 0;
}

/* [delivery thread] One matching event. The payload is the core's copy,
 * valid until we return, since we leave the keep word at 0. */
ZOVTAR_ENTRY(Write) {
    const WriteRequest* w = (const WriteRequest*)request;
    const char* text = w->payload ? (const char*)w->payload : "";
    (void)reply;
    if ((w->categories & EVENT_CATEGORY_6) && w->code == EVENT_CODE_CORE_TEXT)
        zovtar_log(LOG_INFO, "core text: %.*s", (int)w->payloadLength, text);
    else if ((w->categories & EVENT_CATEGORY_2) && w->code == EVENT_CODE_CORE_DOCUMENT)
        zovtar_log(LOG_INFO, "memory document: %.*s", (int)w->payloadLength, text);
    else
        zovtar_log(LOG_INFO, "event from 0x%08X code 0x%08X, %u bytes", (unsigned)w->source,
                   (unsigned)w->code, (unsigned)w->payloadLength);
    return 0;
}

/* [worker thread] code 1 (not asked for here); [delivery thread] codes 2
 * and 3: a broadcast, e.g. one of the core's XML documents. A broadcast
 * carries its payload alone. */
ZOVTAR_ENTRY(IOCTL) {
    const IoctlRequest* r = (const IoctlRequest*)request;
    (void)reply;
    if (r->code != IOCTL_CODE_BROADCAST_OTHERS && r->code != IOCTL_CODE_BROADCAST_ALL) return 0;
    zovtar_log(LOG_INFO, "broadcast (IOCTL %u): %.*s", (unsigned)r->code, (int)r->payloadLength,
               r->payload ? (const char*)r->payload : "");
    return 0;
}

/* [stopping thread] */
ZOVTAR_ENTRY(Close) {
    (void)request;
    (void)reply;
    zovtar_log(LOG_INFO, "close");
    return 0;
}

/* [stopping thread] The last call before the library is released. */
ZOVTAR_ENTRY(Unload) {
    (void)request;
    (void)reply;
    return 0;
}

ZOVTAR_REQUIRE_ENTRIES(Load, Unload, Open, Close, Write, IOCTL);
