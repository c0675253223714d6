/* Example plugin: asks the example answerer two questions, reads the
 * answers, and cancels the second part way.
 *
 * What it shows a plugin author:
 * - a request is an event with source 0 and a requestId of the asker's
 *   choosing; posting it starts the answering plugins' Read at once. Here it
 *   is posted from Open: events can be posted from any entry point;
 * - the replies are ordinary events with that requestId, received in Write
 *   like any other event (their code's delivery pattern in the masks);
 * - cancelling: an event with source 0, categories EVENT_CANCEL and the
 *   requestId. It is carried out at once, so it may be posted from Write;
 *   the answerer's next reply is refused.
 */
#include <stdio.h>
#include <string.h>

#include "plugin/zovtar_plugin.h"

#define ASKER_ID 0x00010006u
#define QUESTION_CODE 0x00000300u
#define ANSWER_CODE 0x00000301u /* delivery pattern 0x00000301 */

/* The two requests: ids of our choosing, and the parts each asks for. */
#define SHORT_REQUEST 1001u
#define SHORT_PARTS "3"
#define LONG_REQUEST 1002u
#define LONG_PARTS "20"
#define CANCEL_AFTER 3u /* parts of the long answer read before cancelling */

/* Set by Load, before any other call. */
static PostEventFunction g_post;
/* Parts received per request; the delivery thread only. */
static unsigned g_shortParts, g_longParts;

static void post_record(uint32_t requestId, uint32_t categories, const char* payload) {
    /* Source 0: a request or a cancel record. */
    PluginEvent ev = ZOVTAR_PLUGIN_EVENT_INIT(0, categories, QUESTION_CODE);
    EventResult result = ZOVTAR_EVENT_RESULT_INIT;
    ev.payload = payload;
    ev.payloadLength = payload ? (uint32_t)strlen(payload) : 0;
    ev.requestId = requestId;
    g_post(&ev, &result);
}

/* [starting thread] */
ZOVTAR_ENTRY(Load) {
    const HostDescriptor* host = (const HostDescriptor*)request;
    PluginDescriptor* d = (PluginDescriptor*)reply;
    g_post = host->postEvent;
    d->id = ASKER_ID;
    d->categoryMasks[7] = zovtar_delivery_pattern(ANSWER_CODE); /* category 0x080 */
    d->writeEvents = 1;
    return 0;
}

/* [starting thread] Every plugin is loaded: ask. */
ZOVTAR_ENTRY(Open) {
    (void)request;
    (void)reply;
    zovtar_log(LOG_INFO, "asking request %u for %s parts, request %u for %s", SHORT_REQUEST,
               SHORT_PARTS, LONG_REQUEST, LONG_PARTS);
    post_record(SHORT_REQUEST, EVENT_CATEGORY_7, SHORT_PARTS);
    post_record(LONG_REQUEST, EVENT_CATEGORY_7, LONG_PARTS);
    return 0;
}

/* [delivery thread] One reply. */
ZOVTAR_ENTRY(Write) {
    const WriteRequest* w = (const WriteRequest*)request;
    (void)reply;
    if (w->code != ANSWER_CODE) return 0;
    if (w->requestId == SHORT_REQUEST) {
        ++g_shortParts;
        zovtar_log(LOG_INFO, "request %u answered: %.*s", SHORT_REQUEST, (int)w->payloadLength,
                   w->payload ? (const char*)w->payload : "");
    } else if (w->requestId == LONG_REQUEST && ++g_longParts == CANCEL_AFTER) {
        zovtar_log(LOG_INFO, "request %u: cancelling after %u parts", LONG_REQUEST, g_longParts);
        post_record(LONG_REQUEST, EVENT_CANCEL, NULL);
    }
    return 0;
}

/* [delivery thread] Broadcasts: nothing to do here. */
ZOVTAR_ENTRY(IOCTL) {
    (void)request;
    (void)reply;
    return 0;
}

/* [stopping thread] */
ZOVTAR_ENTRY(Close) {
    (void)request;
    (void)reply;
    zovtar_log(LOG_INFO, "%u parts of request %u, %u of request %u received", g_shortParts,
               SHORT_REQUEST, g_longParts, LONG_REQUEST);
    return 0;
}

/* [stopping thread] */
ZOVTAR_ENTRY(Unload) {
    (void)request;
    (void)reply;
    return 0;
}

ZOVTAR_REQUIRE_ENTRIES(Load, Unload, Open, Close, Write, IOCTL);
