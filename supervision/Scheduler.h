// One tick of the scheduler: clock-jump notice and the once-a-second heap check.
#pragma once

#include <stdint.h>
#include <time.h>

class DVRCore;

// Bytes of heap above which video is throttled (190 MiB), compared strictly.
constexpr uint64_t kHeapLimit = 0xBE00000;

class SchedulerTicker {
public:
    using HeapReading = uint64_t (*)();

    SchedulerTicker(DVRCore& core, bool throttlingEnabled, HeapReading heap)
        : m_core(core), m_enabled(throttlingEnabled), m_heap(heap) {}

    // Runs one tick at wall-clock second `now`.
    void Tick(time_t now);

private:
    DVRCore& m_core;
    const bool m_enabled;
    const HeapReading m_heap;
    time_t m_previous = 0;  // Second of the previous tick; 0 before the first.
};
