/* What the bench subscriber plugin and the benchmarks share: the layout of a
 * bench event's params, and the counters a subscriber keeps for the bench.
 *
 * A subscriber's counters are written by the thread that calls its Write (the
 * delivery thread of one bus) and read by the posting threads and the bench.
 * Plain words with the compiler's atomic builtins keep the header usable from
 * C and C++ alike.
 */
#ifndef ZOVTAR_BENCH_SUBSCRIBER_H
#define ZOVTAR_BENCH_SUBSCRIBER_H

#include <linux/futex.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "plugin/zovtar_plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bench events carry this code and one of two categories: 0x008, which
 * every subscriber takes (categoryMasks[3] holds every code), or 0x010, which
 * only the subscriber numbered 1 takes (its categoryMasks[4] holds every
 * code). Their other masks are 0, so the core's own notifications never reach
 * their Write. */
#define BENCH_EVENT_CODE 0x00000042u
#define BENCH_CATEGORY_ALL EVENT_CATEGORY_3
#define BENCH_CATEGORY_FIRST EVENT_CATEGORY_4
/* Subscriber ids: this base plus the number in the file name (B3.so: 3). */
#define BENCH_PLUGIN_ID_BASE 0x00B00000u

#define BENCH_MAX_POSTERS 16

/* The first bytes of a bench event's params. */
typedef struct BenchParams {
    uint32_t poster;   /* index of the posting thread, below BENCH_MAX_POSTERS */
    uint32_t reserved; /* 0 */
    uint64_t sequence; /* the poster's count of earlier posts */
    int64_t postedNs;  /* CLOCK_MONOTONIC just before the post call */
} BenchParams;

/* Latency histogram: values below 32 ns exactly, above that 32 buckets per
 * power of two (each at most 1/32 of its lower bound wide). */
#define BENCH_SUB_BITS 5
#define BENCH_SUB_BUCKETS (1u << BENCH_SUB_BITS)
#define BENCH_LATENCY_BUCKETS ((64u - BENCH_SUB_BITS + 1u) * BENCH_SUB_BUCKETS)

static inline uint32_t BenchLatencyBucket(uint64_t ns) {
    if (ns < BENCH_SUB_BUCKETS) return (uint32_t)ns;
    uint32_t top = 63u - (uint32_t)__builtin_clzll(ns); /* >= BENCH_SUB_BITS */
    uint32_t shift = top - BENCH_SUB_BITS;
    uint32_t mantissa = (uint32_t)(ns >> shift) & (BENCH_SUB_BUCKETS - 1u);
    return (shift + 1u) * BENCH_SUB_BUCKETS + mantissa;
}

/* Middle of a bucket's range, in ns. */
static inline double BenchLatencyValue(uint32_t bucket) {
    if (bucket < BENCH_SUB_BUCKETS) return (double)bucket;
    uint32_t shift = bucket / BENCH_SUB_BUCKETS - 1u;
    uint64_t low = (uint64_t)(BENCH_SUB_BUCKETS + bucket % BENCH_SUB_BUCKETS) << shift;
    return (double)low + (double)(1ull << shift) / 2.0;
}

/* One counter on a cache line of its own, so posters polling their own
 * counter do not share a line with each other. */
typedef struct BenchCounter {
    uint64_t value;
    uint8_t pad[56];
} __attribute__((aligned(64))) BenchCounter;

/* Where a poster sleeps until its events have been delivered: it sets
 * `target` to the count it waits for and sleeps on the futex word `wake`;
 * the recording subscriber, once `delivered` reaches `target`, clears
 * `target`, bumps `wake` and wakes the poster. One wake-up serves many events
 * (the poster waits for half its window at a time), and a poster that does
 * not wait costs the subscriber one load per event. */
typedef struct BenchWait {
    uint64_t target; /* 0 when the poster does not wait */
    uint32_t wake;   /* futex word, bumped at every wake-up */
    uint8_t pad[52];
} __attribute__((aligned(64))) BenchWait;

typedef struct BenchSubscriber {
    uint32_t id;         /* set by Load; 0 when the library was opened without Load */
    uint32_t recording;  /* set by the bench on the last subscriber of the run */
    BenchCounter writes; /* bench events received through Write */
    /* Recording subscriber only: bench events received per poster. A poster
     * reads its own (sequentially consistent, see BenchWait) to know what has
     * been delivered. */
    BenchCounter delivered[BENCH_MAX_POSTERS];
    BenchWait wait[BENCH_MAX_POSTERS];
    /* Recording subscriber only: post-to-Write latency. Written by the
     * delivery thread alone; read by the bench once the run has drained. */
    uint64_t latency[BENCH_LATENCY_BUCKETS];
} BenchSubscriber;

/* [delivery thread] Counts one more event of `poster` as delivered and wakes
 * the poster if it waits for that count. The sequentially consistent store
 * and load pair with BenchWaitDelivered's: either the poster sees the count
 * or this sees the poster's target. */
static inline void BenchCountDelivered(BenchSubscriber* s, uint32_t poster) {
    BenchCounter* delivered = &s->delivered[poster];
    uint64_t count = delivered->value + 1; /* only this thread writes it */
    __atomic_store_n(&delivered->value, count, __ATOMIC_SEQ_CST);
    BenchWait* wait = &s->wait[poster];
    uint64_t target = __atomic_load_n(&wait->target, __ATOMIC_SEQ_CST);
    if (target == 0 || count < target) return;
    if (!__atomic_compare_exchange_n(&wait->target, &target, 0, 0, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST))
        return; /* the poster saw the count itself and stopped waiting */
    __atomic_add_fetch(&wait->wake, 1, __ATOMIC_SEQ_CST);
    syscall(SYS_futex, &wait->wake, FUTEX_WAKE_PRIVATE, 1, NULL, NULL, 0);
}

/* [posting thread] Sleeps until `count` events of `poster` have been
 * delivered. */
static inline void BenchWaitDelivered(BenchSubscriber* s, uint32_t poster, uint64_t count) {
    const uint64_t* delivered = &s->delivered[poster].value;
    BenchWait* wait = &s->wait[poster];
    while (__atomic_load_n(delivered, __ATOMIC_SEQ_CST) < count) {
        /* Read before the target is published: a wake-up after this point
         * changes the word, and the futex wait then returns at once. */
        uint32_t word = __atomic_load_n(&wait->wake, __ATOMIC_SEQ_CST);
        __atomic_store_n(&wait->target, count, __ATOMIC_SEQ_CST);
        if (__atomic_load_n(delivered, __ATOMIC_SEQ_CST) >= count) break;
        syscall(SYS_futex, &wait->wake, FUTEX_WAIT_PRIVATE, word, NULL, NULL, 0);
    }
    __atomic_store_n(&wait->target, 0, __ATOMIC_SEQ_CST);
}

/* Exported by the plugin: its one BenchSubscriber. */
typedef BenchSubscriber* (*BenchSubscriberStateFunction)(void);
#define BENCH_SUBSCRIBER_STATE "BenchSubscriberState"

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZOVTAR_BENCH_SUBSCRIBER_H */
