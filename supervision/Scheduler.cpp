// The scheduler's ticks: both clocks read, and what each tick tells.
#include "supervision/Scheduler.h"

#include "base/Clock.h"

ClockReading ReadClocks() {
    ClockReading clocks;
    clocks.monotonic = MonotonicSeconds();
    clocks.wallRead = WallClockSeconds(clocks.wall);
    return clocks;
}

// The wall second of a tick is the clock's reading. When the wall clock cannot
// be read, it is carried on from the previous tick by the seconds the
// monotonic clock advanced (-1 on a first tick, as time() reports a failure),
// so the heap is still measured once a second and episodes still end. A jump
// is told only when the clock is read and an earlier reading is the
// reference; the text keeps its 32-bit form of the difference. A reading is
// over the limit when the heap read is above it, or when stream data was
// refused since the previous reading because it would have carried the heap
// past it (the bound between readings kept the heap itself under it).
TickOutcome SchedulerTicker::Tick(const ClockReading& clocks) {
    TickOutcome outcome;
    int64_t now = -1;
    if (clocks.wallRead)
        now = clocks.wall;
    else if (m_ticked)
        now = m_previous + (clocks.monotonic - m_previousMono);
    if (m_ticked && m_anchored && clocks.wallRead) {
        const int64_t jump = now - m_previous;
        if (jump > 1 || jump < -1) {
            outcome.jumped = true;
            outcome.jump = static_cast<int32_t>(jump);
        }
    }
    outcome.second = static_cast<int32_t>(now);
    if (m_enabled) {
        outcome.firstDocument = !m_ticked;
        if (!m_ticked || now != m_previous) {
            outcome.measured = true;
            outcome.heap = m_heap();
            outcome.passed = m_passed && m_passed();
            outcome.over = outcome.heap > kHeapLimit || outcome.passed;
        }
    }
    m_ticked = true;
    m_anchored = m_anchored || clocks.wallRead;
    m_previous = now;
    m_previousMono = clocks.monotonic;
    return outcome;
}
