// One tick of the scheduler: clock-jump notice and the once-a-second heap check.
#pragma once

#include <stdint.h>

#include "supervision/ThrottleState.h"

// The clocks as one tick reads them, in whole seconds.
struct ClockReading {
    int64_t monotonic = 0;  // The monotonic clock.
    bool wallRead = false;  // Whether the wall clock could be read.
    int64_t wall = 0;       // Seconds since the epoch, when wallRead.
};

// Both clocks, now.
ClockReading ReadClocks();

// What one tick found, in the order the core acts on it: a clock-jump
// notice, the first memory document, a heap measurement for throttling.
struct TickOutcome {
    bool jumped = false;
    int32_t jump = 0;            // Seconds, in their 32-bit form.
    bool firstDocument = false;  // The memory document of the first tick.
    bool measured = false;       // The heap was read this tick.
    bool over = false;           // It was above kHeapLimit, or `passed`.
    uint64_t heap = 0;           // The heap read, when measured.
    bool passed = false;         // Stream data was refused since the last reading, for it
                                 // would have carried the heap past kHeapLimit.
    int32_t second = 0;          // The tick's wall second, in its 32-bit form.
};

// The scheduler's reading of the clocks and the heap, tick by tick.
// [scheduler thread] No lock: one thread owns it.
class SchedulerTicker {
public:
    using HeapReading = uint64_t (*)();
    // Whether the heap was bound to pass the limit since the last reading
    // (stream data refused before it was); null: never.
    using LimitPassed = bool (*)();

    SchedulerTicker(bool throttlingEnabled, HeapReading heap, LimitPassed passed = nullptr)
        : m_enabled(throttlingEnabled), m_heap(heap), m_passed(passed) {}

    // One tick with the clocks read at its start; reads the heap when it measures.
    TickOutcome Tick(const ClockReading& clocks);

private:
    const bool m_enabled;
    const HeapReading m_heap;
    const LimitPassed m_passed;
    // Used by the scheduler thread alone.
    bool m_ticked = false;       // A tick ran before.
    int64_t m_previous = 0;      // Wall second of the previous tick.
    int64_t m_previousMono = 0;  // Monotonic second of the previous tick.
    bool m_anchored = false;     // m_previous stems from a reading of the wall clock.
};
