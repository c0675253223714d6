/* Example plugin: answers request events with their own payload, and keeps
 * the core's latest memory document.
 *
 * What it shows a plugin author:
 * - requests: another plugin posts an event with source 0, a requestId of
 *   its choice, category 0x080 and code ECHO_REQUEST_CODE. The core matches
 *   the code's request pattern (low 24 bits, high 8 bits shifted right by
 *   one) against categoryMasks[7] and, because readEvents is set, calls Read
 *   on a worker thread of its own with a private copy of the payload;
 * - replies: Read posts ordinary events carrying the request's requestId.
 *   Status 1 means the request was cancelled: stop answering. A reply with
 *   a payload waits until the worker's previous reply payload is freed;
 * - keeping a payload: Write sets the keep word for the memory document, so
 *   the core's copy stays valid after Write returns; the plugin later posts
 *   exactly one release event (categories 0x200) for it, with its own id.
 */
#include <stdio.h>

#include "plugin/zovtar_plugin.h"

#define EXPORT __attribute__((visibility("default")))

#define ECHO_ID 0x00010002u
#define ECHO_REQUEST_CODE 0x00000100u /* request pattern 0x00000100 */
#define ECHO_REPLY_CODE 0x00000101u

/* Set by Load, before any other call. */
static PostEventFunction g_post;
/* The memory document we keep, or null. Touched by Write (delivery thread)
 * and by Close, which the core calls only after that thread has ended. */
static const void* g_kept;

/* Posts a release event for a payload copy that we kept. */
static void release(const void* payload) {
    PluginEvent ev = {0};
    EventResult result = {sizeof result, EVENT_RESULT_VERSION, 0};
    ev.size = sizeof ev;
    ev.version = PLUGIN_EVENT_VERSION;
    ev.payload = payload;
    ev.source = ECHO_ID;
    ev.categories = EVENT_RELEASE;
    g_post(&ev, &result);
}

/* [starting thread] */
EXPORT int32_t Load(const void* request, void* reply) {
    const HostDescriptor* host = request;
    PluginDescriptor* d = reply;
    g_post = host->postEvent;
    d->id = ECHO_ID;
    d->categoryMasks[2] = 0x02000010u;       /* delivery pattern of EVENT_CODE_CORE_DOCUMENT */
    d->categoryMasks[7] = ECHO_REQUEST_CODE; /* request pattern of ECHO_REQUEST_CODE */
    d->readEvents = 1;
    d->writeEvents = 1;
    return 0;
}

/* [starting thread] */
EXPORT int32_t Open(const void* request, void* reply) {
    (void)request;
    (void)reply;
    return 0;
}

/* [worker thread] Once at start-up (requestId 0: nothing to answer), then
 * once per matching request event. */
EXPORT int32_t Read(const void* request, void* reply) {
    const ReadRequest* r = request;
    (void)reply;
    if (!r->requestId) return 0;
    PluginEvent ev = {0};
    EventResult result = {sizeof result, EVENT_RESULT_VERSION, 0};
    ev.size = sizeof ev;
    ev.version = PLUGIN_EVENT_VERSION;
    ev.payload = r->payload; /* the core copies it again */
    ev.payloadLength = r->payloadLength;
    ev.source = ECHO_ID;
    ev.requestId = r->requestId;
    ev.categories = EVENT_CATEGORY_7;
    ev.code = ECHO_REPLY_CODE;
    g_post(&ev, &result);
    if (result.status == EVENT_STATUS_REPLY_REFUSED)
        fprintf(stderr, "example_echo: request %u was cancelled\n", r->requestId);
    return 0;
}

/* [delivery thread] The core's memory document: keep it, let go of the one
 * kept before. */
EXPORT int32_t Write(const void* request, void* reply) {
    const WriteRequest* w = request;
    WriteReply* wr = reply;
    if (w->categories != EVENT_CATEGORY_2 || w->code != EVENT_CODE_CORE_DOCUMENT || !w->payload)
        return 0;
    fprintf(stderr, "example_echo: memory state %.*s\n", (int)w->payloadLength,
            (const char*)w->payload);
    if (g_kept) release(g_kept);
    g_kept = w->payload;
    wr->keep = 1;
    return 0;
}

/* [delivery thread] Broadcast events: nothing to do, nothing kept. */
EXPORT int32_t IOCTL(const void* request, void* reply) {
    (void)request;
    (void)reply;
    return 0;
}

/* [stopping thread] Posting still works here: hand back what we keep. */
EXPORT int32_t Close(const void* request, void* reply) {
    (void)request;
    (void)reply;
    if (g_kept) release(g_kept);
    g_kept = NULL;
    return 0;
}

/* [stopping thread] */
EXPORT int32_t Unload(const void* request, void* reply) {
    (void)request;
    (void)reply;
    return 0;
}
