/* Example plugin: records the example source's stream into a file.
 *
 * The file is "recording.ts" in the core's home, written anew at each start:
 * the core makes its home the working directory before it loads plugins, so
 * a plugin's relative paths land there (in an installed system a folder of
 * state, /var/lib/zovtar, never the read-only folder of the binary). What it
 * shows a plugin author:
 * - Write runs on the one delivery thread that serves every plugin, so it
 *   must not wait for a disk. It keeps the payload instead (the keep word of
 *   WriteReply), queues it and returns at once;
 * - a thread of the plugin's own writes the queued payloads to the file and
 *   then posts one EVENT_RELEASE for each, which frees the core's copy;
 * - kept payloads are memory the core counts: a disk that cannot keep up
 *   fills the heap until the core throttles the stream, and the source backs
 *   off;
 * - Close ends the thread after it has written everything queued, then
 *   flushes and closes the file.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "plugin/zovtar_plugin.h"

#define RECORDER_ID 0x00010004u
#define STREAM_CODE (EVENT_CODE_STREAM | 0x20u) /* the example source's stream */
#define REPORT_EVERY 1000u                      /* packets between progress lines */

/* Set by Load, before any other call. */
static PostEventFunction g_post;

/* A kept payload waiting for the writer. */
typedef struct Kept {
    struct Kept* next;
    const void* payload; /* the core's copy, ours until released */
    uint32_t length;
} Kept;

/* The queue from Write to the writer thread, and its stop flag, under g_lock. */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_wake = PTHREAD_COND_INITIALIZER;
static Kept* g_head;
static Kept** g_tail = &g_head;
static int g_stop;

/* The file, opened in Open and closed in Close; in between only the writer
 * thread uses it (and its counts). */
static FILE* g_file;
static char g_path[PATH_MAX];
static pthread_t g_thread;
static int g_running;
static unsigned g_packets;

/* Posts the release of one kept payload: the core frees its copy. */
static void release(const void* payload) {
    /* The source is the holder that lets go. */
    PluginEvent ev = ZOVTAR_PLUGIN_EVENT_INIT(RECORDER_ID, EVENT_RELEASE, 0);
    EventResult result = ZOVTAR_EVENT_RESULT_INIT;
    ev.payload = payload;
    g_post(&ev, &result);
}

static void* writer_thread(void* arg) {
    (void)arg;
    for (;;) {
        Kept* batch;
        pthread_mutex_lock(&g_lock);
        while (!g_head && !g_stop) pthread_cond_wait(&g_wake, &g_lock);
        batch = g_head; /* take everything queued, write it without the lock */
        g_head = NULL;
        g_tail = &g_head;
        pthread_mutex_unlock(&g_lock);
        if (!batch) return NULL; /* stopping, and nothing left */
        while (batch) {
            Kept* k = batch;
            batch = k->next;
            if (fwrite(k->payload, 1, k->length, g_file) != k->length)
                zovtar_log(LOG_ERR, "cannot write %s: %s", g_path, strerror(errno));
            release(k->payload);
            free(k);
            ++g_packets;
            if (g_packets == 1)
                zovtar_log(LOG_INFO, "recording the stream into %s", g_path);
            else if (g_packets % REPORT_EVERY == 0)
                zovtar_log(LOG_INFO, "%u packets recorded", g_packets);
        }
    }
}

/* [starting thread] Subscribe to the stream. */
ZOVTAR_ENTRY(Load) {
    const HostDescriptor* host = (const HostDescriptor*)request;
    PluginDescriptor* d = (PluginDescriptor*)reply;
    g_post = host->postEvent;
    d->id = RECORDER_ID;
    d->categoryMasks[0] = zovtar_delivery_pattern(STREAM_CODE); /* category 0x001 */
    d->writeEvents = 1;
    return 0;
}

/* [starting thread] Open the file in the working directory (the core's
 * home), start the writer. A nonzero result is shown as the open code in the
 * status document. */
ZOVTAR_ENTRY(Open) {
    char home[PATH_MAX - 32]; /* room for the file name in g_path */
    (void)request;
    (void)reply;
    if (!getcwd(home, sizeof home)) {
        zovtar_log(LOG_ERR, "cannot find the working directory: %s", strerror(errno));
        return 1;
    }
    snprintf(g_path, sizeof g_path, "%s/recording.ts", home);
    g_file = fopen(g_path, "wb");
    if (!g_file) {
        zovtar_log(LOG_ERR, "cannot create %s: %s", g_path, strerror(errno));
        return 1;
    }
    if (pthread_create(&g_thread, NULL, writer_thread, NULL) != 0) {
        fclose(g_file);
        g_file = NULL;
        return 1;
    }
    g_running = 1;
    return 0;
}

/* [delivery thread] Keep the packet, queue it, return at once. */
ZOVTAR_ENTRY(Write) {
    const WriteRequest* w = (const WriteRequest*)request;
    WriteReply* wr = (WriteReply*)reply;
    Kept* k;
    if (!g_running || w->code != STREAM_CODE || !w->payload) return 0;
    k = (Kept*)malloc(sizeof *k);
    if (!k) return 0; /* not kept: the core frees the copy */
    k->next = NULL;
    k->payload = w->payload;
    k->length = w->payloadLength;
    pthread_mutex_lock(&g_lock);
    *g_tail = k;
    g_tail = &k->next;
    pthread_cond_signal(&g_wake);
    pthread_mutex_unlock(&g_lock);
    wr->keep = 1; /* the copy stays valid until we release it */
    return 0;
}

/* [stopping thread] Nothing is delivered any more: let the writer finish
 * what is queued, then flush and close the file. */
ZOVTAR_ENTRY(Close) {
    (void)request;
    (void)reply;
    if (!g_running) return 0;
    pthread_mutex_lock(&g_lock);
    g_stop = 1;
    pthread_cond_signal(&g_wake);
    pthread_mutex_unlock(&g_lock);
    pthread_join(g_thread, NULL);
    g_running = 0;
    if (fflush(g_file) != 0 || fclose(g_file) != 0)
        zovtar_log(LOG_ERR, "cannot finish %s: %s", g_path, strerror(errno));
    g_file = NULL;
    zovtar_log(LOG_INFO, "closed %s: %u packets", g_path, g_packets);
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

ZOVTAR_REQUIRE_ENTRIES(Load, Unload, Open, Close, Write, IOCTL);
