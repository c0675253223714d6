// One tick of the scheduler: clock-jump notice and the once-a-second heap check.
#pragma once

#include <stdint.h>

class DVRCore;

// Bytes of heap above which video is throttled (190 MiB), compared strictly.
constexpr uint64_t kHeapLimit = 0xBE00000;

// The clocks as one tick reads them, in whole seconds.
struct ClockReading {
    int64_t monotonic = 0;  // The monotonic clock.
    bool wallRead = false;  // Whether the wall clock could be read.
    int64_t wall = 0;       // Seconds since the epoch, when wallRead.
};

// Both clocks, now.
ClockReading ReadClocks();

class SchedulerTicker {
public:
    using HeapReading = uint64_t (*)();

    SchedulerTicker(DVRCore& core, bool throttlingEnabled, HeapReading heap)
        : m_core(core), m_enabled(throttlingEnabled), m_heap(heap) {}

    // Runs one tick with the clocks read at its start.
    void Tick(const ClockReading& clocks);

private:
    DVRCore& m_core;
    const bool m_enabled;
    const HeapReading m_heap;
    // Used by the scheduler thread alone.
    bool m_ticked = false;       // A tick ran before.
    int64_t m_previous = 0;      // Wall second of the previous tick.
    int64_t m_previousMono = 0;  // Monotonic second of the previous tick.
    bool m_anchored = false;     // m_previous stems from a reading of the wall clock.
};
