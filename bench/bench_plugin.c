/* Bench subscriber plugin: takes every bench event through Write, counts it,
 * and on the last subscriber records how long after its post it arrived and
 * wakes the poster waiting for it.
 *
 * One build is copied under several names (B1.so, B2.so, ...); each copy is
 * a library of its own with its own counters, and takes its id, and whether
 * it also takes the events meant for one subscriber only, from the number in
 * its file name.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "BenchSubscriber.h"

#define EXPORT __attribute__((visibility("default")))

static BenchSubscriber state;

EXPORT BenchSubscriber* BenchSubscriberState(void) { return &state; }

/* The number in this library's file name: 3 for ".../B3.so"; 0 without one. */
static uint32_t FileNumber(void) {
    Dl_info info;
    if (!dladdr((void*)&FileNumber, &info) || !info.dli_fname) return 0;
    const char* name = strrchr(info.dli_fname, '/');
    name = name ? name + 1 : info.dli_fname;
    while (*name && (*name < '0' || *name > '9')) ++name;
    return (uint32_t)strtoul(name, NULL, 10);
}

/* [starting thread] */
EXPORT int32_t Load(const void* request, void* reply) {
    (void)request;
    PluginDescriptor* descriptor = (PluginDescriptor*)reply;
    uint32_t number = FileNumber();
    descriptor->id = BENCH_PLUGIN_ID_BASE + number;
    descriptor->categoryMasks[3] = 0xFFFFFFFFu;                  /* BENCH_CATEGORY_ALL */
    if (number == 1) descriptor->categoryMasks[4] = 0xFFFFFFFFu; /* BENCH_CATEGORY_FIRST */
    descriptor->writeEvents = 1;
    state.id = descriptor->id;
    return 0;
}

/* [delivery thread] */
EXPORT int32_t Write(const void* request, void* reply) {
    (void)reply; /* keep word stays 0: the payload is not kept */
    const WriteRequest* event = (const WriteRequest*)request;
    if (event->code != BENCH_EVENT_CODE) return 0;
    if (event->categories != BENCH_CATEGORY_ALL && event->categories != BENCH_CATEGORY_FIRST)
        return 0;
    /* Only this thread writes the counters: a plain increment published with
     * a store is enough. */
    __atomic_store_n(&state.writes.value, state.writes.value + 1, __ATOMIC_RELAXED);
    if (!state.recording) return 0;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    BenchParams params;
    memcpy(&params, event->params, sizeof params);
    int64_t ns = (int64_t)now.tv_sec * 1000000000 + now.tv_nsec - params.postedNs;
    ++state.latency[BenchLatencyBucket(ns > 0 ? (uint64_t)ns : 0)];
    /* After the latency count: whoever sees the new count sees it too. */
    if (params.poster < BENCH_MAX_POSTERS) BenchCountDelivered(&state, params.poster);
    return 0;
}

/* The other entry points do nothing; they are there so that loading the
 * plugin logs no missing symbols. The core's status documents reach IOCTL. */
static int32_t Nothing(const void* request, void* reply) {
    (void)request;
    (void)reply;
    return 0;
}

/* [stopping thread] */
EXPORT int32_t Unload(const void* request, void* reply) { return Nothing(request, reply); }
/* [starting thread] */
EXPORT int32_t Open(const void* request, void* reply) { return Nothing(request, reply); }
/* [stopping thread] */
EXPORT int32_t Close(const void* request, void* reply) { return Nothing(request, reply); }
/* [worker thread] never called: readEvents is 0 */
EXPORT int32_t Read(const void* request, void* reply) { return Nothing(request, reply); }
/* [never called] */
EXPORT int32_t Seek(const void* request, void* reply) { return Nothing(request, reply); }
/* [delivery thread] codes 2 and 3 */
EXPORT int32_t IOCTL(const void* request, void* reply) { return Nothing(request, reply); }
