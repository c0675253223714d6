// Clock readings that hold past 2038 on a target whose time_t is 32 bits.
//
// This file alone is built with a 64-bit time_t (see core/CMakeLists.txt):
// no time_t crosses its interface, so the libraries built with the
// platform's own time_t (the framework, TinyXML, libdaemon) see none of it.
#include "base/Clock.h"

static_assert(sizeof(time_t) == 8, "base/Clock.cpp must be built with a 64-bit time_t");

int64_t MonotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec);
}

int64_t MonotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool WallClockSeconds(int64_t& seconds) {
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
    seconds = static_cast<int64_t>(now.tv_sec);
    return true;
}

bool LocalTimeNow(struct tm& local) {
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
    const time_t seconds = now.tv_sec;
    return localtime_r(&seconds, &local) != nullptr;
}
