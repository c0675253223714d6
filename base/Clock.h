// Clock readings that hold past 2038 on a target whose time_t is 32 bits.
#pragma once

#include <stdint.h>
#include <time.h>

// Whole seconds of the monotonic clock, which never fails and never jumps.
int64_t MonotonicSeconds();
// The same clock in nanoseconds.
int64_t MonotonicNanoseconds();

// Whole seconds since the epoch on the wall clock, read with 64 bits.
// Returns false when the clock cannot be read.
bool WallClockSeconds(int64_t& seconds);

// The local time of now, broken down, read with 64 bits. Returns false when
// the clock cannot be read or converted. (struct tm holds no time_t, so it
// is the same type on both sides of this interface.)
bool LocalTimeNow(struct tm& local);
