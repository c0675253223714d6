/* Example plugin: answers requests, one reply at a time, from Read.
 *
 * A request is an event posted with source 0, a requestId of the asker's
 * choosing, category EVENT_CATEGORY_7 and code QUESTION_CODE; its payload is
 * the number of parts wanted, as decimal text. What it shows a plugin author:
 * - readEvents and a request pattern: the core matches the code's request
 *   pattern (zovtar_request_pattern) against the masks and calls Read on a
 *   worker thread of its own, with a private copy of the payload. Several
 *   requests are answered at the same time, each on its worker;
 * - replies are ordinary events that carry the request's requestId. One with
 *   a payload waits until the worker's previous reply payload has been
 *   delivered and let go, so a worker never has more than one in flight;
 * - EVENT_STATUS_REPLY_REFUSED: the asker cancelled the request, or the core
 *   is stopping. Stop answering and return: the core waits for its workers
 *   before the library is released.
 * The example asker (example_asker.c) asks it.
 */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "plugin/zovtar_plugin.h"

#define ANSWERER_ID 0x00010005u
#define QUESTION_CODE 0x00000300u /* request pattern 0x00000300 */
#define ANSWER_CODE 0x00000301u
#define MAX_REPLY_COUNT 100u
#define PART_PAUSE_NS 100000000L /* 100 ms between parts: slow enough to watch */

/* Set by Load, before any other call. */
static PostEventFunction g_post;

/* The number of parts a request asks for: its payload as decimal text. */
static unsigned parts_wanted(const ReadRequest* r) {
    unsigned parts = 0;
    uint32_t i;
    const char* text = (const char*)r->payload;
    for (i = 0; text && i < r->payloadLength && text[i] >= '0' && text[i] <= '9'; ++i)
        parts = parts * 10u + (unsigned)(text[i] - '0');
    return parts > MAX_REPLY_COUNT ? MAX_REPLY_COUNT : parts;
}

/* Posts one reply to `requestId`; returns the core's answer. */
static int32_t reply_part(uint32_t requestId, const char* text) {
    PluginEvent ev = ZOVTAR_PLUGIN_EVENT_INIT(ANSWERER_ID, EVENT_CATEGORY_7, ANSWER_CODE);
    EventResult result = ZOVTAR_EVENT_RESULT_INIT;
    ev.payload = text;
    ev.payloadLength = (uint32_t)strlen(text);
    ev.requestId = requestId; /* makes it a reply */
    g_post(&ev, &result);     /* may wait: it runs on our own worker */
    return result.status;
}

/* [starting thread] */
ZOVTAR_ENTRY(Load) {
    const HostDescriptor* host = (const HostDescriptor*)request;
    PluginDescriptor* d = (PluginDescriptor*)reply;
    g_post = host->postEvent;
    d->id = ANSWERER_ID;
    d->categoryMasks[7] = zovtar_request_pattern(QUESTION_CODE); /* category 0x080 */
    d->readEvents = 1;
    return 0;
}

/* [worker thread] Once at start-up (requestId 0: nothing to answer), then
 * once per request. */
ZOVTAR_ENTRY(Read) {
    const ReadRequest* r = (const ReadRequest*)request;
    const struct timespec pause = {0, PART_PAUSE_NS};
    unsigned parts, i;
    (void)reply;
    if (!r->requestId) return 0;
    parts = parts_wanted(r);
    zovtar_log(LOG_INFO, "request %u asks for %u parts", (unsigned)r->requestId, parts);
    for (i = 1; i <= parts; ++i) {
        char text[64];
        int32_t status;
        snprintf(text, sizeof text, "part %u of %u", i, parts);
        status = reply_part(r->requestId, text);
        if (status == EVENT_STATUS_REPLY_REFUSED) {
            zovtar_log(LOG_INFO,
                       "request %u cancelled (or the core is stopping) "
                       "after %u of %u parts",
                       (unsigned)r->requestId, i - 1, parts);
            return 0;
        }
        if (status != EVENT_STATUS_ACCEPTED) {
            zovtar_log(LOG_ERR, "request %u: reply refused, status %d", (unsigned)r->requestId,
                       (int)status);
            return 0;
        }
        if (i < parts) nanosleep(&pause, NULL);
    }
    zovtar_log(LOG_INFO, "request %u answered in %u parts", (unsigned)r->requestId, parts);
    return 0;
}

/* [starting thread] */
ZOVTAR_ENTRY(Open) {
    (void)request;
    (void)reply;
    return 0;
}

/* [stopping thread] Workers still answering see their next reply refused
 * and return; the core waits for them. */
ZOVTAR_ENTRY(Close) {
    (void)request;
    (void)reply;
    return 0;
}

/* [delivery thread] Broadcasts: nothing to do here. */
ZOVTAR_ENTRY(IOCTL) {
    (void)request;
    (void)reply;
    return 0;
}

/* [stopping thread] */
ZOVTAR_ENTRY(Unload) {
    (void)request;
    (void)reply;
    return 0;
}

ZOVTAR_REQUIRE_ENTRIES(Load, Unload, Open, Close, Read, IOCTL);
