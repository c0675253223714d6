/* A wall clock for a process under test, preloaded into it (LD_PRELOAD).
 *
 *     ZT_WALL_CLOCK=fail        every read of the wall clock fails (EOVERFLOW)
 *     ZT_WALL_CLOCK=<seconds>   the wall clock starts at that second since the
 *                               epoch when the process starts, then runs on
 *
 * The wall clock as time() and clock_gettime(CLOCK_REALTIME) read it is
 * replaced; every other clock is the system's. Where time_t is 32 bits, the
 * 32-bit calls fail with EOVERFLOW for a second they cannot hold, as the C
 * library's do after 2038, and the 64-bit ones (__clock_gettime64, __time64)
 * read the same clock with 64 bits.
 *
 * gettimeofday is left as it is: the framework reads it for the time stamp
 * of every log record and logs its failure, which needs a time stamp again,
 * without end (a stack overflow). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* A timespec with 64-bit seconds, laid out as the C library's own. */
#if __TIMESIZE == 64
typedef struct timespec zt_timespec64;
#define ZT_CLOCK_GETTIME64 "clock_gettime"
#else
typedef struct {
    int64_t tv_sec;
    int32_t tv_nsec;
    int32_t padding;
} zt_timespec64;
#define ZT_CLOCK_GETTIME64 "__clock_gettime64"
#endif

typedef int (*clock_gettime64_fn)(clockid_t, zt_timespec64*);

static clock_gettime64_fn system_clock_gettime64(void) {
    static clock_gettime64_fn next;
    if (!next) next = (clock_gettime64_fn)dlsym(RTLD_NEXT, ZT_CLOCK_GETTIME64);
    return next;
}

static int64_t g_offset; /* Added to the system's wall clock. */
static int g_fail;

__attribute__((constructor)) static void zt_wall_clock_setup(void) {
    const char* setting = getenv("ZT_WALL_CLOCK");
    if (!setting) return;
    if (strcmp(setting, "fail") == 0) {
        g_fail = 1;
        return;
    }
    zt_timespec64 now;
    if (system_clock_gettime64()(CLOCK_REALTIME, &now) == 0)
        g_offset = strtoll(setting, NULL, 10) - (int64_t)now.tv_sec;
}

static int is_wall(clockid_t clock) {
    return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE;
}

/* The wall clock with 64 bits; -1 with errno set when it cannot be read. */
static int wall64(clockid_t clock, zt_timespec64* now) {
    if (g_fail) {
        errno = EOVERFLOW;
        return -1;
    }
    if (system_clock_gettime64()(clock, now) != 0) return -1;
    now->tv_sec += g_offset;
    return 0;
}

static int read_clock(clockid_t clock, zt_timespec64* now) {
    return is_wall(clock) ? wall64(clock, now) : system_clock_gettime64()(clock, now);
}

#if __TIMESIZE == 64

int clock_gettime(clockid_t clock, struct timespec* now) { return read_clock(clock, now); }

time_t time(time_t* result) {
    struct timespec now;
    if (wall64(CLOCK_REALTIME, &now) != 0) return (time_t)-1;
    if (result) *result = now.tv_sec;
    return now.tv_sec;
}

#else /* 32-bit time_t: both the 32-bit calls and their 64-bit twins. */

int __clock_gettime64(clockid_t clock, zt_timespec64* now) { return read_clock(clock, now); }

int64_t __time64(int64_t* result) {
    zt_timespec64 now;
    if (wall64(CLOCK_REALTIME, &now) != 0) return -1;
    if (result) *result = now.tv_sec;
    return now.tv_sec;
}

/* The 32-bit calls: EOVERFLOW for a second past what 32 bits hold. */
static int narrow(int64_t seconds, time_t* out) {
    if (seconds != (int64_t)(time_t)seconds) {
        errno = EOVERFLOW;
        return -1;
    }
    *out = (time_t)seconds;
    return 0;
}

int clock_gettime(clockid_t clock, struct timespec* now) {
    zt_timespec64 wide;
    if (read_clock(clock, &wide) != 0 || narrow(wide.tv_sec, &now->tv_sec) != 0) return -1;
    now->tv_nsec = wide.tv_nsec;
    return 0;
}

time_t time(time_t* result) {
    zt_timespec64 wide;
    time_t seconds;
    if (wall64(CLOCK_REALTIME, &wide) != 0 || narrow(wide.tv_sec, &seconds) != 0) return (time_t)-1;
    if (result) *result = seconds;
    return seconds;
}

#endif
