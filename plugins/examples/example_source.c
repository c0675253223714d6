/* Example plugin: a stream source in the manner of a tuner plugin.
 *
 * A thread of the plugin's own posts one 1316-byte stream packet (seven
 * transport packets of 188 bytes) every 4 ms, about 2.6 Mbit/s. What it
 * shows a plugin author:
 * - stream data is an event with category EVENT_CATEGORY_0 and a code with
 *   EVENT_CODE_STREAM set. The core admits it only after a stream start (a
 *   post with params[PLUGIN_EVENT_STREAM_START] = 1) and ends the stream by
 *   itself after 766 more packets, so a source must watch each result:
 *     0  sent;
 *     3  not started, 4  ended by the core: post the same packet again as a
 *        start, at once;
 *     5  throttled (the core is short of memory): back off, then start again;
 *     2  the core is stopping: nothing more is admitted (what was accepted
 *        is still delivered), so stop posting and wait for Close;
 *   the packet refused is not sent, so the one after a restart is the same
 *   packet: the stream has no gap;
 * - threads: started in Open (never in Load, since the core may still refuse
 *   the plugin after Load), ended in Close;
 * - the core copies the payload when it is posted, so one buffer serves
 *   every packet.
 *
 * The packets follow a pattern that a reader can check (the recorder's file,
 * the tests): transport packet j (0..6) of stream packet n is the sync byte
 * 0x47, PID 0x0100, the continuity counter (7n + j) mod 16, then n in four
 * bytes, most significant first, then 180 bytes (n + j + k) mod 256 for
 * k = 0..179.
 */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "plugin/zovtar_plugin.h"

#define SOURCE_ID 0x00010003u
#define STREAM_CODE (EVENT_CODE_STREAM | 0x20u) /* 0x01000020, the recorder takes it */
#define TS_BYTES 188u
#define PACKET_BYTES (7u * TS_BYTES) /* 1316 */
#define PERIOD_NS 4000000L           /* a packet every 4 ms */
#define BACKOFF_S 1                  /* while throttled, try again each second */

/* Set by Load, before any other call. */
static PostEventFunction g_post;

/* The thread and its stop flag; the flag under g_lock, signalled by g_wake. */
static pthread_t g_thread;
static int g_running; /* Open and Close only */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_wake;
static int g_stop;

/* Counts of the source thread, read by Close once the thread has ended. */
static unsigned g_sent, g_restarts;

static void fill_packet(unsigned char* p, uint32_t n) {
    unsigned j, k;
    for (j = 0; j < 7; ++j, p += TS_BYTES) {
        p[0] = 0x47;
        p[1] = 0x01; /* PID 0x0100 */
        p[2] = 0x00;
        p[3] = (unsigned char)(0x10u | ((7u * n + j) & 0x0Fu)); /* payload only, counter */
        p[4] = (unsigned char)(n >> 24);
        p[5] = (unsigned char)(n >> 16);
        p[6] = (unsigned char)(n >> 8);
        p[7] = (unsigned char)n;
        for (k = 0; k < TS_BYTES - 8; ++k) p[8 + k] = (unsigned char)(n + j + k);
    }
}

/* Posts one packet; returns the core's answer (EVENT_STATUS_*). */
static int32_t post_packet(const unsigned char* packet, int start) {
    PluginEvent ev = ZOVTAR_PLUGIN_EVENT_INIT(SOURCE_ID, EVENT_CATEGORY_0, STREAM_CODE);
    EventResult result = ZOVTAR_EVENT_RESULT_INIT;
    ev.payload = packet;
    ev.payloadLength = PACKET_BYTES;
    ev.params[PLUGIN_EVENT_STREAM_START] = start ? 1 : 0;
    g_post(&ev, &result);
    return result.status;
}

/* Waits until `due` on the monotonic clock; nonzero when Close asks to stop. */
static int wait_until(const struct timespec* due) {
    int stop;
    pthread_mutex_lock(&g_lock);
    while (!g_stop && pthread_cond_timedwait(&g_wake, &g_lock, due) == 0) {
    }
    stop = g_stop;
    pthread_mutex_unlock(&g_lock);
    return stop;
}

static void advance(struct timespec* t, long ns) {
    t->tv_nsec += ns;
    while (t->tv_nsec >= 1000000000L) {
        t->tv_nsec -= 1000000000L;
        ++t->tv_sec;
    }
}

static void* source_thread(void* arg) {
    static unsigned char packet[PACKET_BYTES];
    uint32_t next = 0; /* the packet to send */
    int start = 1;     /* the next post starts the stream */
    int backingOff = 0;
    struct timespec due;
    (void)arg;
    clock_gettime(CLOCK_MONOTONIC, &due);
    while (!wait_until(&due)) {
        int32_t status;
        fill_packet(packet, next);
        status = post_packet(packet, start);
        if (status == EVENT_STATUS_ACCEPTED) {
            if (start) zovtar_log(LOG_INFO, "stream started at packet %u", (unsigned)next);
            start = 0;
            backingOff = 0;
            ++next;
            ++g_sent;
            advance(&due, PERIOD_NS);
        } else if ((status == EVENT_STATUS_STREAM_NOT_STARTED ||
                    status == EVENT_STATUS_STREAM_ENDED) &&
                   !start) {
            /* Restart at once with the packet that was refused. */
            zovtar_log(LOG_WARNING, "the core ended the stream (status %d), restarting",
                       (int)status);
            start = 1;
            ++g_restarts;
        } else if (status == EVENT_STATUS_NOT_RUNNING) {
            /* Stopping: every packet that got 0 reaches the recorder before
             * Close; wait for Close without posting. */
            zovtar_log(LOG_INFO, "the core is stopping, no more packets");
            pthread_mutex_lock(&g_lock);
            while (!g_stop) pthread_cond_wait(&g_wake, &g_lock);
            pthread_mutex_unlock(&g_lock);
            break;
        } else {
            /* Throttled (5), or anything else: wait, then start again. */
            if (!backingOff)
                zovtar_log(LOG_WARNING, "%s (status %d), backing off",
                           status == EVENT_STATUS_THROTTLED ? "throttled" : "packet refused",
                           (int)status);
            backingOff = 1;
            start = 1;
            clock_gettime(CLOCK_MONOTONIC, &due);
            due.tv_sec += BACKOFF_S;
        }
    }
    return NULL;
}

/* [starting thread] */
ZOVTAR_ENTRY(Load) {
    const HostDescriptor* host = (const HostDescriptor*)request;
    PluginDescriptor* d = (PluginDescriptor*)reply;
    g_post = host->postEvent;
    d->id = SOURCE_ID;
    /* Posts only: no masks, no Write, no Read. */
    return 0;
}

/* [starting thread] Start the source thread. Nonzero becomes the open code. */
ZOVTAR_ENTRY(Open) {
    pthread_condattr_t attr;
    (void)request;
    (void)reply;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&g_wake, &attr);
    pthread_condattr_destroy(&attr);
    if (pthread_create(&g_thread, NULL, source_thread, NULL) != 0) {
        zovtar_log(LOG_ERR, "cannot start its thread");
        return 1;
    }
    g_running = 1;
    return 0;
}

/* [stopping thread] End the thread before the library goes away. */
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
    zovtar_log(LOG_INFO, "stopped after %u packets, %u restarts", g_sent, g_restarts);
    return 0;
}

/* [delivery thread] Broadcasts reach every plugin; this one needs none. */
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

/* A misspelt or missing entry point is an error when the plugin is built. */
ZOVTAR_REQUIRE_ENTRIES(Load, Unload, Open, Close, IOCTL);
