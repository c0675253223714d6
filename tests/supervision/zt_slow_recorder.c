/* A recorder slower than its source: keeps each stream payload in Write and
 * spends 1 ms on it on a thread of its own before it releases it, as a
 * recorder whose disk cannot keep up. It also writes down when the core's
 * texts and memory documents reach it.
 *
 * Its lines go to "recorder.log" in the tree (the folder above plugins/):
 *   text mono=<ns> wall=<ns> <text>   a core text, CLOCK_MONOTONIC and
 *   doc mono=<ns> wall=<ns> <text>    CLOCK_REALTIME at its arrival
 *   closed released=<n>               at Close: payloads released in all
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "plugin/zovtar_plugin.h"

#define RECORDER_ID 0x00000052u
#define STREAM_CODE 0x01000001u

static PostEventFunction g_post;
static char g_log[PATH_MAX];

/* Kept payloads, oldest first, from Write to the worker, under g_lock. */
typedef struct Kept {
    struct Kept* next;
    const void* payload;
} Kept;
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_wake = PTHREAD_COND_INITIALIZER;
static Kept* g_head;
static Kept** g_tail = &g_head;
static int g_stop;
static pthread_t g_thread;
static int g_running;
static unsigned long g_released; /* worker only, then Close */

static long long Now(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static void Note(const char* kind, const void* data, uint32_t length) {
    FILE* f = fopen(g_log, "a");
    if (!f) return;
    fprintf(f, "%s mono=%lld wall=%lld ", kind, Now(CLOCK_MONOTONIC), Now(CLOCK_REALTIME));
    fwrite(data, 1, length, f);
    fputc('\n', f);
    fclose(f);
}

static void Release(const void* payload) {
    PluginEvent ev = ZOVTAR_PLUGIN_EVENT_INIT(RECORDER_ID, EVENT_RELEASE, 0);
    EventResult result = ZOVTAR_EVENT_RESULT_INIT;
    ev.payload = payload;
    g_post(&ev, &result);
}

static void* Worker(void* arg) {
    const struct timespec ms = {0, 1000000};
    (void)arg;
    for (;;) {
        Kept* k;
        pthread_mutex_lock(&g_lock);
        while (!g_head && !g_stop) pthread_cond_wait(&g_wake, &g_lock);
        k = g_head;
        if (k) {
            g_head = k->next;
            if (!g_head) g_tail = &g_head;
        }
        pthread_mutex_unlock(&g_lock);
        if (!k) return NULL; /* stopping, and nothing left */
        if (!g_stop) nanosleep(&ms, NULL);
        Release(k->payload);
        free(k);
        ++g_released;
    }
}

ZOVTAR_ENTRY(Load) {
    const HostDescriptor* host = (const HostDescriptor*)request;
    PluginDescriptor* d = (PluginDescriptor*)reply;
    Dl_info info;
    char* slash;
    g_post = host->postEvent;
    if (!dladdr((void*)&Note, &info) || !info.dli_fname) return 1;
    snprintf(g_log, sizeof g_log, "%s", info.dli_fname);
    slash = strrchr(g_log, '/'); /* .../plugins/x.so -> .../plugins */
    if (slash) *slash = '\0';
    slash = strrchr(g_log, '/'); /* -> the tree */
    if (slash) *slash = '\0';
    strncat(g_log, "/recorder.log", sizeof g_log - strlen(g_log) - 1);
    d->id = RECORDER_ID;
    d->categoryMasks[0] = zovtar_delivery_pattern(STREAM_CODE);
    d->categoryMasks[2] = zovtar_delivery_pattern(EVENT_CODE_CORE_DOCUMENT);
    d->categoryMasks[6] = zovtar_delivery_pattern(EVENT_CODE_CORE_TEXT);
    d->writeEvents = 1;
    return 0;
}

ZOVTAR_ENTRY(Open) {
    (void)request;
    (void)reply;
    if (pthread_create(&g_thread, NULL, Worker, NULL) != 0) return 1;
    g_running = 1;
    return 0;
}

ZOVTAR_ENTRY(Write) {
    const WriteRequest* w = (const WriteRequest*)request;
    WriteReply* wr = (WriteReply*)reply;
    Kept* k;
    if (w->source == ZOVTAR_CORE_ID && w->code == EVENT_CODE_CORE_TEXT) {
        Note("text", w->payload, w->payloadLength);
        return 0;
    }
    if (w->source == ZOVTAR_CORE_ID && w->code == EVENT_CODE_CORE_DOCUMENT) {
        Note("doc", w->payload, w->payloadLength);
        return 0;
    }
    if (!g_running || w->code != STREAM_CODE || !w->payload) return 0;
    k = (Kept*)malloc(sizeof *k);
    if (!k) return 0;
    k->next = NULL;
    k->payload = w->payload;
    pthread_mutex_lock(&g_lock);
    *g_tail = k;
    g_tail = &k->next;
    pthread_cond_signal(&g_wake);
    pthread_mutex_unlock(&g_lock);
    wr->keep = 1;
    return 0;
}

/* Ends the worker; what is still kept is released at once. */
ZOVTAR_ENTRY(Close) {
    char line[64];
    (void)request;
    (void)reply;
    if (!g_running) return 0;
    pthread_mutex_lock(&g_lock);
    g_stop = 1;
    pthread_cond_signal(&g_wake);
    pthread_mutex_unlock(&g_lock);
    pthread_join(g_thread, NULL);
    g_running = 0;
    snprintf(line, sizeof line, "released=%lu", g_released);
    Note("closed", line, (uint32_t)strlen(line));
    return 0;
}

ZOVTAR_ENTRY(Unload) {
    (void)request;
    (void)reply;
    return 0;
}

ZOVTAR_REQUIRE_ENTRIES(Load, Unload, Open, Close, Write);
